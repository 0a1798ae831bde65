#pragma once
// The "Chat Rooms" page: the room buttons and the room list, in which several rows can be selected.

#include <vector>

#include <QWidget>

#include "ui/u_models.h"
#include "ui/u_pane.h"

class QPushButton;
class QTreeView;

class TRoomsPage : public QWidget
{
    Q_OBJECT

public:
    explicit TRoomsPage(QWidget *parent = nullptr);

    void refresh();          // from the room table, keeping the current row
    int selectedRow() const; // the current row when it is selected, or -1
    bool isSelected(int row) const;

    TRoomModel *model() const { return m_model; }
    QTreeView *list() const { return m_list; }
    QPushButton *newButton() const { return m_new; }
    QPushButton *modifyButton() const { return m_modify; }
    QPushButton *deleteButton() const { return m_delete; }
    QPushButton *viewButton() const { return m_view; }

signals:
    void rowDoubleClicked(int row);

private:
    TRoomModel *m_model;
    TListView *m_list;
    QPushButton *m_new;
    QPushButton *m_modify;
    QPushButton *m_delete;
    QPushButton *m_view;
};
