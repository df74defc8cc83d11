#include "X11KeyEventSource.h"

#include "Platform/PointerHint.h"
#include "Utils/AtomicFile.h"
#include "Utils/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStringList>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>
// xkb.h names a field "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xproto.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
const Logger logKeys(u"KeyListener");

// Lock modifiers that must not defeat a grab: none, Caps Lock, Num Lock (Mod2), both.
constexpr uint16_t lockVariants[]
    = { 0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2 };

// An earlier version's record of the keys whose repeats it stopped: their X key codes, one a
// line.
constexpr qint64 RecordBound = 4096;

// The core protocol's change of one key's auto-repeat.
struct KeyRepeatRequest
{
    xcb_change_keyboard_control_request_t head;
    uint32_t key;
    uint32_t mode;
};

bool repeatBit(const std::array<uint8_t, 32> &bits, int keycode)
{
    return (bits[size_t(keycode) / 8] >> (keycode % 8)) & 1;
}
void setRepeatBit(std::array<uint8_t, 32> &bits, int keycode, bool repeats)
{
    const auto bit = uint8_t(1u << (keycode % 8));
    bits[size_t(keycode) / 8]
        = repeats ? uint8_t(bits[size_t(keycode) / 8] | bit) : uint8_t(bits[size_t(keycode) / 8] & ~bit);
}

// The key codes a record names; none when it is missing. False when something else stands
// there or it cannot be read.
bool readRecord(const QString &path, QList<int> *keycodes, QString *error)
{
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        *error = systemReason(errno);
        return false;
    }
    struct stat info
    {
    };
    QByteArray data;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("not a regular file");
        return false;
    }
    data.resize(RecordBound);
    const ssize_t n = ::read(fd, data.data(), size_t(data.size()));
    const int readError = errno;
    ::close(fd);
    if (n < 0) {
        *error = systemReason(readError);
        return false;
    }
    data.truncate(n);
    for (const QByteArray &line : data.split('\n')) {
        bool ok = false;
        const int keycode = line.trimmed().toInt(&ok);
        if (ok && keycode > 0 && keycode < int(X11KeySet::size()) && !keycodes->contains(keycode))
            keycodes->append(keycode);
    }
    return true;
}
} // namespace

void X11KeyStream::reset()
{
    m_recent.clear();
    m_down = {};
    m_heldRelease.reset();
}

void X11KeyStream::take(const Event &event, const Emit &emit)
{
    if (m_heldRelease) {
        const Event release = *std::exchange(m_heldRelease, std::nullopt);
        // The server's repeat of a held key: the key was never released.
        if (event.press && event.keycode == release.keycode && event.time == release.time) {
            pass(event, emit);
            return;
        }
        pass(release, emit);
    }
    if (m_pairs && !event.press && event.keycode > 0 && event.keycode < int(X11KeySet::size())
        && m_down.test(unsigned(event.keycode))) {
        m_heldRelease = event;
        return;
    }
    pass(event, emit);
}

void X11KeyStream::flush(const Emit &emit)
{
    if (m_heldRelease)
        pass(*std::exchange(m_heldRelease, std::nullopt), emit);
}

void X11KeyStream::pass(Event event, const Emit &emit)
{
    // Each copy of a grabbed key's event matches one of the other kind only: the X server's
    // clock may not have moved between two quick presses of one key, and those are two events.
    if (!event.repeat) {
        if (const qsizetype copy
            = m_recent.indexOf(Seen { event.keycode, event.press, event.time, !event.core });
            copy >= 0) {
            m_recent.remove(copy);
            return;
        }
    }
    m_recent.append({ event.keycode, event.press, event.time, event.core });
    if (m_recent.size() > 16)
        m_recent.removeFirst();
    // A press of a key that is still down is the server's auto-repeat: one press for as long as
    // the key is held.
    if (event.keycode > 0 && event.keycode < int(X11KeySet::size())) {
        if (event.press && m_down.test(unsigned(event.keycode)))
            event.repeat = true;
        m_down.assign(unsigned(event.keycode), event.press);
    }
    emit(event.keycode, event.press ? (event.repeat ? Kind::Repeat : Kind::Press) : Kind::Release);
}

X11KeyEventSource::X11KeyEventSource(
    std::optional<int> fnStandIn, QString displayName, QString earlierRecord, uint32_t recordWindow)
    : m_fnStandIn(fnStandIn)
    , m_displayName(std::move(displayName))
    , m_translator(fnStandIn)
    , m_earlierRecord(std::move(earlierRecord))
    , m_recordWindow(recordWindow)
{
    m_emit = [this](int keycode, X11KeyStream::Kind kind) { deliver(keycode, kind); };
}

X11KeyEventSource::~X11KeyEventSource()
{
    stop();
}

