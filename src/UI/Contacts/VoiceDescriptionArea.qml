import QtQuick
import Dictra

// The second row of the settings editor: the recording strip while the microphone runs, the
// analysing line while the description becomes settings, the failure line after a failed one.
Item {
    id: area

    required property ContactsTabState tab
    readonly property QtObject voice: area.tab.voice
    readonly property bool recording: area.voice.isVoiceDescribing
    readonly property bool analysing: !area.recording && area.voice.isAnalyzingVoice
    readonly property bool failed: !area.recording && !area.analysing && area.voice.errorMessage !== ""

    visible: area.recording || area.analysing || area.failed
    implicitHeight: area.recording ? strip.height : area.analysing ? analysingLine.height + 8
                                                  : area.failed ? failure.implicitHeight : 0

    Rectangle {
        id: strip
        objectName: "voiceWaveformBar"
        visible: area.recording
        width: area.width
        height: stripRow.implicitHeight + 14
        radius: 6
        color: Colors.surfaceLight

        Row {
            id: stripRow
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 20
            spacing: 8

            Rectangle {
                id: dot
                anchors.verticalCenter: parent.verticalCenter
                width: 7
                height: 7
                radius: 3.5
                color: "#FF3B30"
                SequentialAnimation on opacity {
                    running: area.recording
                    loops: Animation.Infinite
                    NumberAnimation { from: 1; to: 0.3; duration: 700; easing.type: Easing.InOutQuad }
                    NumberAnimation { from: 0.3; to: 1; duration: 700; easing.type: Easing.InOutQuad }
                }
            }
            Text {
                objectName: "voiceDescriptionText"
                anchors.verticalCenter: parent.verticalCenter
                width: stripRow.width - dot.width - level.width - finish.width - 3 * stripRow.spacing - 4
                text: area.voice.voiceDescriptionText === "" ? Strings.t.voiceRecording
                                                             : area.voice.voiceDescriptionText
                textFormat: Text.PlainText
                color: area.voice.voiceDescriptionText === "" ? Colors.textHint : Colors.textPrimary
                font.pixelSize: 11
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            RecordingIndicator {
                id: level
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 16
                level: area.voice.voiceAudioLevel
            }
            Rectangle {
                id: finish
                objectName: "voiceFinishButton"
                anchors.verticalCenter: parent.verticalCenter
                width: finishText.implicitWidth + 20
                height: finishText.implicitHeight + 8
                radius: 5
                color: Colors.accent
                Text {
                    id: finishText
                    anchors.centerIn: parent
                    text: Strings.t.voiceFinish
                    color: "white"
                    font.pixelSize: 11
                    font.weight: Font.Medium
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: area.tab.model.stopVoiceDescription()
                }
            }
        }
    }

    Row {
        id: analysingLine
        visible: area.analysing
        anchors.horizontalCenter: parent.horizontalCenter
        y: 4
        spacing: 6
        ConnectingSpinner {
            objectName: "voiceAnalysingSpinner"
            anchors.verticalCenter: parent.verticalCenter
            size: 16
            color: Colors.textSecondary
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: Strings.t.voiceAnalyzing
            color: Colors.textSecondary
            font.pixelSize: 11
        }
    }

    Text {
        id: failure
        objectName: "voiceDescriptionError"
        visible: area.failed
        width: area.width
        text: area.voice.errorMessage
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Colors.error
        font.pixelSize: 11
    }
}
