import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Dictra

// The sheet in which the two prompts of one chat application are edited. It is up while the
// tab holds a template draft; every way of closing it other than save or reset stores nothing.
Popup {
    id: sheet

    required property ContactsTabState tab
    readonly property var model: sheet.tab.model
    readonly property var info: sheet.tab.appTemplate
    property bool showResetConfirm: false

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    visible: sheet.info.open
    width: 560
    height: Math.min(implicitHeight, parent ? parent.height - 20 : implicitHeight)
    padding: 0
    onOpened: sheet.showResetConfirm = false
    onClosed: {
        sheet.showResetConfirm = false
        sheet.model.cancelAppTemplate()
    }

    background: Rectangle {
        color: Colors.appBackground
        radius: 10
        border.width: 1
        border.color: Colors.borderDefault
    }

    contentItem: Flickable {
        implicitWidth: 560
        implicitHeight: body.implicitHeight
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true

        Column {
            id: body
            width: parent.width
            padding: 18
            spacing: 14
            readonly property real innerWidth: width - 36

            // --- header ---
            Item {
                width: body.innerWidth
                height: Math.max(titles.implicitHeight, badge.height)

                Column {
                    id: titles
                    width: parent.width - badge.width - 12
                    spacing: 4
                    Text {
                        objectName: "templateTitle"
                        width: parent.width
                        text: Strings.format(Strings.t.appPromptTitle, [Strings.isolate(sheet.info.displayName ?? "")])
                        textFormat: Text.PlainText
                        color: Colors.textPrimary
                        font.pixelSize: 18
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                    TextEdit {
                        objectName: "templateSubtitle"
                        width: parent.width
                        readOnly: true
                        selectByMouse: true
                        text: sheet.info.subtitle ?? ""
                        textFormat: TextEdit.PlainText
                        color: Colors.textTertiary
                        font.pixelSize: 11
                    }
                }
                Rectangle {
                    id: badge
                    anchors.right: parent.right
                    width: badgeText.implicitWidth + 16
                    height: badgeText.implicitHeight + 8
                    radius: 5
                    color: sheet.info.customized ? Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.14)
                                                 : Colors.surfaceHover
                    Text {
                        id: badgeText
                        objectName: "templateBadge"
                        anchors.centerIn: parent
                        text: sheet.info.customized ? Strings.t.appPromptCustomized : Strings.t.appPromptBuiltIn
                        color: sheet.info.customized ? Colors.accent : Colors.textTertiary
                        font.pixelSize: 11
                        font.weight: Font.Medium
                    }
                }
            }

            Text {
                width: body.innerWidth
                text: Strings.t.appPromptExplanation
                color: Colors.textSecondary
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }

            // --- prompt tabs ---
            Row {
                objectName: "promptTabs"
                Repeater {
                    model: [Strings.t.appPromptUnderstandingTab, Strings.t.appPromptReplyTab]
                    delegate: Rectangle {
                        required property string modelData
                        required property int index
                        objectName: "promptTab" + index
                        width: tabText.implicitWidth + 24
                        height: tabText.implicitHeight + 10
                        radius: 6
                        color: sheet.model.appPromptTab === index ? Colors.accent : Colors.surfaceHover
                        Text {
                            id: tabText
                            anchors.centerIn: parent
                            text: modelData
                            color: sheet.model.appPromptTab === index ? "white" : Colors.textSecondary
                            font.pixelSize: 12
                            font.weight: Font.Medium
                        }
                        MouseArea { anchors.fill: parent; onClicked: sheet.model.appPromptTab = index }
                    }
                }
            }

            Text {
                objectName: "promptHelp"
                width: body.innerWidth
                text: sheet.model.appPromptTab === 1 ? Strings.t.appPromptReplyHelp : Strings.t.appPromptUnderstandingHelp
                color: Colors.textTertiary
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }

            // --- editor ---
            Rectangle {
                width: body.innerWidth
                height: 260
                radius: 8
                color: Colors.surfaceLight
                border.width: 1
                border.color: Colors.borderStrong

                ScrollView {
                    anchors.fill: parent
                    anchors.margins: 1
                    TextArea {
                        objectName: "promptEditor"
                        text: sheet.model.activePrompt
                        color: Colors.textPrimary
                        font.pixelSize: 12
                        font.family: "monospace"
                        wrapMode: TextEdit.Wrap
                        padding: 10
                        background: null
                        onTextChanged: if (text !== sheet.model.activePrompt) sheet.model.activePrompt = text
                    }
                }
                Text {
                    objectName: "promptPlaceholder"
                    x: 16
                    y: 16
                    width: parent.width - 32
                    visible: sheet.model.activePromptPlaceholder
                    text: sheet.model.appPromptTab === 1 ? Strings.t.appPromptReplyPlaceholder
                                                         : Strings.t.appPromptUnderstandingPlaceholder
                    color: Colors.textHint
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }

            // --- footer ---
            Item {
                width: body.innerWidth
                height: saveButton.height

                Rectangle {
                    objectName: "resetButton"
                    readonly property bool active: sheet.info.customized === true
                    width: resetText.implicitWidth + 24
                    height: resetText.implicitHeight + 12
                    radius: 6
                    color: Colors.surfaceHover
                    Text {
                        id: resetText
                        anchors.centerIn: parent
                        text: Strings.t.appPromptReset
                        color: parent.active ? Colors.textSecondary : Colors.textHint
                        font.pixelSize: 12
                        font.weight: Font.Medium
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: parent.active
                        onClicked: sheet.showResetConfirm = true
                    }
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    Rectangle {
                        objectName: "templateCancelButton"
                        width: cancelText.implicitWidth + 24
                        height: cancelText.implicitHeight + 12
                        radius: 6
                        color: Colors.surfaceHover
                        Text {
                            id: cancelText
                            anchors.centerIn: parent
                            text: Strings.t.cancel
                            color: Colors.textSecondary
                            font.pixelSize: 12
                            font.weight: Font.Medium
                        }
                        MouseArea { anchors.fill: parent; onClicked: sheet.model.cancelAppTemplate() }
                    }
                    Rectangle {
                        id: saveButton
                        objectName: "templateSaveButton"
                        readonly property bool active: sheet.model.canSaveAppTemplate
                        width: saveText.implicitWidth + 28
                        height: saveText.implicitHeight + 12
                        radius: 6
                        color: Colors.accent
                        opacity: active ? 1 : 0.45
                        Text {
                            id: saveText
                            anchors.centerIn: parent
                            text: Strings.t.save
                            color: "white"
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                        }
                        MouseArea {
                            anchors.fill: parent
                            enabled: saveButton.active
                            onClicked: sheet.model.saveAppTemplate()
                        }
                    }
                }
            }
        }
    }

    AlertBox {
        objectName: "templateResetConfirm"
        open: sheet.showResetConfirm
        title: Strings.t.appPromptResetTitle
        message: Strings.format(Strings.t.appPromptResetMessage, [sheet.info.displayName ?? ""])
        cancelText: Strings.t.cancel
        actionText: Strings.t.appPromptResetConfirm
        destructive: true
        onCancelled: sheet.showResetConfirm = false
        onAccepted: {
            sheet.showResetConfirm = false
            sheet.model.resetAppTemplate()
        }
    }
}
