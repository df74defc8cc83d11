import QtQuick

// A small ring of dots that turns while `running`, as a button shows while it waits.
Item {
    id: root

    property bool running: false
    property color color: "white"

    implicitWidth: 16
    implicitHeight: 16

    Item {
        anchors.fill: parent
        Repeater {
            model: 8
            Rectangle {
                required property int index
                readonly property real angle: index * Math.PI / 4
                width: Math.max(2, root.width / 5)
                height: width
                radius: width / 2
                color: root.color
                opacity: 0.25 + 0.75 * index / 7
                x: (root.width - width) / 2 * (1 + Math.cos(angle))
                y: (root.height - height) / 2 * (1 + Math.sin(angle))
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: root.running && root.visible
        }
    }
}
