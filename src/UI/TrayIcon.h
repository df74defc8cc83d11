#pragma once

#include <QIcon>
#include <QString>

// The tray's icon for a symbol: the symbol in white on an accent disc, so that it reads on light
// and dark panels alike (a tray does not tint its icons as a macOS menu bar does).
QIcon trayIcon(const QString &symbol);
