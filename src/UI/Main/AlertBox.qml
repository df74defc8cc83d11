import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Dictra

// A small modal alert: a title, an optional message, a cancel button and an optional action.
Popup {
    id: root

    property bool open: false
    property string title
    property string message
    property string cancelText
    property string actionText
    property bool destructive: false
    signal cancelled()
    signal accepted()

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    visible: root.open
    width: 320
    padding: 18
    onClosed: if (root.open) root.cancelled()

    background: Rectangle {
        radius: 10
        color: Colors.surfaceDark
        border.width: 1
        border.color: Colors.borderDefault
    }

    contentItem: Column {
        spacing: 12
        Text {
            objectName: "alertTitle"
            width: parent.width
            text: root.title
            color: Colors.textPrimary
            font.pixelSize: 14
            font.weight: Font.DemiBold
            wrapMode: Text.WordWrap
        }
        Text {
            objectName: "alertMessage"
            width: parent.width
            visible: root.message.length > 0
            text: root.message
            // Messages may carry names from stored files.
            textFormat: Text.PlainText
            color: Colors.textSecondary
            font.pixelSize: 12
            wrapMode: Text.WordWrap
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            Rectangle {
                width: cancelLabel.implicitWidth + 24
                height: cancelLabel.implicitHeight + 12
                radius: 6
                color: Colors.surfaceHover
                Text {
                    id: cancelLabel
                    objectName: "alertCancel"
                    anchors.centerIn: parent
                    text: root.cancelText
                    color: Colors.textSecondary
                    font.pixelSize: 12
                }
                MouseArea { anchors.fill: parent; onClicked: root.cancelled() }
            }
            Rectangle {
                visible: root.actionText.length > 0
                width: actionLabel.implicitWidth + 24
                height: actionLabel.implicitHeight + 12
                radius: 6
                color: root.destructive ? Colors.error : Colors.accent
                Text {
                    id: actionLabel
                    objectName: "alertAction"
                    anchors.centerIn: parent
                    text: root.actionText
                    color: "white"
                    font.pixelSize: 12
                    font.weight: Font.Medium
                }
                MouseArea { anchors.fill: parent; onClicked: root.accepted() }
            }
        }
    }
}
