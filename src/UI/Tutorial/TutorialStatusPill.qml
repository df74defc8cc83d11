import QtQuick
import Dictra

// The practice state of the current step; after a success the "Done" badge and the "Next"
// button instead.
Item {
    id: root

    required property TutorialModel model

    readonly property string stepState: model.stateName
    readonly property color tint: stepState === "waiting" ? Colors.accentLight
        : stepState === "detected" ? Colors.accent
        : stepState === "running" ? model.orange : Colors.error

    implicitWidth: stepState === "success" ? done.implicitWidth : pill.implicitWidth
    implicitHeight: stepState === "success" ? done.implicitHeight : pill.implicitHeight

    Rectangle {
        id: pill
        visible: root.stepState !== "success"
        anchors.centerIn: parent
        implicitWidth: pillRow.implicitWidth + 24
        implicitHeight: pillRow.implicitHeight + 14
        width: implicitWidth
        height: implicitHeight
        radius: height / 2
        color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.12)
        border.width: 1
        border.color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.35)
        Row {
            id: pillRow
            anchors.centerIn: parent
            spacing: 8
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: root.model.statusSymbol
                color: root.tint
                size: 12
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.model.statusText
                color: root.tint
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
        }
    }

    Row {
        id: done
        visible: root.stepState === "success"
        anchors.centerIn: parent
        spacing: 8
        opacity: visible ? 1 : 0
        scale: visible ? 1 : 0.96
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
        Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

        Rectangle {
            implicitWidth: badgeRow.implicitWidth + 24
            implicitHeight: badgeRow.implicitHeight + 14
            width: implicitWidth
            height: implicitHeight
            anchors.verticalCenter: parent.verticalCenter
            radius: height / 2
            color: Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.12)
            border.width: 1
            border.color: Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.35)
            Row {
                id: badgeRow
                anchors.centerIn: parent
                spacing: 7
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "checkmark"
                    color: Colors.success
                    size: 12
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.t.tutorialDone
                    color: Colors.success
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
            }
        }
        Rectangle {
            id: next
            objectName: "nextButton"
            implicitWidth: nextRow.implicitWidth + 28
            implicitHeight: nextRow.implicitHeight + 16
            width: implicitWidth
            height: implicitHeight
            anchors.verticalCenter: parent.verticalCenter
            radius: height / 2
            color: Colors.success
            Row {
                id: nextRow
                anchors.centerIn: parent
                spacing: 6
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.t.tutorialNext
                    color: Colors.appBackground
                    font.pixelSize: 13
                    font.bold: true
                }
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.right"
                    color: Colors.appBackground
                    size: 11
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.model.advance()
            }
        }
    }
}
