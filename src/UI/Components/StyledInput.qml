import QtQuick
import QtQuick.Controls.Basic
import Dictra

// The shared one-line text field look: primary text with 8/12 inner margins on a light
// surface, outlined in the strong border colour. Font, size and focus come from the user. Its
// caret rests lit after a while without typing.
TextField {
    id: root

    color: Colors.textPrimary
    topPadding: 8
    bottomPadding: 8
    leftPadding: 12
    rightPadding: 12
    cursorDelegate: TextCaret {}

    background: Rectangle {
        radius: 6
        color: Colors.surfaceLight
        border.width: 1
        border.color: Colors.borderStrong
    }
}
