/*
 * Shows a tray icon with a context menu built from a list of entries; each show() builds both
 * anew. The icon keeps a plain pointer to the menu, so wherever both are replaced or destroyed the
 * icon goes first.
 */
#include "Platform/Linux/TrayStatusItem.h"

#include <QAction>
#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

TrayStatusItem::TrayStatusItem(SymbolRenderer renderer)
    : m_renderer(std::move(renderer))
{ }

TrayStatusItem::~TrayStatusItem()
{
    // The icon refers to the menu; it goes first.
    m_tray.reset();
    m_menu.reset();
}

bool TrayStatusItem::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayStatusItem::show(const QString &symbol, const QString &description, const QList<Entry> &entries)
{
    // The old icon must be gone before the next line destroys the menu it points to.
    m_tray.reset();
    m_menu = std::make_unique<QMenu>();
    for (const Entry &entry : entries) {
        if (entry.isSeparator()) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(entry.title);
        // Qt's key codes for Latin letters equal their capitals, so "q" becomes Ctrl+Q; only the
        // first character counts.
        if (!entry.key.isEmpty())
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(entry.key.toUpper().at(0).unicode())));
        if (entry.action)
            QObject::connect(action, &QAction::triggered, action, entry.action);
    }
    m_tray = std::make_unique<QSystemTrayIcon>();
    if (m_renderer)
        m_tray->setIcon(m_renderer(symbol));
    m_tray->setToolTip(description);
    m_tray->setContextMenu(m_menu.get());
    // A left click opens the same menu; a tray that shows the menu itself never sends one.
    QObject::connect(m_tray.get(), &QSystemTrayIcon::activated, m_menu.get(),
        [menu = m_menu.get(), tray = m_tray.get()](QSystemTrayIcon::ActivationReason reason) {
            // Some trays report no geometry; the menu then opens at the pointer.
            if (reason == QSystemTrayIcon::Trigger)
                menu->popup(tray->geometry().isValid() ? tray->geometry().bottomLeft() : QCursor::pos());
        });
    m_tray->show();
}

void TrayStatusItem::hide()
{
    // Icon and menu are kept, and the next show() replaces them.
    if (m_tray)
        m_tray->hide();
}
