import QtQuick
import QtQuick.Controls.Basic

// The sign-in view's language menu: each entry switches the window's language.
Menu {
    id: menu
    required property QtObject flow

    Repeater {
        model: [{ code: "en", name: "English" }, { code: "zh", name: "中文" }]
        delegate: MenuItem {
            required property var modelData
            objectName: "language-" + modelData.code
            text: modelData.name + (menu.flow.appLanguage === modelData.code ? "  \u2713" : "")
            onTriggered: menu.flow.appLanguage = modelData.code
        }
    }
}
