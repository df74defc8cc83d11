import QtQuick
import Dictra

// Three dots whose highlight steps along every 0.4 s while the answer is awaited.
Row {
    id: root

    property int phase: 0

    spacing: 4

    Timer {
        interval: 400
        repeat: true
        running: root.visible
        onTriggered: root.phase = (root.phase + 1) % 3
    }

    Repeater {
        model: 3
        Rectangle {
            required property int index
            width: 6
            height: 6
            radius: 3
            color: Colors.accent
            scale: index === root.phase ? 1.2 : 0.8
            opacity: index === root.phase ? 1.0 : 0.3
            Behavior on scale { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
            Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
        }
    }
}
