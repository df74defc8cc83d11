import QtQuick
import Dictra

// The contacts tab's place in the main window (its content comes with the contacts manager).
Item {
    id: root

    Text {
        anchors.centerIn: parent
        text: Strings.t.autoChat
        color: Colors.textTertiary
        font.pixelSize: 13
    }
}
