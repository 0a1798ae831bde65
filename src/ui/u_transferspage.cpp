/*
 * Joins the transfer model to its list view on a page without buttons; refresh reloads the model
 * inside pane::keepRow, so the current row survives.
 */
#include "ui/u_transferspage.h"

#include <QTreeView>

#include "ui/u_pane.h"

TTransfersPage::TTransfersPage(QWidget *parent)
    : QWidget(parent)
    , m_model(new TTransferModel(this))
    , m_list(pane::list(m_model, QStringLiteral("transferList"), QStringLiteral("Transfers"), {100, 200, 125, 125, 100},
                        this))
{
    setObjectName(QStringLiteral("transfersPage"));
    pane::layoutPage(this, {}, {}, m_list);
}

void TTransfersPage::refresh()
{
    pane::keepRow(m_list, [this] { m_model->refresh(); });
}
