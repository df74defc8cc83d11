#include "LinuxDesktopLauncher.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

// A process that a closing launcher ends without Qt's warning about one destroyed running.
class ChildProcess : public QProcess
{
public:
    using QProcess::QProcess;
    ~ChildProcess() override
    {
        if (state() == QProcess::NotRunning)
            return;
        kill();
        waitForFinished(1000);
    }
};

// The last line a tool wrote on its standard error, cut short for a log line.
QString lastErrorLine(const QByteArray &error)
{
    const QList<QByteArray> lines = error.trimmed().split('\n');
    QString line = QString::fromLocal8Bit(lines.isEmpty() ? QByteArray() : lines.last().trimmed());
    constexpr int bound = 200;
    if (line.size() > bound)
        line = line.left(bound) + QStringLiteral("…");
    return line;
}

// Hands a failure over on the next turn of the event loop, while the context lives.
void reportLater(QObject *context, DesktopLauncher::Failed failed, const QString &reason)
{
    if (!context || !failed)
        return;
    QTimer::singleShot(0, context, [failed = std::move(failed), reason] { failed(reason); });
}

bool fileManagerOnTheBus()
{
    // Only a file manager asked over the session bus can show a folder without an opener, and
    // these offer that service.
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-send")).isEmpty())
        return false;
    static const char *const fileManagers[]
        = { "nautilus", "dolphin", "nemo", "caja", "thunar", "pcmanfm", "pcmanfm-qt", "konqueror" };
    for (const char *name : fileManagers) {
        if (!QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty())
            return true;
    }
    return false;
}

} // namespace

QString LinuxDesktopLauncher::findExecutable(const QString &name)
{
    return QStandardPaths::findExecutable(name);
}

bool LinuxDesktopLauncher::startDetached(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments);
}

void LinuxDesktopLauncher::openUrl(const QString &url, QObject *context, Failed failed)
{
    open(url, context, std::move(failed));
}

void LinuxDesktopLauncher::open(const QString &target, QObject *context, Failed failed)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        reportLater(context, std::move(failed), QStringLiteral("xdg-open is not installed"));
        return;
    }
    auto *process = new ChildProcess(&m_processes);
    process->setProgram(opener);
    process->setArguments({ target });
    // Its output is only read for the reason of a failure.
    process->setStandardOutputFile(QProcess::nullDevice());
    auto watch = std::make_shared<QElapsedTimer>();
    watch->start();
    const QPointer<QObject> guard(context);
    QObject::connect(process, &QProcess::finished, process,
        [process, watch, guard, failed](int exitCode, QProcess::ExitStatus status) {
            process->deleteLater();
            if (watch->elapsed() >= OpenerWatchMs || (status == QProcess::NormalExit && exitCode == 0))
                return;
            const QString error = lastErrorLine(process->readAllStandardError());
            QString reason = status == QProcess::NormalExit
                ? QStringLiteral("xdg-open exited with status %1").arg(exitCode)
                : QStringLiteral("xdg-open ended abnormally");
            if (!error.isEmpty())
                reason += QStringLiteral(": ") + error;
            if (guard && failed)
                failed(reason);
        });
    QObject::connect(
        process, &QProcess::errorOccurred, process, [process, guard, failed](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            process->deleteLater();
            if (guard && failed)
                failed(QStringLiteral("xdg-open could not be started: ") + process->errorString());
        });
    process->start(QIODevice::ReadOnly);
}

