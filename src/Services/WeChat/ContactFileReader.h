#pragma once

#include "Services/WeChat/WeChatModels.h"

#include <QByteArrayView>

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
class ContactFileReader
{
public:
    std::optional<ChatContact> read(QByteArrayView bytes);

private:
    // The messages of the file being read, kept from file to file so that each contact's list
    // is made once, at its final size.
    std::vector<WeChatMessage> m_messages;
};
