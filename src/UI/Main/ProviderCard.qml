import QtQuick
import QtQuick.Controls.Basic
import Dictra

// The provider card: status dot, provider menu and gear; the model summary or the check's
// result; the configuration section when expanded; the permissions footer.
Rectangle {
    id: root

    objectName: "providerCard"
    readonly property ProviderCardModel card: model
    readonly property color orange: ChromePlugin.color("systemOrange")

    height: column.implicitHeight
    radius: 12
    // Opening and closing the configuration animate the card's height.
    Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
    color: Colors.borderDefault
    border.width: 1
    border.color: model.checkFailed ? Qt.rgba(orange.r, orange.g, orange.b, 0.5) : Colors.borderDefault
    clip: true

    ProviderCardModel { id: model }

    Component.onCompleted: model.appeared()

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
                    color: model.isChecking ? Colors.accent : model.checkFailed ? root.orange : Colors.success
                    SequentialAnimation on scale {
                        running: model.isChecking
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
                            text: model.providerLabel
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
                    name: model.isExpanded ? "gearshape.fill" : "gearshape"
                    size: 13
                    color: model.isExpanded ? Colors.accent : Colors.textHint
                }
                MouseArea {
                    id: gearArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: model.toggleExpanded()
                }
                ToolTip.visible: gearArea.containsMouse
                ToolTip.text: Strings.t.tooltipConfigureProvider
            }
        }

        // --- summary row --------------------------------------------------------------------
        Rectangle { visible: model.summaryVisible; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.06) }
        Item {
            objectName: "summaryRow"
            visible: model.summaryVisible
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
                    visible: model.isChecking
                    size: 12
                    color: Colors.accent
                    anchors.verticalCenter: parent.verticalCenter
                }
                SymbolIcon {
                    visible: model.checkFailed
                    anchors.verticalCenter: parent.verticalCenter
                    name: "exclamationmark.triangle"
                    size: 12
                    color: root.orange
                }
                Text {
                    objectName: "summaryText"
                    visible: model.isChecking || model.checkFailed
                    anchors.verticalCenter: parent.verticalCenter
                    text: model.isChecking ? Strings.t.providerChecking : model.errorSummary
                    color: model.isChecking ? Colors.textHint : root.orange
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    width: Math.min(implicitWidth, summary.width - 24)
                }
                Row {
                    visible: !model.isChecking && !model.checkFailed
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    ModelTag { visible: model.summaryShowsSpeechAndVision; text: Strings.t.asrModel }
                    Text { visible: model.summaryShowsSpeechAndVision; text: model.currentASRModel; color: Colors.textPrimary; font.pixelSize: 12 }
                    Text { visible: model.summaryShowsSpeechAndVision; text: "·"; color: Colors.textHint; opacity: 0.5; font.pixelSize: 12 }
                    ModelTag { text: Strings.t.labelReply }
                    Text { objectName: "summaryModel"; text: model.currentModel; color: Colors.textPrimary; font.pixelSize: 12 }
                    Text { visible: model.summaryShowsSpeechAndVision; text: "·"; color: Colors.textHint; opacity: 0.5; font.pixelSize: 12 }
                    ModelTag { visible: model.summaryShowsSpeechAndVision; text: Strings.t.labelVision }
                    Text { visible: model.summaryShowsSpeechAndVision; text: model.visionModel; color: Colors.textPrimary; font.pixelSize: 12 }
                }
            }
        }

        // --- configuration ------------------------------------------------------------------
        Rectangle { visible: model.isExpanded; width: parent.width; height: 1; color: Qt.rgba(1, 1, 1, 0.06) }
        Loader {
            objectName: "configSection"
            active: model.isExpanded
            // An inactive loader keeps its last height: closed, it takes no room.
            visible: active
            width: parent.width
            sourceComponent: ProviderConfigSection { card: model }
        }

        // --- footer -------------------------------------------------------------------------
        PermissionsFooter {
            width: parent.width
            card: model
        }
    }

    ChromePluginGuidePopup {
        id: guideSheet
        visible: model.showChromePluginGuide
        onClosed: model.showChromePluginGuide = false
    }
}
