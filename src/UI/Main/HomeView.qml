import QtQuick
import QtQuick.Controls.Basic
import Dictra

// The main window's content while signed in: the network banner, the top bar (tabs, language,
// account), the selected tab's content, the tutorial overlay, the extension guide and the
// history-cache alerts.
Rectangle {
    id: root

    // Made once, with the view, from what the application gave the window.
    readonly property HomeViewModel home: MainWindowModels.home(root)
    readonly property bool chinese: Strings.language === "zh"

    color: Colors.appBackground
    implicitWidth: 480
    implicitHeight: 500

    Component.onCompleted: root.home.appeared()

    Column {
        id: mainColumn
        anchors.fill: parent

        // --- banner slot ------------------------------------------------------------------
        // Raised by the controller, the banner is simply there; dismissed, it slides up to the
        // top edge and fades while the rest of the window moves up into its room.
        Item {
            id: bannerSlot
            readonly property bool raised: root.home.showNetworkError
            // 1 at rest, 0 gone.
            property real reveal: 1
            property bool present: false
            width: parent.width
            height: banner.active ? (banner.height + 4) * reveal : 0
            visible: banner.active
            Component.onCompleted: present = raised
            onRaisedChanged: {
                if (raised) {
                    slideAway.stop()
                    reveal = 1
                    present = true
                } else if (present) {
                    slideAway.restart()
                }
            }
            NumberAnimation {
                id: slideAway
                target: bannerSlot
                property: "reveal"
                from: 1
                to: 0
                duration: 200
                easing.type: Easing.InOutQuad
                onFinished: bannerSlot.present = false
            }
            Loader {
                id: banner
                objectName: "bannerSlot"
                active: bannerSlot.present
                x: 20
                y: 4 - (height + 4) * (1 - bannerSlot.reveal)
                opacity: bannerSlot.reveal
                width: parent.width - 40
                sourceComponent: NetworkErrorBanner { objectName: "networkBanner"; home: root.home }
            }
        }

        // --- top bar ----------------------------------------------------------------------
        Item {
            id: topBar
            width: parent.width
            height: 48

            Rectangle {
                id: tabBar
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: tabRow.implicitWidth + 6
                height: tabRow.implicitHeight + 6
                radius: 8
                color: Colors.surfaceLight
                Row {
                    id: tabRow
                    anchors.centerIn: parent
                    spacing: 2
                    MainTabButton {
                        objectName: "tabHome"
                        title: Strings.t.home
                        icon: "house.fill"
                        selected: !root.home.autoChatSelected
                        onPressed: root.home.showHomeTab()
                    }
                    MainTabButton {
                        objectName: "tabAutoChat"
                        title: Strings.t.autoChat
                        icon: "message.fill"
                        selected: root.home.autoChatSelected
                        onPressed: root.home.showAutoChatTab()
                    }
                }
            }

            Rectangle {
                id: languageButton
                objectName: "languageMenu"
                anchors.right: avatar.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                width: languageLabel.implicitWidth + 20
                height: languageLabel.implicitHeight + 10
                radius: 6
                color: Colors.surfaceLight
                Row {
                    id: languageLabel
                    anchors.centerIn: parent
                    spacing: 4
                    SymbolIcon { name: "globe"; size: 12; color: Colors.textSecondary }
                    Text {
                        text: root.home.languageName
                        color: Colors.textSecondary
                        font.pixelSize: 12
                        font.weight: Font.Medium
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: languageMenu.popup(languageButton, 0, languageButton.height)
                }
                Menu {
                    id: languageMenu
                    Repeater {
                        model: [{ code: "en", name: "English" }, { code: "zh", name: "中文" }]
                        delegate: MenuItem {
                            required property var modelData
                            text: modelData.name + (root.home.language === modelData.code ? "  \u2713" : "")
                            onTriggered: root.home.selectLanguage(modelData.code)
                        }
                    }
                }
            }

            AccountButton {
                id: avatar
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                home: root.home
            }
        }

        // --- content ----------------------------------------------------------------------
        Loader {
            id: tabContent
            objectName: "tabContent"
            width: parent.width
            height: parent.height - bannerSlot.height - topBar.height
            sourceComponent: root.home.autoChatSelected ? contactsComponent : homeComponent
            // A tab change fades the new tab in.
            onLoaded: tabFade.restart()
            NumberAnimation {
                id: tabFade
                target: tabContent.item
                property: "opacity"
                from: 0
                to: 1
                duration: 150
                easing.type: Easing.InOutQuad
            }
        }
    }

    Component {
        id: contactsComponent
        ContactsTab {
            id: contactsTab
            objectName: "contactsTab"
            tab: MainWindowModels.contactsTab(contactsTab)
        }
    }

    Component {
        id: homeComponent
        ScrollView {
            id: scroll
            objectName: "homeScroll"
            contentWidth: availableWidth
            clip: true
            HomeContent {
                width: scroll.availableWidth
                home: root.home
            }
        }
    }

    // --- tutorial overlay -----------------------------------------------------------------
    Loader {
        id: tutorial
        objectName: "tutorialOverlay"
        anchors.fill: parent
        z: 10
        active: root.home.showTutorial
        sourceComponent: TutorialView {
            id: tutorialView
            model: MainWindowModels.tutorial(tutorialView)
            onClose: root.home.closeTutorial()
        }
        // The tutorial fades in over the window.
        onLoaded: tutorialFade.restart()
        NumberAnimation {
            id: tutorialFade
            target: tutorial.item
            property: "opacity"
            from: 0
            to: 1
            duration: 200
            easing.type: Easing.InOutQuad
        }
    }

    // --- extension guide sheet ------------------------------------------------------------
    ChromePluginGuidePopup {
        id: guideSheet
        objectName: "chromeGuideSheet"
        visible: root.home.showChromePluginGuide
        onClosed: root.home.showChromePluginGuide = false
    }

    // --- history cache alerts -------------------------------------------------------------
    AlertBox {
        objectName: "historyCacheConfirm"
        open: root.home.showHistoryCacheConfirm
        title: Strings.t.historyCacheConfirmTitle
        message: root.home.historyCacheConfirmMessage
        cancelText: Strings.t.cancel
        actionText: Strings.t.historyCacheClearButton
        destructive: true
        onCancelled: root.home.showHistoryCacheConfirm = false
        onAccepted: root.home.confirmClearHistoryCache()
    }
    AlertBox {
        objectName: "historyCacheResult"
        open: root.home.showHistoryCacheResult
        title: root.home.historyCacheResultTitle
        cancelText: "OK"
        onCancelled: root.home.showHistoryCacheResult = false
    }
}
