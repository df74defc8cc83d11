import QtQuick
import QtQuick.Controls
import Dictra

// The question-answer window: the question, the selected text it refers to and the streaming
// answer as Markdown, following the end of the answer unless the user scrolled away, with a
// copy button once the answer is complete. Moved by its background, resized from its edges.
Item {
    id: root

    required property QAResultModel qa
    readonly property var appState: qa.appState

    focus: true
    readonly property real radius: 12
    // What the window draws, as rounded rectangles in window coordinates.
    readonly property var visibleOutline: [{ x: 0, y: 0, width: width, height: height, radius: radius }]
    Keys.onEscapePressed: event => {
        root.qa.close()
        event.accepted = true
    }

    // Dragging the background moves the window. The window follows the pointer itself: not
    // every window manager moves a window on request.
    component WindowMover: MouseArea {
        id: mover
        property point pressedAt
        property point startedFrom
        onPressed: mouse => {
            const window = mover.Window.window
            mover.pressedAt = mover.mapToGlobal(mouse.x, mouse.y)
            mover.startedFrom = Qt.point(window.x, window.y)
        }
        onPositionChanged: mouse => {
            const now = mover.mapToGlobal(mouse.x, mouse.y)
            const window = mover.Window.window
            window.x = mover.startedFrom.x + now.x - mover.pressedAt.x
            window.y = mover.startedFrom.y + now.y - mover.pressedAt.y
        }
    }

    component SectionLabel: Text {
        font.pixelSize: 11
        font.capitalization: Font.AllUppercase
        color: Colors.textTertiary
    }

    Rectangle {
        id: body
        anchors.fill: parent
        radius: root.radius
        color: Colors.appBackground
        border.width: 1
        border.color: Colors.processingBorder
        clip: true

        WindowMover {
            objectName: "moveArea"
            anchors.fill: parent
        }

        Column {
            anchors.fill: parent
            anchors.margins: 1

            Item {
                id: header
                width: parent.width
                height: title.implicitHeight + 20
                Text {
                    id: title
                    anchors.left: parent.left
                    anchors.leftMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    text: Strings.t.qa
                    font.pixelSize: 13
                    font.bold: true
                    font.capitalization: Font.AllUppercase
                    font.letterSpacing: 0.5
                    color: Colors.accent
                }
                Rectangle {
                    objectName: "closeButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: 24
                    height: 24
                    radius: 4
                    color: Colors.surfaceHover
                    SymbolIcon { anchors.centerIn: parent; name: "xmark"; size: 11; color: Colors.textTertiary }
                    MouseArea { anchors.fill: parent; onClicked: root.qa.close() }
                }
            }

            Rectangle { width: parent.width; height: 1; color: Colors.borderDefault }

            Flickable {
                id: area
                objectName: "answerArea"
                width: parent.width
                height: parent.height - header.height - 1 - (copyRow.visible ? copyRow.height + 1 : 0)
                contentWidth: width
                contentHeight: content.implicitHeight + 24
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                    palette.mid: Colors.textTertiary
                    palette.dark: Colors.textHint
                }

                // Where the end of the answer sits relative to the visible area.
                readonly property real endMarkerBottom: content.y + endMarker.y + endMarker.height - contentY
                onEndMarkerBottomChanged: root.qa.reportEndMarker(endMarkerBottom, height)

                // After the new text is laid out.
                function scrollToEnd() { scrollAnimation.restart() }
                Connections {
                    target: root.qa
                    function onScrollToEndRequested() { Qt.callLater(area.scrollToEnd) }
                }
                // The window is kept between openings: each one starts at the top.
                Connections {
                    target: root.appState
                    function onShowQAWindowChanged() {
                        if (root.appState.showQAWindow) {
                            scrollAnimation.stop()
                            area.contentY = 0
                        }
                    }
                }
                NumberAnimation {
                    id: scrollAnimation
                    target: area
                    property: "contentY"
                    to: Math.max(0, area.contentHeight - area.height)
                    duration: 200
                    easing.type: Easing.InOutQuad
                }

                // The answer area is background too: a drag beside the texts moves the window
                // rather than scrolling (the wheel and the scroll bar scroll).
                WindowMover {
                    objectName: "answerMoveArea"
                    width: area.width
                    height: Math.max(area.height, area.contentHeight)
                    preventStealing: true
                }

                Column {
                    id: content
                    x: 14
                    y: 12
                    width: area.width - 28
                    spacing: 12

                    Column {
                        visible: root.qa.showReference
                        width: parent.width
                        spacing: 4
                        SectionLabel { text: Strings.t.reference }
                        Item {
                            objectName: "referenceBox"
                            width: parent.width
                            height: Math.min(80, referenceText.implicitHeight + 16)
                            clip: true
                            Rectangle { anchors.fill: parent; radius: 6; color: Qt.rgba(0.545, 0.361, 0.965, 0.08) }
                            Rectangle { width: 6; height: parent.height; color: Qt.rgba(0.545, 0.361, 0.965, 0.08) }
                            Rectangle { width: 3; height: parent.height; color: Colors.purple }
                            Text {
                                id: referenceText
                                x: 12
                                y: 8
                                width: parent.width - 24
                                height: parent.height - 16
                                text: root.appState.qaContext
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                lineHeight: 1.2
                                color: Colors.textSecondary
                                wrapMode: Text.Wrap
                                elide: Text.ElideRight
                            }
                        }
                    }

                    Column {
                        visible: root.qa.showQuestion
                        width: parent.width
                        spacing: 4
                        SectionLabel { text: Strings.t.question }
                        Text {
                            width: parent.width
                            text: root.appState.qaQuestion
                            textFormat: Text.PlainText
                            font.pixelSize: 14
                            lineHeight: 1.25
                            color: Colors.textPrimary
                            wrapMode: Text.Wrap
                        }
                    }

                    Column {
                        width: parent.width
                        spacing: 4
                        SectionLabel { text: Strings.t.answer }

                        Row {
                            objectName: "errorRow"
                            visible: root.qa.answerContent === QAResultModel.AnswerContent.error
                            spacing: 6
                            SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "exclamationmark.triangle.fill"; size: 14; color: Colors.error }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: content.width - 20
                                text: root.appState.qaErrorMessage
                                textFormat: Text.PlainText
                                font.pixelSize: 14
                                color: Colors.errorLight
                                wrapMode: Text.Wrap
                            }
                        }

                        Row {
                            objectName: "waitingRow"
                            visible: root.qa.answerContent === QAResultModel.AnswerContent.waiting
                            topPadding: 4
                            bottomPadding: 4
                            spacing: 6
                            WaitingDots { anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: Strings.t.thinking
                                font.pixelSize: 13
                                color: Colors.textSecondary
                            }
                        }

                        MarkdownView {
                            objectName: "answerMarkdown"
                            visible: root.qa.answerContent === QAResultModel.AnswerContent.answer
                            width: parent.width
                            blocks: root.qa.answerBlocks
                            viewport: area
                        }
                    }

                    Item {
                        id: endMarker
                        width: parent.width
                        height: 1
                    }
                }
            }

            Rectangle { visible: copyRow.visible; width: parent.width; height: 1; color: Colors.borderDefault }

            Item {
                id: copyRow
                visible: root.qa.showCopyRow
                width: parent.width
                height: copyButton.height + 20
                Rectangle {
                    id: copyButton
                    objectName: "copyButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: copyLabel.implicitWidth + 28
                    height: copyLabel.implicitHeight + 12
                    radius: 6
                    color: Qt.rgba(0.388, 0.4, 0.945, 0.15)
                    border.width: 1
                    border.color: Colors.processingBorder
                    Row {
                        id: copyLabel
                        anchors.centerIn: parent
                        spacing: 6
                        SymbolIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: root.qa.showCopied ? "checkmark" : "doc.on.doc"
                            size: 12
                            color: Colors.accentLight
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.qa.showCopied ? Strings.t.copied : Strings.t.copyAnswer
                            font.pixelSize: 13
                            color: Colors.accentLight
                        }
                    }
                    MouseArea { anchors.fill: parent; onClicked: root.qa.copyAnswer() }
                }
            }
        }
    }

    // The edges and corners resize the window: a band along each edge, and a square in each
    // corner large enough to reach inside the rounded outline.
    readonly property real edgeBand: 6
    readonly property real cornerSize: 16
    component Edge: MouseArea {
        required property int edges
        objectName: "resizeEdge"
        cursorShape: (edges === Qt.LeftEdge || edges === Qt.RightEdge) ? Qt.SizeHorCursor
                   : (edges === Qt.TopEdge || edges === Qt.BottomEdge) ? Qt.SizeVerCursor
                   : (edges === (Qt.TopEdge | Qt.LeftEdge) || edges === (Qt.BottomEdge | Qt.RightEdge)) ? Qt.SizeFDiagCursor
                   : Qt.SizeBDiagCursor
        onPressed: mouse => {
            if (!Window.window.startSystemResize(edges))
                mouse.accepted = false
        }
    }
    Edge { edges: Qt.LeftEdge; x: 0; y: root.cornerSize; width: root.edgeBand; height: root.height - 2 * root.cornerSize }
    Edge { edges: Qt.RightEdge; x: root.width - root.edgeBand; y: root.cornerSize; width: root.edgeBand; height: root.height - 2 * root.cornerSize }
    Edge { edges: Qt.TopEdge; x: root.cornerSize; y: 0; width: root.width - 2 * root.cornerSize; height: root.edgeBand }
    Edge { edges: Qt.BottomEdge; x: root.cornerSize; y: root.height - root.edgeBand; width: root.width - 2 * root.cornerSize; height: root.edgeBand }
    Edge { edges: Qt.TopEdge | Qt.LeftEdge; x: 0; y: 0; width: root.cornerSize; height: root.cornerSize }
    Edge { edges: Qt.TopEdge | Qt.RightEdge; x: root.width - root.cornerSize; y: 0; width: root.cornerSize; height: root.cornerSize }
    Edge { edges: Qt.BottomEdge | Qt.LeftEdge; x: 0; y: root.height - root.cornerSize; width: root.cornerSize; height: root.cornerSize }
    Edge { edges: Qt.BottomEdge | Qt.RightEdge; x: root.width - root.cornerSize; y: root.height - root.cornerSize; width: root.cornerSize; height: root.cornerSize }
}
