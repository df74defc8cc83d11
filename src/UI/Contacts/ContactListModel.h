#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

class ChatAppTemplateStore;
class ContactsTabModel;
struct ChatContact;

// The rows of the contact list. A change touches only the rows it concerns (inserted, removed,
// moved or changed rows), so that the list keeps its scroll position, its delegates and the
// user's place in it.
class ContactListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The contacts tab owns its list")

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        KeyRole,
        NameRole,
        InitialRole,
        AppNameRole,
        SubtitleRole,
        CountRole,
        ConfiguredRole,
        CustomizedRole,
        CheckedRole,
        SelectedRole,
    };
    Q_ENUM(Role)

    ContactListModel(ContactsTabModel &model, ChatAppTemplateStore &templates, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows to the tab's filtered contacts.
    void refresh();
    // Only the selection or the check marks changed.
    void refreshMarks();

private:
    struct Row
    {
        QString id;
        QString key;
        QString name;
        QString initial;
        QString appName;
        QString subtitle;
        qint64 count = 0;
        bool configured = false;
        bool customized = false;
        bool checked = false;
        bool selected = false;

        bool operator==(const Row &) const = default;
    };
    Row rowFor(const ChatContact &contact, const QSet<QString> &checked) const;
    void changeRow(qsizetype at, const Row &row);

    ContactsTabModel &m_model;
    ChatAppTemplateStore &m_templates;
    QList<Row> m_rows;
};
