/*
 * Turns a post into a signal, lost when nobody is connected.
 */
#include "Notifier.h"

void Notifier::post(const QString &name, const QVariantMap &info)
{
    Q_EMIT posted(name, info);
}
