import QtQuick
import QtQuick.Controls
import Dictra

// A card button: accent fill when primary, else a quiet surface with a border.
AbstractButton {
    id: root

    property bool primary: false
    property string symbol

    readonly property color accent: Colors.accent

    padding: 0
    leftPadding: 10
    rightPadding: 10
    topPadding: 7
    bottomPadding: 7
    opacity: root.pressed ? 0.75 : 1

    contentItem: Row {
        spacing: 5
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: root.symbol
            color: label.color
            size: label.font.pixelSize
        }
        Text {
            id: label
            text: root.text
            color: root.primary ? "white" : Colors.textSecondary
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
    }
    background: Rectangle {
        radius: 7
        color: root.primary ? root.accent : Colors.surfaceLight
        border.width: 1
        border.color: root.primary ? "transparent" : Colors.borderDefault
    }
}
