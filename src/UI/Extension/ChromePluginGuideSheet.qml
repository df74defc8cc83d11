import QtQuick
import Dictra

// The install guide as the content of a modal sheet: 560 wide where the window allows, 22 of
// margin, on the app background. The presenter closes the sheet when closeRequested() arrives.
Rectangle {
    id: root

    signal closeRequested()

    implicitWidth: 560
    implicitHeight: guide.implicitHeight + 44
    color: Colors.appBackground

    ChromePluginInstallGuideView {
        id: guide
        anchors.fill: parent
        anchors.margins: 22
        onCloseRequested: root.closeRequested()
    }
}
