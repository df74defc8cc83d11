#include "Notifier.h"

Notifier &Notifier::shared()
{
    static Notifier instance;
    return instance;
}

void Notifier::post(const QString &name, const QVariantMap &info)
{
    Q_EMIT posted(name, info);
}
