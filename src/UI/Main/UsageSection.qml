import QtQuick
import Dictra

// The built-in service's usage: the five-hour and the weekly window with their reset times,
// and the credits balance when there is one. Each appearance refreshes the figures.
Column {
    id: root

    required property ProviderCardModel card

    spacing: 12

    Component.onCompleted: card.usageAppeared()

    InlineField {
        width: root.width
        label: Strings.t.usageSession
        subtitle: root.card.sessionResetText
        UsageBar { width: parent.width; card: root.card; pct: root.card.sessionPct }
    }
    InlineField {
        width: root.width
        label: Strings.t.usageWeekly
        subtitle: root.card.weeklyResetText
        UsageBar { width: parent.width; card: root.card; pct: root.card.weeklyPct }
    }
    Row {
        objectName: "creditsRow"
        visible: root.card.creditsText.length > 0
        spacing: 4
        Text { text: Strings.t.usageCreditsBalance; color: Colors.textSecondary; font.pixelSize: 11 }
        Text { text: root.card.creditsText; color: Colors.accentLight; font.pixelSize: 11; font.weight: Font.Medium }
    }
}
