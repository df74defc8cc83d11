/*
 * Checks how Linux evdev codes and values become KeyEvent records of type, key code and modifier
 * flags. A Translator remembers which modifiers are down, so a row feeds its whole sequence to one
 * translator and compares the resulting events in order. The other tests cover a key standing in
 * for F19, the reverse lookup and the parsing of key names.
 */
#include "Platform/KeyCodes.h"

#include <QTest>

#include <linux/input-event-codes.h>

Q_DECLARE_METATYPE(KeyEvent)

using Presses = QList<QPair<int, int>>;

class tst_KeyCodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Synthetic input_event sequences as a keyboard reports them, and what the listener sees.
    void translate_data()
    {
        QTest::addColumn<Presses>("input");
        QTest::addColumn<QList<KeyEvent>>("expected");
        using E = KeyEvent;
        QTest::addRow("F19 press, repeat, release")
            << Presses { { KEY_F19, 1 }, { KEY_F19, 2 }, { KEY_F19, 0 } }
            << QList<E> { { E::KeyDown, 80, 0 }, { E::KeyDown, 80, 0 }, { E::KeyUp, 80, 0 } };
        // Evdev reports 1 for a press, 2 for a repeat and 0 for a release. Repeating a modifier
        // changes no flag, so three inputs give two events.
        QTest::addRow("KEY_FN is the fn modifier") << Presses { { KEY_FN, 1 }, { KEY_FN, 2 },
            { KEY_FN, 0 } } << QList<E> { { E::FlagsChanged, 63, 0x800000 }, { E::FlagsChanged, 63, 0 } };
        // Both shifts share the flag 0x20000: releasing the left one still reports it because the
        // right one is down, and the second release clears it.
        QTest::addRow("shift pair keeps the flag until both are up")
            << Presses { { KEY_LEFTSHIFT, 1 }, { KEY_RIGHTSHIFT, 1 }, { KEY_LEFTSHIFT, 0 },
                   { KEY_RIGHTSHIFT, 0 } }
            << QList<E> { { E::FlagsChanged, 56, 0x20000 }, { E::FlagsChanged, 60, 0x20000 },
                   { E::FlagsChanged, 56, 0x20000 }, { E::FlagsChanged, 60, 0 } };
        QTest::addRow("letters with shift held carry the flag")
            << Presses { { KEY_LEFTSHIFT, 1 }, { KEY_Q, 1 }, { KEY_Q, 0 } }
            << QList<E> { { E::FlagsChanged, 56, 0x20000 }, { E::KeyDown, 12, 0x20000 },
                   { E::KeyUp, 12, 0x20000 } };
        QTest::addRow("combination and confirm keys")
            << Presses { { KEY_R, 1 }, { KEY_T, 1 }, { KEY_I, 1 }, { KEY_ENTER, 1 }, { KEY_SPACE, 1 },
                   { KEY_ESC, 1 } }
            << QList<E> { { E::KeyDown, 15, 0 }, { E::KeyDown, 17, 0 }, { E::KeyDown, 34, 0 },
                   { E::KeyDown, 36, 0 }, { E::KeyDown, 49, 0 }, { E::KeyDown, 53, 0 } };
        // Four inputs give three events: the release of the volume key yields none.
        QTest::addRow("media keys are system-defined") << Presses {
            { KEY_VOLUMEUP, 1 }, { KEY_VOLUMEUP, 2 }, { KEY_VOLUMEUP, 0 }, { KEY_BRIGHTNESSDOWN, 1 }
        } << QList<E> { { E::SystemDefined, 0, 0 }, { E::SystemDefined, 0, 0 }, { E::SystemDefined, 0, 0 } };
        // Flags combine bit by bit: 0x40000 for control and 0x100000 for meta give 0x140000, and
        // releasing control leaves 0x100000.
        QTest::addRow("control and meta flags")
            << Presses { { KEY_LEFTCTRL, 1 }, { KEY_LEFTMETA, 1 }, { KEY_LEFTCTRL, 0 } }
            << QList<E> { { E::FlagsChanged, 59, 0x40000 }, { E::FlagsChanged, 55, 0x140000 },
                   { E::FlagsChanged, 59, 0x100000 } };
        // The offset 0x10000 lifts the code clear of the small key codes in the other rows.
        QTest::addRow("unknown keys never look like listener keys")
            << Presses { { KEY_PROG1, 1 } } << QList<E> { { E::KeyDown, 0x10000 + KEY_PROG1, 0 } };
    }
    void translate()
    {
        QFETCH(Presses, input);
        QFETCH(QList<KeyEvent>, expected);
        KeyCodes::Translator translator;
        QList<KeyEvent> seen;
        for (const auto &[code, value] : input)
            if (const auto e = translator.translate(code, value))
                seen.append(*e);
        // Sizes are compared first because the loop indexes expected by the length of seen.
        QCOMPARE(seen.size(), expected.size());
        for (int i = 0; i < seen.size(); ++i) {
            QCOMPARE(seen[i].type, expected[i].type);
            QCOMPARE(seen[i].keyCode, expected[i].keyCode);
            QCOMPARE(seen[i].flags, expected[i].flags);
        }
    }

    void standInActsAsF19()
    {
        // The right control key now gives F19's code 80 and a plain KeyUp instead of FlagsChanged.
        KeyCodes::Translator translator(KEY_RIGHTCTRL);
        QCOMPARE(translator.translate(KEY_RIGHTCTRL, 1)->keyCode, 80);
        QCOMPARE(translator.translate(KEY_RIGHTCTRL, 0)->type, uint32_t(KeyEvent::KeyUp));
        QCOMPARE(translator.flags(), uint64_t(0)); // not a control modifier any more
    }

    void reverseTable()
    {
        QCOMPARE(KeyCodes::evdevCodes(80), QList<int> { KEY_F19 });
        QCOMPARE(KeyCodes::evdevCodes(12), QList<int> { KEY_Q });
        QCOMPARE(KeyCodes::evdevCodes(36), QList<int> { KEY_ENTER });
    }

    void standInNames()
    {
        QCOMPARE(KeyCodes::evdevCodeFromName("KEY_RIGHTCTRL"), std::optional<int>(KEY_RIGHTCTRL));
        QCOMPARE(KeyCodes::evdevCodeFromName("key_compose"), std::optional<int>(KEY_COMPOSE));
        // A plain decimal number is taken as the code itself; unknown names and negative numbers
        // give no value.
        QCOMPARE(KeyCodes::evdevCodeFromName("97"), std::optional<int>(97));
        QVERIFY(!KeyCodes::evdevCodeFromName("KEY_NOPE"));
        QVERIFY(!KeyCodes::evdevCodeFromName("-3"));
    }
};

QTEST_GUILESS_MAIN(tst_KeyCodes)
#include "tst_KeyCodes.moc"
