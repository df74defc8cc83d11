import QtQuick
import QtQuick.Window
import Dictra

// The copy prompt: the result text with a copy and a close button, in a small panel that
// never takes the focus from the application in front.
Window {
    id: root

    required property string displayText
    property bool didCopy: false

    signal copyClicked()
    signal closeClicked()

    width: 320
    height: 164
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    color: "transparent"

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Colors.surfaceDark
        border.color: Colors.borderDefault
        border.width: 1

        Column {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 12
            anchors.bottomMargin: 12
            spacing: 10

            Row {
                id: header
                width: parent.width
                height: 22
                spacing: 12

                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "info.circle"
                    size: 13
                    color: Colors.textSecondary
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "复制结果"
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Colors.textPrimary
                }
                Item {
                    width: header.width - 13 - titleWidth.width - 22 - 2 * header.spacing * 1.5
                    height: 1
                    TextMetrics { id: titleWidth; text: "复制结果"; font.pixelSize: 14; font.weight: Font.DemiBold }
                }
                Item {
                    objectName: "closeButton"
                    width: 22
                    height: 22
                    SymbolIcon {
                        anchors.centerIn: parent
                        name: "xmark"
                        size: 12
                        color: Colors.textTertiary
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.closeClicked()
                    }
                }
            }

            Rectangle {
                width: parent.width
                height: Math.max(42, Math.min(72, body.implicitHeight + 16))
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.05)
                clip: true

                Flickable {
                    id: scroller
                    anchors.fill: parent
                    contentWidth: width
                    contentHeight: body.implicitHeight + 16
                    boundsBehavior: Flickable.StopAtBounds

                    TextEdit {
                        id: body
                        objectName: "resultText"
                        x: 10
                        y: 8
                        width: scroller.width - 20
                        text: root.displayText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 11
                        font.weight: Font.Medium
                        color: Colors.textPrimary
                        selectionColor: Colors.accent
                    }
                }
            }

            Row {
                id: buttons
                width: parent.width
                height: 28
                spacing: 8
                layoutDirection: Qt.RightToLeft

                Rectangle {
                    objectName: "copyButton"
                    width: 64
                    height: 28
                    radius: 7
                    color: Qt.rgba(1, 1, 1, 0.12)
                    border.color: Qt.rgba(1, 1, 1, 0.08)
                    border.width: 1
                    opacity: root.didCopy ? 0.5 : 1

                    Text {
                        anchors.centerIn: parent
                        text: "复制"
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: Colors.textPrimary
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: !root.didCopy
                        onClicked: root.copyClicked()
                    }
                }
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 5
                    opacity: root.didCopy ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }

                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "checkmark.circle.fill"
                        size: 11
                        color: Colors.success
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "复制成功"
                        font.pixelSize: 11
                        font.weight: Font.Medium
                        color: Colors.success
                    }
                }
            }
        }
    }
}
