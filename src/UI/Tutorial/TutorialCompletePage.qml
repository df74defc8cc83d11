import QtQuick
import Dictra

// The last page: where to find the tutorial again, and the way out.
Column {
    id: root

    required property TutorialModel model
    // A short window: no icon tile, closer items.
    property bool compact: false

    spacing: compact ? 10 : 22

    TutorialIconTile {
        visible: !root.compact
        anchors.horizontalCenter: parent.horizontalCenter
        symbol: "checkmark.circle.fill"
        tint: Colors.success
    }
    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Text {
            objectName: "completeHeadline"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, root.width)
            text: Strings.t.tutorialCompleteTitle
            color: "white"
            font.pixelSize: 28
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "completeText"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, root.width)
            text: Strings.t.tutorialCompleteText
            color: Colors.textSecondary
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        TutorialSecondaryButton {
            objectName: "reviewButton"
            text: Strings.t.tutorialReview
            onClicked: root.model.goToFirstPractice()
        }
        TutorialPrimaryButton {
            objectName: "startUsingButton"
            text: Strings.t.tutorialStartUsing
            onClicked: root.model.finishTutorial()
        }
    }
}
