import QtQuick
import Dictra

// The consent row: a checkbox, the sentence (tapping it ticks the box) and the underlined link
// that opens the documents.
Row {
    id: root
    required property QtObject flow
    required property var t
    spacing: 8

    SymbolIcon {
        objectName: "legalCheckbox"
        name: root.flow.legalAccepted ? "checkmark.square.fill" : "square"
        size: 13
        color: root.flow.legalAccepted ? Colors.accent : Colors.textTertiary
        width: 16
        height: 16
        fillMode: Image.Pad
        MouseArea { anchors.fill: parent; onClicked: root.flow.toggleLegalAccepted() }
    }
    Flow {
        spacing: 3
        width: root.width - 24
        Text {
            objectName: "legalPrefix"
            text: root.t("authLegalPrefix")
            color: Colors.textTertiary
            font.pixelSize: 12
            MouseArea { anchors.fill: parent; onClicked: root.flow.toggleLegalAccepted() }
        }
        Text {
            objectName: "legalLink"
            text: root.t("authLegalLink")
            color: Colors.accentLight
            font.pixelSize: 12
            font.underline: true
            MouseArea { anchors.fill: parent; onClicked: root.flow.openLegalSheet() }
        }
    }
}
