import QtQuick
import Dictra

// The extension's status as a coloured badge: symbol and short text, never the versions.
Rectangle {
    id: root

    required property int status
    property bool compact: false

    readonly property var badge: ChromePlugin.badge(root.status, ChromePlugin.chinese)
    readonly property color tint: root.badge.color

    implicitWidth: row.implicitWidth + 2 * (root.compact ? 5 : 7)
    implicitHeight: row.implicitHeight + 2 * (root.compact ? 2 : 3)
    radius: 5
    color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.12)

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5

        SymbolIcon {
            objectName: "badgeSymbol"
            anchors.verticalCenter: parent.verticalCenter
            name: root.badge.symbol
            color: root.tint
            size: root.compact ? 9 : 10
        }
        Text {
            objectName: "badgeTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: root.badge.title
            color: root.tint
            font.pixelSize: root.compact ? 10 : 11
            font.weight: Font.DemiBold
            maximumLineCount: 1
        }
    }
}
