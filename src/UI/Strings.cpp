#include "Strings.h"

#include "Core/L.h"
#include "Core/SettingsStore.h"

#include <QJSEngine>

#include <cmath>

Strings::Strings(SettingsStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
{
    rebuild();
    connect(&m_store, &SettingsStore::appLanguageChanged, this, [this] {
        rebuild();
        Q_EMIT languageChanged();
    });
}

Strings &Strings::shared()
{
    // Never destroyed: QML engines may still hold it while statics are torn down.
    static Strings *instance = new Strings(SettingsStore::shared());
    return *instance;
}

Strings *Strings::create(QQmlEngine *, QJSEngine *)
{
    Strings *instance = &shared();
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

QString Strings::language() const
{
    return AppLanguages::rawValue(m_store.appLanguage());
}

QVariantMap Strings::texts() const
{
    return m_texts;
}

QString Strings::text(const QString &key) const
{
    return L::text(key, m_store.appLanguage());
}

QString Strings::format(const QString &pattern, const QVariantList &values) const
{
    QStringList texts;
    texts.reserve(values.size());
    for (const QVariant &value : values) {
        // Numbers from QML arrive as doubles; whole ones are written without a fraction.
        if (value.typeId() == QMetaType::Double) {
            const double d = value.toDouble();
            if (std::abs(d) < 1e15 && d == double(qint64(d))) {
                texts.append(QString::number(qint64(d)));
                continue;
            }
        }
        texts.append(value.toString());
    }
    return L::format(pattern, texts);
}

void Strings::rebuild()
{
    const AppLanguage language = m_store.appLanguage();
    QVariantMap texts;
    for (const QString &key : L::keys())
        texts.insert(key, L::text(key, language));
    m_texts = texts;
}
