import QtQuick
import Dictra

// One key cap of a practice step. It lights up with the practice state and, while the step
// waits, a ring around it keeps swelling and fading.
Item {
    id: root

    required property string label
    // "waiting", "detected", "running", "success" or "failed".
    required property string keyState
    required property bool pulse
    required property color orange

    readonly property bool wide: label.length >= 5
    readonly property bool pressed: keyState === "detected" || keyState === "running" || keyState === "success"
    readonly property color captionColor: keyState === "waiting" ? "white"
        : keyState === "success" ? Colors.success
        : keyState === "failed" ? Colors.errorLight : Colors.textSecondary
    readonly property color fillColor: keyState === "waiting" ? Colors.surfaceLight
        : keyState === "success" ? Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.14)
        : keyState === "failed" ? Qt.rgba(Colors.error.r, Colors.error.g, Colors.error.b, 0.12)
        : Qt.rgba(1, 1, 1, 0.08)
    readonly property color outlineColor: keyState === "waiting" ? Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.55)
        : keyState === "detected" ? Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.70)
        : keyState === "running" ? Qt.rgba(orange.r, orange.g, orange.b, 0.65)
        : keyState === "success" ? Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.65)
        : Qt.rgba(Colors.error.r, Colors.error.g, Colors.error.b, 0.65)
    readonly property color shadowColor: keyState === "success" ? Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.20)
        : keyState === "failed" ? Qt.rgba(Colors.error.r, Colors.error.g, Colors.error.b, 0.18)
        : Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.16)

    // A long stand-in for fn ("Right Ctrl") widens its cap to hold its name.
    implicitWidth: Math.max(wide ? 112 : 92, caption.implicitWidth + 28)
    implicitHeight: 70

    Item {
        id: cap
        width: root.width
        height: root.height
        y: root.pressed ? 3 : 0
        scale: root.pressed ? 0.96 : 1
        Behavior on y { SpringAnimation { spring: 4; damping: 0.7 } }
        Behavior on scale { SpringAnimation { spring: 4; damping: 0.7 } }

        // The drop shadow: the cap's shape, a little larger, below it.
        Rectangle {
            objectName: "keyShadow"
            x: root.keyState === "waiting" ? -6 : -3
            y: 8
            width: parent.width - 2 * x
            height: parent.height
            radius: 18
            color: root.shadowColor
            Behavior on color { ColorAnimation { duration: 220 } }
        }
        Rectangle {
            objectName: "keyFace"
            anchors.fill: parent
            radius: 14
            color: root.fillColor
            border.color: root.outlineColor
            border.width: root.keyState === "waiting" ? 2 : 1
            Behavior on color { ColorAnimation { duration: 220 } }
            Text {
                id: caption
                objectName: "keyCapText"
                anchors.centerIn: parent
                text: root.label
                color: root.captionColor
                font.family: "monospace"
                font.bold: true
                font.pixelSize: root.wide ? 22 : 26
            }
        }
        Rectangle {
            id: ring
            objectName: "keyRing"
            anchors.fill: parent
            radius: 14
            color: "transparent"
            border.width: 8
            border.color: root.pulse ? Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.5)
                                     : Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0)
            opacity: 0
            scale: 0.96
            SequentialAnimation on opacity {
                running: root.pulse
                loops: Animation.Infinite
                NumberAnimation { from: 0; to: 0.1; duration: 900; easing.type: Easing.InOutQuad }
                NumberAnimation { from: 0.1; to: 0; duration: 900; easing.type: Easing.InOutQuad }
            }
            SequentialAnimation on scale {
                running: root.pulse
                loops: Animation.Infinite
                NumberAnimation { from: 0.96; to: 1.08; duration: 900; easing.type: Easing.InOutQuad }
                NumberAnimation { from: 1.08; to: 0.96; duration: 900; easing.type: Easing.InOutQuad }
            }
        }
    }
}
