import QtQuick
import QtQuick.Controls.Basic
import Dictra

// The provider card: status dot, provider menu and gear; the model summary or the check's
// result; the configuration section when expanded; the permissions footer.
Rectangle {
    id: root

    objectName: "providerCard"
    // Made once, with the card, from what the application gave the window.
    readonly property ProviderCardModel card: MainWindowModels.providerCard(root)
    readonly property color orange: ChromePlugin.color("systemOrange")

    height: column.implicitHeight
    radius: 12
    // Opening and closing the configuration animate the card's height.
    Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
    color: Colors.borderDefault
    border.width: 1
    border.color: root.card.checkFailed ? Qt.rgba(orange.r, orange.g, orange.b, 0.5) : Colors.borderDefault
    clip: true

    Component.onCompleted: root.card.appeared()

    Column {
        id: column
        width: parent.width

        // --- header row ---------------------------------------------------------------------
        Item {
            width: parent.width
            height: headerRow.implicitHeight + 20
            Row {
                id: headerRow
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Rectangle {
                    id: dot
                    objectName: "statusDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 7
                    height: 7
                    radius: 3.5
                    color: root.card.isChecking ? Colors.accent : root.card.checkFailed ? root.orange : Colors.success
                    SequentialAnimation on scale {
                        running: root.card.isChecking
                        loops: Animation.Infinite
                        onRunningChanged: if (!running) dot.scale = 1.0
                        NumberAnimation { from: 1.0; to: 1.4; duration: 700; easing.type: Easing.InOutQuad }
                        NumberAnimation { from: 1.4; to: 1.0; duration: 700; easing.type: Easing.InOutQuad }
                    }
                }
                Item {
                    id: providerButton
                    objectName: "providerMenu"
                    anchors.verticalCenter: parent.verticalCenter
                    width: providerText.implicitWidth + 16
                    height: providerText.implicitHeight + 8
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Text {
                            id: providerText
                            objectName: "providerLabel"
                            text: root.card.providerLabel
                            color: Colors.textPrimary
                            font.pixelSize: 12
                            font.weight: Font.Medium
                        }
                        SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "chevron.down"; size: 8; color: Colors.textTertiary }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: providerMenu.popup(providerButton, 0, providerButton.height)
                    }
                    Menu {
                        id: providerMenu
                        Repeater {
                            model: root.card.providerMenu
                            delegate: MenuItem {
                                required property var modelData
                                text: modelData.label + (root.card.provider === modelData.value ? "  \u2713" : "")
                                onTriggered: root.card.provider = modelData.value
                            }
                        }
                    }
                }
            }
            Item {
                objectName: "gearButton"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                SymbolIcon {
                    anchors.centerIn: parent
                    name: root.card.isExpanded ? "gearshape.fill" : "gearshape"
                    size: 13
                    color: root.card.isExpanded ? Colors.accent : Colors.textHint
                }
                MouseArea {
                    id: gearArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: root.card.toggleExpanded()
                }
                ToolTip.visible: gearArea.containsMouse
                ToolTip.text: Strings.t.tooltipConfigureProvider
            }
        }

        // --- summary row --------------------------------------------------------------------
        Rectangle { visible: root.card.summaryVisible; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.06) }
        Item {
            objectName: "summaryRow"
            visible: root.card.summaryVisible
            width: parent.width
            height: visible ? summary.implicitHeight + 20 : 0
            Row {
                id: summary
                x: 16
                width: parent.width - 32
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                ConnectingSpinner {
                    objectName: "providerCheckSpinner"
                    visible: root.card.isChecking
                    size: 12
                    color: Colors.accent
                    anchors.verticalCenter: parent.verticalCenter
                }
                SymbolIcon {
                    visible: root.card.checkFailed
                    anchors.verticalCenter: parent.verticalCenter
                    name: "exclamationmark.triangle"
                    size: 12
                    color: root.orange
                }
                Text {
                    objectName: "summaryText"
                    visible: root.card.isChecking || root.card.checkFailed
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.card.isChecking ? Strings.t.providerChecking : root.card.errorSummary
                    color: root.card.isChecking ? Colors.textHint : root.orange
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    width: Math.min(implicitWidth, summary.width - 24)
                }
                Row {
                    visible: !root.card.isChecking && !root.card.checkFailed
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    ModelTag { visible: root.card.summaryShowsSpeechAndVision; text: Strings.t.asrModel }
                    Text { visible: root.card.summaryShowsSpeechAndVision; text: root.card.currentASRModel; color: Colors.textPrimary; font.pixelSize: 12 }
                    Text { visible: root.card.summaryShowsSpeechAndVision; text: "·"; color: Colors.textHint; opacity: 0.5; font.pixelSize: 12 }
                    ModelTag { text: Strings.t.labelReply }
                    Text { objectName: "summaryModel"; text: root.card.currentModel; color: Colors.textPrimary; font.pixelSize: 12 }
                    Text { visible: root.card.summaryShowsSpeechAndVision; text: "·"; color: Colors.textHint; opacity: 0.5; font.pixelSize: 12 }
                    ModelTag { visible: root.card.summaryShowsSpeechAndVision; text: Strings.t.labelVision }
                    Text { visible: root.card.summaryShowsSpeechAndVision; text: root.card.visionModel; color: Colors.textPrimary; font.pixelSize: 12 }
                }
            }
        }

        // --- configuration ------------------------------------------------------------------
        Rectangle { visible: root.card.isExpanded; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.06) }
        Loader {
            objectName: "configSection"
            active: root.card.isExpanded
            // An inactive loader keeps its last height: closed, it takes no room.
            visible: active
            width: parent.width
            sourceComponent: ProviderConfigSection { card: root.card }
        }

        // --- footer -------------------------------------------------------------------------
        PermissionsFooter {
            width: parent.width
            card: root.card
        }
    }

    ChromePluginGuidePopup {
        id: guideSheet
        visible: root.card.showChromePluginGuide
        onClosed: root.card.showChromePluginGuide = false
    }
}
