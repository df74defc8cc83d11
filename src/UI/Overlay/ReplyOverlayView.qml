import QtQuick
import Dictra

// The chat reply's progress pill: a spinner (a check mark when done), the stage text and a faint
// fill that grows with the progress past 40 %.
Item {
    id: root

    required property FloatingViewModel viewModel
    readonly property var appState: viewModel.appState
    readonly property real pillHeight: 44
    readonly property real radius: 22
    readonly property var clickableRects: []
    // What the pill draws, as rounded rectangles in window coordinates.
    readonly property var visibleOutline: [{ x: pill.x, y: pill.y, width: pill.width, height: pill.height, radius: root.radius }]

    Item {
        id: pill
        anchors.centerIn: parent
        width: Math.min(row.implicitWidth + 28, root.width)
        height: root.pillHeight

        PillBackground { anchors.fill: parent; radius: root.radius }

        Item {
            anchors.fill: parent
            visible: root.viewModel.replyFillVisible
            clip: true
            Rectangle {
                objectName: "replyFill"
                height: parent.height
                width: parent.width * root.appState.replyProgress
                radius: root.radius
                color: Qt.rgba(1, 1, 1, 0.08)
                Behavior on width { NumberAnimation { duration: 500; easing.type: Easing.InOutQuad } }
            }
        }

        Row {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, root.width - 28)
            spacing: 6

            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.appState.wechatReplyIsDone
                name: "checkmark.circle.fill"
                size: 16
                color: Colors.success
            }
            ConnectingSpinner {
                objectName: "replySpinner"
                anchors.verticalCenter: parent.verticalCenter
                visible: !root.appState.wechatReplyIsDone
                size: 16
                color: "white"
            }
            Text {
                objectName: "replyStage"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, root.width - 28 - 16 - 6)
                text: root.appState.replyStage
                textFormat: Text.PlainText
                font.pixelSize: 14
                font.weight: Font.Medium
                color: root.appState.wechatReplyIsDone ? Colors.success : Colors.textPrimary
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
    }
}
