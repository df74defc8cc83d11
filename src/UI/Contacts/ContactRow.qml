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
            visible: row.managing
            anchors.verticalCenter: parent.verticalCenter
            name: row.contact.checked ? "checkmark.circle.fill" : "circle"
            color: row.contact.checked ? Colors.accent : Colors.textTertiary
            size: 15
        }
        Rectangle {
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
                color: Colors.accent
                font.pixelSize: 13
                font.weight: Font.Medium
            }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 70 - (row.managing ? 23 : 0)
            spacing: 2

            Row {
                spacing: 4
                Text {
                    objectName: "contactName"
                    text: row.contact.name
                    textFormat: Text.PlainText
                    color: Colors.textPrimary
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    width: Math.min(implicitWidth, row.width - 90)
                }
                Rectangle {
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
                Rectangle {
                    visible: row.contact.appName.length > 0
                    width: badgeText.implicitWidth + 8
                    height: badgeText.implicitHeight + 2
                    radius: 3
                    color: Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, row.contact.customized ? 0.22 : 0.15)
                    Text {
                        id: badgeText
                        anchors.centerIn: parent
                        text: row.contact.appName
                        textFormat: Text.PlainText
                        color: Colors.accent
                        font.pixelSize: 9
                        font.weight: Font.Medium
                    }
                }
                Text {
                    visible: row.contact.subtitle.length > 0
                    text: row.contact.subtitle
                    textFormat: Text.PlainText
                    color: Colors.textTertiary
                    font.pixelSize: 10
                    elide: Text.ElideRight
                }
                Text {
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
            text: Strings.format(Strings.t.appPromptTitle, [row.contact.appName])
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
