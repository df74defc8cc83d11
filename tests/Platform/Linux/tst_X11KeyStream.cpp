#include "Core/KeyListener.h"
#include "Platform/Fake/FakeKeyEventSource.h"
#include "Platform/KeyCodes.h"
#include "Platform/Linux/X11KeyEventSource.h"

#include <QTest>

namespace {
constexpr int F19 = 197;

using Event = X11KeyStream::Event;
using Events = QList<Event>;

Event core(int keycode, bool press, uint32_t time)
{
    return { keycode, press, false, time, true };
}

// F19 held for two seconds, as the X server reports it to the client whose grab it is
// when it will not tell that client about repeats: from the repeat delay on, each repeat is a
// release and a press at one server time.
Events f19HeldInPairs()
{
    Events events { core(F19, true, 1000) };
    for (uint32_t time = 1660; time < 3000; time += 40) {
        events.append(core(F19, false, time));
        events.append(core(F19, true, time));
    }
    events.append(core(F19, false, 3000));
    return events;
}
} // namespace

// The X11 key source's reading of the server's events, with the real listener deciding what
// they mean.
class tst_X11KeyStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void heldKeyIsOnePress_data()
    {
        QTest::addColumn<bool>("pairs"); // the server sends repeats as release and press pairs
        QTest::addColumn<Events>("events");
        QTest::addColumn<QStringList>("expected");
        QTest::addRow("held fn, repeats in pairs")
            << true << f19HeldInPairs() << QStringList { "start transcribe" };
        QTest::addRow("two quick taps where repeats are told apart")
            << false
            << Events { core(F19, true, 1000), core(F19, false, 1040), core(F19, true, 1040),
                   core(F19, false, 1080) }
            << QStringList { "start transcribe", "confirm" };
        QTest::addRow("a release and a press apart in time")
            << true
            << Events { core(F19, true, 1000), core(F19, false, 1040), core(F19, true, 1041),
                   core(F19, false, 1080) }
            << QStringList { "start transcribe", "confirm" };
    }
    void heldKeyIsOnePress()
    {
        QFETCH(bool, pairs);
        QFETCH(Events, events);
        QFETCH(QStringList, expected);
        FakeKeyEventSource source;
        KeyListener listener(source);
        QStringList calls;
        listener.onPersistentRecordingStart
            = [&calls](RecordingMode m) { calls.append("start " + RecordingModes::rawValue(m)); };
        listener.onPersistentRecordingConfirm = [&calls] { calls.append("confirm"); };
        listener.start();

        X11KeyStream stream;
        stream.setRepeatsInPairs(pairs);
        KeyCodes::Translator translator;
        const X11KeyStream::Emit emit = [&](int keycode, X11KeyStream::Kind kind) {
            const int value
                = kind == X11KeyStream::Kind::Release ? 0 : (kind == X11KeyStream::Kind::Repeat ? 2 : 1);
            if (const auto event = translator.translate(keycode - KeyCodes::x11Offset, value))
                listener.handleEvent(*event);
        };
        for (const Event &event : std::as_const(events))
            stream.take(event, emit);
        stream.flush(emit);
        QTRY_COMPARE(calls, expected);
        QTest::qWait(100); // the callbacks are posted: nothing more follows
        QCOMPARE(calls, expected);
    }
};

QTEST_GUILESS_MAIN(tst_X11KeyStream)
#include "tst_X11KeyStream.moc"
