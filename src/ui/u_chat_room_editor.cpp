/*
 * Edits the member list of one chat room by moving account names between two lists, and holds the
 * two flows that store the result. A flow sets the room name first, then showModal() runs the
 * dialog; showEvent() clears m_execute and refresh() fills both lists for that name. Select and
 * Remove change only the widgets. After Apply the flow reads the name and members from the closed
 * dialog, whose widgets still hold them, and passes them to the chat functions, so Cancel stores
 * nothing.
 */
#include "ui/u_chat_room_editor.h"

#include <string>
#include <vector>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "ui/u_fields.h"
#include "ui/u_dialogs.h"
#include "ui/u_positions.h"

namespace
{
    constexpr int MinimumWidth = 420;
    constexpr int MinimumHeight = 340;

    QListWidget *list(const QString &accessibleName, const char *name)
    {
        auto *l = new QListWidget;
        l->setObjectName(QLatin1String(name));
        l->setAccessibleName(accessibleName);
        l->setSelectionMode(QAbstractItemView::ExtendedSelection);
        return l;
    }

    // Names are compared without regard to case: "Bob" counts as present when the list holds
    // "bob".
    bool contains(const QListWidget *list, const QString &name)
    {
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().compare(name, Qt::CaseInsensitive) == 0) return true;
        return false;
    }

    QStringList texts(const QListWidget *list)
    {
        QStringList result;
        for (int i = 0; i < list->count(); ++i)
            result.append(list->item(i)->text());
        return result;
    }

    // Moves the selected lines of `from` (top to bottom) to the end of `to`, unless `to` already
    // holds the name; each moved line becomes `to`'s current line.
    void moveSelected(QListWidget *from, QListWidget *to)
    {
        // The index advances only past lines that stay, because taking one out shifts the next
        // into its place. With A and B selected in A, B, C, both are taken at index 0, then C is
        // skipped and the loop ends.
        for (int i = 0; i < from->count();)
        {
            QListWidgetItem *item = from->item(i);
            if (!item->isSelected())
            {
                ++i;
                continue;
            }
            const QString name = item->text();
            // takeItem() hands over ownership, so the item is deleted here; its text was copied
            // first. The line leaves `from` even when `to` already has the name.
            delete from->takeItem(i);
            if (!contains(to, name))
            {
                to->addItem(name);
                // NoUpdate moves the current line without changing which lines are selected in
                // `to`.
                to->setCurrentRow(to->count() - 1, QItemSelectionModel::NoUpdate);
            }
        }
    }

    std::vector<std::string> stdList(const QStringList &names)
    {
        std::vector<std::string> result;
        for (const QString &name : names)
            result.push_back(name.toStdString());
        return result;
    }
} // namespace

