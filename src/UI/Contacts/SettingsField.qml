import QtQuick
import QtQuick.Controls
import Dictra

// One labelled field of the chat settings editor: symbol and title on the left, a multi-line
// editor between 28 and 56 points high (longer text scrolls inside) with its placeholder.
Row {
    id: field

    required property string icon
    required property string title
    required property string placeholder
    required property string text
    signal edited(string value)

    spacing: 6

    Row {
        width: 62
        topPadding: 6
        layoutDirection: Qt.RightToLeft
        spacing: 3
        Text {
            text: field.title
            color: Colors.textTertiary
            font.pixelSize: 10
            font.weight: Font.Medium
        }
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: field.icon
            color: Colors.accent
            size: 9
        }
    }

    Rectangle {
        width: field.width - 62 - field.spacing
        height: Math.max(28, Math.min(56, area.implicitHeight))
        radius: 5
        color: Colors.surfaceLight

        ScrollView {
            anchors.fill: parent
            TextArea {
                id: area
                objectName: "fieldEditor"
                text: field.text
                color: Colors.textPrimary
                font.pixelSize: 11
                wrapMode: TextEdit.Wrap
                leftPadding: 6
                rightPadding: 6
                topPadding: 4
                bottomPadding: 4
                background: null
                onTextChanged: if (text !== field.text) field.edited(text)
            }
        }
        Text {
            objectName: "fieldPlaceholder"
            x: 10
            y: 6
            visible: field.text.length === 0
            text: field.placeholder
            color: Colors.textHint
            font.pixelSize: 11
        }
    }
}