void LinuxDesktopLauncher::revealInFileManager(const QString &path, QObject *context, Failed failed)
{
    const QPointer<QObject> guard(context);
    // No file manager answered: open the folder itself (its parent when given a file).
    auto openFolder = [this, path, guard, failed] {
        const QFileInfo info(path);
        open(info.isDir() ? path : info.absolutePath(), guard, failed);
    };
    // dbus-send splits array items at commas.
    const QString uri = QUrl::fromLocalFile(path)
                            .toString(QUrl::FullyEncoded)
                            .replace(QLatin1Char(','), QStringLiteral("%2C"));
    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (dbusSend.isEmpty()) {
        openFolder();
        return;
    }
    // The file manager is asked without waiting for it: a slow or hung one never holds up the
    // caller. Only a definite "nobody offers that service" opens the folder instead; a late
    // answer may still show its window, and two windows would be one too many.
    auto *process = new ChildProcess(&m_processes);
    process->setProgram(dbusSend);
    process->setArguments({ QStringLiteral("--session"), QStringLiteral("--print-reply"),
        QStringLiteral("--reply-timeout=2000"), QStringLiteral("--dest=org.freedesktop.FileManager1"),
        QStringLiteral("--type=method_call"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1.ShowItems"), QStringLiteral("array:string:") + uri,
        QStringLiteral("string:") });
    QObject::connect(process, &QProcess::finished, process,
        [process, openFolder](int exitCode, QProcess::ExitStatus status) {
            const QByteArray error = process->readAllStandardError();
            process->deleteLater();
            const bool answered = status == QProcess::NormalExit && exitCode == 0;
            const bool mayStillShow = error.contains("NoReply") || error.contains("did not receive a reply")
                || error.contains("Did not receive a reply");
            if (!answered && !mayStillShow)
                openFolder();
        });
    QObject::connect(
        process, &QProcess::errorOccurred, process, [process, openFolder](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            process->deleteLater();
            openFolder();
        });
    process->start();
}

QString LinuxDesktopLauncher::desktopFile(const QString &id)
{
    if (!id.endsWith(QLatin1String(".desktop")) || id.contains(QLatin1Char('/'))
        || id.startsWith(QLatin1Char('.')))
        return {};
    // An id names a file in an applications folder, or in a folder below it with the folders'
    // slashes written as dashes ("kde4-dolphin.desktop" for "kde4/dolphin.desktop").
    QStringList names { id };
    QString nested = id;
    for (qsizetype dash = nested.indexOf(QLatin1Char('-')); dash > 0;
         dash = nested.indexOf(QLatin1Char('-'), dash + 1)) {
        nested[dash] = QLatin1Char('/');
        names.append(nested);
    }
    for (const QString &folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        for (const QString &name : names) {
            const QFileInfo file(folder + QLatin1Char('/') + name);
            if (file.isFile())
                return file.filePath();
        }
    }
    return {};
}

void LinuxDesktopLauncher::findHandlers(QObject *context, std::function<void(Handlers)> found)
{
    struct Lookup
    {
        Handlers handlers;
        int pending = 0;
        QPointer<QObject> context;
        std::function<void(Handlers)> found;
        void answer()
        {
            if (--pending == 0 && context && found)
                found(handlers);
        }
    };
    if (!context)
        return;
    auto lookup = std::make_shared<Lookup>();
    lookup->handlers.folders = fileManagerOnTheBus();
    lookup->context = context;
    lookup->found = std::move(found);

    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    // The desktop's opener opens only what xdg-mime names a handler for.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty() || xdgMime.isEmpty()) {
        lookup->pending = 1;
        QTimer::singleShot(0, context, [lookup] { lookup->answer(); });
        return;
    }
    struct Query
    {
        const char *mimeType;
        bool Handlers::*handler;
    };
    static const Query queries[]
        = { { "inode/directory", &Handlers::folders }, { "x-scheme-handler/https", &Handlers::webPages } };
    lookup->pending = int(std::size(queries));
    for (const Query &query : queries) {
        auto *process = new ChildProcess(&m_processes);
        process->setProgram(xdgMime);
        process->setArguments(
            { QStringLiteral("query"), QStringLiteral("default"), QString::fromLatin1(query.mimeType) });
        process->setStandardErrorFile(QProcess::nullDevice());
        const auto handler = query.handler;
        QObject::connect(process, &QProcess::finished, process,
            [process, lookup, handler](int exitCode, QProcess::ExitStatus status) {
                process->deleteLater();
                if (status == QProcess::NormalExit && exitCode == 0) {
                    // The first handler it names, which has to be installed.
                    const QString named = QString::fromLocal8Bit(process->readAllStandardOutput())
                                              .section(QLatin1Char('\n'), 0, 0)
                                              .section(QLatin1Char(';'), 0, 0)
                                              .trimmed();
                    if (!desktopFile(named).isEmpty())
                        lookup->handlers.*handler = true;
                }
                lookup->answer();
            });
        QObject::connect(
            process, &QProcess::errorOccurred, process, [process, lookup](QProcess::ProcessError error) {
                if (error != QProcess::FailedToStart)
                    return;
                process->deleteLater();
                lookup->answer();
            });
        // A hung registry finds nothing.
        QTimer::singleShot(LookupBoundMs, process, [process] { process->kill(); });
        process->start(QIODevice::ReadOnly);
    }
}
