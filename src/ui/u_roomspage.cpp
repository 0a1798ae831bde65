/*
 * Lays out the room buttons above a multi-selection list and reports double clicks by row number;
 * refresh() reloads the model inside pane::keepRow().
 */
#include "ui/u_roomspage.h"

#include <QItemSelectionModel>
#include <QPushButton>
#include <QTreeView>

#include "ui/u_pane.h"

TRoomsPage::TRoomsPage(QWidget *parent)
    : QWidget(parent)
    , m_model(new TRoomModel(this))
    , m_list(pane::list(m_model, QStringLiteral("roomList"), QStringLiteral("Chat Rooms"), {200, 75}, this))
    , m_new(pane::button(QStringLiteral("&New Room"), QStringLiteral("newRoom"), this))
    , m_modify(pane::button(QStringLiteral("&Modify Room"), QStringLiteral("modifyRoom"), this))
    , m_delete(pane::button(QStringLiteral("&Delete Room"), QStringLiteral("deleteRoom"), this))
    , m_view(pane::button(QStringLiteral("&View Rooms"), QStringLiteral("viewRooms"), this))
{
    setObjectName(QStringLiteral("roomsPage"));
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(m_list, &QTreeView::doubleClicked, this,
            [this](const QModelIndex &index) { emit rowDoubleClicked(index.row()); });
    pane::layoutPage(this, {m_new, m_modify, m_delete}, {m_view}, m_list);
}

void TRoomsPage::refresh()
{
    pane::keepRow(m_list, [this] { m_model->refresh(); });
}

int TRoomsPage::selectedRow() const
{
    const QModelIndex current = m_list->currentIndex();
    // With extended selection the current row can be unselected, for instance after a Ctrl+click
    // on it, so being current is not enough and -1 is returned.
    return current.isValid() && isSelected(current.row()) ? current.row() : -1;
}

bool TRoomsPage::isSelected(const int row) const
{
    // The empty parent index means the top level, where the rows of this list lie.
    return m_list->selectionModel()->isRowSelected(row, {});
}
