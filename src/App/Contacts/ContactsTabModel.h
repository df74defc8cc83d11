#pragma once

#include "Services/WeChat/WeChatModels.h"

#include <QObject>
#include <QSet>

#include <optional>

#include "App/Contacts/VoiceDescriptionSession.h"
#include "Services/WeChat/ChatAppTemplateStore.h"

class AppState;
class ChatStore;
class ReplySessionStore;

// The state and rules of the contacts tab: which contact is shown, the list with its search and
// manage mode, the deletes, and the settings draft. One model lives exactly as long as the tab,
// so every visit starts fresh; it follows the reply in progress only through changes it sees.
class ContactsTabModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString selectedConversationKey READ selectedKeyText NOTIFY selectedConversationKeyChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectedConversationKeyChanged)
    Q_PROPERTY(QString contactSearchText READ contactSearchText WRITE setContactSearchText NOTIFY
            contactSearchTextChanged)
    Q_PROPERTY(bool isManagingContacts READ isManagingContacts WRITE setManagingContacts NOTIFY
            isManagingContactsChanged)
    Q_PROPERTY(int selectedContactCount READ selectedContactCount NOTIFY selectedContactKeysChanged)
    Q_PROPERTY(bool isEditingSettings READ isEditingSettings WRITE setEditingSettings NOTIFY
            isEditingSettingsChanged)
    Q_PROPERTY(bool hasAppTemplateDraft READ hasAppTemplateDraft NOTIFY appTemplateDraftChanged)
    Q_PROPERTY(QString appUnderstandingPrompt READ appUnderstandingPrompt WRITE setAppUnderstandingPrompt
            NOTIFY appUnderstandingPromptChanged)
    Q_PROPERTY(
        QString appReplyPrompt READ appReplyPrompt WRITE setAppReplyPrompt NOTIFY appReplyPromptChanged)
    Q_PROPERTY(
        int appPromptTab READ appPromptTabIndex WRITE setAppPromptTabIndex NOTIFY appTemplateEditChanged)
    Q_PROPERTY(QString activePrompt READ activePrompt WRITE setActivePrompt NOTIFY appTemplateEditChanged)
    Q_PROPERTY(bool activePromptPlaceholder READ showsActivePromptPlaceholder NOTIFY appTemplateEditChanged)
    Q_PROPERTY(bool canSaveAppTemplate READ canSaveAppTemplate NOTIFY appTemplateEditChanged)
    Q_PROPERTY(VoiceDescriptionSession *voiceDescription READ voiceDescription CONSTANT)

