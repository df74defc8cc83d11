import QtQuick
import QtQuick.Controls.Basic
import Dictra

// One permission of the footer: a check mark when granted, else an orange link that runs the
// item's action.
Item {
    id: root

    required property string label
    required property bool granted
    // Whether the item's action can do anything here; when not, the missing permission is no
    // link, and its tooltip says why.
    property bool actionable: true
    property string unavailableText
    readonly property bool link: !root.granted && root.actionable
    readonly property color orange: ChromePlugin.color("systemOrange")
    signal activated()

    implicitWidth: face.implicitWidth
    implicitHeight: face.implicitHeight

    Row {
    id: face
    spacing: 4

    SymbolIcon {
        anchors.verticalCenter: parent.verticalCenter
        name: root.granted ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
        size: 10
        color: root.granted ? Qt.rgba(Colors.success.r, Colors.success.g, Colors.success.b, 0.7) : root.orange
    }
    Text {
        objectName: "permissionLabel"
        anchors.verticalCenter: parent.verticalCenter
        text: root.label
        color: root.granted ? Colors.textHint : root.orange
        font.pixelSize: 11
        font.underline: root.link
    }
    SymbolIcon {
        visible: root.link
        anchors.verticalCenter: parent.verticalCenter
        name: "arrow.up.right.square"
        size: 9
        color: Qt.rgba(root.orange.r, root.orange.g, root.orange.b, 0.8)
    }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: !root.granted
        hoverEnabled: true
        onClicked: if (root.actionable) root.activated()
    }
    ToolTip.visible: !root.granted && area.containsMouse
    ToolTip.text: root.actionable ? Strings.t.tooltipOpenPermission : root.unavailableText
}
