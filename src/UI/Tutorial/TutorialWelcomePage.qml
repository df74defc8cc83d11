import QtQuick
import Dictra

// The first page: what the tutorial is about, and the way in.
Column {
    id: root

    required property TutorialModel model

    spacing: 22

    TutorialIconTile {
        anchors.horizontalCenter: parent.horizontalCenter
        symbol: "sparkles"
        tint: Colors.accent
    }
    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Strings.t.tutorialWelcomeTitle
            color: "white"
            font.pixelSize: 28
            font.bold: true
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
        anchors.horizontalCenter: parent.horizontalCenter
        text: Strings.t.tutorialStart
        onClicked: root.model.startTutorial()
    }
}
