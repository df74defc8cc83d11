import QtQuick

// The caret of our text fields, made as the field's cursor delegate. It blinks like the
// desktop's caret while the user works in the field, and once nothing has moved it for a while
// it stays lit, as desktops do: a window left open with a focused field then draws no frames
// while nobody uses it. Typing, moving the caret or focusing the field again starts the blink.
Rectangle {
    id: root

    // The field that made this caret (its cursor delegate's parent).
    readonly property Item field: parent
    // How long the caret blinks after the last change before it rests.
    property int blinkSpanMs: 10000
    readonly property bool shown: field !== null && field.cursorVisible
    property bool resting: false

    width: 1
    color: field ? field.color : "transparent"
    visible: shown
    opacity: 1

    function wake() {
        resting = false
        opacity = 1
        if (shown)
            restTimer.restart()
    }

    onShownChanged: wake()
    Connections {
        target: root.field
        function onCursorPositionChanged() { root.wake() }
        function onTextChanged() { root.wake() }
    }

    Timer {
        id: blinkTimer
        interval: Math.max(Qt.styleHints.cursorFlashTime / 2, 1)
        repeat: true
        running: root.shown && !root.resting && Qt.styleHints.cursorFlashTime > 0
        onTriggered: root.opacity = root.opacity > 0 ? 0 : 1
    }
    Timer {
        id: restTimer
        interval: root.blinkSpanMs
        onTriggered: {
            root.resting = true
            root.opacity = 1
        }
    }
}
