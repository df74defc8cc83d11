#pragma once

#include "Platform/StatusItem.h"

#include <QIcon>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

// The tray icon of a freedesktop system tray (QSystemTrayIcon) with a context menu; clicking
// the icon opens the menu too.
class TrayStatusItem : public StatusItem
{
public:
    // Draws a symbol by name for the tray.
    using SymbolRenderer = std::function<QIcon(const QString &symbol)>;

    explicit TrayStatusItem(SymbolRenderer renderer);
    ~TrayStatusItem() override;

    bool isAvailable() const override;
    void show(const QString &symbol, const QString &description, const QList<Entry> &menu) override;
    void hide() override;

    // What the desktop shows; null before show().
    QSystemTrayIcon *trayIcon() const { return m_tray.get(); }
    QMenu *menu() const { return m_menu.get(); }

private:
    SymbolRenderer m_renderer;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
};
