import QtQuick
import Dictra
import QtQuick.Controls.Basic

// The window's full-width action button: accent fill (dim while disabled), white title, a
// spinner while loading.
Button {
    id: root
    property bool isLoading: false
    topPadding: 12
    bottomPadding: 12
    contentItem: Item {
        implicitHeight: title.implicitHeight
        implicitWidth: label.implicitWidth
        Row {
            id: label
            spacing: 8
            anchors.centerIn: parent
            BusyIndicator {
                visible: root.isLoading
                running: root.isLoading
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: title
                text: root.text
                color: "white"
                font.pixelSize: 15
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Rectangle {
        implicitHeight: 44
        radius: 10
        color: Colors.accent
        opacity: root.enabled ? 1 : 0.35
        Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
    }
}
