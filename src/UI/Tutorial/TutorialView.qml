import QtQuick
import Dictra

// The first-run tutorial's place over the main window (its pages come with the tutorial).
// It asks its presenter to close it through closeRequested().
Rectangle {
    id: root

    signal closeRequested()

    color: Colors.appBackground

    MouseArea { anchors.fill: parent } // the overlay takes every click

    Text {
        objectName: "tutorialClose"
        anchors.centerIn: parent
        text: Strings.t.done
        color: Colors.textPrimary
        font.pixelSize: 13
        MouseArea {
            anchors.fill: parent
            anchors.margins: -8
            onClicked: root.closeRequested()
        }
    }
}
