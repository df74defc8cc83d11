/*
 * Holds the colour constants of Palette to literal hex values and opacities. The table in
 * values_data() drives values(), which checks a constant and then finds the same colour under the
 * same name in Palette::all(). The remaining cases look at the list's length and ends, at one pair
 * of equal colours, and at two translucent colours blended over the window background. The cases
 * share no state and can run in any order.
 */
#include "TestSupport.h"

#include "Core/Palette.h"

#include <QTest>

class tst_Palette : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void values_data();
    void values();
    void tableIsComplete();
    void equalNamesStayTwo();
    void processingColoursOverBackground();
};

void tst_Palette::values_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("actual");
    QTest::addColumn<QString>("rgb");
    QTest::addColumn<double>("opacity");
    // The name serves twice, as the row's tag and as the key that values() looks up in
    // Palette::all(), so it must be spelled as the list spells it.
    auto row = [](const char *name, const QColor &actual, const char *rgb, double opacity) {
        QTest::addRow("%s", name) << QString::fromLatin1(name) << actual << QString::fromLatin1(rgb)
                                  << opacity;
    };
    row("appBackground", Palette::appBackground, "#1a1a2e", 1);
    row("accent", Palette::accent, "#6366f1", 1);
    row("accentLight", Palette::accentLight, "#a5b4fc", 1);
    row("textPrimary", Palette::textPrimary, "#e0e0e0", 1);
    row("textSecondary", Palette::textSecondary, "#aaaaaa", 1);
    row("textTertiary", Palette::textTertiary, "#666666", 1);
    row("textHint", Palette::textHint, "#888888", 1);
    row("success", Palette::success, "#4ade80", 1);
    row("error", Palette::error, "#ef4444", 1);
    row("errorLight", Palette::errorLight, "#f87171", 1);
    row("warning", Palette::warning, "#f59e0b", 1);
    row("sectionHeading", Palette::sectionHeading, "#a0a0ff", 1);
    row("purple", Palette::purple, "#8b5cf6", 1);
    row("borderDefault", Palette::borderDefault, "#ffffff", 0.08);
    row("borderMedium", Palette::borderMedium, "#ffffff", 0.1);
    row("borderStrong", Palette::borderStrong, "#ffffff", 0.15);
    row("surfaceLight", Palette::surfaceLight, "#ffffff", 0.05);
    row("surfaceHover", Palette::surfaceHover, "#ffffff", 0.1);
    row("surfaceDark", Palette::surfaceDark, "#1e1e1e", 0.92);
    row("processingBg", Palette::processingBg, "#6366f1", 0.1);
    row("processingBorder", Palette::processingBorder, "#6366f1", 0.3);
    row("barColor", Palette::barColor, "#999999", 1);
}

void tst_Palette::values()
{
    QFETCH(QString, name);
    QFETCH(QColor, actual);
    QFETCH(QString, rgb);
    QFETCH(double, opacity);
    QCOMPARE(actual.spec(), QColor::Rgb);
    // HexRgb gives "#rrggbb" in lower case and leaves the alpha out, so the table's hex text must
    // be lower case and the opacity needs a check of its own.
    QCOMPARE(actual.name(QColor::HexRgb), rgb);
    // The tolerance lets through the rounding of QColor's 16-bit alpha but not that of an 8-bit
    // one: 0.08 kept as 20 / 255 is 0.0784, off by 0.0016, and would fail.
    QVERIFY2(qAbs(actual.alphaF() - opacity) < 0.0005, qPrintable(QString::number(actual.alphaF())));
    // The named list carries the same colour under the same name.
    bool listed = false;
    for (const auto &[listedName, colour] : Palette::all()) {
        if (listedName == name) {
            QCOMPARE(colour, actual);
            listed = true;
        }
    }
    // A name missing from the list would leave the loop without a comparison, and the row would
    // pass but for this flag.
    QVERIFY(listed);
}

void tst_Palette::tableIsComplete()
{
    // The count equals the number of rows in values_data(), and each row must find its name, so a
    // new colour needs a row there and a higher number here.
    QCOMPARE(Palette::all().size(), 22);
    QCOMPARE(Palette::all().first().first, QStringLiteral("appBackground"));
    QCOMPARE(Palette::all().last().first, QStringLiteral("barColor"));
}

void tst_Palette::equalNamesStayTwo()
{
    // Both are white at 0.1. Changing one of them alone has to be a deliberate step that also
    // changes this case.
    QCOMPARE(Palette::borderMedium, Palette::surfaceHover);
}

void tst_Palette::processingColoursOverBackground()
{
    // Composited over the window background the processing fill is the accent at a tenth of
    // its strength, the border at three tenths.
    auto over = [](const QColor &top, const QColor &bottom) {
        // Blending over an opaque colour: the red of the fill is 99 * 0.1 + 26 * 0.9 = 33.3, which
        // shows as hex 21. The result is opaque.
        const double a = top.alphaF();
        return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a),
            top.greenF() * a + bottom.greenF() * (1 - a), top.blueF() * a + bottom.blueF() * (1 - a));
    };
    auto mix = [](double strength) {
        const QColor &a = Palette::accent;
        const QColor &b = Palette::appBackground;
        return QColor::fromRgbF(a.redF() * strength + b.redF() * (1 - strength),
            a.greenF() * strength + b.greenF() * (1 - strength),
            a.blueF() * strength + b.blueF() * (1 - strength));
    };
    // Comparing names keeps eight bits per channel, so the tiny gap between the stored alpha and
    // an exact 0.1 does not matter.
    QCOMPARE(over(Palette::processingBg, Palette::appBackground).name(), mix(0.1).name());
    QCOMPARE(over(Palette::processingBorder, Palette::appBackground).name(), mix(0.3).name());
}

// No case opens a window, so an application object without a GUI is enough and no display is
// needed.
QTEST_GUILESS_MAIN(tst_Palette)
#include "tst_Palette.moc"
