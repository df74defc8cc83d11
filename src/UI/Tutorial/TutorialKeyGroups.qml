import QtQuick
import Dictra

// The key caps of a practice step: alternatives separated by "or", keys of one group by "+".
Row {
    id: root

    required property var groups
    required property string stepState
    required property bool pulse
    required property color orange

    spacing: 12

    Repeater {
        model: root.groups
        Row {
            id: group
            required property var modelData
            required property int index
            spacing: 12
            Text {
                visible: group.index > 0
                anchors.verticalCenter: parent.verticalCenter
                leftPadding: 2
                rightPadding: 2
                text: Strings.t.tutorialOr
                color: Colors.textSecondary
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            Row {
                spacing: 8
                Repeater {
                    model: group.modelData
                    Row {
                        id: key
                        required property string modelData
                        required property int index
                        spacing: 8
                        Text {
                            visible: key.index > 0
                            anchors.verticalCenter: parent.verticalCenter
                            text: "+"
                            color: Colors.textHint
                            font.pixelSize: 18
                            font.bold: true
                        }
                        TutorialKeycap {
                            label: key.modelData
                            keyState: root.stepState
                            pulse: root.pulse && root.stepState === "waiting"
                            orange: root.orange
                        }
                    }
                }
            }
        }
    }
}
