/*
 * Feeds the account, room and transfer tables from one shared table model that holds rows of
 * ready-made text and a disabled flag. A refresh() fetches the current records, setRows() turns
 * them into text cells, and replaceRows() swaps them in as a model reset. The row() methods read
 * back from those cells, so they return what the table shows and not the live records. The order
 * of the texts must match the captions and the column constants.
 */
#include "ui/u_models.h"

#include <utility>

#include <QBrush>
#include <QFont>
#include <QGuiApplication>

#include "config/u_text.h"
#include "ui/u_pane.h"

TRowsModel::TRowsModel(QStringList captions, const bool greyItalicDisabled, QObject *parent)
    : QAbstractTableModel(parent)
    , m_captions(std::move(captions))
    , m_greyItalic(greyItalicDisabled)
{
}

int TRowsModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int TRowsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_captions.size());
}

QVariant TRowsModel::headerData(const int section, const Qt::Orientation orientation, const int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_captions.size())
        return m_captions[section];
    return {};
}

QVariant TRowsModel::data(const QModelIndex &index, const int role) const
{
    // The row is checked before the reference below is taken; cell() checks the column itself.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const TCells &row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role)
    {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
    // The tooltip repeats the cell's text, so a value cut off by a narrow column can still be
    // read.
    case Qt::ToolTipRole:
        return cell(index.row(), index.column());
    case Qt::FontRole:
        if (row.disabled && m_greyItalic)
        {
            QFont font;
            font.setItalic(true);
            return font;
        }
        return {};
    case Qt::ForegroundRole:
        // The palette is read on each request, so a changed colour scheme shows at the next
        // repaint.
        if (row.disabled && m_greyItalic) return QBrush(pane::quietText(QGuiApplication::palette()));
        return {};
    default:
        return {};
    }
}

void TRowsModel::replaceRows(std::vector<TCells> rows)
{
    // The rows must change between the two reset calls. A reset invalidates the views' indexes, so
    // selection and current row don't carry over.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

QString TRowsModel::cell(const int row, const int column) const
{
    if (row < 0 || row >= rowCount()) return {};
    const QStringList &cells = m_rows[static_cast<std::size_t>(row)].texts;
    // A row with fewer texts than captions shows empty cells for the rest.
    return column >= 0 && column < cells.size() ? cells[column] : QString();
}

// A row out of range counts as not disabled, so callers that need a real row must check the range
// too.
bool TRowsModel::disabled(const int row) const
{
    return row >= 0 && row < rowCount() && m_rows[static_cast<std::size_t>(row)].disabled;
}

void TRowsModel::removeRow(const int row)
{
    if (row < 0 || row >= rowCount()) return;
    // The range is inclusive, so one row is given as first and last. Views are told before the row
    // goes and, unlike with a reset, keep their place in the other rows.
    beginRemoveRows({}, row, row);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
}

TAccountModel::TAccountModel(QObject *parent)
    : TRowsModel({QStringLiteral("Address"), QStringLiteral("Nick"), QStringLiteral("Username"),
                  QStringLiteral("Last Access")},
                 true, parent)
{
}

TAccountModel::TRow TAccountModel::row(const int index) const
{
    // The last value is true for an existing row whose user is logged in. The range check is
    // needed because disabled() is also false for a missing row; index -1 gives empty texts and
    // false.
    return {cell(index, Address), cell(index, Nick), cell(index, Username), cell(index, LastAccess),
            index >= 0 && index < rowCount() && !disabled(index)};
}

void TAccountModel::setRows(const std::vector<TUserRow> &accounts,
                            const std::function<bool(const std::string &)> &loggedIn)
{
    std::vector<TCells> rows;
    rows.reserve(accounts.size());
    for (const TUserRow &account : accounts)
        rows.push_back(TCells{QStringList{QString::fromStdString(account.addr), QString::fromStdString(account.nick),
                                          QString::fromStdString(account.user),
                                          QString::fromStdString(UsersLastAccessText(account.lastaccess))},
                              !loggedIn(account.user)});
    replaceRows(std::move(rows));
}

void TAccountModel::refresh()
{
    setRows(UsersRows(), ChatActiveUserIs); // UsersRows clears the modified flag
}

TRoomModel::TRoomModel(QObject *parent)
    : TRowsModel({QStringLiteral("Room Name"), QStringLiteral("Users")}, false, parent)
{
}

TRoomModel::TRow TRoomModel::row(const int index) const
{
    // The count is parsed back from its text: 12 is stored as "12" and read as 12. A missing row
    // gives an empty name and 0.
    return {cell(index, Name), cell(index, Users).toInt()};
}

void TRoomModel::setRows(const std::vector<TChatRoomRow> &rooms)
{
    std::vector<TCells> rows;
    rows.reserve(rooms.size());
    for (const TChatRoomRow &room : rooms)
        rows.push_back(TCells{QStringList{QString::fromStdString(room.Name), QString::number(room.UserCount)}, false});
    replaceRows(std::move(rows));
}

void TRoomModel::refresh()
{
    setRows(ChatRoomsRows());
}

TTransferModel::TTransferModel(QObject *parent)
    : TRowsModel({QStringLiteral("User"), QStringLiteral("Filename"), QStringLiteral("Position"),
                  QStringLiteral("Size"), QStringLiteral("Speed")},
                 false, parent)
{
}

TTransferModel::TRow TTransferModel::row(const int index) const
{
    // Position, size and speed come back as formatted text, not as numbers to calculate with.
    return {cell(index, User), cell(index, Filename), cell(index, Position), cell(index, Size), cell(index, Speed)};
}

void TTransferModel::setRows(const std::vector<Tcustomtransferdata> &transfers)
{
    std::vector<TCells> rows;
    rows.reserve(transfers.size());
    for (const Tcustomtransferdata &transfer : transfers)
        rows.push_back(TCells{
            QStringList{QString::fromStdString(transfer.username), QString::fromStdString(transfer.filename),
                        QString::fromStdString(SizeText(transfer.pos)), QString::fromStdString(SizeText(transfer.size)),
                        QString::fromStdString(SizeText(TransferSpeed(transfer)) + "/s")},
            false});
    replaceRows(std::move(rows));
}

void TTransferModel::refresh()
{
    // Each call rebuilds the whole table, so a row number from before may mean another transfer
    // afterwards.
    setRows(TransferData());
}
