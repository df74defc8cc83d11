#pragma once

#include "Services/WebContext/SortedJsonWriter.h"

#include "Services/WebContext/WebConversationIdentity.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// Reads a message from the browser extension whose bulk is a page's comment chain ("result" →
// "contextPackage" → "commentChain") without building a JSON document of the whole chain. Each
// comment becomes the texts the conversation identity needs, straight from the bytes; the rest
// of the message is parsed as usual, with the chain cut to its first comments.
//
// It reads only the plain form: members on the way to the chain each once, the chain a list of
// flat objects whose members hold strings or null. For anything else it gives none, also for
// every message that is not valid JSON, and the caller parses the message the general way
// (QJsonDocument), which gives the same message or drops it.
class ContextResultReader
{
public:
    // Where the chain lies, and where the first cut of it ends.
    struct Chain
    {
        qsizetype begin = 0; // the '['
        qsizetype end = 0; // past the ']'
        qsizetype count = 0; // comments, with content or not
        qsizetype firstCut = 0; // comments in the first cut
        qsizetype firstCutEnd = 0; // past the last of them
    };

    class Message
    {
    public:
        // The message, its comment chain cut to its first comments.
        const QJsonObject &object() const { return m_object; }
        // Every comment of the chain that has content, in order (the others make no item).
        const QList<WebIdentity::ChainComment> &comments() const { return m_comments; }
        // The message written sorted and pretty and cut as SortedJsonWriter::writeTruncated
        // writes the whole message.
        QString rawJson(qsizetype limit, qsizetype byteLimit = SortedJsonWriter::NoByteLimit);

    private:
        friend class ContextResultReader;
        // Parses the message with the chain cut after `count` comments.
        bool parseCut(qsizetype count);
        // Where the chain's first `count` comments end.
        qsizetype endOfComments(qsizetype count) const;

        QByteArray m_bytes;
        Chain m_chain;
        qsizetype m_cut = 0;
        QJsonObject m_object;
        QList<WebIdentity::ChainComment> m_comments;
    };

    // The bytes of the chain's first cut: enough for the raw text in all but odd cases.
    static constexpr qsizetype FirstCutBytes = 64 * 1024;

    // firstCutBytes: where the chain's first cut ends (a test reaches the comments past it in a
    // small message with a small one).
    static std::optional<Message> read(const QByteArray &bytes, qsizetype firstCutBytes = FirstCutBytes);
};
