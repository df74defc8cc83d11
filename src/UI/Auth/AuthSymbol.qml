import QtQuick

// A named symbol drawn as a glyph ("globe", "mic.fill", "envelope.fill", "message.fill",
// "checkmark", "checkmark.square.fill", "square", "exclamationmark.circle.fill",
// "exclamationmark.triangle").
Text {
    id: root
    required property string name
    property real size: 12
    readonly property var glyphs: ({
        "globe": "\u{1F310}",
        "mic.fill": "\u{1F3A4}",
        "envelope.fill": "\u2709",
        "message.fill": "\u{1F4AC}",
        "checkmark": "\u2713",
        "checkmark.square.fill": "\u2611",
        "square": "\u2610",
        "exclamationmark.circle.fill": "\u24D8",
        "exclamationmark.triangle": "\u26A0"
    })
    text: glyphs[name] !== undefined ? glyphs[name] : ""
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
