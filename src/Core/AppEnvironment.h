#pragma once

#include <QString>
#include <QStringList>

#include <variant>

// The environment file "environment.json" shipped with the program: environment entries by
// name, of which "prod" gives the backend base URL.
namespace AppEnvironment {

struct EnvironmentConfig
{
    QString name;
    QString apiBaseURL;
    QString updateFeedURL;
    QString updateDownloadBaseURL;
    QStringList atsExceptionDomains;
};

// Reads the file at `path` (empty: not found) and returns the named entry, or the message the
// program stops with.
std::variant<EnvironmentConfig, QString> load(const QString &path, const QString &name);

// Finds the file through ResourceLocator and returns the entry; on failure writes the message
// to standard error and ends the process with exit status 1.
EnvironmentConfig loadConfig(const QString &name);

// The "prod" entry, loaded on first use and kept.
const EnvironmentConfig &config();
// config().apiBaseURL.
QString apiBaseURL();

} // namespace AppEnvironment
