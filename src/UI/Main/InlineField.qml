import QtQuick
import Dictra

// A labelled field of the provider card: upper-case label, optional subtitle, then the content.
Column {
    id: root

    required property string label
    property string subtitle
    default property alias content: holder.data

    spacing: 4

    Text {
        text: root.label.toUpperCase()
        color: Colors.textTertiary
        font.pixelSize: 11
    }
    Text {
        visible: root.subtitle.length > 0
        text: root.subtitle
        color: Colors.textHint
        font.pixelSize: 11
    }
    Item {
        id: holder
        width: root.width
        height: childrenRect.height
    }
}
