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

    // The label column: the title right-aligned beside its symbol, lowered 6 points; a title
    // longer than the column wraps inside it.
    Item {
        id: label
        objectName: "fieldLabel"
        width: 62
        height: title.y + title.height

        FontMetrics {
            id: titleMetrics
            font: title.font
        }
        Text {
            id: title
            objectName: "fieldTitle"
            y: 6
            anchors.right: parent.right
            width: Math.min(implicitWidth, label.width - symbol.width - 3)
            text: field.title
            color: Colors.textTertiary
            font.pixelSize: 10
            font.weight: Font.Medium
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignRight
        }
        SymbolIcon {
            id: symbol
            anchors.right: title.left
            anchors.rightMargin: 3
            // Beside the first line of the title.
            y: title.y + (titleMetrics.height - height) / 2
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
