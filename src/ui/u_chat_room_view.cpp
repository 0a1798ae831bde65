/*
 * Shows one chat room modally and rebuilds its picture from the chat functions instead of tracking
 * changes. The constructor builds the widgets and starts a one-second timer; each timeout runs
 * tick(), which takes the room name from the combo box, fetches users and messages and refills
 * both panes. The room box itself is refilled by refreshRooms() when the dialog is shown or
 * activated. A posted message comes into view through the next tick.
 */
#include "ui/u_chat_room_view.h"

#include <string>
#include <vector>

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "chat/u_chat.h"
#include "ui/u_pane.h"

namespace
{
    constexpr int MinimumWidth = 520;
    constexpr int MinimumHeight = 380;

    // A part of a conversation line in its colour.
    void write(QTextCursor &cursor, const QString &text, const QColor &colour)
    {
        QTextCharFormat format;
        format.setForeground(colour);
        cursor.insertText(text, format);
    }

    // The returned box has no parent until the caller adds it to a splitter or layout; adding
    // `widget` to the layout here makes the box its parent.
    QWidget *labelled(const QString &text, QWidget *widget)
    {
        auto *box = new QWidget;
        auto *layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *label = new QLabel(text);
        label->setBuddy(widget);
        widget->setAccessibleName(text);
        layout->addWidget(label);
        layout->addWidget(widget, 1);
        return box;
    }
} // namespace

Tf_chat_room_view::Tf_chat_room_view(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QLatin1String("ChatRoomView"));
    setWindowTitle(QLatin1String("Chat Room View"));
    setMinimumSize(MinimumWidth, MinimumHeight);

    m_rooms = new QComboBox;
    m_rooms->setObjectName(QLatin1String("rooms"));
    m_rooms->setEditable(true);
    m_rooms->setInsertPolicy(QComboBox::NoInsert);
    pane::nameComboByCaption(m_rooms); // before anything asks for the box's accessible interface
    m_rooms->setAccessibleName(QLatin1String("Select Room:"));
    auto *roomLabel = new QLabel(QLatin1String("Select Room:"));
    roomLabel->setBuddy(m_rooms);
    auto *roomRow = new QHBoxLayout;
    roomRow->addWidget(roomLabel);
    roomRow->addWidget(m_rooms, 1);

    m_conversation = new QTextEdit;
    m_conversation->setObjectName(QLatin1String("conversation"));
    m_conversation->setReadOnly(true);
    m_conversation->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_conversation->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_users = new QListWidget;
    m_users->setObjectName(QLatin1String("users"));

    auto *splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName(QLatin1String("splitter"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(labelled(QLatin1String("Conversation:"), m_conversation));
    splitter->addWidget(labelled(QLatin1String("Users:"), m_users));
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    m_message = new QLineEdit;
    m_message->setObjectName(QLatin1String("message"));
    m_message->setAccessibleName(QLatin1String("Message:"));
    auto *messageLabel = new QLabel(QLatin1String("Message:"));
    messageLabel->setBuddy(m_message);
    auto *sendButton = new QPushButton(QLatin1String("&Send"));
    sendButton->setObjectName(QLatin1String("send"));
    sendButton->setAccessibleName(QLatin1String("Send"));
    // Enter in the message field already sends through returnPressed. As an auto-default button
    // this one would be clicked by the dialog for the same key press, posting the message twice.
    sendButton->setAutoDefault(false);
    connect(sendButton, &QPushButton::clicked, this, &Tf_chat_room_view::send);
    connect(m_message, &QLineEdit::returnPressed, this, &Tf_chat_room_view::send);
    auto *messageRow = new QHBoxLayout;
    messageRow->addWidget(messageLabel);
    messageRow->addWidget(m_message, 1);
    messageRow->addWidget(sendButton);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(roomRow);
    layout->addWidget(splitter, 1);
    layout->addLayout(messageRow);
    resize(std::max(MinimumWidth, sizeHint().width()), std::max(MinimumHeight, sizeHint().height()));

    m_timer = new QTimer(this);
    // The timer also runs while the dialog is hidden; tick() returns early then. After opening, up
    // to a second passes before the panes fill.
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &Tf_chat_room_view::tick);
    m_timer->start();
}

int Tf_chat_room_view::showModal()
{
    return exec();
}

bool Tf_chat_room_view::event(QEvent *event)
{
    if (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate) refreshRooms();
    return QDialog::event(event);
}

