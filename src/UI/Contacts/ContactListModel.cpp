/*
 * Builds one row of ready display values for each of the tab's filtered contacts and answers view
 * reads from those rows alone. refresh() makes the wanted rows, drops rows whose key is gone, then
 * walks the wanted order from the top, keeping, moving or inserting as it goes, and cuts what is
 * left over. refreshMarks() takes a shorter path that rewrites two flags on the existing rows.
 * Both treat the contact key as a row's identity, so new content under the same key is a data
 * change and not a removal with an insertion.
 */
#include "ContactListModel.h"

#include "App/Contacts/ContactsTabModel.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Utils/TextUtils.h"

#include <QHash>

ContactListModel::ContactListModel(ContactsTabModel &model, ChatAppTemplateStore &templates, QObject *parent)
    : QAbstractListModel(parent)
    , m_model(model)
    , m_templates(templates)
{
    // No view can be attached during construction, so the first fill needs no insert signals.
    const QSet<QString> checked = m_model.selectedContactKeys();
    for (const ChatContact &c : m_model.filteredContacts())
        m_rows.append(rowFor(c, checked));
}

int ContactListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ContactListModel::data(const QModelIndex &index, int role) const
{
    // Turns away stale or foreign indexes, which keeps the at() below within bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case IdRole:
        return row.id;
    case KeyRole:
        return row.key;
    case Qt::DisplayRole:
    case NameRole:
        return row.name;
    case InitialRole:
        return row.initial;
    case AppNameRole:
        return row.appName;
    case SubtitleRole:
        return row.subtitle;
    case CountRole:
        return row.count;
    case ConfiguredRole:
        return row.configured;
    case CustomizedRole:
        return row.customized;
    case CheckedRole:
        return row.checked;
    case SelectedRole:
        return row.selected;
    default:
        return {};
    }
}

QHash<int, QByteArray> ContactListModel::roleNames() const
{
    return { { IdRole, "id" }, { KeyRole, "key" }, { NameRole, "name" }, { InitialRole, "initial" },
        { AppNameRole, "appName" }, { SubtitleRole, "subtitle" }, { CountRole, "count" },
        { ConfiguredRole, "configured" }, { CustomizedRole, "customized" }, { CheckedRole, "checked" },
        { SelectedRole, "selected" } };
}

// The checked keys come in as a parameter so that a pass over the contacts fetches the set once.
ContactListModel::Row ContactListModel::rowFor(const ChatContact &c, const QSet<QString> &checked) const
{
    Row row;
    row.id = c.id.toString(QUuid::WithoutBraces);
    row.key = ContactsTabModel::contactKey(c);
    row.name = c.name;
    // The avatar shows the name's first character as the reader sees it (a whole grapheme).
    row.initial = Text::graphemePrefix(c.name, 1);
    row.appName = c.appName;
    // A subtitle that only repeats the app name is left empty: app "Mail" with subtitle "Mail"
    // gives "".
    row.subtitle = c.displaySubtitle != c.appName ? c.displaySubtitle : QString();
    row.count = qint64(m_model.messageCount(c));
    row.configured = c.chatSettings && c.chatSettings->isConfigured();
    row.customized = m_templates.isCustomized(c.appBundleID, c.appName);
    row.checked = checked.contains(row.key);
    // With no conversation selected the optional is empty and compares unequal to any key, so no
    // row is marked.
    row.selected = m_model.selectedConversationKey() == row.key;
    return row;
}

void ContactListModel::changeRow(qsizetype at, const Row &row)
{
    if (m_rows.at(at) == row)
        return;
    m_rows[at] = row;
    const QModelIndex changed = index(int(at));
    // Without a list of roles the signal stands for all of them, as any field may differ here.
    Q_EMIT dataChanged(changed, changed);
}

void ContactListModel::refresh()
{
    QList<Row> next;
    const QSet<QString> checked = m_model.selectedContactKeys();
    const QList<ChatContact> contacts = m_model.filteredContacts();
    next.reserve(contacts.size());
    QHash<QString, qsizetype> wanted; // keys of next, with how often they occur
    for (const ChatContact &c : contacts) {
        next.append(rowFor(c, checked));
        ++wanted[next.last().key];
    }

    // Rows that go, in runs from the end so that the positions before them hold.
    for (qsizetype i = m_rows.size() - 1; i >= 0;) {
        if (wanted.contains(m_rows.at(i).key)) {
            --i;
            continue;
        }
        // Grows the run upwards. With rows A B C D and A D wanted, D stays, C starts a run that
        // reaches back to B, and rows 1 to 2 go in one step.
        qsizetype first = i;
        while (first > 0 && !wanted.contains(m_rows.at(first - 1).key))
            --first;
        beginRemoveRows({}, int(first), int(i));
        m_rows.remove(first, i - first + 1);
        endRemoveRows();
        i = first - 1;
    }

    // Keys of the rows not yet placed.
    QHash<QString, qsizetype> remaining;
    // From here on, the rows before i already match next, and remaining counts the keys of the
    // rows from i onwards.
    for (const Row &row : std::as_const(m_rows))
        ++remaining[row.key];
    const auto take = [&remaining](const QString &key) {
        // A key is erased at zero, so contains() means that an unplaced row still carries it.
        if (--remaining[key] == 0)
            remaining.remove(key);
    };

    for (qsizetype i = 0; i < next.size();) {
        const Row &row = next.at(i);
        if (i < m_rows.size() && m_rows.at(i).key == row.key) {
            take(row.key);
            changeRow(i, row);
            ++i;
            continue;
        }
        if (remaining.contains(row.key)) {
            // The row is further down: it moves here.
            qsizetype from = i + 1;
            // The search needs no end check: remaining holds the key, and row i was just found not
            // to be the one.
            while (m_rows.at(from).key != row.key)
                ++from;
            // The move is always upwards, so the target is i itself. Rows A B C with C A B wanted
            // move C from 2 to 0, after which A and B match in place.
            beginMoveRows({}, int(from), int(from), {}, int(i));
            m_rows.move(from, i);
            endMoveRows();
            take(row.key);
            changeRow(i, row);
            ++i;
            continue;
        }
        // New rows, as one run.
        qsizetype last = i;
        while (last + 1 < next.size() && !remaining.contains(next.at(last + 1).key))
            ++last;
        beginInsertRows({}, int(i), int(last));
        for (qsizetype k = i; k <= last; ++k)
            m_rows.insert(k, next.at(k));
        endInsertRows();
        i = last + 1;
    }
    // Anything left past the end (duplicate keys that occur less often now).
    if (m_rows.size() > next.size()) {
        // Rows X X Y with X Y wanted become X Y X after the move, and the last X is cut here.
        beginRemoveRows({}, int(next.size()), int(m_rows.size() - 1));
        m_rows.resize(next.size());
        endRemoveRows();
    }
}

void ContactListModel::refreshMarks()
{
    const QSet<QString> checked = m_model.selectedContactKeys();
    const std::optional<QString> selected = m_model.selectedConversationKey();
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const Row &row = m_rows.at(i);
        const bool isChecked = checked.contains(row.key);
        const bool isSelected = selected == row.key;
        if (row.checked == isChecked && row.selected == isSelected)
            continue;
        m_rows[i].checked = isChecked;
        m_rows[i].selected = isSelected;
        const QModelIndex changed = index(int(i));
        // Naming the two roles spares the views from reading the other values again.
        Q_EMIT dataChanged(changed, changed, { CheckedRole, SelectedRole });
    }
}
