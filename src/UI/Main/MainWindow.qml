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

    Loader {
        id: content
        objectName: "rootContent"
        anchors.fill: parent
        sourceComponent: AuthState.isAuthenticated ? homeComponent : authComponent
    }

    Component {
        id: authComponent
        AuthView {
            objectName: "authView"
            flow: SignInFlow {}
        }
    }

    Component {
        id: homeComponent
        HomeView {
            objectName: "homeView"
        }
    }
}
