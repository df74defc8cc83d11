/*
 * Reads and writes the desktop clipboard through Qt, but asks another client's selection owner for
 * a sign of life over a separate X connection before Qt reads from it. snapshot(), text() and
 * selectionText() all pass through ownerAnswers() and come back empty when it returns false.
 * Writes go straight to Qt, whose change signal drives the counter. setText() also installs a flag
 * that turns true once its content is fetched.
 */
#include "QtClipboard.h"

#include "X11Connection.h"

#include "Utils/Log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <QElapsedTimer>

#include <cerrno>
#include <cstdlib>
#include <poll.h>

namespace {
const Logger logClipboard(u"Clipboard");

// Our clipboard content that notes when another application fetches it.
class TrackedMimeData : public QMimeData
{
public:
    explicit TrackedMimeData(std::shared_ptr<std::atomic_bool> read)
        : m_read(std::move(read))
    { }

protected:
    // Qt calls this when a format's data is asked for, not when the formats are merely listed, so
    // the flag marks a real fetch.
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        m_read->store(true);
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    // Shared with QtClipboard, because Qt deletes the mime data once other content replaces it
    // while textWasRead() may still ask.
    std::shared_ptr<std::atomic_bool> m_read;
};
} // namespace

QtClipboard::QtClipboard(X11Connection *connection, QObject *parent)
    : QObject(parent)
    , m_x(connection)
{
    // Changes of the primary selection arrive here too and must not count.
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            ++m_count;
    });
}

QtClipboard::~QtClipboard()
{
    // The probe window lives on the shared connection, so that connection has to outlive this
    // object.
    if (m_probeWindow && m_x && m_x->isValid()) {
        xcb_destroy_window(m_x->get(), m_probeWindow);
        xcb_flush(m_x->get());
    }
}

bool QtClipboard::ownerAnswers(bool primary)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Our own content needs no question. The answer would have to come from Qt's event handling on
    // this very thread, which waits below.
    if (primary ? clipboard->ownsSelection() : clipboard->ownsClipboard())
        return true;
    if (!m_x || !m_x->isValid())
        return true; // nothing to ask with; Qt reads as before
    xcb_connection_t *c = m_x->get();
    // The probe atom is set last, so it stands for all three being looked up.
    if (!m_probeAtom) {
        m_clipboardAtom = m_x->atom("CLIPBOARD");
        m_targetsAtom = m_x->atom("TARGETS");
        m_probeAtom = m_x->atom("DICTRA_CLIPBOARD_PROBE");
    }
    const uint32_t selection = primary ? uint32_t(XCB_ATOM_PRIMARY) : m_clipboardAtom;
    auto *ownerReply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const uint32_t owner = ownerReply ? ownerReply->owner : 0;
    std::free(ownerReply);
    if (!owner)
        return true; // an empty clipboard reads at once
    if (!m_probeWindow) {
        // Never mapped: it only gives the owner a window to address its answer to.
        m_probeWindow = xcb_generate_id(c);
        xcb_create_window(c, 0, m_probeWindow, m_x->root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
            XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    // Answers to earlier questions that came too late are not this one's.
    while (xcb_generic_event_t *stale = xcb_poll_for_event(c))
        std::free(stale);
    const uint32_t property = m_probeAtom;
    // TARGETS asks for the list of formats, so no content is transferred just to see whether the
    // owner is alive.
    xcb_convert_selection(c, m_probeWindow, selection, m_targetsAtom, property, XCB_CURRENT_TIME);
    xcb_flush(c);

    QElapsedTimer elapsed;
    elapsed.start();
    bool answered = false;
    while (!answered) {
        // The remaining time is worked out anew on each pass, so unrelated events and interrupted
        // waits cannot stretch the bound: after 120 ms of the 300, poll() waits at most 180.
        const qint64 left = ownerAnswerBoundMs - elapsed.elapsed();
        if (left <= 0)
            break;
        pollfd fd { xcb_get_file_descriptor(c), POLLIN, 0 };
        if (::poll(&fd, 1, int(left)) < 0 && errno != EINTR)
            break;
        // Empties the whole queue, so nothing else can count on events left waiting on this
        // connection.
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event);
                // A refusal comes as the same event and counts as well: the owner is alive,
                // whatever it says.
                answered = answered || (notify->requestor == m_probeWindow && notify->selection == selection);
            }
            std::free(event);
        }
        // A broken connection keeps its socket readable, and the loop would spin until the bound.
        if (xcb_connection_has_error(c))
            break;
    }
    // The owner leaves its list in this property; the next question starts without it.
    xcb_delete_property(c, m_probeWindow, property);
    xcb_flush(c);
    if (!answered)
        logClipboard(QStringLiteral("The owner of the %1 does not answer; its content is left unread")
                         .arg(primary ? QStringLiteral("primary selection") : QStringLiteral("clipboard")));
    return answered;
}

Clipboard::Snapshot QtClipboard::snapshot()
{
    Snapshot result;
    if (!ownerAnswers(false))
        return result;
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data)
        return result;
    const QStringList formats = data->formats();
    for (const QString &format : formats) {
        const QByteArray bytes = data->data(format);
        // A format whose data comes back null is left out; one that is empty but not null is kept.
        if (!bytes.isNull())
            result.append({ format, bytes });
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
    // Each text gets a flag of its own, so a late fetch of an earlier text does not mark this one
    // as read.
    m_textRead = std::make_shared<std::atomic_bool>(false);
    auto *data = new TrackedMimeData(m_textRead);
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

bool QtClipboard::textWasRead() const
{
    // Before the first setText() this is true, as the flag starts out set.
    return m_textRead->load();
}

QString QtClipboard::text()
{
    if (!ownerAnswers(false))
        return {};
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

QString QtClipboard::selectionText()
{
    if (!ownerAnswers(true))
        return {};
    return QGuiApplication::clipboard()->text(QClipboard::Selection);
}

qint64 QtClipboard::selectionOwnerPid()
{
    if (!m_x || !m_x->isValid())
        return 0;
    xcb_connection_t *c = m_x->get();
    // The X server itself answers this, not the owner, so a hung owner needs no probe here.
    // Without an owner the window is 0, and so is the process id.
    auto *reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), nullptr);
    const uint32_t owner = reply ? reply->owner : 0;
    std::free(reply);
    // Toolkits own selections through hidden windows: the owning client's process is what counts.
    return m_x->clientPid(owner);
}
