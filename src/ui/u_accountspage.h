#pragma once
// The "Settings" page: the account buttons, "Settings" and "Start Server", and the account list.

#include <QWidget>

#include "ui/u_models.h"
#include "ui/u_pane.h"

class QPushButton;
class QTreeView;

class TAccountsPage : public QWidget
{
    Q_OBJECT

public:
    explicit TAccountsPage(QWidget *parent = nullptr);

    // Rebuilds the list from the account table (clearing its modified flag), keeping the selected row.
    void refresh();
    // The selected row, or -1.
    int selectedRow() const;

    TAccountModel *model() const { return m_model; }
    QTreeView *list() const { return m_list; }
    QPushButton *newButton() const { return m_new; }
    QPushButton *modifyButton() const { return m_modify; }
    QPushButton *deleteButton() const { return m_delete; }
    QPushButton *settingsButton() const { return m_settings; }
    QPushButton *serverButton() const { return m_server; }

signals:
    void rowDoubleClicked(int row);

private:
    TAccountModel *m_model;
    TListView *m_list;
    QPushButton *m_new;
    QPushButton *m_modify;
    QPushButton *m_delete;
    QPushButton *m_settings;
    QPushButton *m_server;
};
