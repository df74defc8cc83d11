import QtQuick
import QtQuick.Controls.Basic
import Dictra

// The round account button of the top bar and its popover: who is signed in, the Bluetooth
// keep-alive switch, the tutorial, the extension guide, the history-cache clean-up, sign-out.
Item {
    id: root

    required property HomeViewModel home
    readonly property bool chinese: Strings.language === "zh"

    implicitWidth: 26
    implicitHeight: 26

    Rectangle {
        objectName: "accountButton"
        anchors.fill: parent
        radius: width / 2
        color: Colors.accent
        Text {
            objectName: "avatarText"
            anchors.centerIn: parent
            visible: !root.home.avatarIsSymbol
            text: root.home.avatarText
            color: "white"
            font.pixelSize: 11
            font.bold: true
        }
        SymbolIcon {
            anchors.centerIn: parent
            visible: root.home.avatarIsSymbol
            name: "person.fill"
            size: 13
            color: "white"
        }
        MouseArea {
            anchors.fill: parent
            onClicked: root.home.showUserPopover = true
        }
    }

    Popup {
        id: popover
        objectName: "accountPopover"
        y: root.height + 6
        x: root.width - width
        padding: 14
        // As wide as its widest row, in either language.
        width: Math.max(200, accountColumn.implicitWidth, keepAliveItem.implicitWidth, tutorialItem.implicitWidth,
                        extensionItem.implicitWidth, clearItem.implicitWidth, signOutItem.implicitWidth)
               + leftPadding + rightPadding
        visible: root.home.showUserPopover
        onOpened: root.home.popoverOpened()
        onClosed: root.home.showUserPopover = false
        background: Rectangle {
            radius: 8
            color: Colors.appBackground
            border.width: 1
            border.color: Colors.borderDefault
        }

        contentItem: Column {
            spacing: 12

            Column {
                id: accountColumn
                visible: root.home.accountName.length > 0
                spacing: 2
                Text {
                    text: Strings.t.account
                    color: Colors.textTertiary
                    font.pixelSize: 11
                }
                Text {
                    objectName: "accountName"
                    text: root.home.accountName
                    color: Colors.textPrimary
                    font.pixelSize: 13
                    font.weight: Font.Medium
                }
            }
            Rectangle { width: parent.width; height: 1; color: Colors.borderDefault }

            Item {
                id: keepAliveItem
                width: parent.width
                // The switch is drawn scaled down, inside its unscaled box.
                implicitWidth: keepAliveRow.implicitWidth + keepAliveSwitch.implicitWidth * keepAliveSwitch.scale + 12
                height: Math.max(keepAliveRow.implicitHeight, keepAliveSwitch.implicitHeight * keepAliveSwitch.scale)
                Row {
                    id: keepAliveRow
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "headphones"; size: 12; color: Colors.textSecondary }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: Strings.t.bluetoothKeepAlive
                        color: Colors.textPrimary
                        font.pixelSize: 13
                        font.weight: Font.Medium
                    }
                }
                Switch {
                    id: keepAliveSwitch
                    objectName: "keepAliveSwitch"
                    anchors.right: parent.right
                    anchors.rightMargin: -implicitWidth * (1 - scale) / 2
                    anchors.verticalCenter: parent.verticalCenter
                    scale: 0.7
                    checked: root.home.bluetoothKeepAlive
                    onToggled: root.home.setBluetoothKeepAlive(checked)
                }
            }
            Rectangle { width: parent.width; height: 1; color: Colors.borderDefault }

            PopoverItem {
                id: tutorialItem
                objectName: "menuTutorial"
                symbol: "graduationcap.fill"
                text: Strings.t.menuTutorial
                onActivated: root.home.chooseTutorial()
            }
            Rectangle { width: parent.width; height: 1; color: Colors.borderDefault }

            Item {
                id: extensionItem
                width: parent.width
                implicitWidth: extensionRow.implicitWidth + badge.implicitWidth + 12
                height: Math.max(extensionRow.implicitHeight, badge.implicitHeight)
                Row {
                    id: extensionRow
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "puzzlepiece.extension.fill"; size: 12; color: Colors.textSecondary }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: Strings.t.menuChromeExtension
                        color: Colors.textSecondary
                        font.pixelSize: 13
                    }
                }
                ChromePluginStatusBadge {
                    id: badge
                    objectName: "extensionBadge"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    status: root.home.chromePluginStatus
                    compact: true
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: root.home.chooseChromePluginGuide()
                }
            }
            Rectangle { width: parent.width; height: 1; color: Colors.borderDefault }

            PopoverItem {
                id: clearItem
                objectName: "menuClearHistoryCache"
                symbol: "trash.circle.fill"
                text: Strings.t.menuClearHistoryCache
                onActivated: root.home.chooseClearHistoryCache()
            }
            PopoverItem {
                id: signOutItem
                objectName: "menuSignOut"
                symbol: "rectangle.portrait.and.arrow.right"
                text: Strings.t.authSignOut
                tint: Colors.error
                onActivated: root.home.signOut()
            }
        }
    }
}
