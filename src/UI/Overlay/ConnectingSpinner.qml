import QtQuick
import Dictra

// The circular arrows that turn once every 0.8 s while shown.
SymbolIcon {
    id: root

    name: "arrow.triangle.2.circlepath"

    RotationAnimation on rotation {
        from: 0
        to: 360
        duration: 800
        loops: Animation.Infinite
        running: root.visible
    }
}
