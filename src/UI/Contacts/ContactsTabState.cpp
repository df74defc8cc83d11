/*
 * Presents the contacts tab to the views as plain lists, maps and strings drawn from the tab's
 * model, the chat store, the reply sessions, the templates and the application state. The
 * constructor builds the model and its list and ties each source's change signals to the group of
 * values it affects: list, view, status, card, draft or app template. Most reads are computed
 * afresh, while contextItems() and rows() keep their result until changeView() drops it. Actions
 * arrive with ids or positions as the views know them, are matched against the current data, and
 * do nothing when the match fails.
 */
#include "ContactsTabState.h"

#include "App/Dictation/AppState.h"
#include "Core/L.h"
#include "Platform/Clipboard.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Strings.h"

#include "Utils/TextUtils.h"

#include <QFileInfo>
#include <QUrl>

namespace {

// A message without a viewable image gives an empty string, and the views never get a URL for an
// empty path.
QString imageUrl(const WeChatMessage &message, const QString &dataFolder)
{
    const QString path = ContactsTabModel::viewableImagePath(message.imagePath(), dataFolder);
    return path.isEmpty() ? QString() : QUrl::fromLocalFile(path).toString();
}

// setDraftField() picks the target by position in this array, so the order is fixed. The names
// must also equal the keys that draft() hands out.
const char *const draftFields[] = { "chatGoal", "otherPersonInfo", "myPersona", "customNotes" };

} // namespace

ContactsTabState::ContactsTabState(const Sources &sources, QObject *parent)
    : QObject(parent)
    , m_sources(sources)
{
    // The four sources are dereferenced here and must not be null. The clipboard may be, and the
    // copy methods check for it.
    m_model = std::make_unique<ContactsTabModel>(
        *m_sources.appState, *m_sources.chats, *m_sources.sessions, *m_sources.templates);

    ContactsTabModel *model = m_model.get();
    m_list = std::make_unique<ContactListModel>(*model, *m_sources.templates);
    ContactListModel *list = m_list.get();
    // The list is connected ahead of this object's own signals. Direct connections run in the
    // order they were made, so the rows are already up to date when listChanged goes out.
    // Selection and check marks leave the set of rows alone, which is why they take the shorter
    // refreshMarks().
    for (auto signal :
        { &ContactsTabModel::selectedContactKeysChanged, &ContactsTabModel::selectedConversationKeyChanged })
        connect(model, signal, list, &ContactListModel::refreshMarks);
    // These can change which contacts pass the filter, so the rows are compared in full.
    for (auto signal :
        { &ContactsTabModel::contactSearchTextChanged, &ContactsTabModel::isManagingContactsChanged })
        connect(model, signal, list, &ContactListModel::refresh);
    connect(m_sources.chats, &ChatStore::contactsChanged, list, &ContactListModel::refresh);
    connect(m_sources.sessions, &ReplySessionStore::sessionsChanged, list, &ContactListModel::refresh);
    connect(
        m_sources.templates, &ChatAppTemplateStore::customTemplatesChanged, list, &ContactListModel::refresh);
    for (auto signal : { &ContactsTabModel::contactSearchTextChanged,
             &ContactsTabModel::isManagingContactsChanged, &ContactsTabModel::selectedContactKeysChanged,
             &ContactsTabModel::selectedConversationKeyChanged })
        connect(model, signal, this, &ContactsTabState::listChanged);
    connect(model, &ContactsTabModel::selectedConversationKeyChanged, this, &ContactsTabState::changeView);
    connect(m_sources.chats, &ChatStore::contactsChanged, this, &ContactsTabState::listChanged);
    connect(m_sources.chats, &ChatStore::contactsChanged, this, &ContactsTabState::changeView);
    connect(m_sources.sessions, &ReplySessionStore::sessionsChanged, this, &ContactsTabState::listChanged);
    connect(m_sources.templates, &ChatAppTemplateStore::customTemplatesChanged, this,
        &ContactsTabState::listChanged);
    connect(m_sources.templates, &ChatAppTemplateStore::customTemplatesChanged, this,
        &ContactsTabState::changeView);
    connect(m_sources.chats, &ChatStore::unsavedChanged, this, &ContactsTabState::statusChanged);
    connect(m_sources.chats, &ChatStore::forgottenDeletionsChanged, this, &ContactsTabState::statusChanged);
    for (auto signal : { &AppState::wechatStatusChanged, &AppState::wechatErrorMessageChanged,
             &AppState::wechatReplyContactChanged }) {
        connect(m_sources.appState, signal, this, &ContactsTabState::statusChanged);
        // rightColumn() depends on the reply's status and contact as well as on the selection, so
        // these signals must renew the view too.
        connect(m_sources.appState, signal, this, &ContactsTabState::changeView);
    }
    for (auto signal :
        { &ContactsTabModel::isEditingSettingsChanged, &ContactsTabModel::selectedConversationKeyChanged })
        connect(model, signal, this, &ContactsTabState::cardChanged);
    // The card's summary is read from the contact's stored settings, so a change in the store
    // concerns it as much as a new selection does.
    connect(m_sources.chats, &ChatStore::contactsChanged, this, &ContactsTabState::cardChanged);
    for (auto signal :
        { &ContactsTabModel::editingSettingsChanged, &ContactsTabModel::selectedTemplateChanged })
        connect(model, signal, this, &ContactsTabState::draftChanged);
    connect(model, &ContactsTabModel::appTemplateDraftChanged, this, &ContactsTabState::appTemplateChanged);
    // The message list's own scroll rule needs the count of what it shows.
    connect(this, &ContactsTabState::viewChanged, this, [this] {
        // No selection is passed on as an empty optional, which stays distinct from 0 for a
        // conversation without messages.
        const std::optional<ChatContact> shown = m_model->selectedContact();
        m_model->noteShownMessageCount(
            shown ? std::optional<qsizetype>(m_sources.chats->messageCount(*shown)) : std::nullopt);
    });
    // The tab is the store's first use when no reply came before it: its contacts are read now,
    // away from the GUI thread, and the list fills when they are in.
    m_sources.chats->releaseLoading();
}

