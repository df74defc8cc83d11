/*
 * Reads named environment entries from a JSON file and hands out the "prod" one. load() does the
 * parsing and reports a failure as text in the variant; loadConfig() turns that text into a
 * message and a process exit. config() and apiBaseURL() sit on top and keep their result in
 * function statics, so the file is read on first use and a bad file ends the program at that
 * moment.
 */
#include "AppEnvironment.h"

#include "Utils/ResourceLocator.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>

namespace AppEnvironment {

namespace {
// Every entry must carry all five fields, or the whole file is unusable.
std::variant<EnvironmentConfig, QString> decodeEntry(const QString &key, const QJsonValue &value)
{
    const auto fail = [&](const QString &what) {
        return QStringLiteral(
            "The data couldn't be read because it is missing or has the wrong type: %1 of entry '%2'.")
            .arg(what, key);
    };
    if (!value.isObject())
        return fail(QStringLiteral("the entry"));
    const QJsonObject o = value.toObject();
    EnvironmentConfig config;
    // Pairs each JSON key with the member it fills. The pointers refer to the local config, which
    // is returned only after all of them are set.
    const std::pair<const char *, QString *> texts[] = {
        { "name", &config.name },
        { "apiBaseURL", &config.apiBaseURL },
        { "updateFeedURL", &config.updateFeedURL },
        { "updateDownloadBaseURL", &config.updateDownloadBaseURL },
    };
    for (const auto &[field, target] : texts) {
        // A key that is absent yields an undefined value, so this one test covers both a missing
        // field and one of the wrong type.
        const QJsonValue v = o.value(QLatin1String(field));
        if (!v.isString())
            return fail(QLatin1String("\"") + QLatin1String(field) + QLatin1String("\""));
        *target = v.toString();
    }
    const QJsonValue domains = o.value(QLatin1String("atsExceptionDomains"));
    if (!domains.isArray())
        return fail(QStringLiteral("\"atsExceptionDomains\""));
    // An empty array passes and leaves the list empty; one element that is not a string rejects
    // the entry.
    for (const QJsonValue &d : domains.toArray()) {
        if (!d.isString())
            return fail(QStringLiteral("\"atsExceptionDomains\""));
        config.atsExceptionDomains.append(d.toString());
    }
    return config;
}
} // namespace

std::variant<EnvironmentConfig, QString> load(const QString &path, const QString &name)
{
    if (path.isEmpty())
        return QStringLiteral("Missing Resources/environment.json");
    const QString failed = QStringLiteral("Failed to load Resources/environment.json: ");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failed + file.errorString();
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        return failed + QStringLiteral("The data couldn't be read because it isn't in the correct format (")
            + error.errorString() + QStringLiteral(" at offset ") + QString::number(error.offset)
            + QStringLiteral(").");
    if (!doc.isObject())
        return failed + QStringLiteral("The data couldn't be read because it isn't in the correct format.");
    const QJsonObject root = doc.object();
    std::optional<EnvironmentConfig> wanted;
    // Every entry is decoded, not just the wanted one, so a malformed "staging" entry, say, makes
    // loading "prod" fail too.
    for (auto it = root.begin(); it != root.end(); ++it) {
        auto entry = decodeEntry(it.key(), it.value());
        if (auto *message = std::get_if<QString>(&entry))
            return failed + *message;
        if (it.key() == name)
            wanted = std::get<EnvironmentConfig>(entry);
    }
    if (!wanted)
        return QStringLiteral("Missing environment '") + name
            + QStringLiteral("' in Resources/environment.json");
    return *wanted;
}

EnvironmentConfig loadConfig(const QString &name)
{
    const QString path = ResourceLocator::path(QStringLiteral("environment"), QStringLiteral("json"));
    auto result = load(path, name);
    if (auto *message = std::get_if<QString>(&result)) {
        std::fprintf(stderr, "%s\n", qPrintable(*message));
        std::fflush(stderr);
        std::exit(EXIT_FAILURE);
    }
    return std::get<EnvironmentConfig>(result);
}

const EnvironmentConfig &config()
{
    // A function static is initialised once, even if several threads arrive together, and later
    // calls return the same object.
    static const EnvironmentConfig prod = loadConfig(QStringLiteral("prod"));
    return prod;
}

QString apiBaseURL()
{
    static const QString url = config().apiBaseURL;
    return url;
}

} // namespace AppEnvironment
