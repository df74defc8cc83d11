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

    // The label column: the title right-aligned beside its symbol, lowered 6 points. A title
    // longer than the column wraps inside it between words; one of whose words does not fit
    // beside the symbol has the symbol above it and the column's whole width.
    Item {
        id: label
        objectName: "fieldLabel"
        width: 62
        height: title.y + title.height

        readonly property real besideSymbol: label.width - symbol.width - 3
        readonly property bool symbolAbove: widestWord.contentWidth > label.besideSymbol

        // Laid out one piece per line: as wide as the widest piece of the title that no line
        // may break (a word; in Chinese, a character).
        Text {
            id: widestWord
            visible: false
            width: 1
            text: field.title
            font: title.font
            wrapMode: Text.WordWrap
        }
        FontMetrics {
            id: titleMetrics
            font: title.font
        }
        Text {
            id: title
            objectName: "fieldTitle"
            x: label.width - width
            y: label.symbolAbove ? 6 + symbol.height + 3 : 6
            width: Math.min(implicitWidth, label.symbolAbove ? label.width : label.besideSymbol)
            text: field.title
            color: Colors.textTertiary
            font.pixelSize: 10
            font.weight: Font.Medium
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignRight
        }
        SymbolIcon {
            id: symbol
            x: label.symbolAbove ? label.width - width : title.x - 3 - width
            // Beside the first line of the title, or above it.
            y: label.symbolAbove ? 6 : 6 + (titleMetrics.height - height) / 2
            name: field.icon
            color: Colors.accent
            size: 9
        }
    }

    Rectangle {
        width: field.width - 62 - field.spacing
        // The placeholder, wrapped, is held whole as the text would be.
        height: Math.max(28, Math.min(56, Math.max(area.implicitHeight,
                                                    field.text.length === 0 ? placeholder.implicitHeight + 12 : 0)))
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
            id: placeholder
            objectName: "fieldPlaceholder"
            x: 10
            y: 6
            width: parent.width - 20
            visible: field.text.length === 0
            text: field.placeholder
            color: Colors.textHint
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }
    }
}
