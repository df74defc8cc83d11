import QtQuick

// A named symbol ("globe", "mic.fill", "envelope.fill", "message.fill", "checkmark",
// "checkmark.square.fill", "square", "exclamationmark.circle.fill", "exclamationmark.triangle"),
// drawn so that it needs no emoji font.
Item {
    id: root
    required property string name
    property real size: 12
    property color color: "white"
    property alias font: glyph.font
    readonly property var glyphs: ({
        "envelope.fill": "\u2709",
        "checkmark": "\u2713",
        "checkmark.square.fill": "\u2611",
        "square": "\u2610",
        "exclamationmark.circle.fill": "\u24D8",
        "exclamationmark.triangle": "\u26A0"
    })
    readonly property bool drawn: name === "globe" || name === "mic.fill" || name === "message.fill"
    implicitWidth: size
    implicitHeight: size

    Text {
        id: glyph
        anchors.centerIn: parent
        visible: !root.drawn
        text: root.glyphs[root.name] !== undefined ? root.glyphs[root.name] : ""
        color: root.color
        font.pixelSize: root.size
    }
    Canvas {
        anchors.fill: parent
        visible: root.drawn
        onPaint: {
            const c = getContext("2d")
            const s = root.size
            c.reset()
            c.strokeStyle = root.color
            c.fillStyle = root.color
            c.lineWidth = Math.max(1, s / 12)
            if (root.name === "globe") {
                c.beginPath(); c.arc(s / 2, s / 2, s / 2 - c.lineWidth, 0, 2 * Math.PI); c.stroke()
                c.beginPath(); c.ellipse(s * 0.3, c.lineWidth, s * 0.4, s - 2 * c.lineWidth); c.stroke()
                c.beginPath(); c.moveTo(c.lineWidth, s / 2); c.lineTo(s - c.lineWidth, s / 2); c.stroke()
            } else if (root.name === "mic.fill") {
                c.beginPath(); c.roundedRect(s * 0.33, s * 0.05, s * 0.34, s * 0.55, s * 0.17, s * 0.17); c.fill()
                c.beginPath(); c.arc(s / 2, s * 0.42, s * 0.28, 0, Math.PI); c.stroke()
                c.beginPath(); c.moveTo(s / 2, s * 0.7); c.lineTo(s / 2, s * 0.92); c.stroke()
            } else if (root.name === "message.fill") {
                c.beginPath(); c.ellipse(s * 0.05, s * 0.12, s * 0.9, s * 0.68); c.fill()
                c.beginPath(); c.moveTo(s * 0.2, s * 0.65); c.lineTo(s * 0.12, s * 0.92); c.lineTo(s * 0.42, s * 0.76); c.fill()
            }
        }
        onVisibleChanged: requestPaint()
        Component.onCompleted: requestPaint()
        Connections {
            target: root
            function onColorChanged() { parent.requestPaint() }
            function onNameChanged() { parent.requestPaint() }
        }
    }
}
