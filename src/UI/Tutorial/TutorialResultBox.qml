import QtQuick
import QtQuick.Controls.Basic
import Dictra

// What the practice produced, or a placeholder that says what will appear. The text can be
// selected and copied.
Rectangle {
    id: root

    required property TutorialModel model

    readonly property string stepState: model.stateName
    readonly property color tint: stepState === "waiting" ? Colors.borderStrong
        : stepState === "detected" ? Colors.accent
        : stepState === "running" ? model.orange
        : stepState === "success" ? Colors.success : Colors.error

    implicitHeight: content.implicitHeight + 24
    radius: 10
    color: Qt.rgba(0, 0, 0, 0.16)
    border.width: 1
    // The tint at its own opacity while waiting (borderStrong is translucent), at 60 % of it after.
    border.color: Qt.rgba(tint.r, tint.g, tint.b, tint.a * (stepState === "waiting" ? 1 : 0.6))

    Column {
        id: content
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 8
        Item {
            width: parent.width
            height: header.implicitHeight
            Row {
                id: header
                spacing: 6
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "text.alignleft"
                    color: root.tint
                    size: 12
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.t.tutorialResultPreview
                    color: root.tint
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
            }
            SymbolIcon {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.stepState === "success"
                name: "checkmark.circle.fill"
                color: root.tint
                size: 12
            }
        }
        Flickable {
            id: scroller
            width: parent.width
            height: 76
            clip: true
            contentWidth: width
            contentHeight: result.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            TextEdit {
                id: result
                objectName: "resultText"
                width: scroller.width
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: root.model.resultDisplay
                color: root.model.showsResult ? Colors.textPrimary : Colors.textHint
                selectionColor: Colors.accent
                font.pixelSize: 13
            }
        }
    }
}
