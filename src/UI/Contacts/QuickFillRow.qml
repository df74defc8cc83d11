import QtQuick
import QtQuick.Controls
import Dictra

// The first row of the settings editor: the preset menu, whose choice replaces the whole draft.
Item {
    id: row

    required property ContactsTabState tab
    readonly property var caption: row.tab.quickFillCaption

    implicitHeight: menuButton.height

    Rectangle {
        id: menuButton
        objectName: "quickFillButton"
        width: captionRow.implicitWidth + 20
        height: captionRow.implicitHeight + 10
        radius: 6
        color: row.caption.selected ? Colors.accent : Colors.surfaceHover
        Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.InOutQuad } }

        Row {
            id: captionRow
            anchors.centerIn: parent
            spacing: 5
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: row.caption.icon
                color: row.caption.selected ? "white" : Colors.textSecondary
                size: 10
            }
            Text {
                objectName: "quickFillCaption"
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.t[row.caption.labelKey]
                color: row.caption.selected ? "white" : Colors.textSecondary
                font.pixelSize: 11
                font.weight: Font.Medium
            }
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron.down"
                color: row.caption.selected ? "white" : Colors.textSecondary
                size: 8
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: presetMenu.popup(menuButton, 0, menuButton.height)
        }
    }

    Menu {
        id: presetMenu
        objectName: "quickFillMenu"
        Instantiator {
            model: row.tab.presets
            onObjectAdded: (index, object) => presetMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => presetMenu.removeItem(object)
            delegate: MenuItem {
                required property var modelData
                objectName: "preset_" + modelData.labelKey
                text: Strings.t[modelData.labelKey]
                icon.source: Symbols.source(modelData.icon, Colors.textPrimary)
                icon.width: 12
                icon.height: 12
                onTriggered: row.tab.applyTemplate(modelData.index)
            }
        }
    }
}
