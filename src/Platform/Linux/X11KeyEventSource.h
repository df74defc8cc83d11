#pragma once

#include "Platform/KeyCodes.h"
#include "Platform/KeyEventSource.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QSet>

#include <xcb/xcb.h>

#include <array>
#include <bit>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

// X key codes, a bit each. A change of grabs visits only the keys that change.
class X11KeySet
{
public:
    static constexpr unsigned int size() { return 256; }
    bool test(unsigned int keycode) const { return (m_words[keycode / 64] >> (keycode % 64)) & 1; }
    void set(unsigned int keycode) { m_words[keycode / 64] |= uint64_t(1) << (keycode % 64); }
    void assign(unsigned int keycode, bool value)
    {
        const uint64_t bit = uint64_t(1) << (keycode % 64);
        m_words[keycode / 64] = value ? (m_words[keycode / 64] | bit) : (m_words[keycode / 64] & ~bit);
    }
    bool operator==(const X11KeySet &) const = default;
    X11KeySet operator|(const X11KeySet &other) const
    {
        X11KeySet both;
        for (size_t word = 0; word < m_words.size(); ++word)
            both.m_words[word] = m_words[word] | other.m_words[word];
        return both;
    }
    // Calls visit(keycode) for each key in one of the two sets and not in the other.
    template <class Visit> void forEachDifference(const X11KeySet &other, Visit visit) const
    {
        for (unsigned int word = 0; word < m_words.size(); ++word)
            for (uint64_t bits = m_words[word] ^ other.m_words[word]; bits; bits &= bits - 1)
                visit(int(word * 64 + unsigned(std::countr_zero(bits))));
    }

private:
    std::array<uint64_t, 4> m_words {};
};

// The X server's key events as presses, repeats and releases, one of each per key event the
// user made. A grabbed key can come both as a raw and as a core event, with the same time on
// both; a press of a key already down is the server's auto-repeat. A server that will not tell
// a client about repeats (no detectable auto-repeat) repeats a held key as a release and a press
// at the same server time: told so, the stream takes such a pair for one repeat, and holds each
// release back until the next event, or the end of the batch, shows which it is.
class X11KeyStream
{
public:
    struct Event
    {
        int keycode;
        bool press;
        bool repeat; // the server marked it as a repeat (raw events)
        uint32_t time;
        bool core; // a core event, else a raw one
    };
    enum class Kind { Press, Repeat, Release };
    using Emit = std::function<void(int keycode, Kind kind)>;

    void setRepeatsInPairs(bool pairs) { m_pairs = pairs; }
    void reset();
    void take(const Event &event, const Emit &emit);
    // The end of a batch of events: a release held back is a release.
    void flush(const Emit &emit);

private:
    void pass(Event event, const Emit &emit);

    struct Seen
    {
        int keycode;
        bool press;
        uint32_t time;
        bool core;
        bool operator==(const Seen &) const = default;
    };
    QList<Seen> m_recent;
    X11KeySet m_down; // keys pressed and not yet released, as the events told
    bool m_pairs = false;
    std::optional<Event> m_heldRelease;
};

