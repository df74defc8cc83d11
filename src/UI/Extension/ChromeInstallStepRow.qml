import QtQuick
import QtQuick.Controls
import Dictra

// One numbered instruction: lead-in, an optional address chip, a link button and a tail.
Row {
    id: root

    required property int number
    required property string prefix
    property string urlText
    required property string linkTitle
    required property string linkSymbol
    required property string suffix
    signal activated()

    readonly property color accent: Colors.accent

    spacing: 7

    Rectangle {
        width: 16
        height: 16
        radius: 8
        color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.75)
        Text {
            anchors.centerIn: parent
            text: root.number
            color: "white"
            font.pixelSize: 9
            font.bold: true
        }
    }

    Flow {
        width: root.width - 16 - root.spacing
        spacing: 4

        Text {
            text: root.prefix
            color: Colors.textSecondary
            font.pixelSize: 11
        }
        Rectangle {
            visible: root.urlText.length > 0
            width: chip.implicitWidth + 10
            height: chip.implicitHeight + 4
            radius: 5
            color: Qt.rgba(1, 1, 1, 0.055)

            TextEdit {
                id: chip
                objectName: "addressChip"
                anchors.centerIn: parent
                text: root.urlText
                readOnly: true
                selectByMouse: true
                color: Qt.rgba(0.878, 0.878, 0.878, 0.82)
                font.family: "monospace"
                font.pixelSize: 11
                font.weight: Font.Medium
            }
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                onClicked: addressMenu.popup()
            }
            Menu {
                id: addressMenu
                MenuItem {
                    text: ChromePlugin.chinese ? "复制地址" : "Copy Address"
                    onTriggered: ChromePlugin.copyText(root.urlText)
                }
            }
        }
        InlineGuideLinkButton {
            text: root.linkTitle
            symbol: root.linkSymbol
            onClicked: root.activated()
        }
        Text {
            text: root.suffix
            color: Colors.textSecondary
            font.pixelSize: 11
            width: Math.min(implicitWidth, parent.width)
            wrapMode: Text.Wrap
        }
    }
}