bool X11KeyEventSource::start(Handler handler)
{
    if (m_connection)
        return true;
    const QByteArray display = m_displayName.toLocal8Bit();
    xcb_connection_t *connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return false;
    }
    const xcb_query_extension_reply_t *xi = xcb_get_extension_data(connection, &xcb_input_id);
    if (!xi || !xi->present) {
        xcb_disconnect(connection);
        return false;
    }
    auto *version
        = xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
    const bool xi2 = version && version->major_version >= 2;
    std::free(version);
    if (!xi2) {
        xcb_disconnect(connection);
        return false;
    }

    m_connection = connection;
    m_xiOpcode = xi->major_opcode;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    m_recordOn = m_recordWindow ? m_recordWindow : m_root;
    m_keys.reset();
    m_heldSwallowed = {};
    const bool detectable = reportRepeatsAsPresses(connection);
    m_keys.setRepeatsInPairs(!detectable);
    if (!detectable)
        logKeys(QStringLiteral(
            "The X server reports no held keys; a release and a press of a key at one time count as "
            "a repeat"));
    m_recordRefused = false;
    // What a run that ended with keys held on this server left stopped repeats again before
    // anything is read.
    takeRecord(connection);
    forgetEarlierRecord();
    m_repeatsStopped = {};
    m_repeatsAsked = {};
    m_releasedWhileAsked = {};
    m_repeatQueries.clear();
    m_repeatsAskedAgain = false;
    m_repeatsChangedSince = false;
    // The server reports each change of a key's repeat from now on; the copy is read after that.
    const xcb_query_extension_reply_t *xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (xkb && xkb->present) {
        xcb_xkb_select_events_details_t details {};
        details.affectCtrls = XCB_XKB_CONTROL_PER_KEY_REPEAT;
        details.ctrlDetails = XCB_XKB_CONTROL_PER_KEY_REPEAT;
        xcb_xkb_select_events_aux(
            connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_CONTROLS_NOTIFY, 0, 0, 0, 0, &details);
    }
    m_repeatingKeys = repeatingKeys(connection);
    if (m_repeatingKeys) {
        m_xkbOpcode = xkb->major_opcode;
        m_xkbFirstEvent = xkb->first_event;
    } else {
        m_xkbFirstEvent = 0;
        logKeys(QStringLiteral("The X server cannot stop a key's repeats; a held shortcut key takes the "
                               "keyboard at each repeat"));
    }

    struct
    {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection { { XCB_INPUT_DEVICE_ALL_MASTER, 1 },
        XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE };
    xcb_generic_error_t *error = xcb_request_check(
        connection, xcb_input_xi_select_events_checked(connection, m_root, 1, &selection.head));
    if (error) {
        std::free(error);
        stop();
        return false;
    }

    // A stand-in that is a modifier key (Right Ctrl) puts its modifier into the state of every
    // key pressed with it, and a grab without that modifier would not match.
    uint16_t standInModifier = 0;
    if (m_fnStandIn) {
        const int standIn = *m_fnStandIn + KeyCodes::x11Offset;
        auto *modmap
            = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
        if (modmap) {
            const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(modmap);
            const int perModifier = modmap->keycodes_per_modifier;
            for (int modifier = 0; modifier < 8 && !standInModifier; ++modifier)
                for (int i = 0; i < perModifier; ++i)
                    if (codes[modifier * perModifier + i] == standIn) {
                        standInModifier = uint16_t(1u << modifier);
                        break;
                    }
        }
        std::free(modmap);
    }
    QList<uint16_t> held { 0, XCB_MOD_MASK_SHIFT };
    if (standInModifier && standInModifier != XCB_MOD_MASK_SHIFT)
        held << standInModifier << uint16_t(standInModifier | XCB_MOD_MASK_SHIFT);
    m_keyGrabs.clear();
    for (uint16_t modifiers : std::as_const(held)) {
        for (uint16_t locks : lockVariants) {
            xcb_grab_key_request_t grab {};
            grab.major_opcode = XCB_GRAB_KEY;
            grab.owner_events = 1;
            grab.length = sizeof grab / 4;
            grab.grab_window = m_root;
            grab.modifiers = uint16_t(modifiers | locks);
            grab.pointer_mode = XCB_GRAB_MODE_ASYNC;
            grab.keyboard_mode = XCB_GRAB_MODE_ASYNC;
            const auto *bytes = reinterpret_cast<const uint8_t *>(&grab);
            m_keyGrabs.insert(m_keyGrabs.end(), bytes, bytes + sizeof grab);
        }
    }

    m_handler = std::move(handler);
    m_notifier
        = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11KeyEventSource::readEvents);
    // The fn key is held from the applications before start() returns: the one wait of the
    // source. A refusal is among the events read next.
    setSwallowableKeys({ 80 });
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    return true;
}

// The X server's auto-repeat of a held key reaches core-event clients as release and press
// pairs, which look like the key being typed again. Told so, it sends the repeated presses
// alone (the key's release comes once, at the end), which deliver() tells apart by the key
// still being down. One round trip, at start only.
bool X11KeyEventSource::reportRepeatsAsPresses(xcb_connection_t *connection)
{
    const xcb_query_extension_reply_t *xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (!xkb || !xkb->present)
        return false;
    const auto use = xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION);
    auto *flags = xcb_xkb_per_client_flags_reply(connection,
        xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD,
            XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0,
            0, 0),
        nullptr);
    std::free(xcb_xkb_use_extension_reply(connection, use, nullptr));
    const bool detectable = flags && (flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT);
    std::free(flags);
    return detectable;
}

// Which keys the server repeats, a bit each, as XKB keeps them for the core keyboard (and its
// devices). Asked after reportRepeatsAsPresses(), which opens XKB for this connection. One
// round trip, at start only.
std::optional<std::array<uint8_t, 32>> X11KeyEventSource::repeatingKeys(xcb_connection_t *connection)
{
    const xcb_query_extension_reply_t *xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (!xkb || !xkb->present)
        return std::nullopt;
    auto *controls = xcb_xkb_get_controls_reply(
        connection, xcb_xkb_get_controls(connection, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!controls)
        return std::nullopt;
    std::array<uint8_t, 32> keys {};
    std::copy(std::begin(controls->perKeyRepeat), std::end(controls->perKeyRepeat), keys.begin());
    std::free(controls);
    return keys;
}

QString X11KeyEventSource::earlierRecordPath(const QString &dataFolder)
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QString folder = runtime.isEmpty() ? dataFolder : runtime;
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/dictra-stopped-repeats");
}

