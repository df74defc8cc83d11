import QtQuick
import QtQuick.Controls
import Dictra

// One numbered instruction: lead-in, an optional address chip, a link button and a tail, which
// wrap as the one sentence they are: line by line where the words allow, and a comma after the
// link stays beside it.
Row {
    id: root

    required property int number
    required property string prefix
    property string urlText
    required property string linkTitle
    required property string linkSymbol
    required property string suffix
    // Whether the link can do anything here; when not, it is left out and the step says why
    // in a line of its own. A sentence that shows its address still reads whole without the
    // link; one that does not would point at nothing, so the step is that line alone, which
    // then says in whole words what to do.
    property bool linkOffered: true
    property string unavailableText
    readonly property bool sentenceShown: root.linkOffered || root.urlText.length > 0
    // Set when the link was followed and its opener failed: one line of its own.
    property string failureText
    signal activated()

    readonly property color accent: Colors.accent
    // The lead-in and the tail in the pieces a line may break between; the tail's first piece
    // is the one that stays with the link.
    readonly property var prefixPieces: Strings.linePieces("", root.prefix).slice(1)
    readonly property var suffixPieces: Strings.linePieces(root.linkTitle, root.suffix)
    // Every piece of a line stands as tall as the link and centres its text in that.
    readonly property real lineHeight: link.implicitHeight
    // The room the chip and the link keep on either side.
    readonly property real gap: 2

    spacing: 7

    // A piece of the sentence, as wide as its text with its trailing space.
    component Piece: Text {
        id: piece
        required property real lineHeight
        width: pieceMetrics.advanceWidth(text) + leftPadding + rightPadding
        height: lineHeight
        verticalAlignment: Text.AlignVCenter
        color: Colors.textSecondary
        font.pixelSize: 11
        FontMetrics {
            id: pieceMetrics
            font: piece.font
        }
    }

    Rectangle {
        width: 16
        height: 16
        radius: 8
        color: Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.75)
        Text {
            anchors.centerIn: parent
            text: root.number
            color: "white"
            font.pixelSize: 9
            font.bold: true
        }
    }

    Flow {
        objectName: "stepSentence"
        width: root.width - 16 - root.spacing

        Repeater {
            model: root.sentenceShown ? root.prefixPieces : []
            Piece {
                required property string modelData
                text: modelData
                lineHeight: root.lineHeight
            }
        }
        Item {
            visible: root.urlText.length > 0
            width: chipBox.width + 2 * root.gap
            height: root.lineHeight
            Rectangle {
                id: chipBox
                x: root.gap
                anchors.verticalCenter: parent.verticalCenter
                width: chip.implicitWidth + 10
                height: chip.implicitHeight + 4
                radius: 5
                color: Qt.rgba(1, 1, 1, 0.055)

                TextEdit {
                    id: chip
                    objectName: "addressChip"
                    anchors.centerIn: parent
                    text: root.urlText
                    readOnly: true
                    selectByMouse: true
                    color: Qt.rgba(0.878, 0.878, 0.878, 0.82)
                    font.family: "monospace"
                    font.pixelSize: 11
                    font.weight: Font.Medium
                }
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.RightButton
                    onClicked: addressMenu.popup()
                }
                Menu {
                    id: addressMenu
                    MenuItem {
                        text: ChromePlugin.chinese ? "复制地址" : "Copy Address"
                        onTriggered: ChromePlugin.copyText(root.urlText)
                    }
                }
            }
        }
        Row {
            visible: root.sentenceShown
            leftPadding: root.gap
            InlineGuideLinkButton {
                id: link
                objectName: "stepLink"
                visible: root.linkOffered
                text: root.linkTitle
                symbol: root.linkSymbol
                onClicked: root.activated()
            }
            Piece {
                text: root.suffixPieces[0]
                lineHeight: root.lineHeight
                // Some room after the link unless the tail goes on beside it.
                rightPadding: text.length > 0 ? 0 : root.gap
            }
        }
        Repeater {
            model: root.sentenceShown ? root.suffixPieces.slice(1) : []
            Piece {
                required property string modelData
                text: modelData
                lineHeight: root.lineHeight
            }
        }
        Text {
            objectName: "stepUnavailable"
            textFormat: Text.PlainText
            visible: !root.linkOffered
            width: parent.width
            text: root.unavailableText
            color: Colors.textHint
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "stepFailure"
            textFormat: Text.PlainText
            visible: root.failureText.length > 0
            width: parent.width
            text: root.failureText
            color: ChromePlugin.color("systemOrange")
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }
    }
}
