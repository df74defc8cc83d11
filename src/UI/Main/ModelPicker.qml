import QtQuick
import QtQuick.Controls.Basic
import Dictra

// A model-name field with a menu of fetched model ids and a reset to the default.
Item {
    id: root

    required property string value
    required property var suggestions
    property string defaultValue
    property string resetTooltip: Strings.t.tooltipResetModel
    property int fontSize: 12
    signal edited(string text)

    width: parent ? parent.width : 0
    height: field.implicitHeight

    StyledInput {
        id: field
        anchors.left: parent.left
        anchors.right: tools.left
        anchors.rightMargin: tools.width > 0 ? 6 : 0
        text: root.value
        font.pixelSize: root.fontSize
        onTextEdited: root.edited(text)
    }
    Row {
        id: tools
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Rectangle {
            objectName: "suggestionMenu"
            visible: root.suggestions.length > 0
            width: 30
            height: 30
            radius: 6
            color: Colors.surfaceLight
            border.width: 1
            border.color: Colors.borderStrong
            SymbolIcon { anchors.centerIn: parent; name: "chevron.down"; size: 11; color: Colors.textSecondary }
            MouseArea { anchors.fill: parent; onClicked: menu.popup(parent, 0, parent.height) }
            Menu {
                id: menu
                Repeater {
                    model: root.suggestions
                    delegate: MenuItem {
                        required property string modelData
                        text: modelData
                        onTriggered: root.edited(modelData)
                    }
                }
            }
        }
        Item {
            objectName: "resetButton"
            visible: root.defaultValue.length > 0 && root.value !== root.defaultValue
            width: 28
            height: 28
            SymbolIcon { anchors.centerIn: parent; name: "arrow.counterclockwise"; size: 11; color: Colors.textHint }
            MouseArea {
                id: resetArea
                anchors.fill: parent
                hoverEnabled: true
                onClicked: root.edited(root.defaultValue)
            }
            ToolTip.visible: resetArea.containsMouse
            ToolTip.text: root.resetTooltip
        }
    }
}