// Every run on an X server notes the keys it stopped in a record of its own (one of a few
// numbered ones on the record window) and owns the selection of the same number while it runs.
// The server drops a selection with its owner's connection: a record whose selection has no
// owner is one of a run that has ended (killed while keys were held). A start lets those keys
// repeat again, save any a running program's record names, removes those records, and takes a
// free number; no other run's record changes. The server is held for it, so that two starts at
// once take two numbers and no record changes between the look and the removal.
void X11KeyEventSource::takeRecord(xcb_connection_t *connection)
{
    m_recorded = {};
    m_recordAtom = XCB_ATOM_NONE;
    const auto nameOf = [](const char *base, int number) {
        return number ? QByteArray(base) + '_' + QByteArray::number(number) : QByteArray(base);
    };
    std::array<xcb_intern_atom_cookie_t, RecordCount> recordCookies {};
    std::array<xcb_intern_atom_cookie_t, RecordCount> ownerCookies {};
    for (int i = 0; i < RecordCount; ++i) {
        const QByteArray record = nameOf(recordPropertyName, i);
        const QByteArray owner = nameOf(recordOwnerName, i);
        recordCookies[size_t(i)]
            = xcb_intern_atom(connection, 0, uint16_t(record.size()), record.constData());
        ownerCookies[size_t(i)] = xcb_intern_atom(connection, 0, uint16_t(owner.size()), owner.constData());
    }
    std::array<xcb_atom_t, RecordCount> records {};
    std::array<xcb_atom_t, RecordCount> owners {};
    bool interned = true;
    for (size_t i = 0; i < size_t(RecordCount); ++i) {
        auto *record = xcb_intern_atom_reply(connection, recordCookies[i], nullptr);
        auto *owner = xcb_intern_atom_reply(connection, ownerCookies[i], nullptr);
        records[i] = record ? record->atom : XCB_ATOM_NONE;
        owners[i] = owner ? owner->atom : XCB_ATOM_NONE;
        interned = interned && records[i] && owners[i];
        std::free(record);
        std::free(owner);
    }
    if (!interned) {
        m_recordRefused = true;
        logKeys(
            QStringLiteral("Cannot note stopped keys on the X server; held shortcut keys keep repeating"));
        return;
    }
    m_runWindow = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, m_runWindow, m_root, 0, 0, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);

    xcb_grab_server(connection);
    std::array<xcb_get_selection_owner_cookie_t, RecordCount> ownerAsked {};
    std::array<xcb_get_property_cookie_t, RecordCount> recordAsked {};
    for (size_t i = 0; i < size_t(RecordCount); ++i) {
        ownerAsked[i] = xcb_get_selection_owner(connection, owners[i]);
        recordAsked[i] = xcb_get_property(
            connection, 0, m_recordOn, records[i], XCB_ATOM_CARDINAL, 0, X11KeySet::size() / 4);
    }
    KeySet ended;
    KeySet running;
    std::vector<xcb_atom_t> endedRecords;
    int vacant = -1;
    uint8_t readError = 0;
    for (size_t i = 0; i < size_t(RecordCount); ++i) {
        auto *owner = xcb_get_selection_owner_reply(connection, ownerAsked[i], nullptr);
        const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
        if (!owned && vacant < 0)
            vacant = int(i);
        xcb_generic_error_t *error = nullptr;
        auto *record = xcb_get_property_reply(connection, recordAsked[i], &error);
        if (!record) {
            readError = error ? error->error_code : uint8_t(1);
            std::free(error);
            continue;
        }
        // None, or not one of ours.
        if (record->type == XCB_ATOM_CARDINAL && record->format == 8) {
            const auto *keycodes = static_cast<const uint8_t *>(xcb_get_property_value(record));
            for (int k = 0; k < xcb_get_property_value_length(record); ++k)
                if (keycodes[k] > 0)
                    (owned ? running : ended).set(keycodes[k]);
            if (!owned)
                endedRecords.push_back(records[i]);
        }
        std::free(record);
    }
    QStringList names;
    ended.forEachDifference(KeySet(), [&](int keycode) {
        if (running.test(unsigned(keycode)))
            return;
        const uint32_t values[] = { uint32_t(keycode), XCB_AUTO_REPEAT_MODE_ON };
        xcb_change_keyboard_control(connection, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
        names << QString::number(keycode);
    });
    // The server handles the requests of one connection in order: the records go after the
    // keys repeat again.
    for (xcb_atom_t record : endedRecords)
        xcb_delete_property(connection, m_recordOn, record);
    if (vacant >= 0) {
        xcb_set_selection_owner(connection, m_runWindow, owners[size_t(vacant)], XCB_CURRENT_TIME);
        m_recordAtom = records[size_t(vacant)];
    }
    xcb_ungrab_server(connection);
    xcb_flush(connection);
    if (readError)
        logKeys(QStringLiteral("Cannot read the record of stopped keys on the X server (X error %1)")
                    .arg(readError));
    if (!names.isEmpty())
        logKeys(QStringLiteral("Key codes %1 repeat again: an earlier run ended while they were held")
                    .arg(names.join(QStringLiteral(", "))));
    if (vacant < 0) {
        m_recordRefused = true;
        logKeys(QStringLiteral("Cannot note stopped keys on the X server: %1 other runs note theirs there; "
                               "held shortcut keys keep repeating")
                    .arg(RecordCount));
    }
}

// An earlier version kept its record of stopped keys in a file, which does not say on which X
// server they were stopped: turned on here, a key the user keeps from repeating on this server
// would repeat. So the file is read once, the keys it names are left as they are, and it goes.
void X11KeyEventSource::forgetEarlierRecord()
{
    if (m_earlierRecord.isEmpty())
        return;
    QList<int> keycodes;
    QString error;
    if (!readRecord(m_earlierRecord, &keycodes, &error)) {
        // What stands there (a link, a folder) stays as it is: said once, not at every start.
        static QSet<QString> told;
        const QString line = QStringLiteral("Cannot read %1: %2").arg(m_earlierRecord, error);
        if (!told.contains(line)) {
            told.insert(line);
            logKeys(line);
        }
        return;
    }
    if (!QFileInfo::exists(m_earlierRecord))
        return;
    QStringList names;
    for (int keycode : std::as_const(keycodes))
        names << QString::number(keycode);
    if (!names.isEmpty())
        logKeys(QStringLiteral("Key codes %1 may have been left without repeat by an earlier version, on an "
                               "X server %2 does not name; they are left as they are (xset r turns a "
                               "key's repeat on)")
                    .arg(names.join(QStringLiteral(", ")), m_earlierRecord));
    if (::unlink(QFile::encodeName(m_earlierRecord).constData()) != 0 && errno != ENOENT)
        logKeys(QStringLiteral("Cannot remove %1: %2").arg(m_earlierRecord, systemReason(errno)));
}

