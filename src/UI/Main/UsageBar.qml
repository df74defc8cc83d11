import QtQuick
import Dictra

// A usage bar with its percentage under it.
Column {
    id: root

    required property ProviderCardModel card
    required property int pct

    spacing: 2

    Rectangle {
        width: root.width
        height: 6
        radius: 3
        color: Colors.surfaceLight
        Rectangle {
            objectName: "usageFill"
            height: parent.height
            radius: 3
            width: parent.width * root.card.usageFraction(root.pct)
            color: root.card.usageBarColor(root.pct)
            Behavior on width { NumberAnimation { duration: 400; easing.type: Easing.InOutQuad } }
        }
    }
    Text {
        anchors.right: parent.right
        text: root.pct + "%"
        color: Colors.textHint
        font.pixelSize: 10
    }
}
