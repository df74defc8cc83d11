import QtQuick
import QtQuick.Controls.Basic

// The one-line text field style of the application: primary text, 8/12 inner margins, a light
// surface in a 6-radius rounded rectangle with a 1-point strong border. Font and focus come from
// the caller.
TextField {
    id: root
    property QtObject colors: AuthColors {}
    color: colors.textPrimary
    placeholderTextColor: colors.textTertiary
    topPadding: 8
    bottomPadding: 8
    leftPadding: 12
    rightPadding: 12
    selectByMouse: true
    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
    background: Rectangle {
        radius: 6
        color: root.colors.surfaceLight
        border.color: root.colors.borderStrong
        border.width: 1
    }
}