// Notes these keys in the record on the X server (removes it when there are none). The change
// goes with the next requests, which the server handles after it.
void X11KeyEventSource::recordStoppedRepeats(const KeySet &keys)
{
    if (keys == m_recorded || !m_recordAtom)
        return;
    if (keys == KeySet()) {
        xcb_delete_property_request_t request {};
        request.major_opcode = XCB_DELETE_PROPERTY;
        request.length = sizeof request / 4;
        request.window = m_recordOn;
        request.property = m_recordAtom;
        queue(request);
    } else {
        constexpr size_t head = sizeof(xcb_change_property_request_t);
        std::vector<uint8_t> request(head);
        keys.forEachDifference(KeySet(), [&](int keycode) { request.push_back(uint8_t(keycode)); });
        const auto count = uint32_t(request.size() - head);
        request.resize((request.size() + 3) / 4 * 4);
        xcb_change_property_request_t change {};
        change.major_opcode = XCB_CHANGE_PROPERTY;
        change.mode = XCB_PROP_MODE_REPLACE;
        change.length = uint16_t(request.size() / 4);
        change.window = m_recordOn;
        change.property = m_recordAtom;
        change.type = XCB_ATOM_CARDINAL;
        change.format = 8;
        change.data_len = count;
        std::memcpy(request.data(), &change, head);
        queueBytes(request.data(), request.size());
    }
    m_recorded = keys;
    m_flushDue = true;
}

// The server refused a change of the record: a key it may not name must not stay stopped. Every
// key stopped repeats again (one whose setting before the stop is not yet heard, once it is, if
// it repeated), and no key stops from now on.
void X11KeyEventSource::recordRefused(uint8_t errorCode)
{
    if (!std::exchange(m_recordRefused, true))
        logKeys(
            QStringLiteral("Cannot note stopped keys on the X server (X error %1); held shortcut keys keep "
                           "repeating")
                .arg(errorCode));
    const KeySet stopped = m_repeatsStopped;
    stopped.forEachDifference(KeySet(), [this](int keycode) { restoreRepeats(keycode); });
}

// The server's repeats of a grabbed key stop from its press: each would take the keyboard again.
// Only XKB's change of the per-key repeat ends the repeating under way, and it sets every key at
// once: it goes with a question for the server's setting as it was just before, whose answer
// (takeRepeatAnswer) tells whether the key repeated and sets back any other key the copy
// written differed on. The record names the key before its repeats stop: the server handles its
// change first.
void X11KeyEventSource::stopRepeats(int keycode)
{
    if (!m_repeatingKeys || m_recordRefused || !m_recordAtom || keycode <= 0
        || keycode >= int(KeySet::size()))
        return;
    if (m_repeatsStopped.test(unsigned(keycode))) {
        // Pressed again before the server's answer to its last press came: still stopped.
        m_releasedWhileAsked.assign(unsigned(keycode), false);
        return;
    }
    KeySet recorded = m_repeatsStopped;
    recorded.set(unsigned(keycode));
    recordStoppedRepeats(recorded);
    m_unsentRepeatQueries.push_back({ m_unsentCount, keycode, {} });
    xcb_get_keyboard_control_request_t ask {};
    ask.major_opcode = XCB_GET_KEYBOARD_CONTROL;
    ask.length = sizeof ask / 4;
    queue(ask);

    setRepeatBit(*m_repeatingKeys, keycode, false);
    m_unsentRepeatQueries.back().written = *m_repeatingKeys;
    xcb_xkb_set_controls_request_t request {};
    request.major_opcode = m_xkbOpcode;
    request.minor_opcode = XCB_XKB_SET_CONTROLS;
    request.length = sizeof request / 4;
    request.deviceSpec = XCB_XKB_ID_USE_CORE_KBD;
    request.changeControls = XCB_XKB_CONTROL_PER_KEY_REPEAT;
    std::copy(m_repeatingKeys->begin(), m_repeatingKeys->end(), std::begin(request.perKeyRepeat));
    quietRepeatReports();
    queue(request);
    ++m_ownRepeatChanges;
    m_repeatsStopped.set(unsigned(keycode));
    m_repeatsAsked.set(unsigned(keycode));
    m_repeatsChanged = true;
    m_flushDue = true;
}

// At the key's release it repeats again, if the server's answer said it did before.
void X11KeyEventSource::restoreRepeats(int keycode)
{
    if (!m_repeatingKeys || keycode <= 0 || keycode >= int(KeySet::size())
        || !m_repeatsStopped.test(unsigned(keycode)))
        return;
    if (m_repeatsAsked.test(unsigned(keycode))) {
        m_releasedWhileAsked.set(unsigned(keycode)); // decided when the answer comes
        return;
    }
    m_repeatsStopped.assign(unsigned(keycode), false);
    queueKeyRepeat(keycode, true);
}

