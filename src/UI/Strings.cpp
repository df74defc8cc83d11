#include "Strings.h"

#include "Core/L.h"
#include "Core/SettingsStore.h"
#include "Platform/KeyCodes.h"
#include "Utils/InstanceSlot.h"

#include "Utils/Log.h"
#include "Utils/TextUtils.h"

#include <QJSEngine>
#include <QTextBoundaryFinder>
#include <QVarLengthArray>

#include <algorithm>

namespace {
const Logger logStrings(u"Strings");
}

#include <cmath>

Strings::Strings(SettingsStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
{
    rebuild();
    connect(&m_store, &SettingsStore::appLanguageChanged, this, [this] {
        rebuild();
        Q_EMIT languageChanged();
    });
}

Strings &Strings::shared()
{
    return InstanceSlot<Strings>::current();
}

void Strings::setShared(Strings *strings)
{
    InstanceSlot<Strings>::install(strings);
}

Strings *Strings::create(QQmlEngine *, QJSEngine *)
{
    Strings *instance = &shared();
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

QString Strings::language() const
{
    return AppLanguages::rawValue(m_store.appLanguage());
}

QVariantMap Strings::texts() const
{
    return m_texts;
}

QJSValue Strings::qmlTexts() const
{
    QJSEngine *engine = qjsEngine(this);
    if (!engine)
        return {};
    const auto cached = m_qmlTexts.constFind(engine);
    if (cached != m_qmlTexts.cend())
        return *cached;
    // A proxy over the table: a key the table lacks answers with the key itself, as in C++.
    static const QString factorySource
        = QStringLiteral("(function(texts, strings) { return new Proxy(texts, { get: function(target, key) {"
                         " if (typeof key !== 'string' || key in target) return target[key];"
                         " return strings.missingText(key); } }); })");
    QJSValue factory = engine->evaluate(factorySource);
    auto *self = const_cast<Strings *>(this);
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    const QJSValue proxy = factory.call({ engine->toScriptValue(m_texts), engine->newQObject(self) });
    m_qmlTexts.insert(engine, proxy);
    connect(engine, &QObject::destroyed, this, [this, engine] { m_qmlTexts.remove(engine); });
    return proxy;
}

QString Strings::missingText(const QString &key) const
{
    if (!m_reportedKeys.contains(key)) {
        m_reportedKeys.insert(key);
        logStrings(QStringLiteral("No text for the key \"%1\"; showing the key").arg(key));
    }
    return key;
}

QString Strings::text(const QString &key) const
{
    return L::text(key, m_store.appLanguage());
}

QString Strings::format(const QString &pattern, const QVariantList &values) const
{
    QStringList texts;
    texts.reserve(values.size());
    for (const QVariant &value : values) {
        // Numbers from QML arrive as doubles; whole ones are written without a fraction.
        if (value.typeId() == QMetaType::Double) {
            const double d = value.toDouble();
            if (std::abs(d) < 1e15 && d == double(qint64(d))) {
                texts.append(QString::number(qint64(d)));
                continue;
            }
        }
        texts.append(value.toString());
    }
    return L::format(pattern, texts);
}

QStringList Strings::linePieces(const QString &lead, const QString &text) const
{
    const QString whole = lead + text;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, whole);
    QStringList pieces { QString() };
    qsizetype start = lead.size();
    breaks.setPosition(start);
    if (!lead.isEmpty() && !breaks.isAtBoundary()) {
        const qsizetype next = breaks.toNextBoundary();
        const qsizetype end = next < 0 ? whole.size() : next;
        pieces[0] = whole.mid(start, end - start);
        start = end;
    }
    while (start < whole.size()) {
        breaks.setPosition(start);
        const qsizetype next = breaks.toNextBoundary();
        const qsizetype end = next <= start ? whole.size() : next;
        pieces.append(whole.mid(start, end - start));
        start = end;
    }
    return pieces;
}

QString Strings::directionControlsDropped(const QString &text)
{
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        // Embeddings, overrides, their end, and isolates; the marks (LRM, RLM) stay, they turn
        // nothing around.
        const char16_t u = c.unicode();
        if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            continue;
        kept += c;
    }
    return kept;
}

