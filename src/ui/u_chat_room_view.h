#pragma once
// The chat room viewer: one room's members (those not logged in drawn grey and struck through) and
// its conversation, rebuilt every second while the window shows, and a message field whose "Send"
// posts as "admin". The main window's View Rooms shows it modally.

#include <string>
#include <vector>

#include <QDialog>

class QComboBox;
class QLineEdit;
class QListWidget;
class QTextEdit;
class QTimer;

class Tf_chat_room_view : public QDialog
{
    Q_OBJECT

public:
    explicit Tf_chat_room_view(QWidget *parent = nullptr);

    // Shows the viewer modally.
    int showModal();

    // The room box filled from the chat room table, keeping the selected position.
    void refreshRooms();
    // One tick: members and conversation of the room named in the room box.
    void tick();

public slots:
    void send();

protected:
    bool event(QEvent *event) override;

private:
    void rebuildUsers(const std::vector<std::string> &users);
    void rebuildConversation(const std::vector<std::string> &lines);

    QComboBox *m_rooms = nullptr;
    QTextEdit *m_conversation = nullptr;
    QListWidget *m_users = nullptr;
    QLineEdit *m_message = nullptr;
    QTimer *m_timer = nullptr;
};
