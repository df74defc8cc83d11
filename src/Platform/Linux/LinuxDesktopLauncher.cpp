#include "LinuxDesktopLauncher.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <memory>

#include <signal.h>
#include <unistd.h>

namespace {

// A process of the launcher's. A helper (a lookup, a question on the bus) runs in a process
// group of its own, and whatever ends it ends the group, so it leaves nothing running. An
// opener runs in a session of its own with none of Dictra's pipes: what it starts belongs
// to the desktop and outlives Dictra.
class ChildProcess : public QProcess
{
public:
    enum class Kind {
        helper,
        opener,
    };
    ChildProcess(Kind kind, QObject *parent)
        : QProcess(parent)
        , m_kind(kind)
    {
        if (kind == Kind::helper)
            setChildProcessModifier([] { ::setpgid(0, 0); });
        else
            setChildProcessModifier([] { ::setsid(); });
    }
    ~ChildProcess() override
    {
        // A closing launcher neither reports an end nor starts anything in its place.
        blockSignals(true);
        if (state() == QProcess::NotRunning)
            return;
        end();
        waitForFinished(1000);
    }
    // Ends a helper with its group; an opener alone, leaving what it started.
    void end()
    {
        if (m_kind == Kind::helper && processId() > 0)
            ::kill(-pid_t(processId()), SIGKILL);
        kill();
    }

private:
    Kind m_kind;
};

// What an exit status of xdg-open means, as xdg-utils documents it.
QString openerStatus(int exitCode)
{
    switch (exitCode) {
    case 1:
        return QStringLiteral("error in command line syntax");
    case 2:
        return QStringLiteral("one of the files passed on the command line did not exist");
    case 3:
        return QStringLiteral("a required tool could not be found");
    case 4:
        return QStringLiteral("the action failed");
    default:
        return {};
    }
}

// Hands a failure over on the next turn of the event loop, while the context and the
// launcher live.
void reportLater(QObject *launcher, QObject *context, DesktopLauncher::Failed failed, const QString &reason)
{
    if (!context || !failed)
        return;
    QTimer::singleShot(0, launcher, [guard = QPointer<QObject>(context), failed = std::move(failed), reason] {
        if (guard)
            failed(reason);
    });
}

// The first word of a desktop file's Exec value, its quotes and escapes undone.
QString firstWord(const QString &exec)
{
    if (!exec.startsWith(QLatin1Char('"')))
        return exec.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    QString word;
    for (qsizetype i = 1; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (c == QLatin1Char('"'))
            return word;
        if (c == QLatin1Char('\\') && i + 1 < exec.size())
            word += exec.at(++i);
        else
            word += c;
    }
    return {};
}

// Whether the program a desktop file runs is installed: its TryExec, else the first word of
// its Exec.
bool runsInstalledProgram(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 bound = 64 * 1024;
    bool entry = false;
    QString tryExec;
    QString exec;
    for (const QByteArray &raw : file.read(bound).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            entry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!entry)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("TryExec"))
            tryExec = value;
        else if (key == QLatin1String("Exec"))
            exec = value;
    }
    const QString program = tryExec.isEmpty() ? firstWord(exec) : tryExec;
    if (program.isEmpty())
        return false;
    if (program.startsWith(QLatin1Char('/'))) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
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
    // Started on its own, with none of Dictra's pipes or terminal.
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

void LinuxDesktopLauncher::openUrl(const QString &url, QObject *context, Failed failed)
{
    open(url, context, std::move(failed));
}

void LinuxDesktopLauncher::open(const QString &target, QObject *context, Failed failed)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        reportLater(&m_processes, context, std::move(failed), QStringLiteral("xdg-open is not installed"));
        return;
    }
    auto *process = new ChildProcess(ChildProcess::Kind::opener, &m_processes);
    process->setProgram(opener);
    process->setArguments({ target });
    // The program it starts inherits these: a pipe into Dictra would end that program with
    // Dictra, and hold whatever it writes. A failure is told by the exit status.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto watch = std::make_shared<QElapsedTimer>();
    watch->start();
    const QPointer<QObject> guard(context);
    QObject::connect(process, &QProcess::finished, process,
        [process, watch, guard, failed](int exitCode, QProcess::ExitStatus status) {
            process->deleteLater();
            if (watch->elapsed() >= OpenerWatchMs || (status == QProcess::NormalExit && exitCode == 0))
                return;
            QString reason = QStringLiteral("xdg-open ended abnormally");
            if (status == QProcess::NormalExit) {
                reason = QStringLiteral("xdg-open exited with status %1").arg(exitCode);
                const QString meaning = openerStatus(exitCode);
                if (!meaning.isEmpty())
                    reason += QStringLiteral(": ") + meaning;
            }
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
    process->start();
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
    auto *process = new ChildProcess(ChildProcess::Kind::helper, &m_processes);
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
    static const Query queries[] = { { "inode/directory", &Handlers::folders },
        { "x-scheme-handler/chrome", &Handlers::chromePages } };
    lookup->pending = int(std::size(queries));
    for (const Query &query : queries) {
        auto *process = new ChildProcess(ChildProcess::Kind::helper, &m_processes);
        process->setProgram(xdgMime);
        process->setArguments(
            { QStringLiteral("query"), QStringLiteral("default"), QString::fromLatin1(query.mimeType) });
        process->setStandardErrorFile(QProcess::nullDevice());
        const auto handler = query.handler;
        QObject::connect(process, &QProcess::finished, process,
            [process, lookup, handler](int exitCode, QProcess::ExitStatus status) {
                process->deleteLater();
                if (status == QProcess::NormalExit && exitCode == 0) {
                    // The first handler it names, which has to be installed with its program.
                    const QString named = QString::fromLocal8Bit(process->readAllStandardOutput())
                                              .section(QLatin1Char('\n'), 0, 0)
                                              .section(QLatin1Char(';'), 0, 0)
                                              .trimmed();
                    const QString file = desktopFile(named);
                    if (!file.isEmpty() && runsInstalledProgram(file))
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
        QTimer::singleShot(LookupBoundMs, process, [process] { process->end(); });
        process->start(QIODevice::ReadOnly);
    }
}
