#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Records the addresses the desktop was asked to open: install it with
// `QDesktopServices::setUrlHandler(scheme, &recorder, "open")`.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};
