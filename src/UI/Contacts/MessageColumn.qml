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
        spacing: 2

        Text {
            objectName: "headerName"
            text: column.tab.selected.name ?? ""
            color: Colors.textPrimary
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        Text {
            objectName: "headerCount"
            text: ((column.tab.selected.subtitle ?? "").length > 0 ? column.tab.selected.subtitle + " · " : "")
                  + (column.tab.selected.count ?? 0) + " " + Strings.t.messages
            color: Colors.textTertiary
            font.pixelSize: 11
        }
    }
    Rectangle {
        id: divider
        anchors.top: header.bottom
        width: parent.width
        height: 1
        color: Colors.borderDefault
    }

    ListView {
        id: messages
        objectName: "messageList"
        anchors.top: divider.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        spacing: 10
        topMargin: 10
        bottomMargin: 10
        model: column.tab.messages
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        header: Column {
            width: messages.width
            spacing: 5
            bottomPadding: column.tab.contextItems.length > 0 ? 10 : 0
            Repeater {
                model: column.tab.contextItems
                delegate: Rectangle {
                    required property var modelData
                    x: 14
                    width: messages.width - 28
                    height: itemText.implicitHeight + 34
                    radius: 6
                    color: modelData.target ? Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.08)
                                            : Qt.rgba(1, 1, 1, 0.025)
                    Text {
                        x: 8 + modelData.indent
                        y: 8
                        text: modelData.caption + (modelData.sender.length > 0 ? "  " + modelData.sender : "")
                        color: modelData.target ? Colors.success : Colors.accentLight
                        font.pixelSize: 9
                        font.bold: true
                    }
                    Text {
                        id: itemText
                        x: 8 + modelData.indent
                        y: 24
                        width: parent.width - 16 - modelData.indent
                        text: modelData.content
                        color: Colors.textPrimary
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                    }
                }
            }
        }

        delegate: Item {
            id: bubbleRow
            required property var modelData
            width: messages.width
            height: bubble.height + 16

            Text {
                x: bubbleRow.modelData.mine ? parent.width - 14 - width : 14
                text: bubbleRow.modelData.mine ? "Me" : bubbleRow.modelData.sender
                color: Colors.textTertiary
                font.pixelSize: 10
                font.weight: Font.Medium
            }
            Rectangle {
                id: bubble
                y: 14
                x: bubbleRow.modelData.mine ? parent.width - 14 - width : 14
                width: Math.min(bubbleText.implicitWidth + 20, parent.width - 76)
                height: bubbleText.implicitHeight + 12
                radius: 8
                color: bubbleRow.modelData.mine ? Colors.accent : Colors.surfaceHover
                Text {
                    id: bubbleText
                    x: 10
                    y: 6
                    width: parent.width - 20
                    text: bubbleRow.modelData.content
                    color: bubbleRow.modelData.mine ? "white" : Colors.textPrimary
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
                    MenuItem { text: Strings.t.delete; onTriggered: column.tab.deleteMessage(bubbleRow.modelData.id) }
                }
            }
        }
    }

    Connections {
        target: column.tab.model
        function onScrollToEnd() { messages.positionViewAtEnd() }
    }
}