// One key's repeat, through the core protocol: no other key changes.
void X11KeyEventSource::queueKeyRepeat(int keycode, bool repeats)
{
    KeyRepeatRequest request {};
    request.head.major_opcode = XCB_CHANGE_KEYBOARD_CONTROL;
    request.head.length = sizeof request / 4;
    request.head.value_mask = XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE;
    request.key = uint32_t(keycode);
    request.mode = repeats ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF;
    quietRepeatReports();
    queue(request);
    ++m_ownRepeatChanges;
    setRepeatBit(*m_repeatingKeys, keycode, repeats);
    m_repeatsChanged = true;
    m_flushDue = true;
}

// The server reports to this connection every change of a key's repeat but ours: the reports stop
// before the first change of ours among the requests waiting and start again after the last
// (send()), all in one write. A report would cost a wake-up, and the copy holds our changes
// already. The server takes a write's requests in one turn: another client's change comes between
// them only where that turn runs out.
void X11KeyEventSource::quietRepeatReports()
{
    if (!std::exchange(m_reportsQuiet, true))
        queueRepeatReports(false);
}

void X11KeyEventSource::queueRepeatReports(bool on)
{
    struct
    {
        xcb_xkb_select_events_request_t head;
        uint32_t affectCtrls;
        uint32_t ctrlDetails;
    } request {};
    request.head.major_opcode = m_xkbOpcode;
    request.head.minor_opcode = XCB_XKB_SELECT_EVENTS;
    request.head.length = sizeof request / 4;
    request.head.deviceSpec = XCB_XKB_ID_USE_CORE_KBD;
    request.head.affectWhich = XCB_XKB_EVENT_TYPE_CONTROLS_NOTIFY;
    request.affectCtrls = XCB_XKB_CONTROL_PER_KEY_REPEAT;
    request.ctrlDetails = on ? uint32_t(XCB_XKB_CONTROL_PER_KEY_REPEAT) : 0u;
    queue(request);
}

// The server reported a change of some key's repeat, another client's (the user's, another
// program's): the copy the next stop writes is read again, one question at a time.
void X11KeyEventSource::askRepeatingKeys()
{
    if (!m_repeatingKeys)
        return;
    if (m_repeatsAskedAgain) {
        m_repeatsChangedSince = true;
        return;
    }
    m_repeatsAskedAgain = true;
    m_unsentRepeatQueries.push_back({ m_unsentCount, 0, {}, m_ownRepeatChanges });
    xcb_get_keyboard_control_request_t ask {};
    ask.major_opcode = XCB_GET_KEYBOARD_CONTROL;
    ask.length = sizeof ask / 4;
    queue(ask);
    m_flushDue = true;
}

// The answers that have come, in the order asked. Looking for one that has not come reads the
// socket: once in a batch of events, as an answer that comes later wakes us again.
void X11KeyEventSource::takeRepeatAnswers()
{
    while (m_connection && !m_repeatQueries.empty() && !m_answerAwaited) {
        void *reply = nullptr;
        xcb_generic_error_t *error = nullptr;
        if (!xcb_poll_for_reply(m_connection, m_repeatQueries.front().sequence, &reply, &error)) {
            m_answerAwaited = m_reading;
            return;
        }
        const RepeatQuery query = m_repeatQueries.front();
        m_repeatQueries.pop_front();
        if (query.keycode == 0) {
            // The server's setting, asked after it reported a change. Changes of ours asked
            // for after the question are in the copy and not yet in the answer: asked again.
            m_repeatsAskedAgain = false;
            if (reply && query.ownChanges == m_ownRepeatChanges) {
                const auto *control = static_cast<const xcb_get_keyboard_control_reply_t *>(reply);
                std::copy(std::begin(control->auto_repeats), std::end(control->auto_repeats),
                    m_repeatingKeys->begin());
            } else if (reply) {
                m_repeatsChangedSince = true;
            }
            if (std::exchange(m_repeatsChangedSince, false))
                askRepeatingKeys();
        } else if (reply) {
            const auto *control = static_cast<const xcb_get_keyboard_control_reply_t *>(reply);
            RepeatBits server {};
            std::copy(std::begin(control->auto_repeats), std::end(control->auto_repeats), server.begin());
            takeRepeatAnswer(query, server);
        } else {
            // No answer: the key counts as one that repeated.
            m_repeatsAsked.assign(unsigned(query.keycode), false);
            if (m_releasedWhileAsked.test(unsigned(query.keycode))) {
                m_releasedWhileAsked.assign(unsigned(query.keycode), false);
                restoreRepeats(query.keycode);
            }
        }
        std::free(reply);
        std::free(error);
    }
}

// `server` is every key's repeat just before the stop of query.keycode's repeats.
void X11KeyEventSource::takeRepeatAnswer(const RepeatQuery &query, const RepeatBits &server)
{
    const int keycode = query.keycode;
    // Another key whose setting the server had changed since we last heard it: as it was.
    for (int other = 1; other < int(KeySet::size()); ++other) {
        if (other != keycode && repeatBit(query.written, other) != repeatBit(server, other)) {
            queueKeyRepeat(other, repeatBit(server, other));
            if (!repeatBit(server, other))
                m_repeatsStopped.assign(unsigned(other), false); // the user's own, now
        }
    }
    m_repeatsAsked.assign(unsigned(keycode), false);
    const bool released = m_releasedWhileAsked.test(unsigned(keycode));
    m_releasedWhileAsked.assign(unsigned(keycode), false);
    if (!repeatBit(server, keycode)) {
        // The user's keyboard does not repeat it: it stays so.
        m_repeatsStopped.assign(unsigned(keycode), false);
        setRepeatBit(*m_repeatingKeys, keycode, false);
        return;
    }
    if (released)
        restoreRepeats(keycode);
}

