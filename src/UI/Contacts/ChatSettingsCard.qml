import QtQuick
import QtQuick.Controls
import Dictra

// The shown contact's chat settings: a summary of them, a prompt to set them, or the editor
// with quick fill, the four fields and clear / cancel / save. The face and every effect come
// from the tab state.
Item {
    id: card

    required property ContactsTabState tab
    readonly property string face: card.tab.cardFace
    readonly property var draft: card.tab.draft

    implicitHeight: card.face === "editor" ? editor.implicitHeight
                  : card.face === "summary" ? summary.height : prompt.height
    height: implicitHeight
    clip: true

    Behavior on implicitHeight { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

    // --- summary: the stored settings as pills ---
    Rectangle {
        id: summary
        objectName: "settingsSummary"
        width: card.width
        height: pills.implicitHeight + 12
        visible: opacity > 0
        opacity: card.face === "summary" ? 1 : 0
        color: Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.06)
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

        Row {
            id: pills
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 24 - pencil.width - 6
            spacing: 6
            clip: true

            Repeater {
                model: card.tab.summaryPills
                delegate: Rectangle {
                    required property var modelData
                    width: pillRow.implicitWidth + 12
                    height: pillRow.implicitHeight + 4
                    radius: 4
                    color: Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.10)
                    Row {
                        id: pillRow
                        anchors.centerIn: parent
                        spacing: 3
                        SymbolIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: modelData.icon
                            color: Colors.accent
                            size: 8
                        }
                        Text {
                            objectName: "summaryPill"
                            text: modelData.text
                            textFormat: Text.PlainText
                            color: Colors.textSecondary
                            font.pixelSize: 10
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            width: Math.min(implicitWidth, 160)
                        }
                    }
                }
            }
        }
        SymbolIcon {
            id: pencil
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            name: "pencil"
            color: Colors.textHint
            size: 9
        }
        MouseArea {
            anchors.fill: parent
            enabled: card.face === "summary"
            onClicked: card.tab.editFromCard()
        }
    }

    // --- prompt: nothing set yet ---
    Item {
        id: prompt
        objectName: "settingsPrompt"
        width: card.width
        height: promptRow.implicitHeight + 12
        visible: card.face === "prompt"

        Row {
            id: promptRow
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "plus.circle"
                color: Colors.textHint
                size: 10
            }
            Text {
                text: Strings.t.setChatStrategy
                color: Colors.textHint
                font.pixelSize: 11
            }
        }
        MouseArea {
            width: promptRow.implicitWidth + 24
            height: parent.height
            onClicked: card.tab.editFromCard()
        }
    }

    // --- editor ---
    Rectangle {
        id: editor
        objectName: "settingsEditor"
        width: card.width
        implicitHeight: editorColumn.implicitHeight + 20
        height: implicitHeight
        visible: opacity > 0
        opacity: card.face === "editor" ? 1 : 0
        y: card.face === "editor" ? 0 : -20
        // surfaceLight at 60 % of its own opacity
        color: Qt.rgba(Colors.surfaceLight.r, Colors.surfaceLight.g, Colors.surfaceLight.b, Colors.surfaceLight.a * 0.6)
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
        Behavior on y { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

        Column {
            id: editorColumn
            x: 12
            y: 10
            width: parent.width - 24
            spacing: 10

            QuickFillRow {
                width: parent.width
                tab: card.tab
            }

            VoiceDescriptionArea {
                width: parent.width
                tab: card.tab
            }

            SettingsField {
                objectName: "chatGoalField"
                width: parent.width
                icon: "target"
                title: Strings.t.chatGoal
                placeholder: Strings.t.chatGoalPlaceholder
                text: card.draft.chatGoal
                onEdited: value => card.tab.setDraftField("chatGoal", value)
            }
            SettingsField {
                objectName: "otherPersonField"
                width: parent.width
                icon: "person.fill"
                title: Strings.t.otherPersonInfo
                placeholder: Strings.t.otherPersonPlaceholder
                text: card.draft.otherPersonInfo
                onEdited: value => card.tab.setDraftField("otherPersonInfo", value)
            }
            SettingsField {
                objectName: "myPersonaField"
                width: parent.width
                icon: "person.crop.circle"
                title: Strings.t.myPersona
                placeholder: Strings.t.myPersonaPlaceholder
                text: card.draft.myPersona
                onEdited: value => card.tab.setDraftField("myPersona", value)
            }
            SettingsField {
                objectName: "customNotesField"
                width: parent.width
                icon: "note.text"
                title: Strings.t.additionalNotes
                placeholder: Strings.t.additionalNotesPlaceholder
                text: card.draft.customNotes
                onEdited: value => card.tab.setDraftField("customNotes", value)
            }

            Item {
                width: parent.width
                height: saveButton.height

                Text {
                    objectName: "clearButton"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: card.draft.configured
                    text: Strings.t.clear
                    color: Qt.rgba(1, 0.23, 0.19, 0.8)
                    font.pixelSize: 11
                    MouseArea { anchors.fill: parent; onClicked: card.tab.clearDraft() }
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    Rectangle {
                        objectName: "cancelButton"
                        width: cancelText.implicitWidth + 24
                        height: cancelText.implicitHeight + 8
                        radius: 5
                        color: Colors.surfaceHover
                        Text {
                            id: cancelText
                            anchors.centerIn: parent
                            text: Strings.t.cancel
                            color: Colors.textSecondary
                            font.pixelSize: 11
                            font.weight: Font.Medium
                        }
                        MouseArea { anchors.fill: parent; onClicked: card.tab.cancelEditing() }
                    }
                    Rectangle {
                        id: saveButton
                        objectName: "saveButton"
                        width: saveText.implicitWidth + 24
                        height: saveText.implicitHeight + 8
                        radius: 5
                        color: Colors.accent
                        Text {
                            id: saveText
                            anchors.centerIn: parent
                            text: Strings.t.save
                            color: "white"
                            font.pixelSize: 11
                            font.weight: Font.Medium
                        }
                        MouseArea { anchors.fill: parent; onClicked: card.tab.saveSettings() }
                    }
                }
            }
        }
    }
}