ContactsTabState::~ContactsTabState() = default;

// Raising the generation also reaches a build that is already running in contextItems() or rows():
// it sees the new number at its end and does not store its outdated result.
void ContactsTabState::changeView()
{
    // The lists made for the view are made again after a change, never for a read; the views
    // read them again as the signal goes out, before any other receiver.
    ++m_viewGeneration;
    m_contextItems.reset();
    m_rows.reset();
    Q_EMIT viewChanged();
}

// The fields follow the same rules as ContactListModel::rowFor(), so a change to one of them
// belongs in both places. The whole list is built on each call.
QVariantList ContactsTabState::contacts() const
{
    QVariantList rows;
    const QSet<QString> checked = m_model->selectedContactKeys();
    for (const ChatContact &c : m_model->filteredContacts()) {
        const QString key = ContactsTabModel::contactKey(c);
        rows.append(QVariantMap { { QStringLiteral("id"), c.id.toString(QUuid::WithoutBraces) },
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

// Names the pane to show. A selected contact wins, even while a reply is being prepared for
// someone else.
QString ContactsTabState::rightColumn() const
{
    if (m_model->selectedContact())
        return QStringLiteral("messages");
    // A reply is under way but its contact is not known yet. Once the name is set, this no longer
    // applies and the column is "empty" unless a contact is selected.
    if (m_sources.appState->wechatStatus() == AppEnums::WeChatStatus::replying
        && m_sources.appState->wechatReplyContact().isEmpty())
        return QStringLiteral("analysing");
    return QStringLiteral("empty");
}

// Without a selection the map is empty, so its keys are undefined to the views. Unlike in the
// list, the subtitle is passed on even when it equals the app name.
QVariantMap ContactsTabState::selected() const
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    if (!c)
        return {};
    return QVariantMap { { QStringLiteral("id"), c->id.toString(QUuid::WithoutBraces) },
        { QStringLiteral("name"), c->name }, { QStringLiteral("subtitle"), c->displaySubtitle },
        { QStringLiteral("appName"), c->appName },
        { QStringLiteral("count"), qint64(m_model->messageCount(*c)) },
        { QStringLiteral("siteIcon"), ContactsTabModel::iconName(c->source) },
        { QStringLiteral("customized"), m_sources.templates->isCustomized(c->appBundleID, c->appName) } };
}

QVariantList ContactsTabState::messages() const
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    if (!c)
        return {};
    // Takes the parent of the storage directory: "/data/chats" gives "/data". This relies on a
    // path without a trailing slash, since "/data/chats/" would give "/data/chats".
    const QString dataFolder = QFileInfo(m_sources.chats->storageDir()).path();
    QVariantList rows;
    // The sender "me" marks the user's own messages. It gives mine as true and the initial "M",
    // while a sender "Zoe" gives false and "Z".
    for (const WeChatMessage &m : m_sources.chats->getMessages(c->name, c->conversationKey)) {
        rows.append(QVariantMap { { QStringLiteral("id"), m.id.toString(QUuid::WithoutBraces) },
            { QStringLiteral("mine"), m.sender == QLatin1String("me") },
            { QStringLiteral("sender"), m.sender }, { QStringLiteral("content"), m.content },
            { QStringLiteral("time"), m.time }, { QStringLiteral("image"), imageUrl(m, dataFolder) },
            { QStringLiteral("initial"),
                Text::graphemePrefix(
                    m.sender == QLatin1String("me") ? QStringLiteral("Me") : m.sender, 1) } });
    }
    return rows;
}

// At most one notice shows. Messages that cannot be read come first, and a file set aside is
// mentioned only when that is not the case.
QString ContactsTabState::messagesNotice() const
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    if (!c)
        return {};
    if (m_sources.chats->messagesUnreadable(*c))
        return L::text(u"messagesReadAgain");
    const QString aside = m_sources.chats->setAsideFile(*c);
    if (!aside.isEmpty())
        return L::format(L::text(u"messagesMovedAside"), { aside });
    return {};
}

QVariantList ContactsTabState::contextItems() const
{
    if (m_contextItems)
        return *m_contextItems;
    // Reading the contact may load the store, which changes the view: what was made before
    // that is not kept.
    const quint64 generation = m_viewGeneration;
    const QVariantList rows = makeContextItems();
    // If the generation was 4 at the start and loading raised it to 5, the rows are returned but
    // not kept, and the next call builds them again.
    if (generation == m_viewGeneration)
        m_contextItems = rows;
    return rows;
}

QVariantList ContactsTabState::makeContextItems() const
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    if (!c)
        return {};
    QVariantList rows;
    // A page's texts are cut where they come in; those stored whole by an earlier version are
    // cut here alike, so that none is laid out whole.
    for (const ConversationItem &i : ContactsTabModel::threadOrderedItems(c->contextItems)) {
        // The id is passed unchanged because copyContextText() compares it with the stored one. A
        // missing time becomes empty text, and no row is the target when the contact has no target
        // id. The "context" key is set only here, which tells these rows from messages once rows()
        // has joined the two.
        rows.append(QVariantMap { { QStringLiteral("id"), i.id },
            { QStringLiteral("caption"), ContactsTabModel::label(i.type) },
            { QStringLiteral("sender"), Text::peerFieldCut(i.sender) },
            { QStringLiteral("content"), Strings::pageTextDrawn(i.content) },
            { QStringLiteral("indent"), ContactsTabModel::indent(i) },
            { QStringLiteral("time"), Text::peerFieldCut(i.createdAtText.value_or(QString())) },
            { QStringLiteral("question"), i.type == ConversationItemType::question },
            { QStringLiteral("target"), c->targetItemID && *c->targetItemID == i.id },
            { QStringLiteral("context"), true } });
    }
    return rows;
}

