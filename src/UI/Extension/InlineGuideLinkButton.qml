import QtQuick
import QtQuick.Controls
import Dictra

// A link inside a step sentence: title and symbol on a light accent chip.
AbstractButton {
    id: root

    property string symbol

    readonly property color accent: Colors.accent

    leftPadding: 5
    rightPadding: 5
    topPadding: 2
    bottomPadding: 2

    contentItem: Row {
        spacing: 4
        Text {
            text: root.text
            color: Colors.accentLight
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: root.symbol
            color: Colors.accentLight
            size: 11
        }
    }
    background: Rectangle {
        radius: 5
        color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, root.pressed ? 0.18 : 0.1)
        border.width: 1
        border.color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.18)
    }
}
