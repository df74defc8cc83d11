#include "QtClipboard.h"

#include "X11Connection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdlib>

namespace {
// Our clipboard content that notes when another application fetches it.
class TrackedMimeData : public QMimeData
{
public:
    explicit TrackedMimeData(std::shared_ptr<std::atomic_bool> read)
        : m_read(std::move(read))
    {
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        m_read->store(true);
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::shared_ptr<std::atomic_bool> m_read;
};
} // namespace

QtClipboard::QtClipboard(X11Connection *connection, QObject *parent)
    : QObject(parent)
    , m_x(connection)
{
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            ++m_count;
    });
}

Clipboard::Snapshot QtClipboard::snapshot()
{
    Snapshot result;
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data)
        return result;
    const QStringList formats = data->formats();
    for (const QString &format : formats) {
        const QByteArray bytes = data->data(format);
        if (!bytes.isNull())
            result.append({format, bytes});
    }
    return result;
}

void QtClipboard::restore(const Snapshot &snapshot)
{
    if (snapshot.isEmpty()) {
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
        ++m_count; // clearing our own content reports no change on every platform
        return;
    }
    auto *data = new QMimeData;
    for (const auto &[format, bytes] : snapshot)
        data->setData(format, bytes);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void QtClipboard::setText(const QString &text)
{
    m_textRead = std::make_shared<std::atomic_bool>(false);
    auto *data = new TrackedMimeData(m_textRead);
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

bool QtClipboard::textWasRead() const
{
    return m_textRead->load();
}

QString QtClipboard::text()
{
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

QString QtClipboard::selectionText()
{
    return QGuiApplication::clipboard()->text(QClipboard::Selection);
}

qint64 QtClipboard::selectionOwnerPid()
{
    if (!m_x || !m_x->isValid())
        return 0;
    xcb_connection_t *c = m_x->get();
    auto *reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), nullptr);
    const uint32_t owner = reply ? reply->owner : 0;
    std::free(reply);
    // Toolkits own selections through hidden windows: the owning client's process is what counts.
    return m_x->clientPid(owner);
}
