#pragma once

#include "Services/WeChat/WeChatModels.h"

#include <QByteArrayView>
#include <QSet>

#include <optional>
#include <vector>

// Reads a contact file straight from its bytes, without building a QJsonDocument first, when
// it holds what this program writes: known members, each once, ids and times in the written
// form, no nulls or numbers. For anything else it gives none, also for every file that is not a
// valid contact, and the caller reads the file the general way (QJsonDocument and
// ChatContact::fromJson), which gives the same contact or says what is wrong.
//
// With thousands of contacts, reading every file is most of the start-up's work; this way builds
// no document to copy every text out of again, and shares the storage of senders and times that
// repeat from message to message.
// The message texts of one file, made at once in one allocation that they share (each holds a
// reference to it), rather than in one allocation per text: a contact of thousands of messages
// then takes fewer, fuller pages of memory. A text changed later gets storage of its own, as
// any shared QString does.
class TextBlock
{
public:
    // A text still to be made from UTF-8 (checked) that makes at most `units` UTF-16 units;
    // returns its index. The bytes must stay until make().
    qsizetype add(QByteArrayView utf8, qsizetype units, bool ascii);
    QByteArrayView bytes(qsizetype index) const { return m_pending[std::size_t(index)].utf8; }
    // Makes every text added since clear().
    void make();
    const QString &text(qsizetype index) const { return m_texts[std::size_t(index)]; }
    void clear();

private:
    struct Pending
    {
        QByteArrayView utf8;
        qsizetype units;
        bool ascii;
    };
    std::vector<Pending> m_pending;
    std::vector<QString> m_texts;
    // With a NUL after each text.
    qsizetype m_units = 0;
};

// Which texts of a message wait in the block (-1: read already).
struct MessageTexts
{
    qsizetype content = -1;
    qsizetype time = -1;
};

class ContactFileReader
{
public:
    std::optional<ChatContact> read(QByteArrayView bytes);

private:
    // The messages of the file being read and their texts, kept from file to file so that each
    // contact's list is made once, at its final size.
    std::vector<WeChatMessage> m_messages;
    std::vector<MessageTexts> m_pendingTexts;
    TextBlock m_texts;
    // The texts that repeat from contact to contact: the application's name and id, the site,
    // the user's own name there.
    QSet<QString> m_repeated;
};
