import QtQuick
import Dictra

// One practice step: what to press, the key caps, how far it got and what it produced.
Column {
    id: root

    required property TutorialModel model
    // A short window: no icon tile, closer items.
    property bool compact: false

    spacing: compact ? 10 : 22

    TutorialIconTile {
        visible: !root.compact
        anchors.horizontalCenter: parent.horizontalCenter
        symbol: root.model.featureSymbol
        tint: Colors.accent
    }
    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Text {
            objectName: "featureTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, root.width)
            text: root.model.featureTitle
            color: "white"
            font.pixelSize: 26
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(560, root.width)
            text: root.model.instruction
            color: Colors.textSecondary
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            lineHeightMode: Text.FixedHeight
            lineHeight: 21
        }
    }
    // Key caps wider than the page (two alternatives in a narrow window, a long stand-in for
    // fn) are drawn smaller. Around them is the room for what a cap draws outside its face (the
    // shadow to its sides and below, the pressed cap's drop, the swelling ring), so the page's
    // edges cut none of it.
    Item {
        id: keysArea
        // A shadow reaches 6 beyond a cap's sides, the ring 5; below, the shadow 8 and the
        // pressed cap 3 more; above, the ring 3.
        readonly property real sideRoom: 8
        readonly property real bottomRoom: 12
        anchors.horizontalCenter: parent.horizontalCenter
        implicitWidth: keys.implicitWidth * keys.scale + 2 * sideRoom
        implicitHeight: keys.implicitHeight * keys.scale + 10 + bottomRoom
        width: implicitWidth
        height: implicitHeight
        TutorialKeyGroups {
            id: keys
            objectName: "keyCaps"
            x: keysArea.sideRoom
            y: 10
            transformOrigin: Item.TopLeft
            scale: Math.min(1, (root.width - 2 * keysArea.sideRoom) / Math.max(1, implicitWidth))
            groups: root.model.keyGroups
            stepState: root.model.stateName
            pulse: root.model.pulse
            orange: root.model.orange
        }
    }
    TutorialStatusPill {
        anchors.horizontalCenter: parent.horizontalCenter
        model: root.model
    }
    TutorialResultBox {
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(root.width, 560)
        model: root.model
    }
    Column {
        visible: root.model.stateName === "failed"
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        Text {
            objectName: "failureText"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(520, root.width)
            text: root.model.failureMessage
            color: Colors.errorLight
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        TutorialSecondaryButton {
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: Strings.t.tutorialRetry
            onClicked: root.model.retry()
        }
    }
}
