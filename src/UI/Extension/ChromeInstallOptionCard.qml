import QtQuick
import QtQuick.Layouts
import Dictra

// One way of installing the extension: icon, title with an optional badge, description,
// numbered steps and buttons.
Rectangle {
    id: root

    required property string icon
    required property string title
    property string badge
    property bool highlighted: false
    required property string description
    property string primaryTitle
    property string primaryIcon
    property bool hasPrimaryAction: false
    property string secondaryTitle
    property string secondaryIcon
    property bool compactSteps: false
    // Step rows go here.
    default property alias steps: stepColumn.data

    signal primaryTriggered()
    signal secondaryTriggered()

    readonly property color accent: Colors.accent
    readonly property bool showsPrimary: root.primaryTitle.length > 0 && root.primaryIcon.length > 0 && root.hasPrimaryAction

    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: root.highlighted ? Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.06) : Qt.rgba(0, 0, 0, 0.1)
    border.width: 1
    border.color: root.highlighted ? Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.22)
                                   : Qt.rgba(1, 1, 1, 0.08 * 0.85)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: root.compactSteps ? 10 : 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Rectangle {
                Layout.alignment: Qt.AlignTop
                width: 28
                height: 28
                radius: 8
                color: root.highlighted ? Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.13) : Qt.rgba(1, 1, 1, 0.06)
                SymbolIcon {
                    anchors.centerIn: parent
                    name: root.icon
                    color: root.highlighted ? Colors.accentLight : Colors.textSecondary
                    size: 14
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 4
                Row {
                    spacing: 7
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.title
                        color: Colors.textPrimary
                        font.pixelSize: 13
                        font.bold: true
                    }
                    Rectangle {
                        visible: root.badge.length > 0
                        anchors.verticalCenter: parent.verticalCenter
                        width: badgeText.implicitWidth + 10
                        height: badgeText.implicitHeight + 4
                        radius: height / 2
                        color: root.highlighted ? Qt.rgba(root.accent.r, root.accent.g, root.accent.b, 0.12) : Qt.rgba(1, 1, 1, 0.06)
                        Text {
                            id: badgeText
                            anchors.centerIn: parent
                            text: root.badge
                            color: root.highlighted ? Colors.accentLight : Colors.textHint
                            font.pixelSize: 9
                            font.bold: true
                        }
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: root.description
                    color: Colors.textSecondary
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                }
            }
        }

        Column {
            id: stepColumn
            Layout.fillWidth: true
            visible: children.length > 0
            spacing: root.compactSteps ? 4 : 6
        }

        Row {
            visible: root.showsPrimary || root.secondaryTitle.length > 0
            spacing: 8
            ChromeGuideButton {
                visible: root.showsPrimary
                primary: true
                text: root.primaryTitle
                symbol: root.primaryIcon
                onClicked: root.primaryTriggered()
            }
            ChromeGuideButton {
                visible: root.secondaryTitle.length > 0
                text: root.secondaryTitle
                symbol: root.secondaryIcon
                onClicked: root.secondaryTriggered()
            }
        }
    }
}
