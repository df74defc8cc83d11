#include "ContactsTabState.h"

#include "App/AppState.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"

namespace {

ContactsTabState::Sources &configured()
{
    static ContactsTabState::Sources sources;
    return sources;
}

} // namespace

void ContactsTabState::setSources(const Sources &sources)
{
    configured() = sources;
}

ContactsTabState::ContactsTabState(QObject *parent)
    : QObject(parent)
    , m_sources(configured())
{
    if (!m_sources.appState)
        m_sources.appState = &AppState::shared();
    if (!m_sources.chats)
        m_sources.chats = &ChatStore::shared();
    if (!m_sources.sessions)
        m_sources.sessions = &ReplySessionStore::shared();
    if (!m_sources.templates)
        m_sources.templates = &ChatAppTemplateStore::shared();
    m_model = std::make_unique<ContactsTabModel>(
        *m_sources.appState, *m_sources.chats, *m_sources.sessions, *m_sources.templates);

    ContactsTabModel *model = m_model.get();
    for (auto signal : { &ContactsTabModel::contactSearchTextChanged, &ContactsTabModel::isManagingContactsChanged,
             &ContactsTabModel::selectedContactKeysChanged, &ContactsTabModel::selectedConversationKeyChanged })
        connect(model, signal, this, &ContactsTabState::listChanged);
    connect(model, &ContactsTabModel::selectedConversationKeyChanged, this, &ContactsTabState::viewChanged);
    connect(m_sources.chats, &ChatStore::contactsChanged, this, &ContactsTabState::listChanged);
    connect(m_sources.chats, &ChatStore::contactsChanged, this, &ContactsTabState::viewChanged);
    connect(m_sources.sessions, &ReplySessionStore::sessionsChanged, this, &ContactsTabState::listChanged);
    connect(m_sources.templates, &ChatAppTemplateStore::customTemplatesChanged, this, &ContactsTabState::listChanged);
    for (auto signal : { &AppState::wechatStatusChanged, &AppState::wechatErrorMessageChanged,
             &AppState::wechatReplyContactChanged }) {
        connect(m_sources.appState, signal, this, &ContactsTabState::statusChanged);
        connect(m_sources.appState, signal, this, &ContactsTabState::viewChanged);
    }
    // The message list's own scroll rule needs the count of what it shows.
    connect(this, &ContactsTabState::viewChanged, this, [this] {
        const std::optional<ChatContact> shown = m_model->selectedContact();
        m_model->noteShownMessageCount(shown ? std::optional<qsizetype>(shown->messages.size()) : std::nullopt);
    });
}

ContactsTabState::~ContactsTabState() = default;

QVariantList ContactsTabState::contacts() const
{
    QVariantList rows;
    const QSet<QString> checked = m_model->selectedContactKeys();
    for (const ChatContact &c : m_model->filteredContacts()) {
        const QString key = ContactsTabModel::contactKey(c);
        rows.append(QVariantMap{ { QStringLiteral("id"), c.id.toString(QUuid::WithoutBraces) },
            { QStringLiteral("key"), key }, { QStringLiteral("name"), c.name },
            { QStringLiteral("appName"), c.appName },
            { QStringLiteral("subtitle"), c.displaySubtitle != c.appName ? c.displaySubtitle : QString() },
            { QStringLiteral("count"), qint64(m_model->messageCount(c)) },
            { QStringLiteral("configured"), c.chatSettings && c.chatSettings->isConfigured() },
            { QStringLiteral("customized"), m_sources.templates->isCustomized(c.appBundleID, c.appName) },
            { QStringLiteral("checked"), checked.contains(key) },
            { QStringLiteral("selected"), m_model->selectedConversationKey() == key } });
    }
    return rows;
}

QString ContactsTabState::rightColumn() const
{
    if (m_model->selectedContact())
        return QStringLiteral("messages");
    if (m_sources.appState->wechatStatus() == AppEnums::WeChatStatus::replying
        && m_sources.appState->wechatReplyContact().isEmpty())
        return QStringLiteral("analysing");
    return QStringLiteral("empty");
}

QVariantMap ContactsTabState::selected() const
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    if (!c)
        return {};
    return QVariantMap{ { QStringLiteral("id"), c->id.toString(QUuid::WithoutBraces) },
        { QStringLiteral("name"), c->name }, { QStringLiteral("subtitle"), c->displaySubtitle },
        { QStringLiteral("appName"), c->appName }, { QStringLiteral("count"), qint64(m_model->messageCount(*c)) },
        { QStringLiteral("siteIcon"), ContactsTabModel::iconName(c->source) } };
}

QVariantList ContactsTabState::messages() const
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    if (!c)
        return {};
    QVariantList rows;
    for (const WeChatMessage &m : m_sources.chats->getMessages(c->name, c->conversationKey)) {
        rows.append(QVariantMap{ { QStringLiteral("id"), m.id.toString(QUuid::WithoutBraces) },
            { QStringLiteral("mine"), m.sender == QLatin1String("me") }, { QStringLiteral("sender"), m.sender },
            { QStringLiteral("content"), m.content }, { QStringLiteral("time"), m.time } });
    }
    return rows;
}

QVariantList ContactsTabState::contextItems() const
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    if (!c)
        return {};
    QVariantList rows;
    for (const ConversationItem &i : ContactsTabModel::threadOrderedItems(c->contextItems)) {
        rows.append(QVariantMap{ { QStringLiteral("id"), i.id }, { QStringLiteral("caption"), ContactsTabModel::label(i.type) },
            { QStringLiteral("sender"), i.sender }, { QStringLiteral("content"), i.content },
            { QStringLiteral("indent"), ContactsTabModel::indent(i) },
            { QStringLiteral("target"), c->targetItemID && *c->targetItemID == i.id } });
    }
    return rows;
}

QString ContactsTabState::statusError() const
{
    return m_sources.appState->wechatErrorMessage();
}

bool ContactsTabState::statusReplying() const
{
    return m_sources.appState->wechatStatus() == AppEnums::WeChatStatus::replying;
}

std::optional<ChatContact> ContactsTabState::contactById(const QString &id) const
{
    const QUuid uuid(id);
    for (const ChatContact &c : m_sources.chats->contacts()) {
        if (c.id == uuid)
            return c;
    }
    return std::nullopt;
}

void ContactsTabState::deleteContact(const QString &id)
{
    if (const auto c = contactById(id))
        m_model->deleteContact(*c);
}

void ContactsTabState::openChatStrategy(const QString &id)
{
    if (const auto c = contactById(id))
        m_model->openChatStrategy(*c);
}

void ContactsTabState::deleteMessage(const QString &id)
{
    if (const auto c = m_model->selectedContact())
        m_sources.chats->deleteMessage(QUuid(id), c->conversationKey, c->name);
}
