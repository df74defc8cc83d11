import QtQuick
import Dictra

// The home tab: the product header, the provider card, the status card while a dictation is
// processed or has failed, and the shortcut rows.
Item {
    id: root

    required property HomeViewModel home

    implicitHeight: column.implicitHeight

    Column {
        id: column
        x: 32
        width: parent.width - 64

        // --- header -----------------------------------------------------------------------
        Item { width: 1; height: 8 }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 48
                height: 48
                radius: 12
                color: Colors.accent
                SymbolIcon { anchors.centerIn: parent; name: "mic.fill"; size: 22; color: "white" }
            }
            Text {
                objectName: "appName"
                anchors.horizontalCenter: parent.horizontalCenter
                text: Strings.t.appName
                color: "white"
                font.pixelSize: 22
                font.bold: true
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: Strings.t.tagline
                color: Colors.textHint
                font.pixelSize: 13
            }
        }
        Item { width: 1; height: 24 }

        // --- provider -----------------------------------------------------------------------
        Text {
            width: parent.width
            text: Strings.t.provider.toUpperCase()
            color: Colors.sectionHeading
            font.pixelSize: 13
            font.weight: Font.Medium
        }
        Item { width: 1; height: 4 }
        ProviderCard { width: parent.width }
        Item { width: 1; height: 16 }

        // --- status card --------------------------------------------------------------------
        Rectangle {
            id: statusCard
            objectName: "statusCard"
            visible: root.home.showsProcessingCard || root.home.showsErrorCard
            width: parent.width
            height: visible ? statusRow.implicitHeight + 20 : 0
            radius: 10
            readonly property bool failed: root.home.showsErrorCard
            color: failed ? Qt.rgba(Colors.error.r, Colors.error.g, Colors.error.b, 0.10) : Colors.processingBg
            border.width: 1
            border.color: failed ? Qt.rgba(Colors.error.r, Colors.error.g, Colors.error.b, 0.30) : Colors.processingBorder
            Row {
                id: statusRow
                x: 20
                width: parent.width - 40
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                ConnectingSpinner {
                    objectName: "processingSpinner"
                    visible: !statusCard.failed
                    size: 16
                    color: Colors.accent
                    anchors.verticalCenter: parent.verticalCenter
                }
                SymbolIcon {
                    visible: statusCard.failed
                    anchors.verticalCenter: parent.verticalCenter
                    name: "exclamationmark.triangle.fill"
                    size: 14
                    color: Colors.error
                }
                Text {
                    objectName: "statusCardText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: statusRow.width - 26
                    text: statusCard.failed ? root.home.statusCardMessage : Strings.t.processing + "..."
                    color: statusCard.failed ? Colors.errorLight : Colors.textSecondary
                    font.pixelSize: 13
                    wrapMode: Text.WordWrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                }
            }
        }
        Item { width: 1; height: statusCard.visible ? 28 : 0 }

        // --- shortcuts ------------------------------------------------------------------------
        Column {
            width: parent.width
            spacing: 8
            Text {
                width: parent.width
                text: Strings.t.keyboardShortcuts.toUpperCase()
                color: Colors.sectionHeading
                font.pixelSize: 13
                font.weight: Font.Medium
                bottomPadding: 4
            }
            Repeater {
                model: root.home.shortcutRows
                delegate: ShortcutRow {
                    required property var modelData
                    width: parent.width
                    feature: modelData.feature
                    icon: modelData.icon
                    label: modelData.label
                    keys: modelData.keys
                    expanded: root.home.expandedShortcut === modelData.feature
                    onTapped: root.home.toggleShortcut(modelData.feature)
                }
            }
        }
        Item { width: 1; height: 28 }
    }
}
