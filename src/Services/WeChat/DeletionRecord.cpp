#include "DeletionRecord.h"

#include "Services/WeChat/WeChatModels.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

QByteArray DeletionRecord::digest(const QString &dedupKey)
{
    return QCryptographicHash::hash(dedupKey.toUtf8(), QCryptographicHash::Sha256).left(16);
}

bool DeletionRecord::addContact(const QUuid &id)
{
    // Its messages are gone with it.
    for (qsizetype i = m_messages.size() - 1; i >= 0 && m_messagesOf.contains(id); --i) {
        if (m_messages.at(i).first == id)
            forgetMessage(i);
    }
    if (m_contactSet.contains(id))
        return false;
    m_contacts.append(id);
    m_contactSet.insert(id);
    return true;
}

bool DeletionRecord::addMessage(const QUuid &id, const QByteArray &digest)
{
    QSet<QByteArray> &of = m_messagesOf[id];
    if (of.contains(digest))
        return false;
    of.insert(digest);
    m_messages.append({ id, digest });
    return true;
}

void DeletionRecord::noteCopy(const QUuid &id, const QString &fileName)
{
    if (!m_contactSet.contains(id))
        return;
    QStringList &copies = m_contactCopies[id];
    if (!copies.contains(fileName))
        copies.append(fileName);
}

void DeletionRecord::noteMessageCopy(
    const QUuid &id, const QByteArray &digest, const QString &fileName)
{
    if (!m_messagesOf.value(id).contains(digest))
        return;
    QStringList &copies = m_messageCopies[{ id, digest }];
    if (!copies.contains(fileName))
        copies.append(fileName);
}

void DeletionRecord::noteRewritten(const QUuid &id, const QString &fileName)
{
    if (m_messageCopies.isEmpty())
        return;
    const auto of = m_messagesOf.constFind(id);
    if (of == m_messagesOf.constEnd())
        return;
    for (const QByteArray &digest : *of) {
        const auto copies = m_messageCopies.find({ id, digest });
        if (copies == m_messageCopies.end())
            continue;
        copies->removeAll(fileName);
        if (copies->isEmpty())
            m_messageCopies.erase(copies);
    }
}

namespace {

QString quotedList(const QStringList &names)
{
    QStringList quoted;
    for (const QString &name : names)
        quoted.append(QLatin1Char('\'') + name + QLatin1Char('\''));
    return quoted.join(QStringLiteral(", "));
}

// Forgets entries of the list (oldest first) so that `bound` stay: first those without a copy
// still on disk, oldest first, then the oldest of the others, each of which adds `line` with its
// copies to `lines`. `forget(entry)` drops an entry from the tables beside the list.
template <class Entry, class Forget>
void forgetBeyond(QList<Entry> &list, qsizetype bound, const QHash<Entry, QStringList> &copiesOf,
    const std::function<bool(const QString &)> &exists, const QString &line, QStringList &lines,
    Forget &&forget)
{
    qsizetype excess = list.size() - std::max<qsizetype>(bound, 0);
    if (excess <= 0)
        return;
    QList<bool> drop(list.size(), false);
    QList<QStringList> copies(list.size());
    for (qsizetype i = 0; i < list.size() && excess > 0; ++i) {
        for (const QString &copy : copiesOf.value(list.at(i))) {
            if (exists(copy))
                copies[i].append(copy);
        }
        if (copies.at(i).isEmpty()) {
            drop[i] = true;
            --excess;
        }
    }
    // Every entry left has a copy: the oldest go, and the copies they come back from are named.
    for (qsizetype i = 0; i < list.size() && excess > 0; ++i) {
        if (drop.at(i))
            continue;
        drop[i] = true;
        --excess;
        lines.append(line.arg(quotedList(copies.at(i))));
    }
    QList<Entry> kept;
    kept.reserve(bound);
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (drop.at(i))
            forget(list.at(i));
        else
            kept.append(list.at(i));
    }
    list = std::move(kept);
}

} // namespace

