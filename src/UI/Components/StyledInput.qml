import QtQuick
import Dictra

// The shared one-line text field look: primary text with 8/12 inner margins on a light
// surface, outlined in the strong border colour, the placeholder in the hint colour while
// empty, the selection in the accent colour. Font, size and focus come from the user. Its caret
// rests lit after a while without typing. Made of Qt Quick's own text input, so that a view
// whose only controls are these fields (the sign-in view) comes up without loading the
// controls' modules.
TextInput {
    id: root

    property string placeholderText
    // The surface behind the text, as a text field names it.
    readonly property alias background: frame

    color: Colors.textPrimary
    selectionColor: Colors.accent
    selectedTextColor: Colors.textPrimary
    topPadding: 8
    bottomPadding: 8
    leftPadding: 12
    rightPadding: 12
    verticalAlignment: TextInput.AlignVCenter
    activeFocusOnTab: true
    selectByMouse: true
    cursorDelegate: TextCaret {}

    Rectangle {
        id: frame
        z: -1
        anchors.fill: parent
        radius: 6
        color: Colors.surfaceLight
        border.width: 1
        border.color: Colors.borderStrong
    }
    Text {
        x: root.leftPadding
        y: root.topPadding
        width: root.width - root.leftPadding - root.rightPadding
        height: root.height - root.topPadding - root.bottomPadding
        text: root.placeholderText
        font: root.font
        color: Colors.textHint
        verticalAlignment: root.verticalAlignment
        horizontalAlignment: root.horizontalAlignment
        elide: Text.ElideRight
        renderType: root.renderType
        visible: !root.length && !root.preeditText && (!root.activeFocus || root.horizontalAlignment !== Qt.AlignHCenter)
    }
}
