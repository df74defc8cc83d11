import QtQuick
import Dictra

// The two permissions with their current state and the ways to grant them.
Column {
    id: root

    required property TutorialModel model
    // A short window: no icon tile, closer items.
    property bool compact: false

    spacing: compact ? 10 : 18

    TutorialIconTile {
        visible: !root.compact
        anchors.horizontalCenter: parent.horizontalCenter
        symbol: "lock.shield.fill"
        tint: Colors.accent
    }
    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Text {
            objectName: "permissionsHeadline"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, root.width)
            text: Strings.t.tutorialPermTitle
            color: "white"
            font.pixelSize: 26
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(560, root.width)
            text: Strings.t.tutorialPermText
            color: Colors.textSecondary
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
    Column {
        width: root.width
        spacing: 10
        TutorialPermissionRow {
            objectName: "accessibilityRow"
            width: parent.width
            title: Strings.t.permAccessibility
            description: Strings.t.tutorialPermAccessibilityDesc
            note: Strings.t.tutorialPermAccessibilityLinux
            granted: root.model.hasAccessibility
            orange: root.model.orange
            onRequested: root.model.requestAccessibility()
        }
        TutorialPermissionRow {
            objectName: "screenRecordingRow"
            width: parent.width
            title: Strings.t.permScreenRecording
            description: Strings.t.tutorialPermScreenRecordingDesc
            note: Strings.t.tutorialPermScreenRecordingLinux
            granted: root.model.hasScreenRecording
            orange: root.model.orange
            onRequested: root.model.requestScreenRecording()
        }
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        TutorialSecondaryButton {
            objectName: "checkAgainButton"
            text: Strings.t.tutorialCheckAgain
            onClicked: root.model.refreshPermissions()
        }
        TutorialPrimaryButton {
            objectName: "continueButton"
            text: Strings.t.tutorialContinue
            onClicked: root.model.goToFirstPractice()
        }
    }
}
