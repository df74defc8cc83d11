import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Dictra

// The install guide as a modal sheet centred in the window: its own width (560) where the
// window has room for it, else the window's width less a margin on each side, and never taller
// than the window (it scrolls then). Its close button closes it.
Popup {
    id: root

    readonly property real margin: 10

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    padding: 0
    width: parent ? Math.min(guide.implicitWidth, parent.width - 2 * margin) : guide.implicitWidth
    height: parent ? Math.min(implicitHeight, parent.height - 2 * margin) : implicitHeight
    contentItem: Flickable {
        implicitWidth: guide.implicitWidth
        implicitHeight: guide.implicitHeight
        contentWidth: width
        contentHeight: guide.height
        clip: true
        ChromePluginGuideSheet {
            id: guide
            objectName: "chromeGuide"
            width: parent.width
            height: implicitHeight
            onCloseRequested: root.close()
        }
    }
}