// The conversation as one list, kept under the same generation rule as contextItems(). messages()
// has no store of its own, so this is what saves the views from rebuilding it on repeated reads.
QVariantList ContactsTabState::rows() const
{
    if (m_rows)
        return *m_rows;
    const quint64 generation = m_viewGeneration;
    // The context items come first, so a context row has the same position here as in
    // threadOrderedItems(), which is the position copyContextText() expects.
    const QVariantList rows = contextItems() + messages();
    if (generation == m_viewGeneration)
        m_rows = rows;
    return rows;
}

// Shows one problem at a time, in a fixed order: the reply's error, then conversations not saved,
// then deletions not fully recorded. Each hides those after it, and an empty string means there is
// nothing to report.
QString ContactsTabState::statusError() const
{
    const QString replyError = m_sources.appState->wechatErrorMessage();
    if (!replyError.isEmpty())
        return replyError;
    // A conversation that shows here but is not on disk says so until it is.
    QStringList unsaved = m_sources.chats->unsavedContacts();
    if (unsaved.isEmpty()) {
        // A deletion that the record of deletions could not keep whole says so until the next.
        QStringList from = m_sources.chats->forgottenDeletions();
        if (from.isEmpty())
            return QString();
        // The name is shortened first and quoted afterwards, so the closing quote is never cut
        // off. Two names come out as 'Ann', 'Bob'.
        for (QString &name : from)
            name = QLatin1Char('\'') + Strings::onOneLine(name) + QLatin1Char('\'');
        return L::format(L::text(u"deletionsForgotten"), { from.join(QStringLiteral(", ")) });
    }
    // Names may be pages' titles: each cut short, on the status line's one line.
    for (QString &name : unsaved)
        name = Strings::onOneLine(name);
    return L::format(L::text(u"chatNotSaved"), { unsaved.join(QStringLiteral(", ")) });
}

