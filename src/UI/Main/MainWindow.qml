import QtQuick
import QtQuick.Window
import Dictra

// The "Dictra" window: the sign-in view while nobody is signed in, the home view otherwise.
// The content is swapped in place as the session comes and goes; the window stays.
Window {
    id: root
    objectName: "mainWindow"

    title: "Dictra"
    width: 580
    height: 620
    minimumWidth: 480
    minimumHeight: 500
    visible: true
    color: Colors.appBackground

    // The stock controls (menus, combo boxes and their lists, switches, busy indicators, tool
    // tips, scroll bars) take their colours from the window's palette: the dark one the rest
    // of the window is drawn in, with the translucent surfaces laid over the background.
    palette.window: Qt.tint(Colors.appBackground, Colors.surfaceLight)
    palette.windowText: Colors.textPrimary
    palette.base: Colors.appBackground
    palette.alternateBase: Qt.tint(Colors.appBackground, Colors.surfaceLight)
    palette.text: Colors.textPrimary
    palette.placeholderText: Colors.textHint
    palette.button: Qt.tint(Colors.appBackground, Colors.surfaceHover)
    palette.buttonText: Colors.textPrimary
    palette.brightText: Colors.textPrimary
    palette.light: Qt.tint(Colors.appBackground, Colors.surfaceHover)
    palette.midlight: Qt.tint(Colors.appBackground, Colors.borderStrong)
    palette.mid: Colors.textTertiary
    palette.dark: Colors.accent
    palette.shadow: Colors.appBackground
    palette.highlight: Colors.accent
    palette.highlightedText: Colors.textPrimary
    palette.toolTipBase: Qt.tint(Colors.appBackground, Colors.surfaceHover)
    palette.toolTipText: Colors.textPrimary
    palette.link: Colors.accent

    // The home view and everything it holds are read from the module only once somebody is
    // signed in: a start without a session draws the sign-in view without them.
    Loader {
        id: content
        objectName: "rootContent"
        anchors.fill: parent

        function follow() {
            if (AuthState.isAuthenticated)
                setSource("HomeView.qml", { objectName: "homeView" })
            else
                sourceComponent = authComponent
        }

        Component.onCompleted: follow()

        Connections {
            target: AuthState
            function onIsAuthenticatedChanged() { content.follow() }
        }
    }

    Component {
        id: authComponent
        AuthView {
            id: authView
            objectName: "authView"
            flow: MainWindowModels.signInFlow(authView)
        }
    }
}
