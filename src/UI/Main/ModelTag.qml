import QtQuick
import Dictra

// A small label tag of the provider card's summary row.
Rectangle {
    id: root

    property alias text: label.text

    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    width: label.implicitWidth + 8
    height: label.implicitHeight + 2
    radius: 3
    color: Colors.surfaceLight

    Text {
        id: label
        anchors.centerIn: parent
        color: Colors.textHint
        font.pixelSize: 10
    }
}