bool ContactsTabState::statusReplying() const
{
    return m_sources.appState->wechatStatus() == AppEnums::WeChatStatus::replying;
}

// Searches all of the store's contacts and not just the filtered ones, so an id still resolves
// when a search hides its row. The text form without braces, as the lists hand it out, parses back
// to the same QUuid, and malformed text becomes a null one. The result is a copy, which stays
// usable while the caller changes the store.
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
    // An id whose contact has gone in the meantime is ignored, as in the other actions that take a
    // contact's id.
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
    // The message id alone is not enough: the store is also given the conversation's key and name,
    // and these come from the current selection.
    if (const auto c = m_model->selectedContact())
        m_sources.chats->deleteMessage(QUuid(id), c->conversationKey, c->name);
}

// --- chat settings card, quick fill, template editor, message copy

QString ContactsTabState::cardFace() const
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    // Without a contact there is nothing to ask the model about, and the card falls back to the
    // prompt.
    switch (c ? m_model->cardFace(*c) : ContactsTabModel::CardFace::prompt) {
    case ContactsTabModel::CardFace::editor:
        return QStringLiteral("editor");
    case ContactsTabModel::CardFace::summary:
        return QStringLiteral("summary");
    // Leaves the switch for the shared return below, which also gives the function a result on
    // every path.
    case ContactsTabModel::CardFace::prompt:
        break;
    }
    return QStringLiteral("prompt");
}

QVariantList ContactsTabState::summaryPills() const
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    QVariantList pills;
    // Having no contact and having no stored settings both give an empty list.
    if (!c || !c->chatSettings)
        return pills;
    for (const ContactsTabModel::Pill &pill : ContactsTabModel::settingsSummary(*c->chatSettings))
        pills.append(
            QVariantMap { { QStringLiteral("icon"), pill.icon }, { QStringLiteral("text"), pill.text } });
    return pills;
}

// Reads the settings being edited and not the contact's stored ones. "configured" therefore
// describes the draft and can differ from the flag in the list until the draft is saved.
QVariantMap ContactsTabState::draft() const
{
    const ChatSettings d = m_model->editingSettings();
    return QVariantMap { { QStringLiteral("chatGoal"), d.chatGoal },
        { QStringLiteral("otherPersonInfo"), d.otherPersonInfo },
        { QStringLiteral("myPersona"), d.myPersona }, { QStringLiteral("customNotes"), d.customNotes },
        { QStringLiteral("configured"), d.isConfigured() } };
}

QVariantMap ContactsTabState::quickFillCaption() const
{
    // With no preset chosen, the caption falls back to the general "chatStrategy" label, and
    // templateIcon() is asked with the empty optional.
    const std::optional<ChatSettings::Template> preset = m_model->selectedTemplate();
    return QVariantMap { { QStringLiteral("labelKey"),
                             preset ? ChatSettings::templateLabelKey(*preset)
                                    : QStringLiteral("chatStrategy") },
        { QStringLiteral("icon"), ContactsTabModel::templateIcon(preset) },
        { QStringLiteral("selected"), preset.has_value() } };
}

QVariantList ContactsTabState::presets() const
{
    QVariantList list;
    // The index is the list's size before the append, so it runs 0, 1, 2 in the order of
    // allTemplates(). applyTemplate() takes the same number back, so both must use that order.
    for (ChatSettings::Template preset : ChatSettings::allTemplates())
        list.append(QVariantMap { { QStringLiteral("index"), int(list.size()) },
            { QStringLiteral("labelKey"), ChatSettings::templateLabelKey(preset) },
            { QStringLiteral("icon"), ContactsTabModel::templateIcon(preset) } });
    return list;
}

