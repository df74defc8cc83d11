import QtQuick
import QtQuick.Controls
import Dictra

// One row of the contact list: check mark in manage mode, avatar, name, app badge and count.
Rectangle {
    id: row

    required property var contact
    required property bool managing

    signal clicked()
    signal strategyRequested()
    signal deleteRequested()
    signal templateRequested()

    height: 44
    radius: 6
    color: row.contact.selected ? Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.15) : "transparent"

    Row {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 8

        SymbolIcon {
            id: checkMark
            visible: row.managing
            anchors.verticalCenter: parent.verticalCenter
            name: row.contact.checked ? "checkmark.circle.fill" : "circle"
            color: row.contact.checked ? Colors.accent : Colors.textTertiary
            size: 15
        }
        Rectangle {
            id: avatar
            anchors.verticalCenter: parent.verticalCenter
            width: 32
            height: 32
            radius: 16
            color: Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.2)
            Text {
                objectName: "contactInitial"
                anchors.centerIn: parent
                text: row.contact.initial
                textFormat: Text.PlainText
                clip: true
                color: Colors.accent
                font.pixelSize: 13
                font.weight: Font.Medium
            }
        }
        Column {
            id: lines
            anchors.verticalCenter: parent.verticalCenter
            // What the check mark and the avatar leave of the row.
            width: parent.width - avatar.width - parent.spacing
                   - (checkMark.visible ? checkMark.width + parent.spacing : 0)
            spacing: 2

            // Long names and subtitles are cut short within the row.
            Row {
                spacing: 4
                Text {
                    objectName: "contactName"
                    width: Math.min(implicitWidth, lines.width - (configuredDot.visible ? configuredDot.width + 4 : 0))
                    text: Strings.oneLine(row.contact.name)
                    textFormat: Text.PlainText
                    color: Colors.textPrimary
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    // Marks stacked on a letter draw no higher or lower than the line.
                    clip: true
                }
                Rectangle {
                    id: configuredDot
                    visible: row.contact.configured
                    anchors.verticalCenter: parent.verticalCenter
                    width: 5
                    height: 5
                    radius: 2.5
                    color: Colors.accent
                }
            }
            Row {
                spacing: 4
                // The count always shows; the badge takes at most half of the rest.
                readonly property real rest: lines.width - countText.implicitWidth - spacing
                Rectangle {
                    id: badge
                    visible: row.contact.appName.length > 0
                    width: Math.min(badgeText.implicitWidth, parent.rest / 2 - 8) + 8
                    height: badgeText.implicitHeight + 2
                    radius: 3
                    color: Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, row.contact.customized ? 0.22 : 0.15)
                    Text {
                        id: badgeText
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, parent.width - 8)
                        text: Strings.withoutDirectionControls(row.contact.appName)
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Colors.accent
                        font.pixelSize: 9
                        font.weight: Font.Medium
                    }
                }
                Text {
                    readonly property real room: parent.rest - (badge.visible ? badge.width + parent.spacing : 0)
                    visible: row.contact.subtitle.length > 0 && room > 0
                    width: Math.min(implicitWidth, Math.max(0, room))
                    text: Strings.withoutDirectionControls(row.contact.subtitle)
                    textFormat: Text.PlainText
                    color: Colors.textTertiary
                    font.pixelSize: 10
                    elide: Text.ElideRight
                }
                Text {
                    id: countText
                    text: row.contact.count + " " + Strings.t.msgs
                    color: Colors.textTertiary
                    font.pixelSize: 10
                }
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: (mouse) => {
            if (mouse.button === Qt.RightButton)
                menu.popup()
            else
                row.clicked()
        }
    }

    Menu {
        id: menu
        MenuItem { text: Strings.t.chatStrategy; onTriggered: row.strategyRequested() }
        MenuItem { objectName: "deleteMenuItem"; text: Strings.t.delete; onTriggered: row.deleteRequested() }
        MenuSeparator {
            visible: row.contact.appName.length > 0
            height: visible ? implicitHeight : 0
        }
        MenuItem {
            id: templateItem
            objectName: "templateMenuItem"
            visible: row.contact.appName.length > 0
            height: visible ? implicitHeight : 0
            text: Strings.format(Strings.t.appPromptTitle, [Strings.isolate(row.contact.appName)])
            // The application's name is read from a screenshot: shown as its characters.
            contentItem: Text {
                text: templateItem.text
                textFormat: Text.PlainText
                font: templateItem.font
                color: templateItem.palette.windowText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
            onTriggered: row.templateRequested()
        }
    }
}
