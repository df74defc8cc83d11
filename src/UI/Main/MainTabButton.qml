import QtQuick
import Dictra

// One tab of the top bar: icon and title, white on the accent colour when selected.
Rectangle {
    id: root

    required property string title
    required property string icon
    required property bool selected
    signal pressed()

    width: row.implicitWidth + 28
    height: row.implicitHeight + 12
    radius: 6
    color: root.selected ? Colors.accent : "transparent"

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: root.icon
            size: 11
            color: root.selected ? "white" : Colors.textTertiary
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            color: root.selected ? "white" : Colors.textTertiary
            font.pixelSize: 12
            font.weight: Font.Medium
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.pressed()
    }
}
