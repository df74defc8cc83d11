import QtQuick
import Dictra

// The code entry: an invisible field takes the digits (and every click on the area), the
// boxes in front show them, one per required digit.
Item {
    id: root
    required property QtObject flow
    readonly property alias field: field
    implicitHeight: 64

    function focusField() { field.forceActiveFocus() }

    TextInput {
        id: field
        objectName: "otpField"
        anchors.fill: parent
        activeFocusOnTab: true
        text: root.flow.otp
        color: "transparent"
        selectionColor: "transparent"
        selectedTextColor: "transparent"
        cursorDelegate: Item {}
        inputMethodHints: Qt.ImhDigitsOnly
        onTextEdited: root.flow.otp = text
    }
    // Keeps the field showing the filtered code when the filter changed what was typed.
    Connections {
        target: root.flow
        function onOtpChanged() { if (field.text !== root.flow.otp) field.text = root.flow.otp }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.focusField()
    }

    Row {
        objectName: "otpBoxes"
        spacing: 10
        anchors.centerIn: parent
        Repeater {
            model: root.flow.requiredLength
            delegate: Item {
                id: box
                required property int index
                readonly property int typed: [...root.flow.otp].length
                readonly property bool filled: index < typed
                readonly property bool active: index === typed && typed < root.flow.requiredLength
                objectName: "otpBox" + index
                width: 46
                height: 58
                Rectangle {
                    anchors.fill: parent
                    radius: 10
                    color: box.filled ? Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.12)
                                      : Colors.surfaceLight
                    border.width: box.active ? 2 : 1
                    border.color: box.active ? Colors.accent
                                 : box.filled ? Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.35)
                                              : Colors.borderMedium
                    Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.InOutQuad } }
                }
                Text {
                    anchors.centerIn: parent
                    text: box.filled ? [...root.flow.otp][box.index] : ""
                    color: Colors.textPrimary
                    font.pixelSize: 22
                    font.bold: true
                    font.family: "monospace"
                }
            }
        }
    }
}
