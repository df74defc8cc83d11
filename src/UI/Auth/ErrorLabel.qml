import QtQuick

// An error line: the alert symbol and the message, in the error colour, leading-aligned.
Row {
    id: root
    required property QtObject colors
    required property string message
    spacing: 5
    AuthSymbol {
        name: "exclamationmark.circle.fill"
        size: 12
        color: root.colors.error
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        text: root.message
        color: root.colors.error
        font.pixelSize: 12
        wrapMode: Text.Wrap
        width: Math.min(implicitWidth, root.parent ? root.parent.width - 20 : implicitWidth)
        anchors.verticalCenter: parent.verticalCenter
    }
}
