#pragma once

#include "App/Contacts/ContactsTabModel.h"
#include "Contacts/ContactListModel.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

class Clipboard;

// What the contacts tab's QML reads and calls: the tab model over the stores, with its lists
// turned into plain maps. One instance per tab, handed to the tab.
class ContactsTabState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The contacts tab is given its state")
    Q_PROPERTY(QObject *model READ modelObject CONSTANT)
    // The spoken description of the open settings editor (its own microphone and recogniser).
    Q_PROPERTY(QObject *voice READ voiceObject CONSTANT)
    Q_PROPERTY(QVariantList contacts READ contacts NOTIFY listChanged)
    // The same rows as a list model that changes row by row.
    Q_PROPERTY(QObject *contactList READ contactList CONSTANT)
    Q_PROPERTY(bool allSelected READ allSelected NOTIFY listChanged)
    Q_PROPERTY(QString rightColumn READ rightColumn NOTIFY viewChanged)
    Q_PROPERTY(QVariantMap selected READ selected NOTIFY viewChanged)
    Q_PROPERTY(QVariantList messages READ messages NOTIFY viewChanged)
    // Said over the messages while they cannot be read from the contact's file; empty otherwise.
    Q_PROPERTY(QString messagesNotice READ messagesNotice NOTIFY viewChanged)
    Q_PROPERTY(QVariantList contextItems READ contextItems NOTIFY viewChanged)
    // The message list's rows: the context items (`context` true), then the messages.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY viewChanged)
    Q_PROPERTY(QString statusError READ statusError NOTIFY statusChanged)
    Q_PROPERTY(bool statusReplying READ statusReplying NOTIFY statusChanged)
    // Chat settings card, quick fill and the application template editor.
    Q_PROPERTY(QString cardFace READ cardFace NOTIFY cardChanged)
    Q_PROPERTY(QVariantList summaryPills READ summaryPills NOTIFY cardChanged)
    Q_PROPERTY(QVariantMap draft READ draft NOTIFY draftChanged)
    Q_PROPERTY(QVariantMap quickFillCaption READ quickFillCaption NOTIFY draftChanged)
    Q_PROPERTY(QVariantList presets READ presets CONSTANT)
    Q_PROPERTY(QVariantMap appTemplate READ appTemplate NOTIFY appTemplateChanged)

public:
    // Every member but `clipboard` is set.
    struct Sources
    {
        AppState *appState = nullptr;
        ChatStore *chats = nullptr;
        ReplySessionStore *sessions = nullptr;
        ChatAppTemplateStore *templates = nullptr;
        // Where "Copy" puts a message or a context item's text; none: nothing is copied.
        Clipboard *clipboard = nullptr;
    };

    explicit ContactsTabState(const Sources &sources, QObject *parent = nullptr);
    ~ContactsTabState() override;

    ContactsTabModel *model() const { return m_model.get(); }
    QObject *modelObject() const { return m_model.get(); }
    QObject *voiceObject() const;
    QVariantList contacts() const;
    QObject *contactList() const { return m_list.get(); }
    bool allSelected() const { return m_model->isAllFilteredSelected(); }
    // "messages", "analysing" or "empty".
    QString rightColumn() const;
    QVariantMap selected() const;
    QVariantList messages() const;
    QString messagesNotice() const;
    // Made once for each change of what is shown, however often it is read: a page may have
    // left thousands of items.
    QVariantList contextItems() const;
    QVariantList rows() const;
    QString statusError() const;
    bool statusReplying() const;

    Q_INVOKABLE void deleteContact(const QString &id);
    Q_INVOKABLE void openChatStrategy(const QString &id);
    Q_INVOKABLE void deleteMessage(const QString &id);

    // --- chat settings card, quick fill, template editor, message copy ---
    // "editor", "summary" or "prompt" for the shown contact.
    QString cardFace() const;
    QVariantList summaryPills() const;
    QVariantMap draft() const;
    QVariantMap quickFillCaption() const;
    QVariantList presets() const;
    QVariantMap appTemplate() const;
    Q_INVOKABLE void editFromCard();
    Q_INVOKABLE void setDraftField(const QString &field, const QString &text);
    Q_INVOKABLE void applyTemplate(int index);
    Q_INVOKABLE void clearDraft();
    Q_INVOKABLE void cancelEditing();
    Q_INVOKABLE void saveSettings();
    Q_INVOKABLE void openAppTemplateEditor(const QString &contactId);
    Q_INVOKABLE void copyMessage(const QString &id);
    // Copies the stored text behind the drawn characters `start` to `end` of the context item
    // in that row of `contextItems` (whose id is `id`), as stored: the page's direction
    // controls too.
    Q_INVOKABLE void copyContextText(int row, const QString &id, int start, int end);

Q_SIGNALS:
    void listChanged();
    void viewChanged();
    void statusChanged();
    void cardChanged();
    void draftChanged();
    void appTemplateChanged();

private:
    // What is shown changed.
    void changeView();
    std::optional<ChatContact> contactById(const QString &id) const;
    QVariantList makeContextItems() const;

    Sources m_sources;
    std::unique_ptr<ContactsTabModel> m_model;
    std::unique_ptr<ContactListModel> m_list;
    // What the shown contact's lists were made into; none until read after a change.
    mutable std::optional<QVariantList> m_contextItems;
    mutable std::optional<QVariantList> m_rows;
    // Counts the changes of what is shown.
    quint64 m_viewGeneration = 0;
};
