import QtQuick
import QtQuick.Controls.Basic
import Dictra

// The card's last row: Accessibility, Screen Recording and Network as granted or as links to
// the settings, and the browser extension's item that opens its install guide.
Rectangle {
    id: root

    required property ProviderCardModel card
    readonly property color orange: ChromePlugin.color("systemOrange")

    height: row.implicitHeight + 16
    color: Qt.rgba(0, 0, 0, 0.18)

    Row {
        id: row
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 16

        PermissionItem {
            objectName: "permAccessibility"
            label: Strings.t.permAccessibility
            granted: root.card.hasAccessibility
            onActivated: root.card.requestAccessibility()
        }
        PermissionItem {
            objectName: "permScreenRecording"
            label: Strings.t.permScreenRecording
            granted: root.card.hasScreenRecording
            onActivated: root.card.requestScreenRecording()
        }
        PermissionItem {
            objectName: "permNetwork"
            label: Strings.t.permNetwork
            granted: root.card.hasNetwork
            actionable: root.card.networkSettingsOffered
            unavailableText: Strings.t.noNetworkSettings
            onActivated: root.card.openNetworkSettings()
        }
        Item {
            id: chromeItem
            objectName: "chromeFooterItem"
            readonly property bool connected: root.card.chromePluginConnected
            implicitWidth: chromeFace.implicitWidth
            implicitHeight: chromeFace.implicitHeight
            Row {
            id: chromeFace
            spacing: 4
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: chromeItem.connected ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                size: 10
                color: chromeItem.connected ? Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.42) : root.orange
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.t.footerChrome
                color: chromeItem.connected ? Qt.rgba(Colors.textHint.r, Colors.textHint.g, Colors.textHint.b, 0.72) : root.orange
                font.pixelSize: 11
            }
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "questionmark.circle"
                size: 10
                color: chromeItem.connected ? Qt.rgba(Colors.textHint.r, Colors.textHint.g, Colors.textHint.b, 0.72)
                                            : Qt.rgba(root.orange.r, root.orange.g, root.orange.b, 0.8)
            }
            }
            MouseArea {
                id: chromeArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: root.card.showChromePluginGuide = true
            }
            ToolTip.visible: chromeArea.containsMouse
            ToolTip.text: Strings.t.footerChromeTooltip
        }
    }
}
