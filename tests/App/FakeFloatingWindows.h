/*
 * Keeps floating windows entirely in memory, so tests can check window handling without a real
 * desktop. The factory hands each window pointers to its own liveWindows and changes counters, and
 * the windows write through them until they are destroyed. The factory must therefore outlive
 * every window it created, because even the destructor uses its pointer.
 */
#pragma once

#include "App/Windows/FloatingWindow.h"

#include <QList>

#include <memory>

// Windows that only record what they were asked, and a desktop of screens and a cursor that the
// test sets.
class FakeFloatingWindow : public FloatingWindow
{
public:
    explicit FakeFloatingWindow(FloatingWindowKind kind, int *liveCount, int *changes)
        : kind(kind)
        , m_liveCount(liveCount)
        , m_changes(changes)
    {
        ++*m_liveCount;
    }
    ~FakeFloatingWindow() override { --*m_liveCount; }

    QSize size() const override { return m_size; }
    void resize(QSize size) override
    {
        // Counts calls, not differences: resizing to the size already held still adds one.
        ++*m_changes;
        m_size = size;
    }
    QPoint position() const override { return m_position; }
    void move(QPoint topLeft) override
    {
        ++*m_changes;
        m_position = topLeft;
    }
    void orderFront() override
    {
        ++*m_changes;
        m_visible = true;
        // Rises even when the window was already visible, and orderOut leaves it alone, so
        // repeated raises can be told from a single one.
        ++frontCount;
    }
    void orderOut() override
    {
        ++*m_changes;
        m_visible = false;
    }
    bool isVisible() const override { return m_visible; }
    void setIgnoresMouse(bool ignores) override
    {
        ++*m_changes;
        m_ignoresMouse = ignores;
    }
    bool ignoresMouse() const override { return m_ignoresMouse; }

    const FloatingWindowKind kind;
    int frontCount = 0;

private:
    int *m_liveCount;
    int *m_changes;
    QSize m_size { 100, 36 };
    QPoint m_position;
    bool m_visible = false;
    bool m_ignoresMouse = false;
};

class FakeFloatingWindowFactory : public FloatingWindowFactory
{
public:
    FakeFloatingWindowFactory()
    {
        // Both rectangles end at the same bottom edge, since 24 + 776 = 800; the default cursor at
        // 640, 400 is the middle of the first.
        screenList = { ScreenArea { QRect(0, 0, 1280, 800), QRect(0, 24, 1280, 776) } };
    }

    std::unique_ptr<FloatingWindow> create(FloatingWindowKind kind) override
    {
        // The kind's numeric value is the index, so it must lie from 0 to 3. Unlike liveWindows,
        // this total does not fall when a window is destroyed.
        ++created[static_cast<int>(kind)];
        return std::make_unique<FakeFloatingWindow>(kind, &liveWindows, &changes);
    }
    QList<ScreenArea> screens() const override { return screenList; }
    int primaryScreen() const override { return primary; }
    QPoint cursorPosition() const override { return cursor; }

    int createdCount(FloatingWindowKind kind) const { return created[static_cast<int>(kind)]; }

    QList<ScreenArea> screenList;
    int primary = 0;
    QPoint cursor { 640, 400 };
    int liveWindows = 0;
    // Every call that changes a window, on any window.
    int changes = 0;

private:
    int created[4] = {};
};
