import QtQuick
import QtQuick.Controls
import Dictra

// The selected contact: header, context items in thread order, then the chat bubbles.
Item {
    id: column

    required property ContactsTabState tab

    Column {
        id: header
        width: parent.width
        padding: 14
        topPadding: 10
        bottomPadding: 10
        spacing: 2

        Row {
            id: titleRow
            readonly property real available: header.width - header.leftPadding - header.rightPadding
            spacing: 8
            // Long names are cut short: the application's button takes at most half of the line,
            // the name the rest.
            Text {
                objectName: "headerName"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, titleRow.available
                                - (appButton.visible ? appButton.width + titleRow.spacing : 0))
                text: Strings.oneLine(column.tab.selected.name ?? "")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                // Marks stacked on a letter draw no higher or lower than the line.
                clip: true
                color: Colors.textPrimary
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            // The application's prompt template: opens its editor.
            Rectangle {
                id: appButton
                objectName: "appTemplateButton"
                visible: (column.tab.selected.appName ?? "").length > 0
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(appNameText.implicitWidth
                                + (customizedIcon.visible ? customizedIcon.width + appLabel.spacing : 0),
                                titleRow.available / 2 - 12) + 12
                height: appLabel.implicitHeight + 4
                radius: 4
                color: Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b,
                               column.tab.selected.customized ? 0.22 : 0.15)
                Row {
                    id: appLabel
                    anchors.centerIn: parent
                    spacing: 3
                    Text {
                        id: appNameText
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, appButton.width - 12
                                        - (customizedIcon.visible ? customizedIcon.width + appLabel.spacing : 0))
                        text: Strings.withoutDirectionControls(column.tab.selected.appName ?? "")
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Colors.accent
                        font.pixelSize: 10
                        font.weight: Font.Medium
                    }
                    SymbolIcon {
                        id: customizedIcon
                        anchors.verticalCenter: parent.verticalCenter
                        visible: column.tab.selected.customized === true
                        name: "slider.horizontal.3"
                        color: Colors.accent
                        size: 8
                    }
                }
                MouseArea {
                    id: appArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: column.tab.openAppTemplateEditor(column.tab.selected.id)
                }
                // The application's name comes from a screenshot: shown as its characters.
                ToolTip {
                    id: appTip
                    objectName: "appTemplateTooltip"
                    visible: appArea.containsMouse
                    text: Strings.format(Strings.t.appPromptEditTooltip,
                                         [Strings.isolate(column.tab.selected.appName ?? "")])
                    contentItem: Text {
                        text: appTip.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: appTip.font
                        color: appTip.palette.toolTipText
                    }
                }
            }
        }
        Text {
            objectName: "headerCount"
            width: titleRow.available
            text: ((column.tab.selected.subtitle ?? "").length > 0
                   ? Strings.isolate(column.tab.selected.subtitle) + " · " : "")
                  + (column.tab.selected.count ?? 0) + " " + Strings.t.messages
            textFormat: Text.PlainText
            // A long subtitle is cut in its middle, so the count stays in view.
            elide: Text.ElideMiddle
            color: Colors.textTertiary
            font.pixelSize: 11
        }
    }
    // The chat settings card takes what it needs. In a short window (a banner above, a failure
    // line in the editor) it takes the room the messages leave and scrolls, so every control
    // of the editor can still be reached.
    Flickable {
        id: cardArea
        objectName: "chatSettingsArea"
        readonly property real room: column.height - header.height - divider.height
        anchors.top: header.bottom
        width: parent.width
        height: Math.min(settingsCard.height, Math.max(room - 140, room / 2))
        contentWidth: width
        contentHeight: settingsCard.height
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: cardArea.interactive ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        ChatSettingsCard {
            id: settingsCard
            objectName: "chatSettingsCard"
            width: cardArea.width
            tab: column.tab
        }
    }
    Rectangle {
        id: divider
        anchors.top: cardArea.bottom
        width: parent.width
        height: 1
        color: Colors.borderDefault
    }

    ListView {
        id: messages
        objectName: "messageList"
        // How many of the rows are context items (they come first).
        readonly property int contextCount: column.tab.contextItems.length
        anchors.top: divider.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        topMargin: 10
        bottomMargin: 10
        // One row per context item and per message: only the rows in view are made, however
        // many items a page left.
        model: column.tab.rows
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        header: Column {
            width: messages.width
            spacing: 5
            bottomPadding: messages.contextCount > 0 ? 5 : notice.visible ? 10 : 0
            // The messages are unknown for now (their file is missing for a moment, or no
            // descriptor is left), not none.
            Text {
                id: notice
                objectName: "messagesNotice"
                visible: column.tab.messagesNotice.length > 0
                x: 14
                width: messages.width - 28
                text: column.tab.messagesNotice
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "orange"
                font.pixelSize: 11
            }
            // The web page the items come from: its site's symbol and the conversation's subtitle.
            Row {
                objectName: "contextHeader"
                visible: messages.contextCount > 0
                x: 14
                spacing: 6
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: column.tab.selected.siteIcon ?? ""
                    color: Colors.accent
                    size: 12
                }
                Text {
                    objectName: "contextTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, messages.width - 28 - 12 - parent.spacing)
                    text: (column.tab.selected.subtitle ?? "").length > 0 ? Strings.withoutDirectionControls(column.tab.selected.subtitle)
                                                                          : Strings.t.contextObject
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Colors.textPrimary
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
            }
        }

        delegate: Item {
            id: row
            required property var modelData
            required property int index
            readonly property bool isContext: modelData.context === true
            width: messages.width
            // 5 between context items, 10 after the last of them and between messages.
            height: shown.height + (isContext ? (index + 1 < messages.contextCount ? 5 : 10)
                                              : (index + 1 < messages.count ? 10 : 0))
            Loader {
                id: shown
                width: parent.width
                sourceComponent: row.isContext ? contextRow : messageRow
            }

            Component {
                id: contextRow
                Item {
                    id: contextItem
                    readonly property var modelData: row.modelData
                    readonly property int index: row.index
                    height: card.height
                    Rectangle {
                        id: card
                        x: 14
                        width: messages.width - 28
                        height: itemText.implicitHeight + 34
                        radius: 6
                        // Marks stacked on a letter draw nothing outside the item.
                        clip: true
                        color: modelData.target ? Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.08)
                                                : Qt.rgba(1, 1, 1, 0.025)
                        Row {
                            id: itemCaption
                            x: 8 + modelData.indent
                            y: 8
                            spacing: 6
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, parent.parent.width - itemCaption.x - 8
                                                - (itemTime.visible ? itemTime.implicitWidth + itemCaption.spacing : 0))
                                text: modelData.caption + (modelData.sender.length > 0 ? "  " + Strings.isolate(modelData.sender) : "")
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                clip: true
                                color: modelData.target ? Colors.success : Colors.accentLight
                                font.pixelSize: 9
                                font.bold: true
                            }
                            Text {
                                id: itemTime
                                objectName: "contextItemTime"
                                anchors.verticalCenter: parent.verticalCenter
                                visible: modelData.time.length > 0
                                text: modelData.time
                                textFormat: Text.PlainText
                                clip: true
                                color: Colors.textHint
                                font.pixelSize: 9
                            }
                        }
                        TextEdit {
                            id: itemText
                            objectName: "contextItemContent"
                            x: 8 + modelData.indent
                            y: 24
                            width: parent.width - 16 - modelData.indent
                            // Alone in its item, cut short and without the overrides it carried
                            // (see Strings::pageTextDrawn); a copy gives the text as stored.
                            text: modelData.content
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            color: Colors.textPrimary
                            font.pixelSize: modelData.question ? 13 : 12
                            wrapMode: TextEdit.Wrap
                            // Marks stacked on a letter draw over neither the caption nor the next item.
                            clip: true
                            Keys.onPressed: (event) => {
                                if (event.matches(StandardKey.Copy)) {
                                    column.tab.copyContextText(contextItem.index, modelData.id,
                                                               selectionStart, selectionEnd)
                                    event.accepted = true
                                }
                            }
                        }
                    }
                }
            }

            Component {
                id: messageRow
                Item {
                    id: bubbleRow
                    readonly property var modelData: row.modelData
                    readonly property bool mine: modelData.mine
                    readonly property real columnWidth: width - 28 - 28 - 8 - 48
                    width: messages.width
                    height: Math.max(28, messageColumn.implicitHeight)

                    // Avatar: the sender's first letter, "Me" for the user's own messages.
                    Rectangle {
                        x: bubbleRow.mine ? parent.width - 14 - width : 14
                        width: 28
                        height: 28
                        radius: 14
                        readonly property color tint: bubbleRow.mine ? Colors.success : Colors.accent
                        color: Qt.rgba(tint.r, tint.g, tint.b, 0.2)
                        Text {
                            anchors.centerIn: parent
                            text: bubbleRow.modelData.initial
                            color: parent.tint
                            font.pixelSize: 11
                            font.weight: Font.Medium
                        }
                    }

                    Column {
                        id: messageColumn
                        x: bubbleRow.mine ? parent.width - 14 - 28 - 8 - width : 14 + 28 + 8
                        width: Math.min(bubbleRow.columnWidth,
                                        Math.max(caption.implicitWidth, picture.visible ? picture.width : 0,
                                                 bubbleText.implicitWidth + 20))
                        spacing: 3

                        Row {
                            id: caption
                            anchors.right: bubbleRow.mine ? parent.right : undefined
                            spacing: 6
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, bubbleRow.columnWidth
                                                - (messageTime.visible ? messageTime.implicitWidth + caption.spacing : 0))
                                text: bubbleRow.mine ? "Me" : Strings.withoutDirectionControls(bubbleRow.modelData.sender)
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Colors.textTertiary
                                font.pixelSize: 10
                                font.weight: Font.Medium
                            }
                            Text {
                                id: messageTime
                                anchors.verticalCenter: parent.verticalCenter
                                visible: bubbleRow.modelData.time.length > 0
                                objectName: "messageTime"
                                text: bubbleRow.modelData.time
                                textFormat: Text.PlainText
                                color: Colors.textHint
                                font.pixelSize: 9
                            }
                        }

                        // The message's picture, when its file is a readable image in the data folder.
                        Image {
                            id: picture
                            objectName: "messageImage"
                            anchors.right: bubbleRow.mine ? parent.right : undefined
                            visible: bubbleRow.modelData.image.length > 0
                            source: bubbleRow.modelData.image
                            asynchronous: true
                            fillMode: Image.PreserveAspectFit
                            sourceSize.width: 400
                            sourceSize.height: 400
                            readonly property real fit: implicitWidth > 0 && implicitHeight > 0
                                                        ? Math.min(200 / implicitWidth, 200 / implicitHeight) : 0
                            width: implicitWidth * fit
                            height: implicitHeight * fit
                        }

                        Rectangle {
                            id: bubble
                            objectName: "messageBubble"
                            anchors.right: bubbleRow.mine ? parent.right : undefined
                            width: Math.min(bubbleText.implicitWidth + 20, bubbleRow.columnWidth)
                            height: bubbleText.implicitHeight + 12
                            radius: 8
                            color: bubbleRow.mine ? Colors.accent : Colors.surfaceHover
                            Text {
                                id: bubbleText
                                x: 10
                                y: 6
                                width: parent.width - 20
                                // Alone in its item, without the direction controls it carried: an
                                // override in the message turns none of the rest around.
                                text: Strings.withoutDirectionControls(bubbleRow.modelData.content)
                                textFormat: Text.PlainText
                                color: bubbleRow.mine ? "white" : Colors.textPrimary
                                font.pixelSize: 13
                                wrapMode: Text.Wrap
                            }
                            MouseArea {
                                anchors.fill: parent
                                acceptedButtons: Qt.RightButton
                                onClicked: bubbleMenu.popup()
                            }
                            Menu {
                                id: bubbleMenu
                                MenuItem {
                                    objectName: "copyMessage"
                                    text: Strings.t.copy
                                    icon.source: Symbols.source("doc.on.doc", Colors.textPrimary)
                                    icon.width: 12
                                    icon.height: 12
                                    onTriggered: column.tab.copyMessage(bubbleRow.modelData.id)
                                }
                                MenuItem {
                                    objectName: "deleteMessage"
                                    text: Strings.t.delete
                                    icon.source: Symbols.source("trash", Colors.error)
                                    icon.width: 12
                                    icon.height: 12
                                    onTriggered: column.tab.deleteMessage(bubbleRow.modelData.id)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Connections {
        target: column.tab.model
        function onScrollToEnd() { messages.positionViewAtEnd() }
    }
}
