/*
 * Checks the Text helpers: counting and cutting by grapheme, canonical equality, lower case and
 * trimming, and the text and number forms of times and UUIDs. Most tests compare with fixed
 * tables. The long-text test instead builds random strings from a fixed seed and works out the
 * right cuts from QTextBoundaryFinder over the whole string. The emoji and accent constants below
 * serve both the grapheme table and those random strings, since each is a single grapheme made of
 * several UTF-16 units.
 */
#include "TestSupport.h"

#include "Utils/TextUtils.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QtTest>

namespace {
// Three surrogate pairs and two joiners: eight UTF-16 units that count as one grapheme.
const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // ZWJ sequence
const QString thumbsUpDark = QStringLiteral("\U0001F44D\U0001F3FD"); // with skin tone
const QString flagCN = QStringLiteral("\U0001F1E8\U0001F1F3");
const QString eAcute = QStringLiteral("e\u0301"); // e + combining acute
QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
}
} // namespace

class tst_TextUtils : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void graphemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("count");
        QTest::addColumn<QString>("prefix2");
        QTest::addColumn<QString>("suffix2");
        QTest::addRow("empty") << QString() << qsizetype(0) << QString() << QString();
        QTest::addRow("ascii") << QStringLiteral("abcd") << qsizetype(4) << QStringLiteral("ab")
                               << QStringLiteral("cd");
        QTest::addRow("chinese") << QStringLiteral("你好世界") << qsizetype(4) << QStringLiteral("你好")
                                 << QStringLiteral("世界");
        QTest::addRow("combining mark")
            << (QStringLiteral("a") + eAcute + QStringLiteral("b")) << qsizetype(3)
            << (QStringLiteral("a") + eAcute) << (eAcute + QStringLiteral("b"));
        QTest::addRow("zwj family") << (QStringLiteral("x") + family + QStringLiteral("y")) << qsizetype(3)
                                    << (QStringLiteral("x") + family) << (family + QStringLiteral("y"));
        QTest::addRow("skin tone and flag") << (thumbsUpDark + flagCN + QStringLiteral("!")) << qsizetype(3)
                                            << (thumbsUpDark + flagCN) << (flagCN + QStringLiteral("!"));
        // Asking for two graphemes where there is one gives the whole text back, from either end.
        QTest::addRow("shorter than the cut") << family << qsizetype(1) << family << family;
        // Four units but three graphemes, so a cut after two must keep CR and LF together.
        QTest::addRow("crlf is one") << QStringLiteral("a\r\nb") << qsizetype(3) << QStringLiteral("a\r\n")
                                     << QStringLiteral("\r\nb");
    }
    void graphemes()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, count);
        QFETCH(QString, prefix2);
        QFETCH(QString, suffix2);
        QCOMPARE(Text::graphemeCount(text), count);
        QCOMPARE(Text::graphemePrefix(text, 2), prefix2);
        QCOMPARE(Text::graphemeSuffix(text, 2), suffix2);
        // Zero gives an empty string, and a count past the end gives the text itself; the empty
        // row goes through both as well.
        QCOMPARE(Text::graphemePrefix(text, 0), QString());
        QCOMPARE(Text::graphemeSuffix(text, 0), QString());
        QCOMPARE(Text::graphemePrefix(text, count + 5), text);
        QCOMPARE(Text::graphemeSuffix(text, count + 5), text);
    }

    // The cuts look only at a window near the cut: on long texts built from every kind of
    // cluster (flag runs, emoji sequences, combining marks, Hangul, CR LF, lone surrogates) they
    // give exactly the cut that the boundaries of the whole text give. (Qt's own tailoring of
    // Indic and Thai runs reads past a cut and even puts boundaries inside surrogate pairs, so
    // those scripts are left out of the comparison.)
    void cutsOfLongTextsMatchTheWholeTextsBoundaries()
    {
        // Neighbouring pieces can merge: the lone high surrogate followed by the lone low one
        // forms a thumbs-up, a single regional indicator changes how a following flag pairs up,
        // and a joiner or accent extends what stands before it. The number of graphemes therefore
        // can't be taken from the number of pieces.
        const QStringList pieces = { QStringLiteral("a"), QStringLiteral(" "), QStringLiteral("语"),
            QStringLiteral("\r\n"), QStringLiteral("\r"), QStringLiteral("\n"), flagCN,
            QStringLiteral("\U0001F1E8"), family, thumbsUpDark, QStringLiteral("\u200D"),
            QStringLiteral("\u0301"), eAcute, QStringLiteral("\u1100\u1161\u11A8"), QStringLiteral("\uAC00"),
            QStringLiteral("\u0600"), QString(QChar(0xD83D)), QString(QChar(0xDC4D)),
            QStringLiteral("\u00E9"), QStringLiteral("\u2764\uFE0F") };
        // The fixed seed gives the same texts on every run, so a failure can be repeated.
        QRandomGenerator random(20261214);
        for (int round = 0; round < 300; ++round) {
            QString text;
            // The length counts pieces, not units: 0 to 39 in the first 150 rounds and 0 to 1499
            // after that. Zero gives an empty text, which is tested too.
            const int length = int(random.bounded(round < 150 ? 40 : 1500));
            // Some texts without any plain character: the suffix window must still be right.
            const int from = round % 3 == 0 ? 6 : 0;
            // In every third round the index runs from 6 to 19, which leaves out the letter, the
            // space, the Chinese character and the line ends.
            for (int i = 0; i < length; ++i)
                text += pieces.at(from + int(random.bounded(int(pieces.size()) - from)));
            // Holds the end position of each grapheme, so its size is the grapheme count and,
            // unless the text is empty, its last entry is the text's length.
            QList<qsizetype> ends;
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
            for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary())
                ends.append(pos);
            QCOMPARE(Text::graphemeCount(text), ends.size());
            // The last two values are the longest cut that still drops something and the first
            // that returns the whole text. For a text of one grapheme or none they reach 0 or -1,
            // which the check below skips.
            for (qsizetype n : { qsizetype(1), qsizetype(2), qsizetype(7), qsizetype(80), qsizetype(120),
                     qsizetype(ends.size() - 1), qsizetype(ends.size()) }) {
                if (n <= 0)
                    continue;
                // For "a\r\nb" the ends are 1, 3 and 4. With n = 2 the prefix is left(3), "a\r\n",
                // and the suffix starts at ends[0] = 1, giving "\r\nb".
                const QString prefix = n >= ends.size() ? text : text.left(ends.at(n - 1));
                const QString suffix = n >= ends.size() ? text : text.mid(ends.at(ends.size() - n - 1));
                QCOMPARE(Text::graphemePrefix(text, n), prefix);
                QCOMPARE(Text::graphemeSuffix(text, n), suffix);
                // A bounded cut reads only as far as its unit bound, and cuts as the whole text's
                // boundaries do: the prefix, then no more units than the bound.
                for (qsizetype units : { n, 2 * n + 1, 4 * n }) {
                    QString cut = prefix.left(units);
                    // The unit bound may fall inside a surrogate pair, and then the high half goes
                    // too. This applies only if the bound shortened the prefix; a lone high
                    // surrogate that ends the full prefix stays. The bound is at least 1, so a
                    // shortened cut has a last unit to look at.
                    if (cut.size() < prefix.size() && cut.back().isHighSurrogate())
                        cut.chop(1);
                    // The ellipsis marks any omitted text and comes on top of the bound. With n =
                    // 1 and a text made of the family emoji and then "a", a bound of 4 takes the
                    // first person, the joiner and half of the next pair, drops that half, and
                    // ends as three units plus the ellipsis.
                    if (cut.size() < text.size())
                        cut += QStringLiteral("…");
                    QCOMPARE(Text::boundedCut(text, n, units), cut);
                }
            }
        }
    }

    void nfcEquality_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        QTest::addRow("composed and decomposed")
            << QStringLiteral("caf\u00E9") << (QStringLiteral("caf") + eAcute) << true;
        QTest::addRow("angstrom sign") << QStringLiteral("\u212B") << QStringLiteral("\u00C5") << true;
        QTest::addRow("hangul jamo") << QStringLiteral("\u1100\u1161") << QStringLiteral("\uAC00") << true;
        QTest::addRow("accent matters") << QStringLiteral("cafe") << QStringLiteral("caf\u00E9") << false;
        // The ligature is only compatibility-equivalent to "fi", and NFC leaves such characters
        // alone.
        QTest::addRow("compatibility forms differ")
            << QStringLiteral("\uFB01") << QStringLiteral("fi") << false;
        QTest::addRow("case matters") << QStringLiteral("A") << QStringLiteral("a") << false;
    }
    void nfcEquality()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        QCOMPARE(Text::nfcEquals(a, b), equal);
        // The order of the arguments must not matter.
        QCOMPARE(Text::nfcEquals(b, a), equal);
    }

    void lowerIgnoresTheLocale()
    {
        const QLocale saved;
        // Turkish rules lower "I" to a dotless i, so a lowering that followed the default locale
        // would not give "title".
        QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
        const QString lowered = Text::lower(QStringLiteral("TITLE ÄÖ Σ"));
        // Restored before the comparison, because a failing QCOMPARE leaves the function at once
        // and would leave the Turkish default to the later tests.
        QLocale::setDefault(saved);
        QCOMPARE(lowered, QStringLiteral("title äö σ"));
    }

    void trimmedRemovesUnicodeSpace()
    {
        QCOMPARE(Text::trimmed(QStringLiteral("\n\t\u3000 text \u00A0\r\n")), QStringLiteral("text"));
    }

    void parseIso8601_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected"); // invalid: rejected
        QTest::addRow("utc") << QStringLiteral("2025-03-01T09:15:42Z") << utc(2025, 3, 1, 9, 15, 42);
        QTest::addRow("east offset") << QStringLiteral("2025-03-01T09:15:42+08:00")
                                     << utc(2025, 3, 1, 1, 15, 42);
        // 22:30 at five and a half hours behind UTC is 04:00 UTC on the next day, here also in the
        // next year.
        QTest::addRow("west offset across a day")
            << QStringLiteral("2024-12-31T22:30:00-05:30") << utc(2025, 1, 1, 4, 0, 0);
        QTest::addRow("leap day") << QStringLiteral("2024-02-29T00:00:00Z") << utc(2024, 2, 29, 0, 0, 0);
        QTest::addRow("fraction") << QStringLiteral("2025-03-01T09:15:42.123Z") << QDateTime();
        QTest::addRow("date only") << QStringLiteral("2025-03-01") << QDateTime();
        QTest::addRow("no zone") << QStringLiteral("2025-03-01T09:15:42") << QDateTime();
        QTest::addRow("no seconds") << QStringLiteral("2025-03-01T09:15Z") << QDateTime();
        QTest::addRow("space for T") << QStringLiteral("2025-03-01 09:15:42Z") << QDateTime();
        QTest::addRow("offset hours too big") << QStringLiteral("2025-03-01T09:15:42+24:00") << QDateTime();
        QTest::addRow("offset minutes too big") << QStringLiteral("2025-03-01T09:15:42+08:60") << QDateTime();
        QTest::addRow("short offset") << QStringLiteral("2025-03-01T09:15:42+8:00") << QDateTime();
        QTest::addRow("hours only offset") << QStringLiteral("2025-03-01T09:15:42+08") << QDateTime();
        QTest::addRow("no such day") << QStringLiteral("2025-02-29T09:15:42Z") << QDateTime();
        // Rejected, not read as midnight of the following day.
        QTest::addRow("hour 24") << QStringLiteral("2025-03-01T24:00:00Z") << QDateTime();
        QTest::addRow("month 13") << QStringLiteral("2025-13-01T09:15:42Z") << QDateTime();
        QTest::addRow("trailing text") << QStringLiteral("2025-03-01T09:15:42Zjunk") << QDateTime();
        QTest::addRow("leading space") << QStringLiteral(" 2025-03-01T09:15:42Z") << QDateTime();
        QTest::addRow("empty") << QString() << QDateTime();
    }
    void parseIso8601()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const auto parsed = Text::parseIso8601(text);
        // An invalid expected time means that the parser must return nothing. The early return
        // keeps the code below from dereferencing an empty optional.
        if (!expected.isValid()) {
            QVERIFY2(!parsed, qPrintable(parsed ? parsed->toString(Qt::ISODateWithMs) : QString()));
            return;
        }
        QVERIFY(parsed);
        QCOMPARE(*parsed, expected);
        QCOMPARE(parsed->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void formatIso8601WritesUtcWithoutFraction()
    {
        const QDateTime shanghai(QDate(2025, 3, 1), QTime(9, 15, 42, 987), QTimeZone(8 * 3600));
        // Eight hours come off for UTC, and the 987 ms are dropped: rounding would have given 43
        // seconds.
        QCOMPARE(Text::formatIso8601(shanghai), QStringLiteral("2025-03-01T01:15:42Z"));
        const QDateTime t = utc(1999, 12, 31, 23, 59, 59);
        QCOMPARE(Text::parseIso8601(Text::formatIso8601(t)), std::optional<QDateTime>(t));
    }

    void uuidTextIsUpperCase()
    {
        const QUuid uuid(QStringLiteral("{6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}"));
        QCOMPARE(Text::uuidString(uuid), QStringLiteral("6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"));
        static const QRegularExpression shape(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        const QString a = Text::newUuidString();
        const QString b = Text::newUuidString();
        QVERIFY2(shape.match(a).hasMatch(), qPrintable(a));
        QVERIFY(a != b);
        // Parsing the generated text and writing it again must give the same characters, so it is
        // a real UUID as well as one of the right shape.
        QCOMPARE(QUuid(a).toString(QUuid::WithoutBraces).toUpper(), a);
    }

    void referenceSecondsCountFrom2001()
    {
        QCOMPARE(Text::toReferenceSeconds(utc(2001, 1, 1, 0, 0, 0)), 0.0);
        QCOMPARE(Text::toReferenceSeconds(utc(2001, 1, 1, 0, 1, 0)), 60.0);
        // Times before the start of 2001 in UTC count as negative seconds.
        QCOMPARE(Text::toReferenceSeconds(utc(2000, 12, 31, 23, 59, 59)), -1.0);
        // One day is 86400 seconds, and the remaining 0.5 must survive as 500 ms.
        const QDateTime back = Text::fromReferenceSeconds(86400.5);
        QCOMPARE(back, utc(2001, 1, 2, 0, 0, 0).addMSecs(500));
        const QDateTime t(QDate(2025, 3, 1), QTime(9, 15, 42, 250), QTimeZone::utc());
        QCOMPARE(Text::fromReferenceSeconds(Text::toReferenceSeconds(t)), t);
    }
};

QTEST_GUILESS_MAIN(tst_TextUtils)
#include "tst_TextUtils.moc"
