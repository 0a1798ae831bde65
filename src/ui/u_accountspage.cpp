/*
 * Puts the account list and its buttons on one page and turns header clicks into a sort and double
 * clicks into rowDoubleClicked. The buttons get no handlers here. Rows come from m_model, which
 * refresh() rebuilds inside pane::keepRow, and selectedRow() reads the user's choice back from the
 * view.
 */
#include "ui/u_accountspage.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTreeView>

#include "accounts/u_users.h"
#include "ui/u_pane.h"

// Members are built in the header's declaration order, so m_model must stay declared before
// m_list, which takes it as an argument.
TAccountsPage::TAccountsPage(QWidget *parent)
    : QWidget(parent)
    , m_model(new TAccountModel(this))
    , m_list(pane::list(m_model, QStringLiteral("accountList"), QStringLiteral("Accounts"), {90, 125, 125, 150}, this))
    , m_new(pane::button(QStringLiteral("&New Account"), QStringLiteral("newAccount"), this))
    , m_modify(pane::button(QStringLiteral("&Modify Account"), QStringLiteral("modifyAccount"), this))
    , m_delete(pane::button(QStringLiteral("&Delete Account"), QStringLiteral("deleteAccount"), this))
    , m_settings(pane::button(QStringLiteral("&Settings"), QStringLiteral("settings"), this))
    , m_server(pane::button(QStringLiteral("S&tart Server"), QStringLiteral("toggleServer"), this))
{
    setObjectName(QStringLiteral("accountsPage"));
    m_list->setEmptyHint(QStringLiteral("No accounts yet: press New Account."));
    // A click on a column header sorts the table; the list shows the new order at the next tick.
    m_list->header()->setSectionsClickable(true);
    connect(m_list->header(), &QHeaderView::sectionClicked, this, [](const int column) { UsersSort(column); });
    connect(m_list, &QTreeView::doubleClicked, this,
            [this](const QModelIndex &index) { emit rowDoubleClicked(index.row()); });
    pane::layoutPage(this, {m_new, m_modify, m_delete}, {m_settings, m_server}, m_list);
}

void TAccountsPage::refresh()
{
    pane::keepRow(m_list, [this] { m_model->refresh(); });
}

int TAccountsPage::selectedRow() const
{
    // A current index can remain after its row has been deselected, so both conditions are needed
    // before the row counts as chosen.
    const QModelIndex current = m_list->currentIndex();
    return current.isValid() && m_list->selectionModel()->isRowSelected(current.row(), {}) ? current.row() : -1;
}
