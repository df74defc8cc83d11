/*
 * Gathers the theme's colours into one list of name and colour pairs, for code that walks the
 * palette or looks a colour up by name.
 */
#include "Palette.h"

namespace Palette {

const QList<std::pair<QString, QColor>> &all()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The entries are copies listed by hand: a colour added to the header shows up here
    // only once it gets its own line.
    static const QList<std::pair<QString, QColor>> colours = {
        { QStringLiteral("appBackground"), appBackground },
        { QStringLiteral("accent"), accent },
        { QStringLiteral("accentLight"), accentLight },
        { QStringLiteral("textPrimary"), textPrimary },
        { QStringLiteral("textSecondary"), textSecondary },
        { QStringLiteral("textTertiary"), textTertiary },
        { QStringLiteral("textHint"), textHint },
        { QStringLiteral("success"), success },
        { QStringLiteral("error"), error },
        { QStringLiteral("errorLight"), errorLight },
        { QStringLiteral("warning"), warning },
        { QStringLiteral("sectionHeading"), sectionHeading },
        { QStringLiteral("purple"), purple },
        { QStringLiteral("borderDefault"), borderDefault },
        { QStringLiteral("borderMedium"), borderMedium },
        { QStringLiteral("borderStrong"), borderStrong },
        { QStringLiteral("surfaceLight"), surfaceLight },
        { QStringLiteral("surfaceHover"), surfaceHover },
        { QStringLiteral("surfaceDark"), surfaceDark },
        { QStringLiteral("processingBg"), processingBg },
        { QStringLiteral("processingBorder"), processingBorder },
        { QStringLiteral("barColor"), barColor },
    };
    return colours;
}

} // namespace Palette
