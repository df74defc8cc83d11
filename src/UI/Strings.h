#pragma once

#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;
class SettingsStore;

// The UI text table for QML. Bind texts through the `t` map (`Strings.t.home`): it is replaced
// when the UI language changes, so every binding that reads it is evaluated again. A key that
// is not in the table reads as the key itself (as L does in C++) and is logged once. The
// invokable helpers are plain functions of their arguments.
class Strings : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(QJSValue t READ qmlTexts NOTIFY languageChanged)

public:
    explicit Strings(SettingsStore &store, QObject *parent = nullptr);

    // The process's instance over the program's settings, which the application builds and
    // sets (owned by C++, outliving the QML engines).
    static Strings &shared();
    static void setShared(Strings *strings);
    static Strings *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // "en" or "zh".
    QString language() const;
    // Every key's text in the current language.
    QVariantMap texts() const;
    // The same for the engine that asks, answering unknown keys with the key.
    QJSValue qmlTexts() const;

    // What `t` answers for a key that is not in the table: the key; logged once per key.
    Q_INVOKABLE QString missingText(const QString &key) const;

    // The key's text in the current language, else English, else the key (for handlers).
    Q_INVOKABLE QString text(const QString &key) const;
    // Fills "%@"/"%d" placeholders of `pattern` in order (numbers are written in decimal):
    // Strings.format(Strings.t.deleteConfirm, [name]).
    Q_INVOKABLE QString format(const QString &pattern, const QVariantList &values) const;
    // `text` cut where a line may break (Unicode line breaking) when it follows `lead` on a
    // line: the first piece is what has to stay on the line of `lead` (", then" after a word),
    // empty when the text may start a line of its own; each further piece keeps its trailing
    // spaces, so the pieces put together give the text again.
    Q_INVOKABLE QStringList linePieces(const QString &lead, const QString &text) const;
    // Text from a peer (a name read from a screenshot or a web page) without the direction
    // controls it carried (embeddings, overrides, isolates), so that it cannot turn its own
    // letters around: shown alone in a view.
    Q_INVOKABLE QString withoutDirectionControls(const QString &text) const
    {
        return directionControlsDropped(text);
    }
    // The same, set apart in an isolate of its own, so that neither can the text after it be
    // turned around: shown within a longer text. Empty stays empty.
    Q_INVOKABLE QString isolate(const QString &text) const { return isolated(text); }
    // A peer's text for a place that holds one line (a contact's name in its row and heading):
    // cut like every field a peer chose, its line breaks, separators and other controls shown
    // as spaces, without direction controls.
    Q_INVOKABLE QString oneLine(const QString &text) const { return onOneLine(text); }
    static QString directionControlsDropped(const QString &text);
    static QString isolated(const QString &text);
    static QString onOneLine(const QString &text);
    // A web page's text as its context item draws it, alone in its own box: cut at the bound of
    // a page's body (a text stored whole by an earlier version too), without the overrides that
    // would turn its letters around and the ends that close them. Embeddings and isolates,
    // which right-to-left pages lay themselves out with, stay.
    static QString pageTextDrawn(const QString &stored);
    // The stored text behind what pageTextDrawn(stored) draws from `start` to `end`: what a
    // copy of that selection gives, the page's direction controls included.
    static QString pageTextBehind(const QString &stored, qsizetype start, qsizetype end);

Q_SIGNALS:
    void languageChanged();

private:
    void rebuild();

    SettingsStore &m_store;
    QVariantMap m_texts;
    mutable QHash<QJSEngine *, QJSValue> m_qmlTexts; // per engine, for the current language
    mutable QSet<QString> m_reportedKeys;
};
