import QtQuick
import Dictra

// The floating pills' card: surfaceDark with a 1-point edge and a soft shadow cast 2 points
// downwards by the card alone.
Item {
    id: root

    property real radius: 18
    property color fill: Colors.surfaceDark
    property color edge: Colors.borderDefault
    property real shadowOpacity: 0.2
    property real shadowRadius: 5
    property real shadowOffset: 2

    // A blur stand-in: rings of falling opacity around the offset card.
    Repeater {
        model: 3
        Rectangle {
            required property int index
            readonly property real spread: root.shadowRadius * (index + 1) / 3
            x: -spread / 2
            y: root.shadowOffset - spread / 2
            width: root.width + spread
            height: root.height + spread
            radius: root.radius + spread / 2
            color: Qt.rgba(0, 0, 0, root.shadowOpacity / 3)
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.fill
        border.width: 1
        border.color: root.edge
    }
}
