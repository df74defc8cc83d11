#pragma once

#include "Services/LLM/ChatMessage.h"
#include "Utils/CancelToken.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

// Receives each piece of reply text as it arrives, on the task that reads the reply.
using ChunkHandler = std::function<void(const QString &chunk)>;

// A text model client. Every operation returns the whole reply (possibly empty), the
// concatenation of the pieces it passed on. Failures are thrown: an LLMError for what the
// client detects itself, the transport's own Error (timeouts, lost connections) or
// Error::cancelled() unchanged. `token` is the calling task's cancellation: a cancel aborts
// the request and ends the operation with Error::cancelled().
// The client must outlive the operations it runs.
class LLMProvider
{
public:
    virtual ~LLMProvider() = default;

    virtual QCoro::Task<QString> chat(QList<ChatMessage> messages, CancelToken token = {}) = 0;
    virtual QCoro::Task<QString> chatStream(
        QList<ChatMessage> messages, ChunkHandler onChunk, CancelToken token = {})
        = 0;
};

// A model client that also reads images.
class MultimodalLLMProvider : public LLMProvider
{
public:
    // One image (JPEG bytes) and a prompt as a single user message. `model` names a model to
    // use instead of the client's own vision model (each client says when it honours it).
    virtual QCoro::Task<QString> chatWithImage(QByteArray imageData, QString prompt,
        std::optional<QString> model, ChunkHandler onChunk, CancelToken token = {})
        = 0;
    // A system message with the prompt (sent also when empty), then one user message made of
    // the parts in their order.
    virtual QCoro::Task<QString> chatStreamWithImages(
        QString systemPrompt, QList<ContentPart> userContent, ChunkHandler onChunk, CancelToken token = {})
        = 0;
};
