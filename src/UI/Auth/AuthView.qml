import QtQuick
import Dictra
import QtQuick.Window

// The main window's content while nobody is signed in: the address step and the code step of
// the one-time-code sign-in, the language menu, the consent dialog and the legal sheet. All
// state and actions live in the flow; this only binds. What the window shows first is made of
// Qt Quick's own items; the code step is made when first reached, and the menu, the dialog and
// the sheet, which use the controls' modules, are separate files read when first shown.
Rectangle {
    id: root
    required property QtObject flow
    // Text lookup by key in the current UI language (the UI text table).
    property var t: function(key) { return Strings.t[key] !== undefined ? Strings.t[key] : key }
    // Redraw every text when the language changes.
    readonly property string language: flow.appLanguage

    function tr(key) { return language.length >= 0 ? t(key) : "" }
    // Set once the code step has been made: it stays, for the way back to it.
    property bool otpStepMade: false

    color: Colors.appBackground
    implicitWidth: 480
    implicitHeight: 500

    // The menu, the consent dialog and the legal sheet are loaded when first shown, and kept.
    function openLanguageMenu() {
        if (!languageMenu.item)
            languageMenu.setSource(Qt.resolvedUrl("LanguageMenu.qml"), { flow: root.flow, parent: languageButton })
        languageMenu.item.popup(languageButton, 0, languageButton.height)
    }
    function showConsentDialog(shown) {
        if (shown && !consentDialog.item)
            consentDialog.setSource(Qt.resolvedUrl("ConsentDialog.qml"), { flow: root.flow, t: root.tr, parent: root })
        if (shown)
            consentDialog.item.open()
        else if (consentDialog.item)
            consentDialog.item.close()
    }
    function showLegalSheet(shown) {
        if (shown && !legalWindow.item)
            legalWindow.setSource(Qt.resolvedUrl("LegalSheetWindow.qml"),
                                  { flow: root.flow, t: root.tr, transientParent: root.Window.window })
        if (legalWindow.item)
            legalWindow.item.visible = shown
    }

    Component.onCompleted: addressField.forceActiveFocus()
    Connections {
        target: root.flow
        function onInputFocusRequested() { addressField.forceActiveFocus() }
        function onOtpFocusRequested() {
            root.otpStepMade = true
            otpStep.item.focusCode()
        }
        // Opened and closed from the flow's flags (a popup that closes itself would otherwise
        // lose a binding on its visibility).
        function onShowLegalRequiredDialogChanged() { root.showConsentDialog(root.flow.showLegalRequiredDialog) }
        function onShowLegalSheetChanged() { root.showLegalSheet(root.flow.showLegalSheet) }
    }

    // --- language menu ---------------------------------------------------------------------
    Rectangle {
        id: languageButton
        objectName: "languageMenu"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 10
        anchors.rightMargin: 16
        z: 2
        radius: 6
        color: Colors.surfaceLight
        width: languageLabel.implicitWidth + 20
        height: languageLabel.implicitHeight + 10
        Row {
            id: languageLabel
            anchors.centerIn: parent
            spacing: 4
            SymbolIcon { name: "globe"; size: 12; color: Colors.textSecondary }
            Text {
                text: root.flow.appLanguage === "zh" ? "中文" : "English"
                color: Colors.textSecondary
                font.pixelSize: 12
                font.weight: Font.Medium
            }
        }
        MouseArea { anchors.fill: parent; onClicked: root.openLanguageMenu() }
        Loader { id: languageMenu }
    }

    // --- the step column ---------------------------------------------------------------------
    Item {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 40
        anchors.rightMargin: 40
        clip: true
        readonly property real stepWidth: Math.min(width, 400)

        // Address step: enters from and leaves to the leading edge.
        Column {
            id: inputStep
            objectName: "inputStep"
            width: column.stepWidth
            anchors.verticalCenter: parent.verticalCenter
            x: root.flow.isOtpStep ? -column.width : (column.width - width) / 2
            opacity: root.flow.isOtpStep ? 0 : 1
            visible: opacity > 0
            enabled: !root.flow.isOtpStep
            spacing: 24
            Behavior on x { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
            Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }

            Column {
                spacing: 12
                anchors.horizontalCenter: parent.horizontalCenter
                Rectangle {
                    width: 52; height: 52; radius: 14
                    color: Colors.accent
                    anchors.horizontalCenter: parent.horizontalCenter
                    SymbolIcon { anchors.centerIn: parent; name: "mic.fill"; size: 24; color: "white" }
                }
                Text { text: root.tr("appName"); color: "white"; font.pixelSize: 24; font.bold: true; anchors.horizontalCenter: parent.horizontalCenter }
            }
            Column {
                spacing: 6
                anchors.horizontalCenter: parent.horizontalCenter
                Text { text: root.tr("authWelcome"); color: Colors.textPrimary; font.pixelSize: 17; font.weight: Font.DemiBold; anchors.horizontalCenter: parent.horizontalCenter }
                Text { text: root.tr("authSubtitle"); color: Colors.textSecondary; font.pixelSize: 13; anchors.horizontalCenter: parent.horizontalCenter }
            }
            // Channel tabs.
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: tabs.implicitWidth + 6
                height: tabs.implicitHeight + 6
                radius: 8
                color: Colors.surfaceLight
                border.color: Colors.borderMedium
                border.width: 1
                Row {
                    id: tabs
                    anchors.centerIn: parent
                    Repeater {
                        model: [{ phone: false, key: "authLoginEmail" }, { phone: true, key: "authLoginPhone" }]
                        delegate: Rectangle {
                            required property var modelData
                            readonly property bool selected: root.flow.isPhone === modelData.phone
                            objectName: modelData.phone ? "phoneTab" : "emailTab"
                            width: 88; height: 26; radius: 6
                            color: selected ? Colors.accent : "transparent"
                            Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                            Text {
                                anchors.centerIn: parent
                                text: root.tr(modelData.key)
                                color: parent.selected ? "white" : Colors.textSecondary
                                font.pixelSize: 13
                                font.weight: Font.Medium
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: modelData.phone ? root.flow.selectPhone() : root.flow.selectEmail()
                            }
                        }
                    }
                }
            }
            Column {
                width: parent.width
                spacing: 10
                StyledInput {
                    id: addressField
                    objectName: "addressField"
                    width: parent.width
                    font.pixelSize: 15
                    placeholderText: root.tr(root.flow.isPhone ? "authPhonePlaceholder" : "authEmailPlaceholder")
                    text: root.flow.input
                    onTextEdited: root.flow.input = text
                    onAccepted: root.flow.sendOTP()
                }
                Connections {
                    target: root.flow
                    function onInputChanged() { if (addressField.text !== root.flow.input) addressField.text = root.flow.input }
                }
                ErrorLabel {
                    visible: root.flow.hasError && !root.flow.isOtpStep
                    message: root.flow.errorMessage
                }
            }
            PrimaryButton {
                objectName: "continueButton"
                width: parent.width
                text: root.tr(root.flow.isLoading ? "authSending" : "authContinue")
                isLoading: root.flow.isLoading
                enabled: root.flow.canContinue
                onClicked: root.flow.sendOTP()
            }
            LegalAgreementRow {
                width: parent.width
                flow: root.flow
                t: root.tr
            }
            Text {
                width: parent.width
                text: root.tr(root.flow.isPhone ? "authPhoneHint" : "authEmailHint")
                color: Colors.textTertiary
                font.pixelSize: 12
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }

        // Code step: enters from and leaves to the trailing edge. Made when the flow first
        // reaches it (a start shows the address step only), then kept.
        Loader {
            id: otpStep
            objectName: "otpStep"
            width: column.stepWidth
            anchors.verticalCenter: parent.verticalCenter
            x: root.flow.isOtpStep ? (column.width - width) / 2 : column.width
            opacity: root.flow.isOtpStep ? 1 : 0
            visible: opacity > 0
            enabled: root.flow.isOtpStep
            active: root.flow.isOtpStep || root.otpStepMade
            onLoaded: root.otpStepMade = true
            Behavior on x { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
            Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }

            sourceComponent: Column {
                spacing: 24
                function focusCode() { otpBoxes.focusField() }

                Rectangle {
                    width: 60; height: 60; radius: 14
                    color: Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.15)
                    anchors.horizontalCenter: parent.horizontalCenter
                    SymbolIcon {
                        anchors.centerIn: parent
                        name: root.flow.isPhone ? "message.fill" : "envelope.fill"
                        size: 26
                        color: Colors.accent
                    }
                }
                Column {
                    spacing: 8
                    anchors.horizontalCenter: parent.horizontalCenter
                    Text { text: root.tr(root.flow.isPhone ? "authCheckPhone" : "authCheckEmail"); color: Colors.textPrimary; font.pixelSize: 19; font.weight: Font.DemiBold; anchors.horizontalCenter: parent.horizontalCenter }
                    Row {
                        spacing: 4
                        anchors.horizontalCenter: parent.horizontalCenter
                        Text { text: root.tr("authCodeSentTo"); color: Colors.textSecondary; font.pixelSize: 13 }
                        Text { text: root.flow.input; textFormat: Text.PlainText; color: Colors.accentLight; font.pixelSize: 13; font.weight: Font.Medium }
                    }
                    Text {
                        objectName: "spamHint"
                        visible: !root.flow.isPhone
                        text: root.tr("authCheckSpam")
                        color: Colors.textTertiary
                        font.pixelSize: 12
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                    Text {
                        objectName: "changeAddress"
                        text: root.tr(root.flow.isPhone ? "authChangePhone" : "authChangeEmail")
                        color: Colors.textTertiary
                        font.pixelSize: 12
                        anchors.horizontalCenter: parent.horizontalCenter
                        MouseArea { anchors.fill: parent; onClicked: root.flow.changeAddress() }
                    }
                }
                Column {
                    width: parent.width
                    spacing: 12
                    OtpBoxes {
                        id: otpBoxes
                        width: parent.width
                        flow: root.flow
                    }
                    ErrorLabel {
                        visible: root.flow.hasError && root.flow.isOtpStep
                        message: root.flow.errorMessage
                    }
                }
                PrimaryButton {
                    objectName: "verifyButton"
                    width: parent.width
                    text: root.tr(root.flow.isLoading ? "authVerifying" : "authVerify")
                    isLoading: root.flow.isLoading
                    enabled: root.flow.canVerify
                    onClicked: root.flow.verifyOTP()
                }
                Text {
                    objectName: "resendLink"
                    anchors.horizontalCenter: parent.horizontalCenter
                    readonly property bool counting: root.flow.resendCountdown >= 1
                    text: counting ? root.tr("authResendCountdown").replace("%@", String(root.flow.resendCountdown))
                                   : root.tr("authResendCode")
                    color: counting ? Colors.textTertiary : Colors.accentLight
                    font.pixelSize: 13
                    MouseArea { anchors.fill: parent; enabled: !parent.counting; onClicked: root.flow.resend() }
                }
            }
        }
    }

    // --- consent dialog and legal sheet (a window over this one) ---------------------------
    Loader { id: consentDialog }
    Loader { id: legalWindow }
}