// Watches the X11 keyboard through XInput2 raw key events on the root window (every key, in
// every application). X11 cannot keep a key from an application once it was seen, so the keys
// the listener would swallow are grabbed beforehand: F19 (and the stand-in fn key) always, the
// combination keys while fn is held, Return and Space while a recording waits. A key kept from
// the applications at its press stays grabbed until its own release, whatever the listener asks
// for meanwhile, so that the server's repeats of it are kept too. A grabbed key still arrives
// here as a raw event. Grabs match exact modifier states, so each key is grabbed with Shift and
// with the stand-in's own modifier (a Ctrl or Alt key as fn) as well. A held key is one press
// whatever the server's auto-repeat: its repeats reach the listener as such.
//
// The press of a grabbed key takes the whole keyboard, and the application in front sees its focus
// go and come back; the keyboard is given back at once, so that keys typed while fn is held reach
// that application. Each repeat of the key would take the keyboard again, so the server's repeats
// of a grabbed key are stopped (through XKB's per-key repeat, before the keyboard is given back)
// from its press until its release: one focus change per held key. A repeat that came before the
// stop is handled as a repeat. Only the held key's own repeat is ours to change: the copy of every
// key's setting the stop writes follows the server's reports of changes, the server's setting is
// asked for with the stop, a key the user had set not to repeat stays so, and any other key the
// stop's copy of the setting differed on is set back, one key at a time, to what the server had. At
// the release the key repeats again, changed alone. The keys stopped are noted on the X server
// itself, in a property of the root window written before they stop and removed after they repeat
// again: it ends with the server, no other display sees it, and nothing is written to disk. Each
// running program has a record of its own there, and a selection that tells it runs. A start lets
// the keys of a run that ended without its releases (a crash) repeat again, and leaves the records
// of running programs alone; a key that cannot be noted is not stopped.
//
// Key events never wait for the X server: a change of grabs is sent as it is, and a grab the
// server refuses (a key another program holds) comes back as an error among the next events,
// matched to its key by the request's sequence number. The requests of one batch of events are
// written to the X socket at once in one system call (xcb would poll the socket before each
// write); a key's grabs go with one ungrab for all its modifier states.
class X11KeyEventSource : public QObject, public KeyEventSource
{
    Q_OBJECT
public:
    // displayName empty: $DISPLAY. earlierRecord: where an earlier version noted the keys whose
    // repeats it stopped, read once (empty: none). recordWindow: the window whose property notes
    // the keys stopped now (0: the root window).
    explicit X11KeyEventSource(std::optional<int> fnStandIn = std::nullopt, QString displayName = {},
        QString earlierRecord = earlierRecordPath(QString()), uint32_t recordWindow = 0);
    ~X11KeyEventSource() override;

    QString name() const override { return QStringLiteral("X11"); }
    bool start(Handler handler) override;
    void stop() override;
    bool isRunning() const override { return m_connection != nullptr; }
    void setSwallowableKeys(const QSet<int64_t> &keyCodes) override;
    void setBatchDoneHandler(std::function<void()> batchDone) override { m_batchDone = std::move(batchDone); }

    // X key codes grabbed now, once the X server has handled every request so far and its
    // answers are read (tests; waits for the server).
    QSet<int> grabbedKeyCodes();

    // Where an earlier version noted the keys whose repeats it stopped: "dictra-stopped-repeats"
    // in the user's runtime folder, else in dataFolder; empty when there is neither.
    static QString earlierRecordPath(const QString &dataFolder = {});
    // The name of the root window's property that notes the keys whose repeats are stopped; a
    // run beside others on the same X server takes a numbered one ("_DICTRA_STOPPED_REPEATS_1"),
    // and owns the selection of the same name and number as recordOwnerName while it runs.
    static constexpr const char *recordPropertyName = "_DICTRA_STOPPED_REPEATS";
    static constexpr const char *recordOwnerName = "_DICTRA_STOPPED_REPEATS_OWNER";
    static constexpr int RecordCount = 16; // runs on one X server that note their keys

private:
    using KeySet = X11KeySet;

    // The grabs of one key (one per modifier state), sent and not yet known to have been handled.
    struct GrabRequest
    {
        unsigned int sequence; // of the first; while unsent: its place among the requests waiting
        unsigned int count;
        int keycode;
        unsigned int change; // grabs of one change are reported together
    };

    using RepeatBits = std::array<uint8_t, 32>;
    // The server's setting of every key's repeat, asked for with the stop of a key's repeats, or
    // after the server reported a change (keycode 0).
    struct RepeatQuery
    {
        unsigned int sequence; // while unsent: its place among the requests waiting
        int keycode;
        RepeatBits written; // the setting the stop wrote
        unsigned int ownChanges = 0; // our changes of repeats asked for before this question
    };

    static bool reportRepeatsAsPresses(xcb_connection_t *connection);
    static std::optional<RepeatBits> repeatingKeys(xcb_connection_t *connection);
    void takeRecord(xcb_connection_t *connection);
    void forgetEarlierRecord();
    void recordStoppedRepeats(const KeySet &keys);
    void recordRefused(uint8_t errorCode);
    void quietRepeatReports();
    void queueRepeatReports(bool on);
    void askRepeatingKeys();
    void stopRepeats(int keycode);
    void restoreRepeats(int keycode);
    void queueKeyRepeat(int keycode, bool repeats);
    void takeRepeatAnswers();
    void takeRepeatAnswer(const RepeatQuery &query, const RepeatBits &server);
    void readEvents();
    void handle(const xcb_generic_event_t *event);
    void handleError(const xcb_generic_error_t *error);
    void forgetHandledRequests(unsigned int sequence);
    void deliver(int keycode, X11KeyStream::Kind kind);
    void updateGrabs();
    void giveUpKeyboardGrab(int keycode, uint32_t time);
    KeySet x11Keys(const QSet<int64_t> &keyCodes);
    void changeGrabs(const KeySet &keys);
    template <class Request> void queue(const Request &request);
    void queueBytes(const uint8_t *bytes, size_t size);
    bool send();
    static void socketWanted(void *source);
    const QList<int> &x11KeyCodes(int64_t macKeyCode);