void X11KeyEventSource::stop()
{
    if (!m_connection)
        return;
    // Keys held now repeat again once we are gone, and the server has done every change of
    // repeats before we leave: what a leaving client wrote last may be dropped with it. The
    // server's answers about the keys stopped come first: a key that did not repeat stays so.
    if (m_repeatingKeys && m_repeatsStopped != KeySet()) {
        send();
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        takeRepeatAnswers();
        m_releasedWhileAsked = {};
        m_repeatsAsked = {};
        const KeySet stopped = std::exchange(m_repeatsStopped, {});
        stopped.forEachDifference(KeySet(), [this](int keycode) { queueKeyRepeat(keycode, true); });
    }
    // After them, the record goes. Keys the server was not told to repeat again (the connection
    // is lost) stay in it for the next start on this server.
    recordStoppedRepeats({});
    if (std::exchange(m_repeatsChanged, false) || !m_unsent.empty()) {
        send();
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    m_repeatQueries.clear();
    m_unsentRepeatQueries.clear();
    m_repeatsAskedAgain = false;
    m_repeatsChangedSince = false;
    m_reportsQuiet = false;
    m_notifier.reset();
    m_requested = {};
    m_listenerKeys = {};
    m_heldSwallowed = {};
    m_grabRequests.clear();
    m_unsent.clear();
    m_unsentCount = 0;
    m_unsentGrabs.clear();
    m_lastSeen = 0;
    m_lastRefused.reset();
    m_flushDue = false;
    m_pressPointer.reset();
    xcb_disconnect(m_connection); // drops every grab of this connection
    m_connection = nullptr;
    m_handler = nullptr;
}

QSet<int> X11KeyEventSource::grabbedKeyCodes()
{
    QSet<int> result;
    // The refusals, if any, and whatever came with them; then the answers to questions the
    // server's reports raised.
    for (int round = 0; round < 8 && m_connection; ++round) {
        send();
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        readEvents();
        if (m_repeatQueries.empty())
            break;
    }
    if (!m_connection)
        return result;
    for (unsigned int keycode = 0; keycode < KeySet::size(); ++keycode)
        if (m_requested.test(keycode))
            result.insert(keycode);
    return result;
}

const QList<int> &X11KeyEventSource::x11KeyCodes(int64_t macKeyCode)
{
    auto it = m_x11KeyCodes.find(macKeyCode);
    if (it == m_x11KeyCodes.end()) {
        QList<int> keycodes;
        for (int evdev : KeyCodes::evdevCodes(macKeyCode))
            keycodes.append(evdev + KeyCodes::x11Offset);
        if (macKeyCode == 80 && m_fnStandIn)
            keycodes.append(*m_fnStandIn + KeyCodes::x11Offset);
        it = m_x11KeyCodes.insert(macKeyCode, keycodes);
    }
    return *it;
}

void X11KeyEventSource::setSwallowableKeys(const QSet<int64_t> &keyCodes)
{
    if (!m_connection)
        return;
    m_listenerKeys = x11Keys(keyCodes);
    updateGrabs();
}

void X11KeyEventSource::updateGrabs()
{
    if (!m_connection || m_inHandler)
        return;
    const KeySet wanted = m_listenerKeys | m_heldSwallowed;
    if (wanted == m_requested)
        return;
    changeGrabs(wanted);
    if (m_reading) {
        m_flushDue = true; // readEvents() sends it when this batch of events is done
        return;
    }
    // Waiting for the socket may have read events as well; take them now rather than at the
    // next wake-up.
    if (send())
        QMetaObject::invokeMethod(this, &X11KeyEventSource::readEvents, Qt::QueuedConnection);
}

X11KeyEventSource::KeySet X11KeyEventSource::x11Keys(const QSet<int64_t> &keyCodes)
{
    // The listener names the same few sets over and over (shared copies compare at once).
    for (const auto &[codes, keys] : m_keySets)
        if (codes == keyCodes)
            return keys;
    KeySet keys;
    for (int64_t code : keyCodes)
        for (int keycode : x11KeyCodes(code))
            if (keycode > 0 && keycode < int(KeySet::size()))
                keys.set(unsigned(keycode));
    m_keySets[m_nextKeySet] = { keyCodes, keys };
    m_nextKeySet = (m_nextKeySet + 1) % m_keySets.size();
    return keys;
}

void X11KeyEventSource::changeGrabs(const KeySet &keys)
{
    const unsigned int change = ++m_changeCount;
    constexpr size_t grabSize = sizeof(xcb_grab_key_request_t);
    keys.forEachDifference(m_requested, [&](int keycode) {
        if (keys.test(unsigned(keycode))) {
            const unsigned int count = unsigned(m_keyGrabs.size() / grabSize);
            m_unsentGrabs.push_back({ m_unsentCount, count, keycode, change });
            const size_t first = m_unsent.size();
            m_unsent.insert(m_unsent.end(), m_keyGrabs.begin(), m_keyGrabs.end());
            for (size_t at = first + offsetof(xcb_grab_key_request_t, key); at < m_unsent.size();
                 at += grabSize)
                m_unsent[at] = uint8_t(keycode);
            m_unsentCount += count;
        } else {
            // All modifier states at once: the server removes this connection's grabs only.
            xcb_ungrab_key_request_t ungrab {};
            ungrab.major_opcode = XCB_UNGRAB_KEY;
            ungrab.key = xcb_keycode_t(keycode);
            ungrab.length = sizeof ungrab / 4;
            ungrab.grab_window = m_root;
            ungrab.modifiers = XCB_MOD_MASK_ANY;
            queue(ungrab);
        }
    });
    m_requested = keys;
}

template <class Request> void X11KeyEventSource::queue(const Request &request)
{
    static_assert(sizeof(Request) % 4 == 0, "X requests are whole 4-byte units");
    queueBytes(reinterpret_cast<const uint8_t *>(&request), sizeof(Request));
}

// One whole request, its length a multiple of 4.
void X11KeyEventSource::queueBytes(const uint8_t *bytes, size_t size)
{
    m_unsent.insert(m_unsent.end(), bytes, bytes + size);
    ++m_unsentCount;
}

// xcb takes the socket back before it sends a request of its own. Ours are all written by the
// time send() returns, so there is nothing to hand over.
void X11KeyEventSource::socketWanted(void *) { }

// Writes the queued requests to the X socket in one system call. xcb is told how many went
// out, so its sequence numbers stay right. True when the socket could not take them all at once
// and xcb waited for it: it may have read events meanwhile, which are then in its queue.
bool X11KeyEventSource::send()
{
    if (m_unsent.empty())
        return false;
    // After our changes of repeats the server reports another client's again.
    if (std::exchange(m_reportsQuiet, false))
        queueRepeatReports(true);
    // The server numbers what it sends with 16 bits of the request count; xcb widens them from
    // the last one it read. A request with an answer now and then keeps that within reach
    // when no event comes for a long time.
    uint64_t sent = 0;
    if (xcb_take_socket(m_connection, &X11KeyEventSource::socketWanted, this, 0, &sent)
        && unsigned(sent + m_unsentCount) - m_lastSeen > 0x8000u) {
        const unsigned int sync = xcb_get_input_focus(m_connection).sequence;
        xcb_discard_reply(m_connection, sync);
        m_lastSeen = sync;
        if (!xcb_take_socket(m_connection, &X11KeyEventSource::socketWanted, this, 0, &sent))
            sent = 0;
    }
    if (xcb_connection_has_error(m_connection)) {
        // Reading finds the lost connection and stops the source.
        m_unsent.clear();
        m_unsentCount = 0;
        m_unsentGrabs.clear();
        m_unsentRepeatQueries.clear();
        return false;
    }
    for (RepeatQuery query : m_unsentRepeatQueries) {
        query.sequence = unsigned(sent + 1 + query.sequence);
        m_repeatQueries.push_back(query);
    }
    m_unsentRepeatQueries.clear();
    for (GrabRequest grab : m_unsentGrabs) {
        grab.sequence = unsigned(sent + 1 + grab.sequence);
        m_grabRequests.push_back(grab);
    }
    m_unsentGrabs.clear();
    // Requests whose answers never came (no event followed them) are not kept for ever.
    while (m_grabRequests.size() > 1024)
        m_grabRequests.pop_front();

    const int fd = xcb_get_file_descriptor(m_connection);
    size_t written = 0;
    bool broken = false;
    while (written < m_unsent.size()) {
        const ssize_t n
            = ::send(fd, m_unsent.data() + written, m_unsent.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            written += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else {
            broken = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
    }
    // xcb counts the requests (given no bytes, that is all it does), so its sequence numbers stay
    // right. A full socket: it writes the rest once the server reads, as its own flush would. A
    // broken one: reading finds it.
    iovec rest { m_unsent.data() + written, m_unsent.size() - written };
    const bool wait = rest.iov_len > 0 && !broken;
    xcb_writev(m_connection, &rest, wait ? 1 : 0, m_unsentCount);
    m_unsent.clear();
    m_unsentCount = 0;
    return wait;
}

void X11KeyEventSource::forgetHandledRequests(unsigned int sequence)
{
    m_lastSeen = sequence;
    // The server answers in order: what it sent after a request's error comes after the error.
    while (!m_grabRequests.empty()) {
        const GrabRequest &grab = m_grabRequests.front();
        if (int(grab.sequence + grab.count - 1 - sequence) >= 0)
            break;
        m_grabRequests.pop_front();
    }
}

void X11KeyEventSource::handleError(const xcb_generic_error_t *error)
{
    // Our only property requests are the record's.
    if (error->major_code == XCB_CHANGE_PROPERTY || error->major_code == XCB_DELETE_PROPERTY) {
        recordRefused(error->error_code);
        return;
    }
    if (error->major_code != XCB_GRAB_KEY)
        return;
    for (const GrabRequest &grab : m_grabRequests) {
        if (error->full_sequence - grab.sequence >= grab.count)
            continue;
        // Another program holds the key with these modifiers; it then reaches applications as well.
        const std::pair<unsigned int, int> refused { grab.change, grab.keycode };
        if (m_lastRefused != refused)
            logKeys(QStringLiteral("Cannot grab key code %1 (X error %2)")
                        .arg(grab.keycode)
                        .arg(error->error_code));
        m_lastRefused = refused;
        return;
    }
}

void X11KeyEventSource::deliver(int keycode, X11KeyStream::Kind kind)
{
    using Kind = X11KeyStream::Kind;
    const int value = kind == Kind::Release ? 0 : (kind == Kind::Repeat ? 2 : 1);
    bool pass = true;
    if (const auto translated = m_translator.translate(keycode - KeyCodes::x11Offset, value)) {
        if (m_handler) {
            m_delivered = true;
            m_inHandler = true;
            pass = m_handler(*translated);
            m_inHandler = false;
        }
    }
    if (keycode <= 0 || keycode >= int(KeySet::size()))
        return;
    // The press decides; its repeats and what the listener asks for meanwhile do not.
    if (kind == Kind::Press) {
        m_heldSwallowed.assign(unsigned(keycode), !pass && m_requested.test(unsigned(keycode)));
    } else if (kind == Kind::Release) {
        m_heldSwallowed.assign(unsigned(keycode), false);
        takeRepeatAnswers();
        restoreRepeats(keycode);
    }
    updateGrabs();
}

void X11KeyEventSource::readEvents()
{
    if (m_reading || !m_connection)
        return;
    m_reading = true;
    m_answerAwaited = false;
    // A window the handler puts up at the pointer, now or at the end of the batch, goes where
    // the key's own event found the pointer: no question to the server while the user waits.
    PointerHint::Scope pointer;
    const auto pressPointer
        = [this] { return m_pressPointer ? std::optional(m_pressPointer->at) : std::nullopt; };
    pointer.set(pressPointer());
    // One read of the socket per wake-up; what comes later wakes us again.
    xcb_generic_event_t *event = xcb_poll_for_event(m_connection);
    if (!event && xcb_connection_has_error(m_connection)) {
        logKeys(QStringLiteral("Lost the connection to the X server"));
        stop();
    }
    while (m_connection) {
        if (!event) {
            m_keys.flush(m_emit);
            if (!m_connection)
                break;
            // Looking for the server's answers may have read events as well.
            takeRepeatAnswers();
            if ((event = xcb_poll_for_queued_event(m_connection)))
                continue;
            // The keys let repeat again this batch are on their way to the server: the record,
            // changed after them, names them no more.
            recordStoppedRepeats(m_repeatsStopped);
            if (!m_flushDue)
                break;
            // One write for the whole batch. Nothing has been read since, unless the write had to
            // wait for the socket: the server's answers to it come with a later wake-up, which
            // looks for them then rather than asking the socket again now.
            m_flushDue = false;
            if (!send())
                break;
            m_answerAwaited = false;
            event = xcb_poll_for_queued_event(m_connection);
            continue;
        }
        handle(event);
        pointer.set(pressPointer());
        std::free(event);
        event = m_connection ? xcb_poll_for_queued_event(m_connection) : nullptr;
    }
    std::free(event);
    m_reading = false;
    m_answerAwaited = false;
    // The key is up: later batches know nothing of the pointer (this one keeps its place).
    if (m_pressPointer && m_pressPointer->released)
        m_pressPointer.reset();
    // The batch is decided and its grab changes are sent: what the handler left for afterwards
    // runs now. Last, as it may stop this source.
    if (std::exchange(m_delivered, false) && m_batchDone)
        m_batchDone();
}

// The press of a grabbed key has been kept from the application; the grab of the whole keyboard
// that came with it must not keep the next keys too. The server activated that grab before it
// reported the press, so the raw press (which comes first) can give it up already and the core
// press then needs nothing more; an ungrab with no grab active, or one older than the grab,
// does nothing.
void X11KeyEventSource::giveUpKeyboardGrab(int keycode, uint32_t time)
{
    if (m_ungrabbedFor == std::pair { keycode, time })
        return;
    m_ungrabbedFor = { keycode, time };
    // The repeats stop first, while the grab still holds any that come meanwhile.
    if (keycode > 0 && keycode < int(KeySet::size()) && m_requested.test(unsigned(keycode)))
        stopRepeats(keycode);
    xcb_ungrab_keyboard_request_t ungrab {};
    ungrab.major_opcode = XCB_UNGRAB_KEYBOARD;
    ungrab.length = sizeof ungrab / 4;
    ungrab.time = time;
    queue(ungrab);
    m_flushDue = true;
}

void X11KeyEventSource::handle(const xcb_generic_event_t *event)
{
    const uint8_t type = event->response_type & 0x7f;
    if (type == 0)
        handleError(reinterpret_cast<const xcb_generic_error_t *>(event));
    forgetHandledRequests(event->full_sequence);
    if (type == XCB_GE_GENERIC) {
        auto *generic = reinterpret_cast<const xcb_ge_generic_event_t *>(event);
        auto *raw = reinterpret_cast<const xcb_input_raw_key_press_event_t *>(event);
        if (raw->extension == m_xiOpcode
            && (generic->event_type == XCB_INPUT_RAW_KEY_PRESS
                || generic->event_type == XCB_INPUT_RAW_KEY_RELEASE)) {
            const bool repeat = raw->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT;
            if (generic->event_type == XCB_INPUT_RAW_KEY_PRESS && !repeat && raw->detail < KeySet::size()
                && m_requested.test(raw->detail))
                giveUpKeyboardGrab(int(raw->detail), raw->time);
            if (generic->event_type == XCB_INPUT_RAW_KEY_RELEASE)
                noteRelease(int(raw->detail), raw->time);
            m_keys.take({ int(raw->detail), generic->event_type == XCB_INPUT_RAW_KEY_PRESS, repeat, raw->time,
                            false },
                m_emit);
        }
    } else if (m_xkbFirstEvent && type == m_xkbFirstEvent) {
        const auto *notify = reinterpret_cast<const xcb_xkb_controls_notify_event_t *>(event);
        if (notify->xkbType == XCB_XKB_CONTROLS_NOTIFY
            && (notify->changedControls & XCB_XKB_CONTROL_PER_KEY_REPEAT))
            askRepeatingKeys();
    } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        // While one of our grabs is active the server reports the key to us only as a core
        // event (the raw release in particular never comes).
        auto *core = reinterpret_cast<const xcb_key_press_event_t *>(event);
        if (type == XCB_KEY_PRESS) {
            giveUpKeyboardGrab(core->detail, core->time);
            notePointer(*core);
        } else {
            noteRelease(core->detail, core->time);
        }
        m_keys.take({ core->detail, type == XCB_KEY_PRESS, false, core->time, true }, m_emit);
    }
}

// A grabbed key's press comes to us as a core event, which carries the pointer's place.
void X11KeyEventSource::notePointer(const xcb_key_press_event_t &core)
{
    if (!core.same_screen) {
        m_pressPointer.reset(); // the pointer is on another X screen than our root window
        return;
    }
    m_pressPointer = PressPointer { core.detail, core.time, QPoint(core.root_x, core.root_y) };
}

// The place holds for a tap: the hand is on the keys, not on the mouse. After a longer hold the
// pointer may have moved, and a window shown at the release asks the server where it is.
void X11KeyEventSource::noteRelease(int keycode, uint32_t time)
{
    constexpr uint32_t TapSpanMs = 1000;
    if (!m_pressPointer || m_pressPointer->keycode != keycode)
        return;
    if (uint32_t(time - m_pressPointer->time) > TapSpanMs)
        m_pressPointer.reset();
    else
        m_pressPointer->released = true;
}
