import QtQuick
import QtQuick.Controls.Basic
import Dictra

// The settings under an open shortcut row: the translation target (translate only) and the
// prompt the feature sends, with a resizable editor.
Column {
    id: root

    required property int feature
    // Made once, with the view, from what the application gave the window.
    readonly property ShortcutSettingsModel settings: MainWindowModels.shortcutSettings(root)

    topPadding: 12
    bottomPadding: 12
    spacing: 12

    Binding {
        target: root.settings
        property: "feature"
        value: root.feature
    }

    Item {
        visible: root.settings.showsTargetLanguage
        width: parent.width
        height: visible ? picker.implicitHeight : 0
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: Strings.t.targetLanguage
            color: Colors.textTertiary
            font.pixelSize: 12
        }
        ComboBox {
            id: picker
            objectName: "targetLanguagePicker"
            anchors.right: parent.right
            width: 140
            model: root.settings.languages
            currentIndex: root.settings.languages.indexOf(root.settings.targetLanguage)
            onActivated: index => root.settings.targetLanguage = root.settings.languages[index]
        }
    }

    Column {
        width: parent.width
        spacing: 8

        Row {
            spacing: 8
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.t.prompts
                color: Colors.textTertiary
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
            Item {
                id: guideButton
                objectName: "promptGuideButton"
                visible: root.settings.promptHint.length > 0
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                SymbolIcon { anchors.centerIn: parent; name: "questionmark.circle"; size: 12; color: Colors.textTertiary }
                MouseArea {
                    id: guideArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: root.settings.showPromptGuide = !root.settings.showPromptGuide
                }
                ToolTip.visible: guideArea.containsMouse && !guidePopup.visible
                ToolTip.text: root.settings.promptHint
                Popup {
                    id: guidePopup
                    width: 260
                    y: -height - 6
                    padding: 14
                    visible: root.settings.showPromptGuide
                    onClosed: root.settings.showPromptGuide = false
                    background: Rectangle {
                        radius: 8
                        color: Colors.appBackground
                        border.width: 1
                        border.color: Colors.borderDefault
                    }
                    contentItem: Column {
                        spacing: 8
                        Text {
                            width: parent.width
                            text: Strings.t.promptGuideTitle
                            color: Colors.textPrimary
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            wrapMode: Text.WordWrap
                        }
                        Text {
                            width: parent.width
                            text: Strings.t.promptGuideBody
                            color: Colors.textSecondary
                            font.pixelSize: 12
                            lineHeight: 1.15
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            }
        }

        Rectangle {
            width: parent.width
            height: editorScroll.height + handle.height
            radius: 6
            color: Colors.surfaceLight
            border.width: 1
            border.color: Colors.borderStrong

            ScrollView {
                id: editorScroll
                width: parent.width
                height: root.settings.promptHeight
                TextArea {
                    id: editor
                    objectName: "promptEditor"
                    text: root.settings.promptText
                    color: Colors.textPrimary
                    font.pixelSize: 12
                    font.family: "monospace"
                    wrapMode: TextEdit.Wrap
                    padding: 8
                    background: null
                    onTextChanged: if (text !== root.settings.promptText) root.settings.promptText = text
                }
            }

            Item {
                id: handle
                objectName: "resizeHandle"
                anchors.top: editorScroll.bottom
                width: parent.width
                height: 12
                SymbolIcon { anchors.centerIn: parent; name: "line.3.horizontal"; size: 8; color: Colors.textTertiary }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.SizeVerCursor
                    property real startY: 0
                    onPressed: mouse => {
                        startY = mapToItem(null, mouse.x, mouse.y).y
                        root.settings.beginResize()
                    }
                    onPositionChanged: mouse => {
                        if (pressed)
                            root.settings.resizeBy(mapToItem(null, mouse.x, mouse.y).y - startY)
                    }
                }
            }
        }
    }
}