Tf_chat_room_editor::Tf_chat_room_editor(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QLatin1String("ChatRoomEditor"));
    setWindowTitle(QLatin1String("Chat Room Editor"));
    setMinimumSize(MinimumWidth, MinimumHeight);

    m_roomName = new QLineEdit;
    m_roomName->setObjectName(QLatin1String("roomname"));
    m_roomName->setAccessibleName(QLatin1String("Room Name:"));
    auto *nameLabel = new QLabel(QLatin1String("Room Name:"));
    nameLabel->setBuddy(m_roomName);

    m_members = list(QLatin1String("Members"), "members");
    m_available = list(QLatin1String("Accounts"), "available");
    auto *usersLabel = new QLabel(QLatin1String("Users allowed to enter this room:"));
    usersLabel->setBuddy(m_members);
    m_members->setAccessibleDescription(usersLabel->text());

    auto *selectButton = fields::button(QLatin1String("< &Select"), "select");
    auto *removeButton = fields::button(QLatin1String("&Remove >"), "remove");
    connect(selectButton, &QPushButton::clicked, this, &Tf_chat_room_editor::selectUsers);
    connect(removeButton, &QPushButton::clicked, this, &Tf_chat_room_editor::removeUsers);
    auto *middle = new QWidget;
    auto *middleLayout = new QVBoxLayout(middle);
    middleLayout->addStretch(1);
    middleLayout->addWidget(selectButton);
    middleLayout->addWidget(removeButton);
    middleLayout->addStretch(1);

    auto *right = new QWidget;
    auto *rightLayout = new QHBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(middle);
    rightLayout->addWidget(m_available, 1);

    auto *splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName(QLatin1String("splitter"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(m_members);
    splitter->addWidget(right);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    auto *applyButton = fields::button(QLatin1String("&Apply"), "apply");
    auto *cancelButton = fields::button(QLatin1String("&Cancel"), "cancel");
    // Only this button sets m_execute, so Cancel, Escape and closing the window all leave it false
    // for the flows.
    connect(applyButton, &QPushButton::clicked, this,
            [this]
            {
                m_execute = true;
                accept();
            });
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(applyButton);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(nameLabel);
    layout->addWidget(m_roomName);
    layout->addWidget(usersLabel);
    layout->addWidget(splitter, 1);
    layout->addLayout(buttons);

    // The default size comes first so that a restored place, applied last, is not overwritten by
    // it.
    resize(std::max(MinimumWidth, sizeHint().width()), std::max(MinimumHeight, sizeHint().height()));
    positions::restore(*this, "ChatRoomEditor");
}

Tf_chat_room_editor::~Tf_chat_room_editor()
{
    positions::save(*this, "ChatRoomEditor");
}

int Tf_chat_room_editor::showModal()
{
    return exec();
}

QString Tf_chat_room_editor::roomName() const
{
    return m_roomName->text();
}

// Call this before showModal(): the members are looked up by this text when the dialog is shown,
// and a later change does not reload them.
void Tf_chat_room_editor::setRoomName(const QString &name)
{
    m_roomName->setText(name);
}

void Tf_chat_room_editor::setRoomNameEnabled(const bool enabled)
{
    m_roomName->setEnabled(enabled);
}

QStringList Tf_chat_room_editor::members() const
{
    return texts(m_members);
}

QStringList Tf_chat_room_editor::available() const
{
    return texts(m_available);
}

void Tf_chat_room_editor::showEvent(QShowEvent *event)
{
    // Spontaneous show events come from the window system, for example when a minimized window
    // returns. Reloading then would throw away moves not yet applied, so only a show made by the
    // program resets the dialog.
    if (!event->spontaneous())
    {
        m_execute = false;
        refresh();
    }
    QDialog::showEvent(event);
}

void Tf_chat_room_editor::refresh()
{
    m_members->clear();
    const QString name = m_roomName->text();
    // An empty name means a new room: it has no members to look up, and every listed account
    // becomes available.
    if (!name.isEmpty())
    {
        std::vector<std::string> users;
        if (ChatUsersGet(name.toStdString(), users))
            for (const std::string &user : users)
                m_members->addItem(QString::fromStdString(user));
        else
            dialogs::error(this, QLatin1String("Failed to locate chat room named ") + name + QLatin1Char('.'));
    }

    std::vector<std::string> accounts;
    UsersList(accounts, true);
    QStringList rest;
    for (const std::string &account : accounts)
        rest.append(QString::fromStdString(account));
    // Each member removes its first match, ignoring case, from the accounts offered, so a name
    // starts on one side only. Members without a matching account still stay in the member list.
    for (const QString &member : members())
        for (qsizetype i = 0; i < rest.size(); ++i)
            if (rest.at(i).compare(member, Qt::CaseInsensitive) == 0)
            {
                rest.removeAt(i);
                break;
            }
    // The current line is kept by number, not by name, and must be read before clear() resets it.
    // Row 3 is restored only if the new list has at least four lines.
    const int current = m_available->currentRow();
    m_available->clear();
    m_available->addItems(rest);
    if (current >= 0 && current < m_available->count())
        m_available->setCurrentRow(current, QItemSelectionModel::NoUpdate);
}

void Tf_chat_room_editor::selectUsers()
{
    moveSelected(m_available, m_members);
}

void Tf_chat_room_editor::removeUsers()
{
    moveSelected(m_members, m_available);
}

bool NewRoomFlow(QWidget *parent, Tf_chat_room_editor &editor)
{
    // The editor is reused between calls, so a name left from an earlier use is cleared before the
    // dialog loads its lists.
    editor.setRoomName({});
    editor.showModal();
    if (!editor.execute()) return false;
    const QString name = editor.roomName();
    if (name.isEmpty())
    {
        dialogs::error(parent, QLatin1String("No room name specified."));
        return false;
    }
    if (!ChatRoomAdd(name.toStdString()))
    {
        dialogs::error(parent, QLatin1String("Failed to add new chatroom with name ") + name + QLatin1Char('.'));
        return false;
    }
    // The room already exists at this point, so failing to store its users is reported but the
    // result is still true.
    if (!ChatUsersSet(name.toStdString(), stdList(editor.members())))
        dialogs::error(parent, QLatin1String("Failed to add users to chat room with name ") + name + QLatin1Char('.'));
    return true;
}

bool ModifyRoomFlow(QWidget *parent, Tf_chat_room_editor &editor, const QString &roomName)
{
    editor.setRoomName(roomName);
    // The name is locked because it identifies the room whose users are replaced. It is unlocked
    // straight after the dialog, before any return, since NewRoomFlow needs the field editable in
    // the same editor.
    editor.setRoomNameEnabled(false);
    editor.showModal();
    editor.setRoomNameEnabled(true);
    if (!editor.execute()) return false;
    const QString name = editor.roomName();
    if (name.isEmpty())
    {
        dialogs::error(parent, QLatin1String("No room name specified."));
        return false;
    }
    // Nothing was created here, so unlike in NewRoomFlow a failure to store the users makes the
    // whole flow return false.
    if (!ChatUsersSet(name.toStdString(), stdList(editor.members())))
    {
        dialogs::error(parent, QLatin1String("Failed to add users to chat room with name ") + name + QLatin1Char('.'));
        return false;
    }
    return true;
}
