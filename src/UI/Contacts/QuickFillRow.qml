import QtQuick
import QtQuick.Controls
import Dictra

// The first row of the settings editor: the preset menu, whose choice replaces the whole draft.
Item {
    id: row

    required property ContactsTabState tab
    readonly property var caption: row.tab.quickFillCaption
    readonly property QtObject voice: row.tab.voice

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

    // Spoken description: only while the microphone is not running for one, idle while analysing.
    Rectangle {
        id: voiceButton
        objectName: "voiceFillButton"
        anchors.right: parent.right
        visible: !row.voice.isVoiceDescribing
        enabled: !row.voice.isAnalyzingVoice
        opacity: enabled ? 1 : 0.5
        width: voiceRow.implicitWidth + 20
        height: voiceRow.implicitHeight + 10
        radius: 6
        color: Colors.surfaceHover

        Row {
            id: voiceRow
            anchors.centerIn: parent
            spacing: 5
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "mic.fill"
                color: Colors.textSecondary
                size: 10
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: Strings.t.templateVoice
                color: Colors.textSecondary
                font.pixelSize: 11
                font.weight: Font.Medium
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: row.tab.model.startVoiceDescription()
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
