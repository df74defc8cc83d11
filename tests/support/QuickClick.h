#pragma once

#include <QDeadlineTimer>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QString>
#include <QTest>

#include <optional>

// A left click on an item where its window shows it, the way a user's lands.
namespace QuickClick {

inline QString describe(const QQuickItem *item)
{
    if (!item)
        return QStringLiteral("nothing");
    const QString name = item->objectName();
    return name.isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : name;
}

// Whether one item of a scene is drawn beneath another (one around it included): a click on
// the upper one that it lets through reaches the lower one.
inline bool beneath(const QQuickItem *lower, const QQuickItem *upper)
{
    QList<const QQuickItem *> lowerChain;
    QList<const QQuickItem *> upperChain;
    for (const QQuickItem *item = lower; item; item = item->parentItem())
        lowerChain.prepend(item);
    for (const QQuickItem *item = upper; item; item = item->parentItem())
        upperChain.prepend(item);
    qsizetype shared = 0;
    while (
        shared < lowerChain.size() && shared < upperChain.size() && lowerChain[shared] == upperChain[shared])
        ++shared;
    if (shared == 0 || shared == upperChain.size())
        return false;
    if (shared == lowerChain.size())
        return true;
    // Siblings are drawn by their z, then in the order of their parent's children.
    const QQuickItem *lowerBranch = lowerChain[shared];
    const QQuickItem *upperBranch = upperChain[shared];
    if (lowerBranch->z() != upperBranch->z())
        return lowerBranch->z() < upperBranch->z();
    const QList<QQuickItem *> siblings = lowerChain[shared - 1]->childItems();
    return siblings.indexOf(const_cast<QQuickItem *>(lowerBranch))
        < siblings.indexOf(const_cast<QQuickItem *>(upperBranch));
}

// Clicks the item's middle (or the point x from its left edge, halfway down). A column places
// its items as the window draws its next frame (after a neighbour's height changed, say), and the
// move before the click lets the page go on: the click waits until the item holds still across
// a frame. The press must reach the item, an item inside it or one drawn beneath it (which the
// item lets the click through to): nothing drawn over it takes the click. Returns why the click
// did not land; empty when it did.
inline QString click(QQuickItem *target, std::optional<qreal> x = std::nullopt)
{
    if (!target)
        return QStringLiteral("no item to click");
    QQuickWindow *window = target->window();
    if (!window)
        return QStringLiteral("%1 is in no window").arg(describe(target));
    const auto place = [&] {
        return target->mapToScene(QPointF(x.value_or(target->width() / 2), target->height() / 2)).toPoint();
    };
    QPoint at;
    bool still = false;
    const QDeadlineTimer deadline(15000);
    while (!still && !deadline.hasExpired()) {
        at = place();
        QTest::mouseMove(window, at);
        QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
        window->update();
        still = drawn.wait(5000) && place() == at && target->isVisible();
    }
    if (!still)
        return QStringLiteral("%1 did not hold still where it is shown").arg(describe(target));
    const QString name = describe(target);
    const QPointer<QQuickItem> kept(target);
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    // Asked before the release, which may close what was clicked.
    QQuickItem *taker = window->mouseGrabberItem();
    const bool landed
        = kept && taker && (taker == target || target->isAncestorOf(taker) || beneath(taker, target));
    const QString missed
        = landed ? QString() : QStringLiteral("the click on %1 went to %2").arg(name, describe(taker));
    QTest::mouseRelease(window, Qt::LeftButton, {}, at);
    // The next click at the same place is a click of its own, not the second of a double click.
    QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
    return missed;
}

} // namespace QuickClick
