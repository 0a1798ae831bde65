#pragma once
// The table models behind the three lists of the main window. Each holds a typed snapshot of its
// table's rows; the rows arrive as the table operations give them (columns separated by "||", a
// leading "<!--" marking a row drawn in the list's disabled font) and are parsed here, once.

#include <string>
#include <string_view>
#include <vector>

#include <QAbstractTableModel>
#include <QStringList>

namespace models
{
    inline constexpr std::string_view Separator = "||";
    inline constexpr std::string_view DisabledPrefix = "<!--";

    // The columns of one row text: cut at every separator, the text after the last one dropped
    // unless it is not empty (a row with no closing separator keeps its last column).
    QStringList SplitRow(std::string_view line);
} // namespace models

// Shared part: header captions, a snapshot of rows, the refresh as one change.
class TRowsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Replaces every row by the rows of `lines` (one reset, so a view repaints once).
    void setLines(const std::vector<std::string> &lines);
    // The text of a cell, or an empty text outside the rows.
    QString cell(int row, int column) const;
    // Whether the row's text began with "<!--".
    bool disabled(int row) const;
    // Takes one row out (a view keeps the selection of the rows after it).
    void removeRow(int row);

protected:
    TRowsModel(QStringList captions, bool greyItalicDisabled, QObject *parent);

private:
    struct TRow
    {
        QStringList cells;
        bool disabled = false;
    };
    QStringList m_captions;
    bool m_greyItalic;
    std::vector<TRow> m_rows;
};

// The account list: the rows of UsersList, "<!--" in front of an account that is not logged in.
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
    // The rows of UsersList (which clears the account table's modified flag), each account that is
    // not an active chat user marked as disabled.
    void refresh();
};

// The room list: the rows of ChatRoomsList with the separator "||".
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
    void refresh();
};

// The transfer list: the rows of TransferRows with the separator "||".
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
    void refresh();
};
