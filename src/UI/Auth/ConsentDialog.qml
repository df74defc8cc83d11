import QtQuick
import QtQuick.Controls.Basic
import Dictra

// Asks for consent to the legal documents before a code is sent: agree and go on, or cancel.
Popup {
    id: dialog
    required property QtObject flow
    // Text lookup by key in the current UI language.
    required property var t

    objectName: "consentDialog"
    modal: true
    closePolicy: Popup.CloseOnEscape
    onClosed: dialog.flow.cancelLegalDialog()
    anchors.centerIn: parent
    width: Math.min((parent ? parent.width : 440) - 80, 360)
    padding: 20
    background: Rectangle { radius: 12; color: "#26263A"; border.color: Colors.borderStrong }
    contentItem: Column {
        spacing: 16
        Text {
            width: dialog.availableWidth
            text: dialog.t("authLegalRequired")
            color: Colors.textPrimary
            font.pixelSize: 14
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        PrimaryButton {
            objectName: "consentAgree"
            width: dialog.availableWidth
            text: dialog.t("authLegalAgreeContinue")
            onClicked: dialog.flow.agreeAndContinue()
        }
        Text {
            objectName: "consentCancel"
            text: dialog.t("authLegalCancel")
            color: Colors.accentLight
            font.pixelSize: 13
            anchors.horizontalCenter: parent.horizontalCenter
            MouseArea { anchors.fill: parent; onClicked: dialog.flow.cancelLegalDialog() }
        }
    }
}
