/*
 * Replays queued scripts in place of a multimodal model and logs what it was asked. Each request
 * method fills a Call with its arguments and hands it to run(), which logs it, takes the next
 * script of that kind, waits if the script is held, then streams, throws or returns. Held requests
 * wait on the wake() signal, which both releaseAll() and a cancelled token emit. A script must be
 * queued before the request meant to use it, because run() takes it before any waiting.
 */
#pragma once

#include "Services/LLM/LLMProvider.h"
#include "Utils/Error.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>

#include <QCoroSignal>

#include <optional>

// A model client that records every request and answers from scripts, one queue per kind of
// request ("image" for chatWithImage, "images" for chatStreamWithImages, "stream" for
// chatStream and chat). A script streams its chunks, then fails or returns; a held script
// waits until the test releases it or the request's token is cancelled (then it ends with the
// cancellation, as the real clients do). An empty queue answers with an empty text.
class FakeModelProvider : public QObject, public MultimodalLLMProvider
{
    Q_OBJECT
public:
    // Only the members belonging to the request's kind are filled; the others keep their defaults.
    struct Call
    {
        QString kind;
        QString prompt; // chatWithImage
        std::optional<QString> model;
        QByteArray image;
        QString systemPrompt; // chatStreamWithImages
        QList<ContentPart> parts;
        QList<ChatMessage> messages; // chatStream
        bool cancelled = false;
        bool finished = false;
    };

    // The factories set either chunks or an error. Fill the members directly for a stream that
    // delivers some chunks and then fails.
    struct Script
    {
        QStringList chunks;
        std::optional<Error> error;
        bool hold = false;

        static Script answer(const QString &text) { return { { text }, std::nullopt, false }; }
        static Script streamed(const QStringList &chunks) { return { chunks, std::nullopt, false }; }
        static Script failure(const Error &error) { return { {}, error, false }; }
        static Script held(const QString &text = {})
        {
            // An empty text gives no chunks at all, so the chunk handler is not called after the
            // release.
            return { text.isEmpty() ? QStringList() : QStringList { text }, std::nullopt, true };
        }
    };

    void script(const QString &kind, const Script &script) { m_scripts[kind].append(script); }
    QList<Call> callsOf(const QString &kind) const
    {
        QList<Call> out;
        for (const Call &call : calls)
            if (call.kind == kind)
                out.append(call);
        return out;
    }
    // Lets every held request go on.
    void releaseAll()
    {
        // Raised before the signal, because the requests woken by it compare the counter with the
        // value they saw at their start. A held request started later needs another release.
        ++m_releases;
        Q_EMIT wake();
    }
    int pendingCount() const
    {
        // `finished` is set before the chunks go out, so a request that is just streaming no
        // longer counts as pending.
        int n = 0;
        for (const Call &call : calls)
            n += call.finished ? 0 : 1;
        return n;
    }

    QList<Call> calls;

    QCoro::Task<QString> chat(QList<ChatMessage> messages, CancelToken token = {}) override
    {
        Call call;
        call.kind = QStringLiteral("stream");
        call.messages = messages;
        // An empty handler makes run() skip the chunk delivery; the caller gets just the joined
        // text.
        const ChunkHandler none;
        co_return co_await run(call, none, token);
    }
    QCoro::Task<QString> chatStream(
        QList<ChatMessage> messages, ChunkHandler onChunk, CancelToken token = {}) override
    {
        Call call;
        call.kind = QStringLiteral("stream");
        call.messages = messages;
        co_return co_await run(call, onChunk, token);
    }
    QCoro::Task<QString> chatWithImage(QByteArray imageData, QString prompt, std::optional<QString> model,
        ChunkHandler onChunk, CancelToken token = {}) override
    {
        Call call;
        call.kind = QStringLiteral("image");
        call.prompt = prompt;
        call.model = model;
        call.image = imageData;
        co_return co_await run(call, onChunk, token);
    }
    QCoro::Task<QString> chatStreamWithImages(QString systemPrompt, QList<ContentPart> userContent,
        ChunkHandler onChunk, CancelToken token = {}) override
    {
        Call call;
        call.kind = QStringLiteral("images");
        call.systemPrompt = systemPrompt;
        call.parts = userContent;
        co_return co_await run(call, onChunk, token);
    }

Q_SIGNALS:
    void wake();

private:
    QCoro::Task<QString> run(Call call, ChunkHandler onChunk, CancelToken token)
    {
        // An index, not a reference: other requests may append to `calls` and move its elements
        // while this one is suspended. For the same reason `calls` must not be cleared while a
        // request is pending.
        const qsizetype index = calls.size();
        calls.append(call);
        Script script;
        if (!m_scripts.value(call.kind).isEmpty())
            script = m_scripts[call.kind].takeFirst();
        const int releasesAtStart = m_releases;
        QMetaObject::Connection link = token.onCancel(this, [this] { Q_EMIT wake(); });
        // wake() reaches every held request, so each checks its own state again: cancelling one
        // token wakes the others too, and they go back to waiting. A token cancelled beforehand
        // skips the wait.
        while (script.hold && m_releases == releasesAtStart && !token.isCancelled())
            co_await qCoro(this, &FakeModelProvider::wake);
        // Otherwise a later cancellation of this token would still emit wake() for a request that
        // is over.
        QObject::disconnect(link);
        calls[index].finished = true;
        // Applies to scripts without a hold as well: a cancelled request delivers no chunk, though
        // its script is used up.
        if (token.isCancelled()) {
            calls[index].cancelled = true;
            throw Error::cancelled();
        }
        for (const QString &chunk : std::as_const(script.chunks))
            if (onChunk)
                onChunk(chunk);
        if (script.error)
            throw *script.error;
        // Chunks "Hel" and "lo" return "Hello".
        co_return script.chunks.join(QString());
    }

    QHash<QString, QList<Script>> m_scripts;
    int m_releases = 0;
};