QStringList DeletionRecord::trim(
    const Bounds &bounds, const std::function<bool(const QString &)> &exists)
{
    QStringList lines;
    forgetBeyond(m_contacts, bounds.contacts, m_contactCopies, exists,
        QStringLiteral("Forgot the deletion of a contact, beyond the last %1 kept: it comes back at the next "
                       "start from %2")
            .arg(QString::number(bounds.contacts), QStringLiteral("%1")),
        lines, [this](const QUuid &id) {
            m_contactSet.remove(id);
            m_contactCopies.remove(id);
        });
    forgetBeyond(m_messages, bounds.messages, m_messageCopies, exists,
        QStringLiteral("Forgot a deleted message, beyond the last %1 kept: it comes back at the next start "
                       "from %2")
            .arg(QString::number(bounds.messages), QStringLiteral("%1")),
        lines, [this](const std::pair<QUuid, QByteArray> &entry) {
            m_messageCopies.remove(entry);
            const auto of = m_messagesOf.find(entry.first);
            if (of == m_messagesOf.end())
                return;
            of->remove(entry.second);
            if (of->isEmpty())
                m_messagesOf.erase(of);
        });
    return lines;
}

bool DeletionRecord::removeMessage(const QUuid &id, const QByteArray &digest)
{
    const auto of = m_messagesOf.constFind(id);
    if (of == m_messagesOf.constEnd() || !of->contains(digest))
        return false;
    const auto at = std::find(m_messages.cbegin(), m_messages.cend(), std::pair { id, digest });
    forgetMessage(at - m_messages.cbegin());
    return true;
}

void DeletionRecord::forgetMessage(qsizetype at)
{
    const auto [id, digest] = m_messages.takeAt(at);
    m_messageCopies.remove({ id, digest });
    const auto of = m_messagesOf.find(id);
    if (of == m_messagesOf.end())
        return;
    of->remove(digest);
    if (of->isEmpty())
        m_messagesOf.erase(of);
}

QByteArray DeletionRecord::encode() const
{
    QJsonArray contacts;
    for (const QUuid &id : m_contacts)
        contacts.append(ModelCodec::encodeUuid(id));
    QJsonArray messages;
    for (const auto &[id, digest] : m_messages) {
        messages.append(QJsonObject { { QStringLiteral("contact"), ModelCodec::encodeUuid(id) },
            { QStringLiteral("key"), QString::fromLatin1(digest.toBase64()) } });
    }
    return QJsonDocument(
        QJsonObject { { QStringLiteral("contacts"), contacts }, { QStringLiteral("messages"), messages } })
        .toJson(QJsonDocument::Compact);
}

bool DeletionRecord::merge(const QJsonDocument &document)
{
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    const QJsonValue contactsValue = object.value(QStringLiteral("contacts"));
    const QJsonValue messagesValue = object.value(QStringLiteral("messages"));
    if (!contactsValue.isArray() || !messagesValue.isArray())
        return false;
    // Read whole before anything is taken in.
    QList<QUuid> contacts;
    for (const QJsonValue &value : contactsValue.toArray()) {
        const QUuid id = QUuid::fromString(value.toString());
        if (id.isNull())
            return false;
        contacts.append(id);
    }
    QList<std::pair<QUuid, QByteArray>> messages;
    for (const QJsonValue &value : messagesValue.toArray()) {
        const QJsonObject entry = value.toObject();
        const QUuid id = QUuid::fromString(entry.value(QStringLiteral("contact")).toString());
        const auto decoded
            = QByteArray::fromBase64Encoding(entry.value(QStringLiteral("key")).toString().toLatin1(),
                QByteArray::AbortOnBase64DecodingErrors);
        if (id.isNull() || !decoded || decoded.decoded.size() != 16)
            return false;
        messages.append({ id, decoded.decoded });
    }
    for (const auto &[id, digest] : messages) {
        if (!m_contactSet.contains(id))
            addMessage(id, digest);
    }
    for (const QUuid &id : contacts)
        addContact(id);
    return true;
}
