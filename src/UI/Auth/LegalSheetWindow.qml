import QtQuick
import QtQuick.Window
import Dictra

// The legal documents in a window over the main one, at least 560 x 620.
Window {
    id: sheet
    required property QtObject flow
    // Text lookup by key in the current UI language.
    required property var t

    objectName: "legalSheet"
    modality: Qt.WindowModal
    flags: Qt.Dialog
    title: sheet.t("authLegalLink")
    minimumWidth: 560
    minimumHeight: 620
    width: 560
    height: 620
    color: Colors.appBackground
    onClosing: sheet.flow.closeLegalSheet()

    LegalSheet {
        anchors.fill: parent
        flow: sheet.flow
        t: sheet.t
    }
}
