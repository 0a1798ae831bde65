#pragma once
// The table models behind the three lists of the main window. Each holds a snapshot of its table's
// rows, copied by the table under its own lock (UsersRows, ChatRoomsRows, TransferData) and turned
// into the list's texts once per refresh. A disabled row (an account that is not logged in) is drawn
// grey and italic in the account list.

#include <functional>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QStringList>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "transfers/u_filestream.h"

// Shared part: header captions, the cells of the rows, the refresh as one change.
class TRowsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // The text of a cell, or an empty text outside the rows.
    QString cell(int row, int column) const;
    // Whether the row is drawn in the list's disabled font.
    bool disabled(int row) const;
    // Takes one row out (a view keeps the selection of the rows after it).
    void removeRow(int row);

protected:
    struct TCells
    {
        QStringList texts;
        bool disabled = false;
    };
    TRowsModel(QStringList captions, bool greyItalicDisabled, QObject *parent);
    // Replaces every row (one reset, so a view repaints once).
    void replaceRows(std::vector<TCells> rows);

private:
    QStringList m_captions;
    bool m_greyItalic;
    std::vector<TCells> m_rows;
};

// The account list: address, nick, user name, last access; an account that is not an active chat
// user (not logged in) is disabled.
class TAccountModel : public TRowsModel
{
    Q_OBJECT

public:
    enum Column
    {
        Address,
        Nick,
        Username,
        LastAccess,
        ColumnCount
    };
    struct TRow
    {
        QString address;
        QString nick;
        QString user;
        QString lastAccess; // date-time text, or "-" for an account never used
        bool loggedIn = false;
    };
    explicit TAccountModel(QObject *parent = nullptr);
    TRow row(int index) const;
    // The rows of `accounts`, each marked logged in when `loggedIn` says so of its user name.
    void setRows(const std::vector<TUserRow> &accounts, const std::function<bool(const std::string &)> &loggedIn);
    // UsersRows (which clears the account table's modified flag), with ChatActiveUserIs.
    void refresh();
};

// The room list: name and member count.
class TRoomModel : public TRowsModel
{
    Q_OBJECT

public:
    enum Column
    {
        Name,
        Users,
        ColumnCount
    };
    struct TRow
    {
        QString name;
        int users = 0;
    };
    explicit TRoomModel(QObject *parent = nullptr);
    TRow row(int index) const;
    void setRows(const std::vector<TChatRoomRow> &rooms);
    void refresh(); // ChatRoomsRows
};

// The transfer list: user, file, position, size and average speed ("/s"), each size a size text.
class TTransferModel : public TRowsModel
{
    Q_OBJECT

public:
    enum Column
    {
        User,
        Filename,
        Position,
        Size,
        Speed,
        ColumnCount
    };
    struct TRow
    {
        QString user;
        QString filename;
        QString position; // size texts
        QString size;
        QString speed;
    };
    explicit TTransferModel(QObject *parent = nullptr);
    TRow row(int index) const;
    void setRows(const std::vector<Tcustomtransferdata> &transfers);
    void refresh(); // TransferData
};