QString Strings::isolated(const QString &text)
{
    if (text.isEmpty())
        return text;
    return QChar(0x2068) /* FIRST STRONG ISOLATE */ + directionControlsDropped(text)
        + QChar(0x2069) /* POP DIRECTIONAL ISOLATE */;
}

QString Strings::onOneLine(const QString &text)
{
    QString line = directionControlsDropped(Text::peerFieldCut(text));
    for (QChar &c : line) {
        const QChar::Category category = c.category();
        if (category == QChar::Separator_Line || category == QChar::Separator_Paragraph
            || category == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return line;
}

namespace {

// Calls `drawn` with the index of every character of the text that a page's text keeps when
// drawn. Left out are the overrides (LRO, RLO), which turn the letters after them around, and
// the PDF that closes one, which would otherwise close an embedding around it early; the
// embeddings, isolates and marks lay the text out as the page meant and turn no letters around
// (an unclosed one reaches the end of its paragraph only, inside the item's own box). A CR
// before a LF is left out too: a text edit makes one break of both, and its positions then
// stay those of the drawn text.
template <class Drawn> void forDrawnCharacters(QStringView text, Drawn drawn)
{
    enum class Opened : quint8 { embedding, override, isolate };
    QVarLengthArray<Opened, 16> open;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        switch (u) {
        case 0x202A: // LRE
        case 0x202B: // RLE
            open.append(Opened::embedding);
            break;
        case 0x202D: // LRO
        case 0x202E: // RLO
            open.append(Opened::override);
            continue;
        case 0x2066: // LRI
        case 0x2067: // RLI
        case 0x2068: // FSI
            open.append(Opened::isolate);
            break;
        case 0x202C: // PDF: closes the innermost embedding or override, never an isolate
            if (!open.isEmpty() && open.back() != Opened::isolate) {
                const bool closesOverride = open.back() == Opened::override;
                open.removeLast();
                if (closesOverride)
                    continue;
            }
            break;
        case 0x2069: { // PDI: closes the innermost isolate and all opened inside it
            qsizetype at = open.size();
            while (at > 0 && open.at(at - 1) != Opened::isolate)
                --at;
            if (at > 0)
                open.resize(at - 1);
            break;
        }
        case u'\r':
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                continue;
            open.clear();
            break;
        default:
            if (QChar::direction(char32_t(u)) == QChar::DirB) // a paragraph ends them all
                open.clear();
            break;
        }
        drawn(i);
    }
}

} // namespace

QString Strings::pageTextDrawn(const QString &stored)
{
    const QString cut = Text::pageBodyCut(stored);
    QString kept;
    kept.reserve(cut.size());
    forDrawnCharacters(cut, [&](qsizetype i) { kept += cut.at(i); });
    return kept.size() == cut.size() ? cut : kept;
}

QString Strings::pageTextBehind(const QString &stored, qsizetype start, qsizetype end)
{
    const QString cut = Text::pageBodyCut(stored);
    // The stored characters the cut kept; a cut text ends in the "…" it added.
    const qsizetype kept = cut == stored ? stored.size() : cut.size() - 1;
    QList<qsizetype> positions;
    positions.reserve(cut.size());
    forDrawnCharacters(cut, [&](qsizetype i) { positions.append(i); });
    const qsizetype count = positions.size();
    start = std::clamp<qsizetype>(start, 0, count);
    end = std::clamp<qsizetype>(end, start, count);
    // Characters left out of the drawing go with the drawn character after them.
    const qsizetype from = start == 0 ? 0 : positions.at(start - 1) + 1;
    const qsizetype to = end == count ? cut.size() : end == 0 ? 0 : positions.at(end - 1) + 1;
    const qsizetype first = std::min(from, kept);
    return stored.mid(first, std::min(to, kept) - first);
}

void Strings::rebuild()
{
    const AppLanguage language = m_store.appLanguage();
    // Where another key stands in for fn, the texts name the key the user presses.
    const QString fn = KeyCodes::fnKeyCaption(m_store.defaults());
    QVariantMap texts;
    for (const QString &key : L::keys())
        texts.insert(key, KeyCodes::withFnKeyNamed(L::text(key, language), fn));
    m_texts = texts;
    m_qmlTexts.clear();
}
