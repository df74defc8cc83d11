/*
 * Backs the contacts tab: it lists and filters stored contacts, tracks the selected one, and edits
 * chat settings and per-app prompt templates. Contacts are identified by a key and looked up in
 * the store when needed, so the model holds no copy of them. Edits go to drafts and reach the
 * stores only through the save methods. Changing the selection closes the settings editor and ends
 * any voice description, so an action that both selects and edits must select first. The rest are
 * helpers that choose labels, icons, thread order and displayable images.
 */
#include "App/Contacts/ContactsTabModel.h"

#include "App/Dictation/AppState.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>

ContactsTabModel::ContactsTabModel(AppState &appState, ChatStore &chatStore, ReplySessionStore &sessions,
    ChatAppTemplateStore &templates, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_chatStore(chatStore)
    , m_sessions(sessions)
    , m_templates(templates)
{
    // Only changes seen while the tab exists move the selection, never the values found now.
    connect(&appState, &AppState::wechatReplyContactChanged, this, &ContactsTabModel::followReplyContact);
    // The status is followed as well as the name, so a new reply to the same contact brings the
    // selection back even if the user has picked another one since.
    connect(&appState, &AppState::wechatStatusChanged, this, &ContactsTabModel::followReplyStatus);
    // While an answer changes, the view is kept at its end without animation, but only if a
    // contact is shown, as last recorded by noteShownMessageCount().
    connect(&appState, &AppState::wechatReplyAnswerChanged, this, [this] {
        if (m_hasShownContact)
            Q_EMIT scrollToEnd(false);
    });
    m_voice = std::make_unique<VoiceDescriptionSession>(appState);
    connect(m_voice.get(), &VoiceDescriptionSession::settingsExtracted, this,
        &ContactsTabModel::applyVoiceDescription);
}

ContactsTabModel::~ContactsTabModel()
{
    // The microphone and the recognition stop with the tab.
    m_voice.reset();
}

// The identity used for selection, ticks and deletion alike. Contacts without a conversation key
// fall back to their name, so two such contacts with the same name share one key.
QString ContactsTabModel::contactKey(const ChatContact &contact)
{
    return contact.conversationKey.isEmpty() ? contact.name : contact.conversationKey;
}

// Turns a contact name into the key that contactKey() would give. A reply session that knows its
// conversation comes first, then a stored contact of that name. Failing both, the name itself is
// returned, which matches a contact added later without a conversation key.
QString ContactsTabModel::currentReplySelectionKey(const QString &fallbackName) const
{
    for (const ReplySession &session : m_sessions.sessions()) {
        if (session.contactName == fallbackName && !session.conversationKey.isEmpty())
            return session.conversationKey;
    }
    for (const ChatContact &contact : m_chatStore.contacts()) {
        if (contact.name == fallbackName)
            return contactKey(contact);
    }
    return fallbackName;
}

void ContactsTabModel::followReplyContact()
{
    const QString name = m_appState.wechatReplyContact();
    // An empty name means there is nothing to follow, and the user's selection stays.
    if (!name.isEmpty())
        setSelectedConversationKey(currentReplySelectionKey(name));
}

void ContactsTabModel::followReplyStatus()
{
    if (m_appState.wechatStatus() != AppEnums::WeChatStatus::replying)
        return;
    const QString name = m_appState.wechatReplyContact();
    if (!name.isEmpty())
        setSelectedConversationKey(currentReplySelectionKey(name));
}

void ContactsTabModel::setSelectedConversationKey(const std::optional<QString> &key)
{
    if (m_selectedKey == key)
        return;
    // The new key is stored first, so listeners to the signals sent by the calls below already see
    // the new selection. The selection's own signal goes last, once editor and template mark are
    // settled.
    m_selectedKey = key;
    // A description belongs to the contact it was started for.
    m_voice->abandon();
    // The draft stays, unsaved; the editor closes before whatever the same action does next.
    setEditingSettings(false);
    setSelectedTemplate(std::nullopt);
    Q_EMIT selectedConversationKeyChanged();
}

// Looks the key up on every call, so the result reflects the store's current data. A key that
// matches no stored contact gives nothing, though it stays selected.
std::optional<ChatContact> ContactsTabModel::selectedContact() const
{
    if (!m_selectedKey)
        return std::nullopt;
    for (const ChatContact &contact : m_chatStore.contacts()) {
        if (contactKey(contact) == *m_selectedKey)
            return contact;
    }
    return std::nullopt;
}

void ContactsTabModel::setContactSearchText(const QString &text)
{
    if (m_searchText == text)
        return;
    m_searchText = text;
    Q_EMIT contactSearchTextChanged();
}

bool ContactsTabModel::hasContent(const ChatContact &contact) const
{
    // Messages set aside because they could not be read are still the contact's: it stays listed,
    // with its notice, while their file is there.
    return m_chatStore.messageCount(contact) > 0 || !contact.contextItems.isEmpty()
        || !m_sessions.sessions(contact.conversationKey, contact.name).isEmpty()
        || !m_chatStore.setAsideFile(contact).isEmpty();
}

QList<ChatContact> ContactsTabModel::visibleContacts() const
{
    QList<ChatContact> shown;
    for (const ChatContact &contact : m_chatStore.contacts()) {
        // Contacts with a blank name are left out even when they have messages.
        if (!contact.name.trimmed().isEmpty() && hasContent(contact))
            shown.append(contact);
    }
    return shown;
}

QList<ChatContact> ContactsTabModel::filteredContacts() const
{
    const QString query = m_searchText.trimmed();
    QList<ChatContact> shown = visibleContacts();
    if (query.isEmpty())
        return shown;
    QList<ChatContact> found;
    for (const ChatContact &contact : shown) {
        // The query is matched as one piece, ignoring case: "ann lee" needs both words next to
        // each other in that order.
        if (contactSearchHaystack(contact).contains(query, Qt::CaseInsensitive))
            found.append(contact);
    }
    return found;
}

QString ContactsTabModel::contactSearchHaystack(const ChatContact &contact) const
{
    QStringList context;
    // Only the first eight context items are searched, which bounds the text built for each
    // contact at every filtering.
    for (qsizetype i = 0; i < std::min<qsizetype>(8, contact.contextItems.size()); ++i) {
        const ConversationItem &item = contact.contextItems.at(i);
        context.append(item.sender + QLatin1Char(' ') + item.content);
    }
    const QString lastMessage = m_chatStore.lastMessage(contact);
    // The fields are joined by spaces, so a query can run across two neighbours: name "Ann" with
    // subtitle "Work" is found by "ann work".
    return QStringList { contact.name, contact.displaySubtitle, contact.source, contact.appName, lastMessage,
        context.join(QLatin1Char(' ')) }
        .join(QLatin1Char(' '));
}

qsizetype ContactsTabModel::messageCount(const ChatContact &contact) const
{
    // Takes the larger count, not the sum: 12 stored messages and 3 sessions give 12.
    return std::max(
        m_chatStore.messageCount(contact), m_sessions.sessionCount(contact.conversationKey, contact.name));
}

void ContactsTabModel::setManagingContacts(bool managing)
{
    if (m_managing == managing)
        return;
    m_managing = managing;
    // Ticks are dropped on entering and on leaving, so a later deletion cannot act on marks from
    // an earlier round.
    if (!m_checkedKeys.isEmpty()) {
        m_checkedKeys.clear();
        Q_EMIT selectedContactKeysChanged();
    }
    Q_EMIT isManagingContactsChanged();
}

void ContactsTabModel::toggleContactSelection(const QString &key)
{
    // remove() returns false when the key was not in the set, and that is the case in which it has
    // to be added.
    if (!m_checkedKeys.remove(key))
        m_checkedKeys.insert(key);
    Q_EMIT selectedContactKeysChanged();
}

bool ContactsTabModel::isAllFilteredSelected() const
{
    const QList<ChatContact> listed = filteredContacts();
    // all_of is true for an empty list, which would show "all selected" with nothing listed.
    if (listed.isEmpty())
        return false;
    return std::all_of(listed.cbegin(), listed.cend(),
        [this](const ChatContact &contact) { return m_checkedKeys.contains(contactKey(contact)); });
}

void ContactsTabModel::toggleSelectAllFiltered()
{
    // Read once before the loop, because each tick changes the answer. With one of two contacts
    // ticked, the first call ticks both and the next clears both. Ticks on contacts hidden by the
    // search are left alone.
    const bool allSelected = isAllFilteredSelected();
    for (const ChatContact &contact : filteredContacts()) {
        if (allSelected)
            m_checkedKeys.remove(contactKey(contact));
        else
            m_checkedKeys.insert(contactKey(contact));
    }
    Q_EMIT selectedContactKeysChanged();
}

void ContactsTabModel::deleteContact(const ChatContact &contact)
{
    // Deselecting first closes the editor and the voice description while the contact still
    // exists.
    if (m_selectedKey == contactKey(contact))
        setSelectedConversationKey(std::nullopt);
    m_chatStore.deleteContact(contact);
}

void ContactsTabModel::deleteSelectedContacts()
{
    if (m_checkedKeys.isEmpty())
        return;
    QList<ChatContact> checked;
    // Goes through the whole store, not the filtered list, so ticked contacts that the search
    // hides now are deleted too.
    for (const ChatContact &contact : m_chatStore.contacts()) {
        if (m_checkedKeys.contains(contactKey(contact)))
            checked.append(contact);
    }
    if (m_selectedKey && m_checkedKeys.contains(*m_selectedKey))
        setSelectedConversationKey(std::nullopt);
    // One change of the store for all of them: the list is rebuilt once, not once a contact.
    m_chatStore.deleteContacts(checked);
    // Cleared before leaving the managing mode, which then finds no ticks and does not announce
    // the change a second time.
    m_checkedKeys.clear();
    Q_EMIT selectedContactKeysChanged();
    setManagingContacts(false);
}

void ContactsTabModel::setEditingSettings(bool editing)
{
    if (m_editing == editing)
        return;
    // Opening or closing leaves the draft as it is; callers fill it before they open the editor.
    m_editing = editing;
    // A description ends with its editor.
    if (!editing)
        m_voice->abandon();
    Q_EMIT isEditingSettingsChanged();
}

void ContactsTabModel::startVoiceDescription()
{
    // Needs an open editor and a selection, since the result is written to the draft and checked
    // against the key passed here.
    if (!m_editing || !m_selectedKey)
        return;
    m_voice->start(*m_selectedKey);
}

void ContactsTabModel::stopVoiceDescription()
{
    m_voice->stop();
}

void ContactsTabModel::applyVoiceDescription(const QString &contactKey, const ChatSettings &settings)
{
    // A result for another contact, or for an editor that has closed, is dropped.
    if (!m_editing || m_selectedKey != contactKey)
        return;
    setEditingSettingsDraft(settings);
    // Extracted settings are no preset the user picked, so the mark on a template is removed.
    setSelectedTemplate(std::nullopt);
}

void ContactsTabModel::setSelectedTemplate(std::optional<ChatSettings::Template> preset)
{
    if (m_selectedTemplate == preset)
        return;
    m_selectedTemplate = preset;
    Q_EMIT selectedTemplateChanged();
}

// Returns the first preset whose settings equal the given ones in full; a single altered field
// gives none. This lets the editor mark a template although the choice itself is not saved.
std::optional<ChatSettings::Template> ContactsTabModel::matchingTemplate(const ChatSettings &settings)
{
    for (ChatSettings::Template preset : ChatSettings::allTemplates()) {
        if (ChatSettings::templateSettings(preset) == settings)
            return preset;
    }
    return std::nullopt;
}

void ContactsTabModel::setEditingSettingsDraft(const ChatSettings &settings)
{
    if (m_editingSettings == settings)
        return;
    m_editingSettings = settings;
    Q_EMIT editingSettingsChanged();
}

void ContactsTabModel::openSettings(const ChatContact &contact)
{
    // The draft is set first because the template match reads it, and the editor opens last so
    // that it appears already filled. A contact without saved settings starts from the defaults.
    setEditingSettingsDraft(contact.chatSettings.value_or(ChatSettings {}));
    setSelectedTemplate(matchingTemplate(m_editingSettings));
    setEditingSettings(true);
}

void ContactsTabModel::openChatStrategy(const ChatContact &contact)
{
    // Selecting must come first: a change of selection closes the editor and clears the template
    // mark, which would undo openSettings().
    setSelectedConversationKey(contactKey(contact));
    openSettings(contact);
}

ContactsTabModel::CardFace ContactsTabModel::cardFace(const ChatContact &contact) const
{
    // An open editor wins over saved settings. Settings that exist but are not configured still
    // show the prompt.
    if (m_editing)
        return CardFace::editor;
    if (contact.chatSettings && contact.chatSettings->isConfigured())
        return CardFace::summary;
    return CardFace::prompt;
}

QList<ContactsTabModel::Pill> ContactsTabModel::settingsSummary(const ChatSettings &settings)
{
    QList<Pill> pills;
    const Pill all[] = { { QStringLiteral("target"), settings.chatGoal },
        { QStringLiteral("person.crop.circle"), settings.myPersona },
        { QStringLiteral("person.fill"), settings.otherPersonInfo },
        { QStringLiteral("note.text"), settings.customNotes } };
    // Empty fields give no pill and the order above is kept: with only a goal and notes set, the
    // result is those two, goal first.
    for (const Pill &pill : all) {
        if (!pill.text.isEmpty())
            pills.append(pill);
    }
    return pills;
}

void ContactsTabModel::editFromCard(const ChatContact &contact)
{
    // Fills the draft afresh, so text left from a cancelled edit does not come back. Unlike
    // openSettings(), it does not look for a matching template.
    setEditingSettingsDraft(contact.chatSettings.value_or(ChatSettings {}));
    setEditingSettings(true);
}

void ContactsTabModel::clearDraft()
{
    // Empties only the draft; the contact's saved settings stay until saveSettings().
    setEditingSettingsDraft(ChatSettings {});
    setSelectedTemplate(std::nullopt);
}

void ContactsTabModel::cancelEditing()
{
    // The draft is not restored here, because both ways of opening the editor replace it.
    setEditingSettings(false);
    setSelectedTemplate(std::nullopt);
}

void ContactsTabModel::saveSettings(const ChatContact &contact)
{
    // Written before the editor closes. Only the settings are stored, and openSettings() works out
    // the template mark again from them.
    m_chatStore.updateSettings(contact.conversationKey, contact.name, m_editingSettings);
    setEditingSettings(false);
    setSelectedTemplate(std::nullopt);
}

void ContactsTabModel::setAppUnderstandingPrompt(const QString &text)
{
    if (m_understandingPrompt == text)
        return;
    m_understandingPrompt = text;
    Q_EMIT appUnderstandingPromptChanged();
    // The second signal is shared with the other prompt and the tab, since activePrompt() and
    // canSaveAppTemplate() depend on more than one of them.
    Q_EMIT appTemplateEditChanged();
}

void ContactsTabModel::setAppReplyPrompt(const QString &text)
{
    if (m_replyPrompt == text)
        return;
    m_replyPrompt = text;
    Q_EMIT appReplyPromptChanged();
    Q_EMIT appTemplateEditChanged();
}

void ContactsTabModel::openAppTemplateEditor(const ChatContact &contact)
{
    const ChatAppTemplate resolved = m_templates.templateFor(contact.appBundleID, contact.appName);
    setAppUnderstandingPrompt(resolved.understandingPrompt);
    setAppReplyPrompt(resolved.replyPrompt);
    setAppPromptTab(AppPromptTab::understanding);
    // The draft is set after the prompts and the tab, so a view that opens on its signal finds
    // them filled. It supplies the app's identity for saving; the edited texts live in the two
    // prompt members.
    m_templateDraft = resolved;
    Q_EMIT appTemplateDraftChanged();
}

bool ContactsTabModel::isAppTemplateCustomized() const
{
    // Asks the store about the app being edited, not whether the texts differ from it. Without a
    // draft the answer is false.
    return m_templateDraft
        && m_templates.isCustomized(m_templateDraft->bundleID, m_templateDraft->displayName);
}

bool ContactsTabModel::canSaveAppTemplate() const
{
    // Both prompts must have text, even if only one was edited, because they are saved together.
    return !m_understandingPrompt.trimmed().isEmpty() && !m_replyPrompt.trimmed().isEmpty();
}

void ContactsTabModel::cancelAppTemplate()
{
    if (!m_templateDraft)
        return;
    // Removing the draft is what ends the editing. Reset and save end here too, after they have
    // used the draft's identifiers.
    m_templateDraft.reset();
    Q_EMIT appTemplateDraftChanged();
}

void ContactsTabModel::resetAppTemplate()
{
    if (!m_templateDraft)
        return;
    m_templates.resetTemplate(m_templateDraft->bundleID, m_templateDraft->displayName);
    cancelAppTemplate();
}

void ContactsTabModel::saveAppTemplate()
{
    // The check is repeated here, so a call that does not come through an enabled button cannot
    // store a blank prompt.
    if (!m_templateDraft || !canSaveAppTemplate())
        return;
    m_templates.updateTemplate(
        m_templateDraft->bundleID, m_templateDraft->displayName, m_understandingPrompt, m_replyPrompt);
    cancelAppTemplate();
}

void ContactsTabModel::setAppPromptTab(AppPromptTab tab)
{
    if (m_promptTab == tab)
        return;
    m_promptTab = tab;
    Q_EMIT appTemplateEditChanged();
}

void ContactsTabModel::setAppPromptTabIndex(int index)
{
    // Any index other than the reply tab's, -1 included, selects the understanding tab, so no
    // invalid enum value can arise.
    setAppPromptTab(index == int(AppPromptTab::reply) ? AppPromptTab::reply : AppPromptTab::understanding);
}

QString ContactsTabModel::activePrompt() const
{
    return m_promptTab == AppPromptTab::reply ? m_replyPrompt : m_understandingPrompt;
}

void ContactsTabModel::setActivePrompt(const QString &text)
{
    // Goes through the setters of the two prompts, so the text reaches the one on the visible tab
    // and its signals are sent.
    if (m_promptTab == AppPromptTab::reply)
        setAppReplyPrompt(text);
    else
        setAppUnderstandingPrompt(text);
}

QString ContactsTabModel::templateSubtitle(const ChatAppTemplate &appTemplate)
{
    return appTemplate.bundleID.isEmpty() ? appTemplate.storageKey : appTemplate.bundleID;
}

void ContactsTabModel::applyTemplate(ChatSettings::Template preset)
{
    // Replaces the whole draft, including anything typed, but saves nothing. The mark survives
    // because setting the draft does not touch it.
    setSelectedTemplate(preset);
    setEditingSettingsDraft(ChatSettings::templateSettings(preset));
}

QString ContactsTabModel::templateIcon(std::optional<ChatSettings::Template> preset)
{
    if (!preset)
        return QStringLiteral("doc.text");
    switch (*preset) {
    case ChatSettings::Template::friendChat:
        return QStringLiteral("face.smiling");
    case ChatSettings::Template::workmate:
        return QStringLiteral("briefcase");
    case ChatSettings::Template::date:
        return QStringLiteral("heart");
    case ChatSettings::Template::client:
        return QStringLiteral("person.2");
    case ChatSettings::Template::family:
        return QStringLiteral("house.fill");
    }
    return QStringLiteral("doc.text");
}

QString ContactsTabModel::viewableImagePath(
    const std::optional<QString> &imagePath, const QString &dataFolder)
{
    // A relative path is refused, since it would otherwise be resolved against the process's
    // working directory.
    if (!imagePath || imagePath->isEmpty() || dataFolder.isEmpty() || !QDir::isAbsolutePath(*imagePath))
        return {};
    // The file itself is resolved too, so a link inside the folder cannot lead out of it.
    const QString resolved = QFileInfo(*imagePath).canonicalFilePath();
    const QString root = QFileInfo(dataFolder).canonicalFilePath();
    // canonicalFilePath() is empty for a file that does not exist. The added slash makes the
    // prefix end at a folder name: with root "/data/a", "/data/a/x.png" passes and
    // "/data/ab/x.png" does not.
    if (resolved.isEmpty() || root.isEmpty() || !resolved.startsWith(root + QLatin1Char('/')))
        return {};
    // A folder or a file that Qt does not recognise as an image gives an empty path, so the view
    // has nothing to show.
    if (!QFileInfo(resolved).isFile() || !QImageReader(resolved).canRead())
        return {};
    return resolved;
}

// Takes the message count of the contact on show, or none when no contact is. Going from none to 5
// does not scroll, 5 to 7 does, and 7 to 7 or back to none does not.
ContactsTabModel::Scroll ContactsTabModel::noteShownMessageCount(std::optional<qsizetype> count)
{
    const std::optional<qsizetype> previous = m_shownCount;
    m_shownCount = count;
    m_hasShownContact = count.has_value();
    if (count && previous && *count != *previous) {
        Q_EMIT scrollToEnd(true);
        return Scroll::toEndAnimated;
    }
    return Scroll::none;
}

// Lower ranks are listed first: the opening post, then answers, comments and replies, then plain
// chat messages, with system lines last.
int ContactsTabModel::threadRank(ConversationItemType type)
{
    switch (type) {
    case ConversationItemType::question:
    case ConversationItemType::post:
    case ConversationItemType::video:
        return 0;
    case ConversationItemType::answer:
        return 1;
    case ConversationItemType::comment:
        return 2;
    case ConversationItemType::reply:
        return 3;
    case ConversationItemType::text:
    case ConversationItemType::image:
    case ConversationItemType::emoji:
        return 4;
    case ConversationItemType::system:
        return 5;
    }
    return 5;
}

QList<ConversationItem> ContactsTabModel::threadOrderedItems(const QList<ConversationItem> &items)
{
    QList<ConversationItem> ordered = items;
    // Items are grouped by kind, not under their parent: every answer precedes every comment, even
    // one captured earlier. Within a rank the capture time decides and then the id, so equal times
    // still give a repeatable order.
    std::stable_sort(
        ordered.begin(), ordered.end(), [](const ConversationItem &a, const ConversationItem &b) {
            const int rankA = threadRank(a.type);
            const int rankB = threadRank(b.type);
            if (rankA != rankB)
                return rankA < rankB;
            if (a.capturedAt != b.capturedAt)
                return a.capturedAt < b.capturedAt;
            return a.id < b.id;
        });
    return ordered;
}

QString ContactsTabModel::label(ConversationItemType type)
{
    switch (type) {
    case ConversationItemType::question:
        return QStringLiteral("问题");
    case ConversationItemType::post:
        return QStringLiteral("帖子");
    case ConversationItemType::video:
        return QStringLiteral("视频");
    case ConversationItemType::answer:
        return QStringLiteral("回答");
    case ConversationItemType::comment:
        return QStringLiteral("评论");
    case ConversationItemType::reply:
        return QStringLiteral("回复");
    case ConversationItemType::text:
        return QStringLiteral("消息");
    case ConversationItemType::image:
        return QStringLiteral("图片");
    case ConversationItemType::emoji:
        return QStringLiteral("表情");
    case ConversationItemType::system:
        return QStringLiteral("系统");
    }
    return QString();
}

int ContactsTabModel::indent(const ConversationItem &item)
{
    // Without a parent an item starts at the margin whatever its type: a reply with a parent gets
    // 30, one without gets 0. The step comes from the type, not from the actual depth.
    if (!item.parentId)
        return 0;
    switch (item.type) {
    case ConversationItemType::answer:
        return 10;
    case ConversationItemType::comment:
        return 20;
    case ConversationItemType::reply:
        return 30;
    default:
        return 0;
    }
}

QString ContactsTabModel::iconName(const QString &source)
{
    // Lowercased so that the spelling of the source does not matter; a source not listed here gets
    // the chat bubbles.
    const QString site = source.toLower();
    if (site == QLatin1String("zhihu"))
        return QStringLiteral("quote.bubble");
    if (site == QLatin1String("xiaohongshu"))
        return QStringLiteral("book.pages");
    if (site == QLatin1String("douyin"))
        return QStringLiteral("play.rectangle");
    return QStringLiteral("bubble.left.and.text.bubble.right");
}
