import QtQuick
import QtQuick.Controls.Basic
import Dictra

// The first-run tutorial over the main window. The host shows it (visible) and hides it when
// `close` arrives; it listens to the controller's practice events while it is visible and
// starts at the welcome page every time it is shown.
Item {
    id: root

    // The state of the pages, handed in by the host.
    required property TutorialModel model

    // The user finished the tutorial (the completion flag is written already).
    signal close()

    implicitWidth: 900
    implicitHeight: 760

    function syncShown() {
        if (root.visible)
            root.model.appear()
        else
            root.model.disappear()
    }
    onVisibleChanged: syncShown()
    Component.onCompleted: syncShown()
    Component.onDestruction: root.model.disappear()

    Connections {
        target: root.model
        function onCloseRequested() { root.close() }
    }

    Rectangle {
        anchors.fill: parent
        color: Colors.appBackground
        opacity: 0.98
    }
    // Nothing beneath the tutorial reacts while it is shown.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: function(wheel) { wheel.accepted = true }
    }

    // Header: counter, title, skip.
    Item {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 34
        anchors.rightMargin: 34
        anchors.topMargin: 24
        height: Math.max(counter.height, title.implicitHeight, skip.implicitHeight)

        Rectangle {
            id: counter
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: counterText.implicitWidth + 20
            height: counterText.implicitHeight + 10
            radius: height / 2
            color: Qt.rgba(Colors.accent.r, Colors.accent.g, Colors.accent.b, 0.13)
            Text {
                id: counterText
                objectName: "counter"
                anchors.centerIn: parent
                text: root.model.counterText
                color: Colors.accentLight
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
        }
        Text {
            id: title
            objectName: "headerTitle"
            anchors.centerIn: parent
            text: root.model.headerTitle
            color: Colors.textPrimary
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
        Text {
            id: skip
            objectName: "tutorialSkip"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: Strings.t.tutorialSkip
            color: Colors.textSecondary
            font.pixelSize: 12
            font.weight: Font.Medium
            MouseArea {
                anchors.fill: parent
                anchors.margins: -6
                cursorShape: Qt.PointingHandCursor
                onClicked: root.model.finishTutorial()
            }
        }
    }

    // The page of the current step, centred between header and footer. A page taller than
    // the room between them (a practice step with its outcome in a small window) scrolls, and
    // the outcome of a practice, with its button, is scrolled into view when it arrives.
    Flickable {
        id: body
        objectName: "pageArea"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: footer.top
        anchors.leftMargin: 34
        anchors.rightMargin: 34
        anchors.topMargin: 18
        anchors.bottomMargin: 18
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, pages.height)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            parent: body.parent
            anchors.top: body.top
            anchors.bottom: body.bottom
            anchors.left: body.right
            anchors.leftMargin: 8
            policy: body.contentHeight > body.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        readonly property real pageWidth: Math.min(width, 720)
        // In a window shorter than its default size the pages leave out their icon tiles and
        // close up, so that each still fits (a practice step with its outcome may scroll).
        readonly property bool compact: root.height < 600

        // Whether the end of the page (a practice's outcome) is kept in view, until the user
        // scrolls or the step changes.
        property bool followsEnd: false
        function showEnd() {
            if (body.followsEnd)
                body.contentY = Math.max(0, body.contentHeight - body.height)
        }
        onContentHeightChanged: showEnd()
        onHeightChanged: showEnd()
        onMovementStarted: body.followsEnd = false

        Connections {
            target: root.model
            function onStepChanged() {
                body.followsEnd = false
                body.contentY = 0
            }
            function onStepStateChanged() {
                const state = root.model.stateName
                body.followsEnd = state === "failed" || state === "success"
                body.showEnd()
            }
        }

        Item {
            id: pages
            objectName: "pages"
            x: (body.width - width) / 2
            y: Math.max(0, (body.height - height) / 2)
            width: body.pageWidth
            height: welcome.visible ? welcome.height : permissions.visible ? permissions.height
                  : practice.visible ? practice.height : complete.height
            opacity: 1

            TutorialWelcomePage {
                id: welcome
                compact: body.compact
                objectName: "welcomePage"
                width: parent.width
                visible: root.model.pageName === "welcome"
                model: root.model
            }
            TutorialPermissionsPage {
                id: permissions
                compact: body.compact
                objectName: "permissionsPage"
                width: parent.width
                visible: root.model.pageName === "permissions"
                model: root.model
            }
            TutorialPracticePage {
                id: practice
                compact: body.compact
                objectName: "practicePage"
                width: parent.width
                visible: root.model.pageName === "practice"
                model: root.model
            }
            TutorialCompletePage {
                id: complete
                compact: body.compact
                objectName: "completePage"
                width: parent.width
                visible: root.model.pageName === "complete"
                model: root.model
            }

            // Every page change fades the new page in.
            Connections {
                target: root.model
                function onStepChanged() { fadeIn.restart() }
            }
            NumberAnimation {
                id: fadeIn
                target: pages
                property: "opacity"
                from: 0
                to: 1
                duration: 220
                easing.type: Easing.InOutQuad
            }
        }
    }

    // Footer: back, progress dots, the step's action.
    Item {
        id: footer
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 34
        anchors.rightMargin: 34
        anchors.bottomMargin: 24
        height: Math.max(back.implicitHeight, action.implicitHeight, 7)

        Text {
            id: back
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: Strings.t.tutorialBack
            color: root.model.backEnabled ? Colors.textSecondary
                                          : Qt.rgba(Colors.textHint.r, Colors.textHint.g, Colors.textHint.b, 0.4)
            font.pixelSize: 12
            font.weight: Font.Medium
            MouseArea {
                anchors.fill: parent
                anchors.margins: -6
                enabled: root.model.backEnabled
                cursorShape: Qt.PointingHandCursor
                onClicked: root.model.goBack()
            }
        }
        Row {
            objectName: "dots"
            anchors.centerIn: parent
            spacing: 7
            Repeater {
                model: root.model.dots
                Rectangle {
                    required property int modelData
                    width: 7
                    height: 7
                    radius: 3.5
                    // 0 done, 1 current, 2 upcoming.
                    color: modelData === 0 ? Colors.success
                         : modelData === 1 ? Colors.accent
                         : Qt.rgba(Colors.textHint.r, Colors.textHint.g, Colors.textHint.b, 0.35)
                }
            }
        }
        Text {
            id: action
            objectName: "footerAction"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: root.model.footerActionTitle
            color: Colors.textSecondary
            font.pixelSize: 12
            font.weight: Font.Medium
            MouseArea {
                anchors.fill: parent
                anchors.margins: -6
                cursorShape: Qt.PointingHandCursor
                onClicked: root.model.footerAction()
            }
        }
    }
}