    X11KeyStream m_keys;
    X11KeyStream::Emit m_emit;
    std::optional<int> m_fnStandIn;
    QString m_displayName;
    Handler m_handler;
    std::function<void()> m_batchDone;
    bool m_delivered = false; // the handler saw an event in this batch
    xcb_connection_t *m_connection = nullptr;
    uint32_t m_root = 0;
    uint8_t m_xiOpcode = 0;
    std::vector<uint8_t> m_keyGrabs; // the grab requests of a key, one per modifier state, key left 0
    std::unique_ptr<QSocketNotifier> m_notifier;
    KeyCodes::Translator m_translator;
    QHash<int64_t, QList<int>> m_x11KeyCodes;
    std::array<std::pair<QSet<int64_t>, KeySet>, 4> m_keySets {}; // the last sets named, in X key codes
    size_t m_nextKeySet = 0;
    KeySet m_requested;
    KeySet m_listenerKeys; // the keys the listener would swallow now
    KeySet m_heldSwallowed; // keys kept from the applications at their press and still down
    bool m_inHandler = false; // the grabs are settled once the handler has decided
    std::deque<GrabRequest> m_grabRequests;
    // Requests waiting for the end of the batch, as they go on the wire, and the grabs among them.
    std::vector<uint8_t> m_unsent;
    unsigned int m_unsentCount = 0;
    std::vector<GrabRequest> m_unsentGrabs;
    unsigned int m_lastSeen = 0; // sequence number of the last event or answer from the server
    unsigned int m_changeCount = 0;
    std::optional<std::pair<unsigned int, int>> m_lastRefused; // change and key code
    std::pair<int, uint32_t> m_ungrabbedFor { 0, 0 }; // key and server time of the last grab given up
    // The server's per-key auto-repeat (a bit per key) as last heard, with our changes; none
    // without XKB. The keys whose repeats we stopped at their press (or may have: the server's
    // answer is on its way), until their release has been sent.
    std::optional<RepeatBits> m_repeatingKeys;
    uint8_t m_xkbOpcode = 0;
    uint8_t m_xkbFirstEvent = 0;
    unsigned int m_ownRepeatChanges = 0;
    bool m_repeatsAskedAgain = false; // a question after a reported change is on its way
    bool m_repeatsChangedSince = false; // and the server reported another since it was asked
    bool m_reportsQuiet = false; // the requests waiting stop the server's reports of repeat changes
    KeySet m_repeatsStopped;
    KeySet m_repeatsAsked; // stopped, and the server's setting before the stop not yet heard
    KeySet m_releasedWhileAsked;
    std::deque<RepeatQuery> m_repeatQueries;
    std::vector<RepeatQuery> m_unsentRepeatQueries;
    bool m_repeatsChanged = false; // since start
    QString m_earlierRecord;
    uint32_t m_recordWindow; // as given; 0: the root window
    uint32_t m_recordOn = 0; // the window whose property notes the keys stopped
    uint32_t m_recordAtom = 0; // this run's record
    uint32_t m_runWindow = 0; // owns this run's selection
    KeySet m_recorded; // the keys the record names, with what is on its way to the server
    bool m_recordRefused = false; // the server refused a change of the record: no key stops
    bool m_reading = false;
    bool m_answerAwaited = false; // this batch looked for the server's next answer, not yet come
    bool m_flushDue = false; // requests queued while reading go out once the events are read
    // Where the pointer was at the last press of a grabbed key, as its core event told: the
    // handler's windows are placed there until the batch with the key's release is done.
    struct PressPointer
    {
        int keycode;
        uint32_t time;
        QPoint at;
        bool released = false;
    };
    std::optional<PressPointer> m_pressPointer;
    void notePointer(const xcb_key_press_event_t &core);
    void noteRelease(int keycode, uint32_t time);
};
