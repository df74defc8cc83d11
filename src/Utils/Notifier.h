#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// The process's in-process notifications, by the names the components agree on.
namespace Notifications {
inline const QString PasteTargetPromptWillShow = QStringLiteral("PasteTargetPromptWillShow");
inline const QString ChromeBridgeClientStatusChanged
    = QStringLiteral("dictra.chromeBridgeClientStatusChanged");
} // namespace Notifications

// The process's notifier, which the application builds and hands to whoever posts or observes:
// post() from any thread, observers connect to posted(). A receiver on another thread gets the
// signal queued to its own thread.
class Notifier : public QObject
{
    Q_OBJECT
public:
    void post(const QString &name, const QVariantMap &info = {});

Q_SIGNALS:
    void posted(const QString &name, const QVariantMap &info);
};
