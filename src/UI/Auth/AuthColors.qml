import QtQuick

// The colours the sign-in window uses, by their palette names.
QtObject {
    readonly property color appBackground: "#1A1A2E"
    readonly property color accent: "#6366F1"
    readonly property color accentLight: "#A5B4FC"
    readonly property color textPrimary: "#E0E0E0"
    readonly property color textSecondary: "#AAAAAA"
    readonly property color textTertiary: "#666666"
    readonly property color error: "#EF4444"
    readonly property color warning: "#F59E0B"
    readonly property color borderMedium: Qt.rgba(1, 1, 1, 0.1)
    readonly property color borderStrong: Qt.rgba(1, 1, 1, 0.15)
    readonly property color surfaceLight: Qt.rgba(1, 1, 1, 0.05)
}