public:
    // What the message list does after a change of what it shows.
    enum class Scroll { none, toEndAnimated, toEndAtOnce };
    // What the chat settings card shows.
    enum class CardFace { editor, summary, prompt };
    struct Pill
    {
        QString icon;
        QString text;
        bool operator==(const Pill &) const = default;
    };

    ContactsTabModel(AppState &appState, ChatStore &chatStore, ReplySessionStore &sessions,
        ChatAppTemplateStore &templates, QObject *parent = nullptr);
    ~ContactsTabModel() override;

    // The identity of a contact in the tab: its conversation key, else its name, as stored.
    static QString contactKey(const ChatContact &contact);
    QString currentReplySelectionKey(const QString &fallbackName) const;

    std::optional<QString> selectedConversationKey() const { return m_selectedKey; }
    QString selectedKeyText() const { return m_selectedKey.value_or(QString()); }
    bool hasSelection() const { return m_selectedKey.has_value(); }
    // Any change ends the settings edit and forgets the marked preset, before anything else.
    void setSelectedConversationKey(const std::optional<QString> &key);
    Q_INVOKABLE void selectContact(const QString &key) { setSelectedConversationKey(key); }
    // The first stored contact with the selected key, hidden from the list or not.
    std::optional<ChatContact> selectedContact() const;

    // --- the list ---
    QString contactSearchText() const { return m_searchText; }
    void setContactSearchText(const QString &text);
    QList<ChatContact> visibleContacts() const;
    QList<ChatContact> filteredContacts() const;
    QString contactSearchHaystack(const ChatContact &contact) const;
    // The larger of the stored messages and the reply sessions of the contact.
    qsizetype messageCount(const ChatContact &contact) const;

    bool isManagingContacts() const { return m_managing; }
    // Entering or leaving manage mode unchecks everything.
    void setManagingContacts(bool managing);
    Q_INVOKABLE void toggleManaging() { setManagingContacts(!m_managing); }
    QSet<QString> selectedContactKeys() const { return m_checkedKeys; }
    int selectedContactCount() const { return int(m_checkedKeys.size()); }
    Q_INVOKABLE void toggleContactSelection(const QString &key);
    bool isAllFilteredSelected() const;
    Q_INVOKABLE void toggleSelectAllFiltered();

    // --- deletes ---
    // Deletes one contact (after its confirmation); clears the selection when it was shown.
    void deleteContact(const ChatContact &contact);
    // Deletes every stored contact with a checked key, listed or not, then leaves manage mode.
    Q_INVOKABLE void deleteSelectedContacts();

    // --- chat settings draft ---
    bool isEditingSettings() const { return m_editing; }
    void setEditingSettings(bool editing);
    ChatSettings editingSettings() const { return m_editingSettings; }
    void setEditingSettingsDraft(const ChatSettings &settings);
    std::optional<ChatSettings::Template> selectedTemplate() const { return m_selectedTemplate; }
    void setSelectedTemplate(std::optional<ChatSettings::Template> preset);
    // Fills the draft from the contact and opens the editor.
    void openSettings(const ChatContact &contact);
    // The row menu's chat strategy entry: select, then edit.
    void openChatStrategy(const ChatContact &contact);
    static std::optional<ChatSettings::Template> matchingTemplate(const ChatSettings &settings);

    // --- spoken description into the draft ---
    // The description of the shown contact: it runs only while the editor is open for that
    // contact, and its settings replace the draft (nothing is stored until save).
    VoiceDescriptionSession *voiceDescription() const { return m_voice.get(); }
    // The voice button: starts a description for the shown contact while editing.
    Q_INVOKABLE void startVoiceDescription();
    // Done.
    Q_INVOKABLE void stopVoiceDescription();

    // --- chat settings card ---
    CardFace cardFace(const ChatContact &contact) const;
    // The summary's pills, goal, persona, other person, notes; empty texts have none.
    static QList<Pill> settingsSummary(const ChatSettings &settings);
    // The summary or prompt button: the draft becomes the stored settings (or empty), preset kept.
    void editFromCard(const ChatContact &contact);
    // Empties the draft and forgets the preset; stores nothing and stays in the editor.
    void clearDraft();
    void cancelEditing();
    // Stores the draft (an empty one too) on the contact's file and leaves the editor.
    void saveSettings(const ChatContact &contact);

    // --- application template editor ---
    std::optional<ChatAppTemplate> appTemplateDraft() const { return m_templateDraft; }
    bool hasAppTemplateDraft() const { return m_templateDraft.has_value(); }
    QString appUnderstandingPrompt() const { return m_understandingPrompt; }
    void setAppUnderstandingPrompt(const QString &text);
    QString appReplyPrompt() const { return m_replyPrompt; }
    void setAppReplyPrompt(const QString &text);
    void openAppTemplateEditor(const ChatContact &contact);
    bool isAppTemplateCustomized() const;
    // Save needs both prompts, not only the one on screen.
    bool canSaveAppTemplate() const;
    Q_INVOKABLE void cancelAppTemplate();
    Q_INVOKABLE void resetAppTemplate();
    Q_INVOKABLE void saveAppTemplate();
    // The editor's placeholder shows over a prompt of blanks only.
    static bool showsPromptPlaceholder(const QString &prompt) { return prompt.trimmed().isEmpty(); }
    // The prompt on screen in the editor; every opening starts on the understanding prompt.
    enum class AppPromptTab { understanding, reply };
    AppPromptTab appPromptTab() const { return m_promptTab; }
    void setAppPromptTab(AppPromptTab tab);
    int appPromptTabIndex() const { return int(m_promptTab); }
    void setAppPromptTabIndex(int index);
    QString activePrompt() const;
    void setActivePrompt(const QString &text);
    bool showsActivePromptPlaceholder() const { return showsPromptPlaceholder(activePrompt()); }
    // Under the title: the bundle id, else the storage key.
    static QString templateSubtitle(const ChatAppTemplate &appTemplate);

    // --- quick fill ---
    // A preset replaces all four texts of the draft, typed ones too, and stays marked.
    void applyTemplate(ChatSettings::Template preset);
    // The symbol of a preset in the menu and its caption ("doc.text" with none marked).
    static QString templateIcon(std::optional<ChatSettings::Template> preset);

    // --- message pictures ---
    // The file to show for a message's picture: its resolved path when it is a readable image
    // inside the data folder, else empty. A record names the path, so nothing else is opened.
    static QString viewableImagePath(const std::optional<QString> &imagePath, const QString &dataFolder);

    // --- message list scrolling ---
    // The message count of the contact now shown (none while no contact is shown). Only a
    // change between two shown contacts scrolls; the first value never does.
    Scroll noteShownMessageCount(std::optional<qsizetype> count);

    // --- web context ---
    static int threadRank(ConversationItemType type);
    static QList<ConversationItem> threadOrderedItems(const QList<ConversationItem> &items);
    static QString label(ConversationItemType type);
    // The extra left margin of an item row: only items with a parent are shifted.
    static int indent(const ConversationItem &item);
    static QString iconName(const QString &source);

Q_SIGNALS:
    void selectedConversationKeyChanged();
    void contactSearchTextChanged();
    void isManagingContactsChanged();
    void selectedContactKeysChanged();
    void isEditingSettingsChanged();
    void selectedTemplateChanged();
    void editingSettingsChanged();
    void appTemplateDraftChanged();
    void appUnderstandingPromptChanged();
    void appReplyPromptChanged();
    // The tab, either prompt, or what follows from them changed.
    void appTemplateEditChanged();
    // The message list scrolls to its end; animated or at once.
    void scrollToEnd(bool animated);

private:
    void applyVoiceDescription(const QString &contactKey, const ChatSettings &settings);
    void followReplyContact();
    void followReplyStatus();
    bool hasContent(const ChatContact &contact) const;

    AppState &m_appState;
    ChatStore &m_chatStore;
    ReplySessionStore &m_sessions;
    ChatAppTemplateStore &m_templates;

    std::optional<QString> m_selectedKey;
    QString m_searchText;
    bool m_managing = false;
    QSet<QString> m_checkedKeys;
    bool m_editing = false;
    ChatSettings m_editingSettings;
    std::optional<ChatSettings::Template> m_selectedTemplate;
    std::optional<ChatAppTemplate> m_templateDraft;
    QString m_understandingPrompt;
    QString m_replyPrompt;
    AppPromptTab m_promptTab = AppPromptTab::understanding;
    std::optional<qsizetype> m_shownCount;
    bool m_hasShownContact = false;
    // Last, so it goes first: a description never outlives the tab.
    std::unique_ptr<VoiceDescriptionSession> m_voice;
};
