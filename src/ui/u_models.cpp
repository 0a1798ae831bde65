#include "ui/u_models.h"

#include <QBrush>
#include <QFont>
#include <QGuiApplication>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "transfers/u_filestream.h"
#include "ui/u_pane.h"

namespace models
{
    QStringList SplitRow(std::string_view line)
    {
        QStringList columns;
        for (std::size_t at = line.find(Separator); at != std::string_view::npos; at = line.find(Separator))
        {
            columns << QString::fromUtf8(line.data(), static_cast<qsizetype>(at));
            line.remove_prefix(at + Separator.size());
        }
        if (!line.empty()) columns << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
        return columns;
    }
} // namespace models

TRowsModel::TRowsModel(QStringList captions, const bool greyItalicDisabled, QObject *parent)
    : QAbstractTableModel(parent)
    , m_captions(std::move(captions))
    , m_greyItalic(greyItalicDisabled)
{
}

int TRowsModel::rowCount(const QModelIndex &parent) const
{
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
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const TRow &row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role)
    {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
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
        if (row.disabled && m_greyItalic) return QBrush(pane::quietText(QGuiApplication::palette()));
        return {};
    default:
        return {};
    }
}

void TRowsModel::setLines(const std::vector<std::string> &lines)
{
    beginResetModel();
    m_rows.clear();
    m_rows.reserve(lines.size());
    for (const std::string &line : lines)
    {
        std::string_view text = line;
        TRow row;
        row.disabled = text.starts_with(models::DisabledPrefix);
        if (row.disabled) text.remove_prefix(models::DisabledPrefix.size());
        row.cells = models::SplitRow(text);
        m_rows.push_back(std::move(row));
    }
    endResetModel();
}

QString TRowsModel::cell(const int row, const int column) const
{
    if (row < 0 || row >= rowCount()) return {};
    const QStringList &cells = m_rows[static_cast<std::size_t>(row)].cells;
    return column >= 0 && column < cells.size() ? cells[column] : QString();
}

bool TRowsModel::disabled(const int row) const
{
    return row >= 0 && row < rowCount() && m_rows[static_cast<std::size_t>(row)].disabled;
}

void TRowsModel::removeRow(const int row)
{
    if (row < 0 || row >= rowCount()) return;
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
    return {cell(index, Address), cell(index, Nick), cell(index, Username), cell(index, LastAccess),
            index >= 0 && index < rowCount() && !disabled(index)};
}

void TAccountModel::refresh()
{
    std::vector<std::string> lines;
    UsersList(lines, false); // clears the modified flag
    for (std::string &line : lines)
    {
        const QStringList columns = models::SplitRow(line);
        if (columns.size() > Username && !ChatActiveUserIs(columns[Username].toStdString()))
            line.insert(0, models::DisabledPrefix);
    }
    setLines(lines);
}

TRoomModel::TRoomModel(QObject *parent)
    : TRowsModel({QStringLiteral("Room Name"), QStringLiteral("Users")}, false, parent)
{
}

TRoomModel::TRow TRoomModel::row(const int index) const
{
    return {cell(index, Name), cell(index, Users).toInt()};
}

void TRoomModel::refresh()
{
    std::vector<std::string> lines;
    ChatRoomsList(lines, std::string(models::Separator));
    setLines(lines);
}

TTransferModel::TTransferModel(QObject *parent)
    : TRowsModel({QStringLiteral("User"), QStringLiteral("Filename"), QStringLiteral("Position"),
                  QStringLiteral("Size"), QStringLiteral("Speed")},
                 false, parent)
{
}

TTransferModel::TRow TTransferModel::row(const int index) const
{
    return {cell(index, User), cell(index, Filename), cell(index, Position), cell(index, Size), cell(index, Speed)};
}

void TTransferModel::refresh()
{
    setLines(TransferRows(models::Separator));
}