QVariantMap ContactsTabState::appTemplate() const
{
    const std::optional<ChatAppTemplate> t = m_model->appTemplateDraft();
    // When no template is being edited the map holds "open" alone, so the views must check it
    // before they read the other keys.
    if (!t)
        return QVariantMap { { QStringLiteral("open"), false } };
    return QVariantMap { { QStringLiteral("open"), true }, { QStringLiteral("displayName"), t->displayName },
        { QStringLiteral("subtitle"), ContactsTabModel::templateSubtitle(*t) },
        { QStringLiteral("customized"), m_model->isAppTemplateCustomized() } };
}

void ContactsTabState::editFromCard()
{
    if (const auto c = m_model->selectedContact())
        m_model->editFromCard(*c);
}

void ContactsTabState::setDraftField(const QString &field, const QString &text)
{
    // Works on a copy of the whole draft and replaces one text in it, so the other fields keep
    // what has been typed so far. For example, "myPersona" matches entry 2 and leaves the goal,
    // the notes and the other person's details alone.
    ChatSettings d = m_model->editingSettings();
    QString *target = field == QLatin1String(draftFields[0]) ? &d.chatGoal
        : field == QLatin1String(draftFields[1])             ? &d.otherPersonInfo
        : field == QLatin1String(draftFields[2])             ? &d.myPersona
        : field == QLatin1String(draftFields[3])             ? &d.customNotes
                                                             : nullptr;
    // An unknown field name changes nothing and sends no draft to the model.
    if (!target)
        return;
    *target = text;
    m_model->setEditingSettingsDraft(d);
}

void ContactsTabState::applyTemplate(int index)
{
    const QList<ChatSettings::Template> all = ChatSettings::allTemplates();
    // The index comes from the views, so it is checked at both ends. With three templates, 0 to 2
    // are applied while -1 and 3 are ignored.
    if (index >= 0 && index < all.size())
        m_model->applyTemplate(all.at(index));
}

void ContactsTabState::clearDraft()
{
    m_model->clearDraft();
}

void ContactsTabState::cancelEditing()
{
    m_model->cancelEditing();
}

// The selected contact can vanish while its settings are being edited. There is then nothing to
// save to, so the edit is cancelled.
void ContactsTabState::saveSettings()
{
    if (const auto c = m_model->selectedContact())
        m_model->saveSettings(*c);
    else
        m_model->cancelEditing();
}

// Goes by the id given and not by the selection, so the editor can open for a contact that is not
// selected.
void ContactsTabState::openAppTemplateEditor(const QString &contactId)
{
    if (const auto c = contactById(contactId))
        m_model->openAppTemplateEditor(*c);
}

// Copies the content held in the store, looked up by id at the time of the call. The clipboard
// stays as it was when there is no selection, no clipboard, or no message with that id.
void ContactsTabState::copyMessage(const QString &id)
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    if (!c || !m_sources.clipboard)
        return;
    const QUuid uuid(id);
    for (const WeChatMessage &m : m_sources.chats->getMessages(c->name, c->conversationKey)) {
        if (m.id == uuid) {
            m_sources.clipboard->setText(m.content);
            return;
        }
    }
}

// The row finds the item and the id confirms it, because the thread may have changed since the
// view was drawn. If the view asks for row 2 with id "c" but a new item has pushed "b" into that
// place, the ids differ and nothing is copied.
void ContactsTabState::copyContextText(int row, const QString &id, int start, int end)
{
    const std::optional<ChatContact> c = m_model->selectedContact();
    if (!c || !m_sources.clipboard)
        return;
    const QList<ConversationItem> items = ContactsTabModel::threadOrderedItems(c->contextItems);
    if (row < 0 || row >= items.size() || items.at(row).id != id)
        return;
    // The view shows the text as pageTextDrawn() returned it, so start and end count in that text.
    // They go to pageTextBehind() together with the stored content, and are not used to cut the
    // stored content directly.
    const QString copied = Strings::pageTextBehind(items.at(row).content, start, end);
    // An empty result leaves the clipboard's present text in place.
    if (!copied.isEmpty())
        m_sources.clipboard->setText(copied);
}

// Hands out the model's own object, so the views and the model work on the same voice description.
QObject *ContactsTabState::voiceObject() const
{
    return m_model->voiceDescription();
}
