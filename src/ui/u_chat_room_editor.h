#pragma once
// The chat room editor: a room name and the accounts allowed to enter the room (members on the
// left, the other accounts on the right). The main window's New Room and Modify Room run the flows
// below, which show the editor modally and change the chat room table after "Apply".

#include <QDialog>
#include <QStringList>

class QLineEdit;
class QListWidget;

class Tf_chat_room_editor : public QDialog
{
    Q_OBJECT

public:
    explicit Tf_chat_room_editor(QWidget *parent = nullptr);
    ~Tf_chat_room_editor() override; // writes the window's place unless it is maximised

    // Shows the editor modally; afterwards execute() tells whether "Apply" closed it.
    int showModal();
    bool execute() const { return m_execute; }

    QString roomName() const;
    void setRoomName(const QString &name);
    void setRoomNameEnabled(bool enabled);
    QStringList members() const;
    QStringList available() const;

public slots:
    void selectUsers(); // "< Select": the selected accounts become members
    void removeUsers(); // "Remove >": the selected members go back to the accounts

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    bool m_execute = false;
    QLineEdit *m_roomName = nullptr;
    QListWidget *m_members = nullptr;
    QListWidget *m_available = nullptr;
};

// New Room: an empty name, the editor, then the room added with its members. Error boxes for an
// empty name and for a name that cannot be added. True when a room was added.
bool NewRoomFlow(QWidget *parent, Tf_chat_room_editor &editor);
// Modify Room: the room's name (not editable), the editor, then the room's members replaced.
// True when the members were replaced.
bool ModifyRoomFlow(QWidget *parent, Tf_chat_room_editor &editor, const QString &roomName);