// Keeps the position, not the name: with A, B, C listed and B chosen at position 1, the box shows
// C once A is gone. A position past the new end falls back to the first room, and text typed by
// hand is replaced.
void Tf_chat_room_view::refreshRooms()
{
    std::vector<std::string> lines;
    ChatRoomsList(lines, "||");
    const int previous = m_rooms->currentIndex();
    const QSignalBlocker blocker(m_rooms);
    m_rooms->clear();
    for (const std::string &line : lines)
        m_rooms->addItem(QString::fromStdString(line.substr(0, line.find("||"))));
    if (m_rooms->count() == 0)
    {
        // Nothing of a room that is gone stays in view; the timer does nothing until a room is named.
        m_rooms->setEditText(QString());
        m_conversation->clear();
        m_users->clear();
    }
    else if (previous >= 0 && previous < m_rooms->count())
        m_rooms->setCurrentIndex(previous);
    else
        m_rooms->setCurrentIndex(0);
}

void Tf_chat_room_view::tick()
{
    if (!isVisible() || m_rooms->currentText().isEmpty()) return;
    const std::string room = m_rooms->currentText().toStdString();
    std::vector<std::string> users;
    // When no user list can be had for the name in the box, both panes are emptied, so the
    // previous room's contents do not stay under another name.
    if (!ChatUsersGet(room, users))
    {
        m_conversation->clear();
        m_users->clear();
        return;
    }
    rebuildUsers(users);
    std::vector<std::string> lines;
    ChatMessagesGet(room, lines);
    rebuildConversation(lines);
}

void Tf_chat_room_view::rebuildUsers(const std::vector<std::string> &users)
{
    // The row number survives the refill, not the user in it. NoUpdate below makes the row current
    // without selecting it; a row beyond the end of a shorter list is dropped.
    const int current = m_users->currentRow();
    m_users->setUpdatesEnabled(false);
    m_users->clear();
    for (const std::string &user : users)
    {
        auto *item = new QListWidgetItem(QString::fromStdString(user));
        if (!ChatActiveUserIs(user))
        {
            QFont font = item->font();
            font.setStrikeOut(true);
            item->setFont(font);
            item->setForeground(QColor(Qt::gray));
        }
        m_users->addItem(item);
    }
    if (current >= 0 && current < m_users->count()) m_users->setCurrentRow(current, QItemSelectionModel::NoUpdate);
    m_users->setUpdatesEnabled(true);
}

// Splits each line at its bars and writes the pieces in their colours: "12:00| ann| hello|"
// becomes "12:00, ann> hello", with the time green, the name red and the text navy. The text ends
// at the next bar. The ", " and "> " are written even when a piece before them is missing.
void Tf_chat_room_view::rebuildConversation(const std::vector<std::string> &lines)
{
    static const QColor green(0, 128, 0);
    static const QColor red(255, 0, 0);
    static const QColor navy(0, 0, 128);
    static const QColor black(0, 0, 0);
    const QString separator = QLatin1String("| ");

    m_conversation->setUpdatesEnabled(false);
    m_conversation->clear();
    QTextCursor cursor(m_conversation->document());
    // One edit block makes the document lay itself out once for all lines; it has to end before
    // the view's cursor is moved to the end for scrolling.
    cursor.beginEditBlock();
    bool first = true;
    for (const std::string &line : lines)
    {
        // A cleared document still holds one empty block, which the first line fills; inserting a
        // block there too would leave a blank line on top.
        if (!first) cursor.insertBlock();
        first = false;
        QString s = QString::fromStdString(line);
        qsizetype at = s.indexOf(separator);
        if (at >= 0)
        {
            write(cursor, s.left(at), green);
            s = s.mid(at + separator.size());
        }
        write(cursor, QLatin1String(", "), black);
        at = s.indexOf(separator);
        if (at >= 0)
        {
            write(cursor, s.left(at), red);
            s = s.mid(at + separator.size());
        }
        write(cursor, QLatin1String("> "), black);
        at = s.indexOf(QLatin1Char('|'));
        if (at >= 0) write(cursor, s.left(at), navy);
    }
    cursor.endEditBlock();
    m_conversation->moveCursor(QTextCursor::End);
    m_conversation->ensureCursorVisible();
    m_conversation->setUpdatesEnabled(true);
}

// Reached from the button and from Enter; the typed text stays in the field.
void Tf_chat_room_view::send()
{
    ChatMessageAdd(m_rooms->currentText().toStdString(), "admin", m_message->text().toStdString(), "| ");
}
