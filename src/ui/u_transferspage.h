#pragma once
// The "Transfers" page: the list of running downloads, no buttons.

#include <QWidget>

#include "ui/u_models.h"
#include "ui/u_pane.h"

class QTreeView;

class TTransfersPage : public QWidget
{
    Q_OBJECT

public:
    explicit TTransfersPage(QWidget *parent = nullptr);

    void refresh(); // from the transfer table, keeping the current row

    TTransferModel *model() const { return m_model; }
    QTreeView *list() const { return m_list; }

private:
    TTransferModel *m_model;
    TListView *m_list;
};
