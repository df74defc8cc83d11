import QtQuick
import Dictra

// One permission: its state sign, title and descriptions, and the button that asks for it.
Rectangle {
    id: root

    required property string title
    required property string description
    // What the permission takes on this desktop.
    required property string note
    required property bool granted
    required property color orange
    signal requested()

    implicitHeight: Math.max(texts.implicitHeight, button.implicitHeight) + 28
    radius: 10
    color: Colors.surfaceLight
    border.width: 1
    border.color: Colors.borderDefault

    Item {
        id: sign
        x: 14
        width: 22
        height: 22
        anchors.verticalCenter: parent.verticalCenter
        SymbolIcon {
            anchors.centerIn: parent
            name: root.granted ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
            color: root.granted ? Colors.success : root.orange
            size: 17
        }
    }
    Column {
        id: texts
        anchors.left: sign.right
        anchors.leftMargin: 12
        anchors.right: button.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Text {
            width: parent.width
            text: root.title
            color: Colors.textPrimary
            font.pixelSize: 14
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            text: root.description
            color: Colors.textSecondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Text {
            width: parent.width
            text: root.note
            color: Colors.textHint
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }
    }
    Rectangle {
        id: button
        objectName: "permissionButton"
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: buttonLabel.implicitWidth + 24
        implicitHeight: buttonLabel.implicitHeight + 12
        width: implicitWidth
        height: implicitHeight
        radius: 6
        color: root.granted ? Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.12) : Colors.accent
        Text {
            id: buttonLabel
            anchors.centerIn: parent
            text: root.granted ? Strings.t.tutorialPermEnabled : Strings.t.tutorialPermOpen
            color: root.granted ? Colors.success : "white"
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
        MouseArea {
            anchors.fill: parent
            enabled: !root.granted
            cursorShape: root.granted ? Qt.ArrowCursor : Qt.PointingHandCursor
            onClicked: root.requested()
        }
    }
}
