import QtQuick
import Dictra

// The last page: where to find the tutorial again, and the way out.
Column {
    id: root

    required property TutorialModel model

    spacing: 22

    TutorialIconTile {
        anchors.horizontalCenter: parent.horizontalCenter
        symbol: "checkmark.circle.fill"
        tint: Colors.success
    }
    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Strings.t.tutorialCompleteTitle
            color: "white"
            font.pixelSize: 28
            font.bold: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Strings.t.tutorialCompleteText
            color: Colors.textSecondary
            font.pixelSize: 14
        }
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        TutorialSecondaryButton {
            text: Strings.t.tutorialReview
            onClicked: root.model.goToFirstPractice()
        }
        TutorialPrimaryButton {
            text: Strings.t.tutorialStartUsing
            onClicked: root.model.finishTutorial()
        }
    }
}
