import QtQuick
import Dictra

// One icon of the symbol table, drawn in `color` at `size` points.
Image {
    id: root

    property string name
    property color color: Colors.textPrimary
    property real size: 16

    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
    asynchronous: false
    sourceSize.width: Math.ceil(size * Screen.devicePixelRatio)
    sourceSize.height: Math.ceil(size * Screen.devicePixelRatio)
    source: Symbols.source(root.name, root.color)
}
