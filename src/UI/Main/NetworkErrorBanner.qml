import QtQuick
import Dictra

// Tells the user that a request failed for want of a network, with a way to the settings.
Item {
    id: root

    required property HomeViewModel home

    implicitHeight: column.implicitHeight + 28

    // The card with its shadow: black at 30 %, 8 points of blur, 2 points downwards.
    PillBackground {
        anchors.fill: parent
        radius: 10
        shadowOpacity: 0.3
        shadowRadius: 8
        shadowOffset: 2
    }

    Column {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10

        Item {
            width: parent.width
            height: Math.max(titleText.implicitHeight, 16)
            SymbolIcon {
                id: infoIcon
                anchors.verticalCenter: parent.verticalCenter
                name: "info.circle.fill"
                size: 14
                color: ChromePlugin.color("systemOrange")
            }
            Text {
                id: titleText
                anchors.left: infoIcon.right
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.t.noInternetTitle
                color: Colors.textPrimary
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            SymbolIcon {
                objectName: "bannerDismiss"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                name: "xmark"
                size: 10
                color: Colors.textHint
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -6
                    onClicked: root.home.dismissNetworkBanner()
                }
            }
        }
        Text {
            objectName: "bannerBody"
            width: parent.width
            // Sends the user to the settings only where the button below opens them.
            text: root.home.networkSettingsOffered ? Strings.t.noInternetBody : Strings.t.noInternetBodyWithoutSettings
            color: Colors.textSecondary
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        Rectangle {
            objectName: "bannerSettingsButton"
            visible: root.home.networkSettingsOffered
            anchors.horizontalCenter: parent.horizontalCenter
            width: settingsText.implicitWidth + 32
            height: settingsText.implicitHeight + 12
            radius: 6
            color: Colors.surfaceHover
            Text {
                id: settingsText
                anchors.centerIn: parent
                text: Strings.t.openSystemSettings
                color: Colors.textPrimary
                font.pixelSize: 12
                font.weight: Font.Medium
            }
            MouseArea {
                anchors.fill: parent
                onClicked: root.home.openNetworkSettings()
            }
        }
        // Where nothing can open the network settings, the banner says so instead.
        Text {
            objectName: "bannerNoSettings"
            visible: !root.home.networkSettingsOffered
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: Strings.t.noNetworkSettings
            color: Colors.textHint
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
    }
}
