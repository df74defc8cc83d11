import QtQuick
import Dictra

// The window's full-width action button: accent fill (dim while disabled), white title, a
// spinner while loading. Clicked with the pointer, or with Space once it has the focus.
Item {
    id: root

    property string text
    property bool isLoading: false
    signal clicked()

    implicitWidth: label.implicitWidth + 24
    implicitHeight: Math.max(44, label.implicitHeight + 24)
    activeFocusOnTab: true
    // Once per press: a held Space repeats its press, as a button ignores.
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) root.clicked() }
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: root.clicked()

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: Colors.accent
        opacity: root.enabled ? 1 : 0.35
        Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
    }
    Row {
        id: label
        spacing: 8
        anchors.centerIn: parent
        // Made only while loading: the window comes up without its icon.
        Loader {
            active: root.isLoading
            visible: active
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: ConnectingSpinner { objectName: "buttonSpinner"; size: 16; color: "white" }
        }
        Text {
            text: root.text
            color: "white"
            font.pixelSize: 15
            font.weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
