import QtQuick
import Dictra

// A filled page button: white bold title on the accent colour.
Rectangle {
    id: root

    required property string text
    signal clicked()

    implicitWidth: label.implicitWidth + 44
    implicitHeight: label.implicitHeight + 20
    radius: 8
    color: Colors.accent
    opacity: area.pressed ? 0.8 : 1

    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        color: "white"
        font.pixelSize: 13
        font.bold: true
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
