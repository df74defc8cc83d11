import QtQuick
import QtQuick.Controls.Basic
import Dictra

// One shortcut: icon, name and key caps; open, it shows the feature's settings below.
Rectangle {
    id: root

    required property int feature
    required property string icon
    required property string label
    required property var keys
    required property bool expanded
    signal tapped()

    objectName: "shortcutRow"
    height: column.implicitHeight
    radius: 10
    color: Colors.borderDefault
    clip: true

    Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

    Column {
        id: column
        width: parent.width

        Item {
            id: header
            objectName: "shortcutHeader"
            width: parent.width
            height: headerRow.implicitHeight + 24
            Row {
                id: headerRow
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                Item {
                    width: 20
                    height: 16
                    anchors.verticalCenter: parent.verticalCenter
                    SymbolIcon { anchors.centerIn: parent; name: root.icon; size: 14; color: Colors.accent }
                }
                Text {
                    objectName: "shortcutLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    // Long stand-in keys leave the name less room: it stops short of the caps.
                    width: Math.min(implicitWidth, keysRow.x - headerRow.x - 20 - 2 * headerRow.spacing)
                    elide: Text.ElideRight
                    text: root.label
                    color: Colors.textPrimary
                    font.pixelSize: 14
                    font.weight: Font.Medium
                }
            }
            Row {
                id: keysRow
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Repeater {
                    model: root.keys
                    delegate: Rectangle {
                        objectName: "shortcutKeyCap"
                        required property string modelData
                        anchors.verticalCenter: parent.verticalCenter
                        width: capText.implicitWidth + 16
                        height: capText.implicitHeight + 8
                        radius: 5
                        color: Colors.surfaceLight
                        border.width: 1
                        border.color: Colors.borderStrong
                        Text {
                            id: capText
                            objectName: "keyCapText"
                            anchors.centerIn: parent
                            text: parent.modelData
                            color: Colors.textSecondary
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            font.family: "monospace"
                        }
                    }
                }
                Item { width: 4; height: 1 }
                SymbolIcon {
                    objectName: "chevron"
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.down"
                    size: 10
                    color: Colors.textTertiary
                    rotation: root.expanded ? 180 : 0
                }
            }
            MouseArea {
                anchors.fill: parent
                onClicked: root.tapped()
            }
        }

        Loader {
            objectName: "shortcutSettings"
            active: root.expanded
            // An inactive loader keeps its last height: closed, it takes no room.
            visible: active
            width: parent.width
            sourceComponent: Column {
                width: parent ? parent.width : 0
                Rectangle {
                    x: 12
                    width: parent.width - 24
                    height: 1
                    objectName: "shortcutDivider"
                    // borderStrong at half its own opacity
                    color: Qt.rgba(Colors.borderStrong.r, Colors.borderStrong.g, Colors.borderStrong.b,
                                   Colors.borderStrong.a * 0.5)
                }
                ShortcutSettings {
                    x: 16
                    width: parent.width - 32
                    feature: root.feature
                }
            }
        }
    }
}
