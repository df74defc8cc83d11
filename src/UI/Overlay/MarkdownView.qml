import QtQuick
import Dictra

// The answer as formatted Markdown: body text 14 points in textPrimary, inline code monospaced
// 12.5 points in accent, code blocks monospaced on a surfaceLight box. The text can be selected;
// only http and https links open. A long element may come as several rows, each going on from
// the one before: those follow with no gap, so they read as one.
//
// Only the rows in sight of `viewport` (and a little around them) exist, reused as the answer
// scrolls: a list view lays them out where the viewport shows this view, so a long answer costs
// what the window shows, not its length.
Item {
    id: root

    // The Markdown to show, or else a block model its owner feeds (a streamed answer grows
    // step by step without handing the whole text over each time).
    property string text
    property MarkdownBlockModel blocks: ownBlocks
    // The Flickable this view scrolls in; without one, every row is made.
    property Flickable viewport: null

    readonly property int blockSpacing: 8
    readonly property int codePadding: 10

    implicitHeight: list.contentHeight

    // Where this view's top sits in the viewport's content; it follows every item on the way.
    readonly property real offsetInViewport: {
        let offset = 0
        for (let item = root; item && root.viewport && item !== root.viewport.contentItem; item = item.parent)
            offset += item.y
        return offset
    }
    onOffsetInViewportChanged: root.follow()
    Connections {
        target: root.viewport
        function onContentYChanged() { root.follow() }
    }

    // Puts the list where the viewport shows this view, over the rows that belong there. Rows
    // made above the ones in sight may be taller or shorter than the list guessed; the viewport
    // then moves by as much, so the rows in sight stay where they are on the screen.
    property bool following: false
    property real shiftPending: 0
    function follow() {
        if (root.following)
            return
        root.following = true
        for (let round = 0; round < 4; ++round) {
            const shift = root.shiftPending
            root.shiftPending = 0
            if (shift !== 0 && root.viewport && list.y > 0)
                root.viewport.contentY -= shift
            // Never past the list's own end: the list would move itself back into its bounds
            // and make other rows at each polish.
            const top = root.viewport ? Math.max(0, Math.min(root.viewport.contentY - root.offsetInViewport,
                                                             list.contentHeight - list.height)) : 0
            list.y = top
            list.contentY = list.originY + top
            if (root.shiftPending === 0)
                break
        }
        root.following = false
    }

    MarkdownBlockModel {
        id: ownBlocks
        objectName: "markdownBlocks"
        text: root.blocks === ownBlocks ? root.text : ""
    }

    component RichBlock: TextEdit {
        id: rich
        // Inline components do not see this file's ids: the model comes in as a property.
        required property MarkdownBlockModel links
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.Wrap
        color: Colors.textPrimary
        selectionColor: Colors.accent
        font.pixelSize: 14
        onLinkActivated: link => rich.links.openLink(link)
        HoverHandler {
            enabled: rich.hoveredLink !== ""
            cursorShape: Qt.PointingHandCursor
        }
    }

    ListView {
        id: list
        objectName: "markdownRows"
        width: root.width
        height: root.viewport ? root.viewport.height : contentHeight
        interactive: false
        reuseItems: true
        // Rows just beyond the edges are made ahead; the list's usual 320 pixels on either side
        // would keep a dozen rows of a table (three rich texts each) that nobody sees.
        cacheBuffer: 40
        // A table's rows come one by one: only those in sight are made.
        model: MarkdownViewRows {
            blocks: root.blocks
        }

        onContentHeightChanged: root.follow()
        property real lastOriginY: 0
        onOriginYChanged: {
            root.shiftPending += originY - lastOriginY
            lastOriginY = originY
            root.follow()
        }

        delegate: Item {
            id: block
            objectName: "markdownBlock"
            required property int index
            required property int kind
            required property int level
            required property string text
            required property string marker
            required property bool continues
            // A table row's cells, and whether it is the table's header row.
            required property var cells
            required property bool header
            // A code piece that goes on from the one before covers that one's bottom margin.
            readonly property int gap: index === 0 ? 0
                                     : !continues ? root.blockSpacing
                                     : kind === MarkdownBlockModel.Kind.codeBlock ? -root.codePadding : 0
            width: ListView.view.width
            height: gap + content.height

            Loader {
                id: content
                y: block.gap
                width: block.width
                sourceComponent: {
                    switch (block.kind) {
                    case MarkdownBlockModel.Kind.codeBlock: return codeBlock
                    case MarkdownBlockModel.Kind.table: return tableRow
                    case MarkdownBlockModel.Kind.rule: return rule
                    case MarkdownBlockModel.Kind.listItem: return listItem
                    case MarkdownBlockModel.Kind.quote: return quote
                    case MarkdownBlockModel.Kind.heading: return heading
                    default: return paragraph
                    }
                }
            }

            Component {
                id: paragraph
                RichBlock { links: root.blocks; width: block.width; text: block.text }
            }
            Component {
                id: heading
                RichBlock { links: root.blocks;
                    width: block.width
                    text: block.text
                    font.pixelSize: [0, 22, 19, 17, 15, 14, 14][Math.min(block.level, 6)]
                    font.weight: Font.Bold
                }
            }
            Component {
                id: listItem
                Row {
                    width: block.width
                    spacing: 6
                    leftPadding: (block.level - 1) * 18
                    Text {
                        width: 14
                        horizontalAlignment: Text.AlignRight
                        text: block.marker
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: Colors.textSecondary
                    }
                    RichBlock { links: root.blocks; width: block.width - 20 - (block.level - 1) * 18; text: block.text }
                }
            }
            Component {
                id: quote
                Row {
                    width: block.width
                    spacing: 10
                    Rectangle { width: 3; height: quoteText.height; color: Colors.borderStrong }
                    RichBlock { links: root.blocks; id: quoteText; width: block.width - 13; text: block.text; color: Colors.textSecondary }
                }
            }
            Component {
                id: codeBlock
                Rectangle {
                    id: codeBox
                    width: block.width
                    height: code.implicitHeight + code.y + root.codePadding
                    radius: 6
                    color: Colors.surfaceLight
                    border.width: 1
                    border.color: Colors.borderStrong
                    // A piece that goes on from the one above has no top edge of its own.
                    Rectangle {
                        visible: block.continues
                        width: parent.width
                        height: codeBox.radius + 1
                        color: Colors.surfaceLight
                        Rectangle { width: 1; height: parent.height; color: Colors.borderStrong }
                        Rectangle { x: parent.width - 1; width: 1; height: parent.height; color: Colors.borderStrong }
                    }
                    TextEdit {
                        id: code
                        objectName: "codeBlockText"
                        x: root.codePadding
                        y: block.continues ? 0 : root.codePadding
                        width: parent.width - 2 * root.codePadding
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        text: block.text
                        font.family: "monospace"
                        font.pixelSize: 13 // 12.5 points; Qt's pixel sizes are whole numbers
                        color: Colors.textPrimary
                        selectionColor: Colors.accent
                    }
                }
            }
            Component {
                id: rule
                Item {
                    width: block.width
                    height: 9
                    Rectangle { anchors.centerIn: parent; width: parent.width; height: 1; color: Colors.borderStrong }
                }
            }
            Component {
                id: tableRow
                Row {
                    id: cellsRow
                    width: block.width
                    readonly property int columns: block.cells.length
                    Repeater {
                        model: cellsRow.columns
                        Rectangle {
                            id: tableCell
                            required property int index
                            // A text of its own: a change of the row sets again only the cells
                            // whose text changed.
                            readonly property string cellText: block.cells[index] ?? ""
                            width: block.width / Math.max(1, cellsRow.columns)
                            height: cell.implicitHeight + 8
                            color: block.header ? Colors.surfaceLight : "transparent"
                            border.width: 1
                            border.color: Colors.borderDefault
                            RichBlock { links: root.blocks;
                                id: cell
                                objectName: "tableCell"
                                x: 6
                                y: 4
                                width: parent.width - 12
                                text: tableCell.cellText
                                font.weight: block.header ? Font.DemiBold : Font.Normal
                            }
                        }
                    }
                }
            }
        }
    }
}
