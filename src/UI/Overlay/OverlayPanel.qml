import QtQuick
import Dictra

// The status overlay's content: one card for the dictation status, centred in the window.
Item {
    id: root

    required property FloatingViewModel viewModel
    readonly property var appState: viewModel.appState
    readonly property int card: viewModel.statusCard
    readonly property real panelHeight: 36
    readonly property real radius: 18
    // Only the error pill's dismiss button takes clicks; in window coordinates.
    readonly property var clickableRects: {
        const pill = cardLoader.item
        if (card !== FloatingViewModel.Card.error || !pill || !pill.dismissRect)
            return []
        const r = pill.dismissRect
        return [Qt.rect(cardLoader.x + pill.x + r.x, cardLoader.y + pill.y + r.y, r.width, r.height)]
    }
    // What the card draws, as rounded rectangles in window coordinates.
    readonly property var visibleOutline: {
        const card = cardLoader.item
        if (!card)
            return []
        const dx = cardLoader.x
        const dy = cardLoader.y
        return card.outline.map(r => ({ x: r.x + dx, y: r.y + dy, width: r.width, height: r.height, radius: r.radius }))
    }

    Loader {
        id: cardLoader
        objectName: "statusCard"
        anchors.centerIn: parent
        sourceComponent: {
            switch (root.card) {
            case FloatingViewModel.Card.hint: return hintCard
            case FloatingViewModel.Card.connectingDevice: return connectingPill
            case FloatingViewModel.Card.recording: return recordingStack
            case FloatingViewModel.Card.processing: return processingPill
            case FloatingViewModel.Card.error: return errorPill
            case FloatingViewModel.Card.result: return resultPill
            default: return null
            }
        }
    }

    component KeyCap: Item {
        id: cap
        required property string label
        implicitWidth: capText.implicitWidth + 18
        implicitHeight: capText.implicitHeight + 10
        Rectangle {
            anchors.fill: parent
            radius: 7
            color: Colors.surfaceLight
            border.width: 1
            border.color: Colors.borderDefault
        }
        Text {
            id: capText
            objectName: "keyCapText"
            anchors.centerIn: parent
            text: cap.label
            font.pixelSize: 13
            font.weight: Font.DemiBold
            font.family: "monospace"
            color: Colors.textPrimary
        }
    }

    component HintRow: Row {
        id: hintRow
        required property var keys
        required property string label
        // Where the labels start: 122, or further right when a row's caps need more room.
        required property real keysWidth
        // What this row's caps take.
        readonly property real capsWidth: caps.implicitWidth
        // What the label may take.
        required property real labelWidth
        spacing: 12
        Item {
            width: hintRow.keysWidth
            height: caps.implicitHeight
            Row {
                id: caps
                spacing: 5
                Repeater {
                    model: hintRow.keys
                    KeyCap { objectName: "hintKeyCap"; required property string modelData; label: modelData }
                }
            }
        }
        Text {
            objectName: "hintLabel"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, hintRow.labelWidth)
            text: hintRow.label
            font.pixelSize: 13
            font.weight: Font.Medium
            // Beside a long stand-in key's caps the label is drawn a little smaller, whole.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 10
            color: Colors.textPrimary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }

    Component {
        id: hintCard
        Item {
            readonly property var outline: [{ x: 0, y: 0, width: width, height: height, radius: root.radius }]
            width: 320
            height: 190
            PillBackground { anchors.fill: parent; radius: root.radius }
            Column {
                id: hintRows
                // The key that acts as fn, as the user presses it.
                readonly property string fn: root.viewModel.fnKey
                readonly property real keysWidth: Math.max(122, wholeRow.capsWidth, replyRow.capsWidth,
                                                           instructionRow.capsWidth, translateRow.capsWidth,
                                                           qaRow.capsWidth)
                readonly property real labelWidth: parent.width - 2 * 14 - keysWidth - 12
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                HintRow {
                    id: wholeRow
                    keys: [hintRows.fn]
                    label: root.viewModel.releaseHint
                    keysWidth: hintRows.keysWidth
                    labelWidth: hintRows.labelWidth
                }
                HintRow {
                    id: replyRow
                    keys: [hintRows.fn, "R"]
                    label: Strings.t.autoReply
                    keysWidth: hintRows.keysWidth
                    labelWidth: hintRows.labelWidth
                }
                HintRow {
                    id: instructionRow
                    keys: [hintRows.fn, "I"]
                    label: Strings.t.instructionReply
                    keysWidth: hintRows.keysWidth
                    labelWidth: hintRows.labelWidth
                }
                HintRow {
                    id: translateRow
                    keys: [hintRows.fn, "⇧ / T"]
                    label: Strings.t.translate
                    keysWidth: hintRows.keysWidth
                    labelWidth: hintRows.labelWidth
                }
                HintRow {
                    id: qaRow
                    keys: [hintRows.fn, "Q"]
                    label: Strings.t.qa
                    keysWidth: hintRows.keysWidth
                    labelWidth: hintRows.labelWidth
                }
            }
        }
    }

    Component {
        id: connectingPill
        Item {
            readonly property var outline: [{ x: 0, y: 0, width: width, height: height, radius: root.radius }]
            width: 96
            height: root.panelHeight
            PillBackground { anchors.fill: parent; radius: root.radius }
            Row {
                anchors.centerIn: parent
                spacing: 6
                SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "headphones"; size: 11; color: Colors.textHint }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.t.connectingDevice
                    font.pixelSize: 11
                    color: Colors.textSecondary
                }
                ConnectingSpinner { anchors.verticalCenter: parent.verticalCenter; size: 10; color: Colors.textHint }
            }
        }
    }

    Component {
        id: recordingStack
        Column {
            readonly property var outline: {
                const shapes = [{ x: meterPill.x, y: meterPill.y, width: meterPill.width, height: meterPill.height, radius: root.radius }]
                if (caption.visible)
                    shapes.push({ x: caption.x, y: caption.y, width: caption.width, height: caption.height, radius: root.radius })
                return shapes
            }
            spacing: 6
            Item {
                id: caption
                objectName: "modeCaption"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: root.viewModel.statusCaptionVisible
                width: captionText.implicitWidth + 32
                height: captionText.implicitHeight + 16
                PillBackground { anchors.fill: parent; radius: root.radius }
                Text {
                    id: captionText
                    anchors.centerIn: parent
                    text: root.viewModel.statusCaption
                    font.pixelSize: 12
                    color: Colors.textPrimary
                }
            }
            Item {
                id: meterPill
                anchors.horizontalCenter: parent.horizontalCenter
                width: root.viewModel.isBluetoothInput ? 120 : 100
                height: root.panelHeight
                PillBackground { anchors.fill: parent; radius: root.radius }
                Row {
                    anchors.centerIn: parent
                    spacing: 4
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: root.viewModel.isBluetoothInput
                        name: "headphones"
                        size: 10
                        color: Colors.textHint
                    }
                    RecordingIndicator {
                        anchors.verticalCenter: parent.verticalCenter
                        height: 24
                        level: root.appState.audioLevel
                    }
                }
            }
        }
    }

    Component {
        id: processingPill
        Item {
            readonly property var outline: [{ x: 0, y: 0, width: width, height: height, radius: root.radius }]
            width: 100
            height: root.panelHeight
            PillBackground { anchors.fill: parent; radius: root.radius }
            Rectangle {
                objectName: "progressFill"
                height: parent.height
                width: parent.width * root.appState.processingProgress
                radius: root.radius
                color: Qt.rgba(1, 1, 1, 0.08)
                Behavior on width { NumberAnimation { duration: 500; easing.type: Easing.InOutQuad } }
            }
            Text {
                anchors.centerIn: parent
                text: Strings.t.processing
                font.pixelSize: 11
                color: Colors.textSecondary
            }
        }
    }

    Component {
        id: errorPill
        Item {
            readonly property var outline: [{ x: 0, y: 0, width: width, height: height, radius: root.radius }]
            // Where the dismiss button sits in the pill (the positioner's results, so it follows
            // the layout).
            readonly property rect dismissRect: Qt.rect(errorRow.x + dismiss.x, errorRow.y + dismiss.y,
                                                        dismiss.width, dismiss.height)
            width: 220
            height: 44
            PillBackground { anchors.fill: parent; radius: root.radius }
            Row {
                id: errorRow
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                anchors.topMargin: 4
                anchors.bottomMargin: 4
                spacing: 8
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "exclamationmark.triangle.fill"
                    size: 10
                    color: Colors.error
                }
                Text {
                    objectName: "errorText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 10 - 18 - 2 * parent.spacing
                    text: root.appState.statusMessage
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: Colors.errorLight
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                Item {
                    id: dismiss
                    objectName: "dismissButton"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 18
                    height: 18
                    Rectangle { anchors.fill: parent; radius: 9; color: Qt.rgba(1, 1, 1, 0.1) }
                    SymbolIcon { anchors.centerIn: parent; name: "xmark"; size: 9; color: Colors.textHint }
                    MouseArea { anchors.fill: parent; onClicked: root.viewModel.cancel() }
                }
            }
        }
    }

    Component {
        id: resultPill
        Item {
            readonly property var outline: [{ x: 0, y: 0, width: width, height: height, radius: root.radius }]
            width: 100
            height: root.panelHeight
            PillBackground { anchors.fill: parent; radius: root.radius }
            Row {
                anchors.centerIn: parent
                spacing: 5
                SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.circle.fill"; size: 10; color: Colors.success }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.t.pasted
                    font.pixelSize: 10
                    color: Colors.textSecondary
                }
            }
        }
    }
}
