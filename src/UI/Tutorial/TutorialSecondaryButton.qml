import QtQuick
import Dictra

// An outlined page button: secondary text on the light surface.
Rectangle {
    id: root

    required property string text
    signal clicked()

    implicitWidth: label.implicitWidth + 36
    implicitHeight: label.implicitHeight + 18
    radius: 8
    color: Colors.surfaceLight
    border.width: 1
    border.color: Colors.borderDefault
    opacity: area.pressed ? 0.8 : 1

    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        color: Colors.textSecondary
        font.pixelSize: 13
        font.weight: Font.DemiBold
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
