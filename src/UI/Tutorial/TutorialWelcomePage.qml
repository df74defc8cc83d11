import QtQuick
import Dictra

// The first page: what the tutorial is about, and the way in.
Column {
    id: root

    required property TutorialModel model
    // A short window: no icon tile, closer items.
    property bool compact: false

    spacing: compact ? 10 : 22

    TutorialIconTile {
        visible: !root.compact
        anchors.horizontalCenter: parent.horizontalCenter
        symbol: "sparkles"
        tint: Colors.accent
    }
    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        // A long title wraps in a narrow window rather than run past its edges.
        Text {
            objectName: "welcomeHeadline"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, root.width)
            text: Strings.t.tutorialWelcomeTitle
            color: "white"
            font.pixelSize: 28
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(520, root.width)
            text: Strings.t.tutorialWelcomeText
            color: Colors.textSecondary
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            lineHeightMode: Text.FixedHeight
            lineHeight: 21
        }
    }
    TutorialPrimaryButton {
        objectName: "startButton"
        anchors.horizontalCenter: parent.horizontalCenter
        text: Strings.t.tutorialStart
        onClicked: root.model.startTutorial()
    }
}
