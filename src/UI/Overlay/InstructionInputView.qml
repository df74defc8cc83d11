import QtQuick
import Dictra

// The recording pill: the mode's caption chip above a capsule holding the cancel button, the
// live state of the recording and the confirm button.
Item {
    id: root

    required property FloatingViewModel viewModel
    readonly property var appState: viewModel.appState
    readonly property real pillHeight: 38
    readonly property real radius: 19
    readonly property real btnSize: 26
    // The chip and the capsule take clicks; the clear space around them does not.
    readonly property var clickableRects: [Qt.rect(stack.x + chip.x, stack.y + chip.y, chip.width, chip.height),
                                           Qt.rect(stack.x + capsule.x, stack.y + capsule.y, capsule.width, capsule.height)]
    // What the pill draws, as rounded rectangles in window coordinates.
    readonly property var visibleOutline: [
        { x: stack.x + chip.x, y: stack.y + chip.y, width: chip.width, height: chip.height, radius: root.chipRadius },
        { x: stack.x + capsule.x, y: stack.y + capsule.y, width: capsule.width, height: capsule.height, radius: root.radius }]
    readonly property real chipRadius: 6

    component RoundButton: Item {
        id: button
        required property string symbol
        required property real symbolOpacity
        required property real fillOpacity
        required property real edgeOpacity
        required property real size
        signal clicked()
        width: size
        height: size
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: Qt.rgba(1, 1, 1, button.fillOpacity)
            border.width: 0.5
            border.color: Qt.rgba(1, 1, 1, button.edgeOpacity)
        }
        SymbolIcon {
            anchors.centerIn: parent
            name: button.symbol
            size: 9
            color: Qt.rgba(1, 1, 1, button.symbolOpacity)
        }
        MouseArea { anchors.fill: parent; onClicked: button.clicked() }
    }

    Column {
        id: stack
        anchors.centerIn: parent
        spacing: 5

        Item {
            id: chip
            anchors.horizontalCenter: parent.horizontalCenter
            width: chipText.implicitWidth + 16
            height: chipText.implicitHeight + 6
            Rectangle {
                anchors.fill: parent
                radius: root.chipRadius
                color: Colors.surfaceDark
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.08)
            }
            Text {
                id: chipText
                objectName: "pillCaption"
                anchors.centerIn: parent
                text: root.viewModel.pillCaption
                font.pixelSize: 11
                font.weight: Font.Medium
                color: "white"
            }
        }

        Item {
            id: capsule
            anchors.horizontalCenter: parent.horizontalCenter
            width: row.implicitWidth + 12
            height: root.pillHeight
            PillBackground {
                anchors.fill: parent
                radius: root.radius
                edge: Qt.rgba(1, 1, 1, 0.08)
                shadowOpacity: 0.35
                shadowRadius: 10
                shadowOffset: 4
            }
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 4

                RoundButton {
                    size: root.btnSize
                    objectName: "cancelButton"
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "xmark"
                    symbolOpacity: 0.55
                    fillOpacity: 0.08
                    edgeOpacity: 0.10
                    onClicked: root.viewModel.cancel()
                }

                Loader {
                    anchors.verticalCenter: parent.verticalCenter
                    sourceComponent: {
                        switch (root.viewModel.recordingContent) {
                        case FloatingViewModel.Content.connecting: return connecting
                        case FloatingViewModel.Content.meter: return meter
                        default: return transcript
                        }
                    }
                }

                RoundButton {
                    size: root.btnSize
                    objectName: "confirmButton"
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "checkmark"
                    symbolOpacity: 0.85
                    fillOpacity: 0.12
                    edgeOpacity: 0.15
                    onClicked: root.viewModel.confirm()
                }
            }
        }
    }

    Component {
        id: connecting
        Item {
            width: 86
            height: 20
            Row {
                anchors.centerIn: parent
                spacing: 4
                SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "headphones"; size: 10; color: Qt.rgba(1, 1, 1, 0.5) }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.t.connectingDevice
                    font.pixelSize: 10
                    color: Qt.rgba(1, 1, 1, 0.6)
                }
                ConnectingSpinner { anchors.verticalCenter: parent.verticalCenter; size: 9; color: Qt.rgba(1, 1, 1, 0.55) }
            }
        }
    }

    Component {
        id: meter
        Row {
            spacing: 3
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.viewModel.isBluetoothInput
                name: "headphones"
                size: 9
                color: Qt.rgba(1, 1, 1, 0.45)
            }
            RecordingIndicator {
                anchors.verticalCenter: parent.verticalCenter
                width: root.viewModel.isBluetoothInput ? 56 : 70
                height: 20
                level: root.appState.audioLevel
            }
        }
    }

    Component {
        id: transcript
        Text {
            objectName: "liveText"
            width: Math.max(70, Math.min(160, implicitWidth))
            text: root.viewModel.liveText
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Qt.rgba(1, 1, 1, 0.9)
            maximumLineCount: 1
            elide: Text.ElideMiddle
        }
    }
}
