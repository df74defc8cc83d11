import QtQuick
import Dictra

// The large icon tile at the top of every tutorial page: a 72 pt tile in the colour with a
// soft shadow of it below, the symbol in white on top.
Item {
    id: root

    required property string symbol
    required property color tint

    implicitWidth: 72
    implicitHeight: 80

    Rectangle {
        x: -4
        y: 8
        width: 80
        height: 72
        radius: 20
        color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.25)
        opacity: 0.6
    }
    Rectangle {
        id: tile
        width: 72
        height: 72
        radius: 16
        color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.92)
        SymbolIcon {
            anchors.centerIn: parent
            name: root.symbol
            color: "white"
            size: 31
        }
    }
}
