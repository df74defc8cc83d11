import QtQuick
import Dictra

// One command of the account popover: a symbol and a text in the item's colour.
Row {
    id: root

    required property string symbol
    required property string text
    property color tint: Colors.textSecondary
    signal activated()

    spacing: 6

    SymbolIcon {
        anchors.verticalCenter: parent.verticalCenter
        name: root.symbol
        size: 12
        color: root.tint
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        color: root.tint
        font.pixelSize: 13
        MouseArea {
            anchors.fill: parent
            anchors.leftMargin: -20
            onClicked: root.activated()
        }
    }
}
