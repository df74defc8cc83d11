/*
 * Checks where small floating windows are put, first through the placement functions with plain
 * numbers, then through the overlay controller with a fake window factory. Positions are top-left
 * corners, with y growing downwards. The placement tests pass the screens and the index of the
 * primary one as arguments, while the controller tests move the cursor in the factory to see
 * whether a window is placed again.
 */
#include "App/Windows/FloatingWindow.h"
#include "App/Windows/OverlayWindowController.h"
#include "FakeFloatingWindows.h"

#include <QTest>

using namespace Qt::StringLiterals;

using OptionalPoint = std::optional<QPoint>;
// Registers the optional with Qt's meta-type system, through which test columns pass their values.
Q_DECLARE_METATYPE(OptionalPoint)

namespace {
// One 1280 x 800 screen with a 24-point panel at the top, and a second one to its right.
const QList<ScreenArea> twoScreens = {
    ScreenArea { QRect(0, 0, 1280, 800), QRect(0, 24, 1280, 776) },
    ScreenArea { QRect(1280, 0, 1024, 768), QRect(1280, 0, 1024, 768) },
};
} // namespace

class tst_FloatingPlacement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nearCursor_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QPoint>("cursor");
        QTest::addColumn<int>("primary");
        QTest::addColumn<OptionalPoint>("origin");

        // x is 640 - 100 / 2 = 590 and y is 400 + 6 = 406.
        QTest::addRow("middle of the screen: centred, 6 below")
            << QSize(100, 36) << QPoint(640, 400) << 0 << OptionalPoint(QPoint(590, 406));
        QTest::addRow("left edge keeps 4 points")
            << QSize(100, 36) << QPoint(10, 400) << 0 << OptionalPoint(QPoint(4, 406));
        // Centring would give 1225 and run past the edge, so x becomes 1280 - 100 - 4 = 1176.
        QTest::addRow("right edge keeps 4 points")
            << QSize(100, 36) << QPoint(1275, 400) << 0 << OptionalPoint(QPoint(1176, 406));
        // Below would end at 750 + 6 + 90 = 846, past the screen, so the window goes above at 750
        // - 6 - 90 = 654.
        QTest::addRow("bottom edge flips above the cursor")
            << QSize(260, 90) << QPoint(640, 750) << 0 << OptionalPoint(QPoint(510, 654));
        // The window ends at 754 + 6 + 36 = 796, exactly 4 short of the bottom edge. The next row
        // is the other side of that limit, ending at 797.
        QTest::addRow("just fits below")
            << QSize(100, 36) << QPoint(640, 754) << 0 << OptionalPoint(QPoint(590, 760));
        QTest::addRow("one point short below goes above")
            << QSize(100, 36) << QPoint(640, 755) << 0 << OptionalPoint(QPoint(590, 713));
        QTest::addRow("top edge stays below")
            << QSize(100, 36) << QPoint(640, 25) << 0 << OptionalPoint(QPoint(590, 31));
        // Below would end at 906 and above would start at -106, so the cursor's height is given up
        // and x alone is centred.
        QTest::addRow("neither side fits: centred 60 above the bottom")
            << QSize(320, 500) << QPoint(640, 400) << 0 << OptionalPoint(QPoint(480, 800 - 60 - 500));
        // Both margins cannot hold at this width. The result is x = -124, which keeps the right
        // margin and lets the left side run off.
        QTest::addRow("wider than the screen: the right margin wins")
            << QSize(1400, 36) << QPoint(640, 400) << 0 << OptionalPoint(QPoint(1280 - 1400 - 4, 406));
        QTest::addRow("second screen")
            << QSize(240, 52) << QPoint(1290, 100) << 0 << OptionalPoint(QPoint(1284, 106));
        QTest::addRow("cursor on no screen: the primary screen") << QSize(
            100, 36) << QPoint(5000, 5000) << 1 << OptionalPoint(QPoint(1280 + 1024 - 104, 5000 - 6 - 36));
        // An index of -1 stands for no primary screen, and the empty result tells the caller to
        // leave the window alone.
        QTest::addRow("cursor on no screen and no primary: not moved")
            << QSize(100, 36) << QPoint(-500, -500) << -1 << OptionalPoint();
    }
    void nearCursor()
    {
        QFETCH(QSize, window);
        QFETCH(QPoint, cursor);
        QFETCH(int, primary);
        QFETCH(OptionalPoint, origin);
        QCOMPARE(FloatingPlacement::nearCursor(window, cursor, twoScreens, primary), origin);
    }

    void centredOnScreen()
    {
        // Centring uses the area under the panel: (1280 - 460) / 2 = 410 across and (776 - 360) /
        // 2 = 208 down, added to its top at 24.
        QCOMPARE(FloatingPlacement::centredOnScreen(QSize(460, 360), QPoint(100, 100), twoScreens, 0),
            OptionalPoint(QPoint(410, 24 + 208)));
        // The point lies on neither screen, so the primary index picks the second one.
        QCOMPARE(FloatingPlacement::centredOnScreen(QSize(460, 360), QPoint(9000, 0), twoScreens, 1),
            OptionalPoint(QPoint(1280 + 282, 204)));
        QCOMPARE(FloatingPlacement::centredOnScreen(QSize(460, 360), QPoint(9000, 0), twoScreens, -1),
            OptionalPoint());
    }

    // Starting from 100 x 36, a difference under one point is ignored and a difference of exactly
    // one point already counts, in either direction.
    void overlayResizesOnlyBeyondAPoint_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<QSize>("size");
        QTest::addRow("half a point wider") << 100.5 << 36.4 << QSize(100, 36);
        QTest::addRow("one point wider") << 101.0 << 36.0 << QSize(101, 36);
        QTest::addRow("taller only") << 100.0 << 44.0 << QSize(100, 44);
    }
    void overlayResizesOnlyBeyondAPoint()
    {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(QSize, size);

        FakeFloatingWindowFactory factory;
        OverlayWindowController overlay(factory);
        overlay.updateSize(width, height); // before any show: nothing
        QVERIFY(!overlay.window());

        overlay.show(std::nullopt, 100, 36);
        // Moved after the window was placed, so a second placement shows up as y = 300 + 6 = 306.
        factory.cursor = QPoint(300, 300);
        const QPoint before = overlay.window()->position();
        overlay.updateSize(width, height);
        QCOMPARE(overlay.window()->size(), size);
        if (size == QSize(100, 36))
            QCOMPARE(overlay.window()->position(), before); // not placed again either
        else
            QCOMPARE(overlay.window()->position().y(), 306);
    }

    void overlayCentresOnAGivenPoint()
    {
        FakeFloatingWindowFactory factory;
        OverlayWindowController overlay(factory);
        // A given centre replaces the cursor: (500 - 50, 300 - 18) is (450, 282). The later resize
        // keeps the same centre, giving (500 - 110, 300 - 22) = (390, 278).
        overlay.show(QPointF(500, 300), 100, 36);
        FloatingWindow *window = overlay.window();
        QCOMPARE(window->position(), QPoint(450, 282));
        QVERIFY(window->ignoresMouse());
        overlay.updateSize(220, 44);
        QCOMPARE(window->position(), QPoint(390, 278));

        overlay.show(std::nullopt, 100, 36); // back to the cursor
        QCOMPARE(window->position(), QPoint(590, 406));
        QCOMPARE(overlay.window(), window); // the same window throughout
        QCOMPARE(factory.createdCount(FloatingWindowKind::statusOverlay), 1);

        overlay.show(std::nullopt, 300, std::nullopt); // one size only: size unchanged
        QCOMPARE(window->size(), QSize(100, 36));

        overlay.hide();
        QVERIFY(!window->isVisible());
        QVERIFY(!overlay.customCenter());
    }
};

// Runs without a GUI application, which is enough because the windows come from the fake factory.
QTEST_GUILESS_MAIN(tst_FloatingPlacement)
#include "tst_FloatingPlacement.moc"
