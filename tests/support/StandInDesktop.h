#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

// A desktop made of stand-ins while it lives: the PATH holds only its own folder of tools
// (shell scripts written by the test, which find the system's commands themselves), and the
// applications folders are its own: XDG_DATA_HOME is "home", XDG_DATA_DIRS "system". Whatever
// the machine has installed plays no part. Restores the environment when it goes.
class StandInDesktop
{
public:
    StandInDesktop()
    {
        for (const char *name : { "PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS" })
            m_saved.append({ name, qgetenv(name) });
        qputenv("PATH", QFile::encodeName(bin()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_root.filePath(QStringLiteral("home"))));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_root.filePath(QStringLiteral("system"))));
        QDir().mkpath(bin());
    }
    ~StandInDesktop()
    {
        // A tool left waiting goes on, and ends.
        release();
        for (const auto &[name, value] : m_saved)
            qputenv(name, value);
    }
    StandInDesktop(const StandInDesktop &) = delete;
    StandInDesktop &operator=(const StandInDesktop &) = delete;

    bool isValid() const { return m_root.isValid(); }
    QString bin() const { return m_root.filePath(QStringLiteral("bin")); }

    // A tool on the PATH running `body` under /bin/sh; false when it could not be written.
    bool tool(const QString &name, const QByteArray &body) const
    {
        QFile file(bin() + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
        file.close();
        return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // An installed desktop file, at a path under the data folders ("system/applications/x.desktop"),
    // running `exec` (a program and its field codes).
    bool install(const QString &path, const QString &exec = QStringLiteral("/bin/true %U")) const
    {
        const QString target = m_root.filePath(path);
        QFile file(target);
        if (!QDir().mkpath(QFileInfo(target).path()) || !file.open(QIODevice::WriteOnly))
            return false;
        return file.write("[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" + exec.toUtf8() + '\n')
            > 0;
    }
    // The lines a tool appended to a file of the tools' folder ("xdg-open.calls").
    QStringList lines(const QString &name) const
    {
        QFile file(bin() + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // A tool's body that appends its first argument to "<tool>.calls" in the tools' folder.
    static QByteArray recordsCall() { return "echo \"$1\" >> \"$0.calls\"\n"; }
    // An xdg-open that picks its handler as xdg-utils' own does without a desktop session: by
    // the address's scheme ("x-scheme-handler/<scheme>"), or a folder's type for a path that
    // exists, as the stand-in xdg-mime names it; it runs the first word of that desktop file's
    // Exec with the target and waits for it. Exit statuses as xdg-utils documents them.
    static QByteArray opensByScheme()
    {
        return "target=\"$1\"\n"
               "case \"$target\" in\n"
               "/*) [ -e \"$target\" ] || { echo \"xdg-open: file '$target' does not exist\" >&2; exit 2; }\n"
               "    type=inode/directory;;\n"
               "*:*) type=\"x-scheme-handler/${target%%:*}\";;\n"
               "*) exit 1;;\n"
               "esac\n"
               "id=$(\"$(dirname \"$0\")/xdg-mime\" query default \"$type\" | head -n 1 | cut -d ';' -f 1)\n"
               "for dir in \"$XDG_DATA_HOME\" $(echo \"$XDG_DATA_DIRS\" | tr ':' ' '); do\n"
               "  file=\"$dir/applications/$id\"\n"
               "  if [ -n \"$id\" ] && [ -f \"$file\" ]; then\n"
               "    command=$(sed -n 's/^Exec=\\([^ ]*\\).*/\\1/p' \"$file\" | head -n 1)\n"
               "    \"$command\" \"$target\" && exit 0\n"
               "    exit 4\n"
               "  fi\n"
               "done\n"
               "echo \"xdg-open: no method available for opening '$target'\" >&2\n"
               "exit 3\n";
    }
    // A tool's body that waits until release() (two minutes at most).
    static QByteArray hangs()
    {
        return "i=0\nwhile [ ! -e \"$(dirname \"$0\")/release\" ] && [ $i -lt 1200 ]; do sleep 0.1; "
               "i=$((i+1)); done\n";
    }
    void release() const
    {
        QFile file(bin() + QStringLiteral("/release"));
        file.open(QIODevice::WriteOnly);
    }

private:
    QTemporaryDir m_root;
    QList<QPair<const char *, QByteArray>> m_saved;
};
