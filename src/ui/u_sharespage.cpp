/*
 * Shows the share links as a table and lets the owner create, copy, show as a QR code and revoke
 * them. refresh takes a snapshot of the share-link table into TShareModel, and the buttons act on
 * a copy of the selected row. newShare and revoke change the share-link table first and then call
 * refresh, so the view follows the table. Rows are found again by token, because a model reset
 * discards the view's current index and selection.
 */
#include "ui/u_sharespage.h"

#include <algorithm>
#include <limits>

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QStyle>

#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "ui/u_address.h"
#include "ui/u_dialogs.h"
#include "ui/u_newshare.h"
#include "ui/u_qrcode.h"

namespace
{
    // Tells setLinks whether anything worth a reset has changed. For the password only set or not
    // set counts, as the column reads just "Yes" or "No"; replacing one hash by another leaves the
    // model as it is.
    bool sameLink(const TShareLink &a, const TShareLink &b)
    {
        return a.token == b.token && a.path == b.path && a.user == b.user && a.created == b.created &&
               a.expires == b.expires && a.passwordHash.empty() == b.passwordHash.empty() &&
               a.maxDownloads == b.maxDownloads && a.downloads == b.downloads && a.address == b.address;
    }

    QString qs(const std::string &text)
    {
        return QString::fromStdString(text);
    }
} // namespace

// With a public address, the typed scheme gives way to the one that belongs to the https flag, and
// the port argument is not used: another port appears in the links only if it was typed as part of
// the public address. The result has no closing slash.
QString ShareBaseAddress(const bool https, const std::int32_t port, const QString &publicAddress)
{
    QString host = publicAddress.trimmed();
    if (const qsizetype scheme = host.indexOf(QLatin1String("://")); scheme >= 0) host.remove(0, scheme + 3);
    while (host.endsWith(u'/'))
        host.chop(1);
    if (host.isEmpty())
    {
        // Clamping comes before the narrowing cast: 70000 becomes 65535, where the cast alone
        // would wrap it to 4464.
        const auto shown = static_cast<std::uint16_t>(std::clamp<std::int32_t>(port, 0, 65535));
        QString address = VisitorAddress(https, shown);
        address.chop(1); // the closing "/"
        return address;
    }
    return (https ? QStringLiteral("https://") : QStringLiteral("http://")) + host;
}

// ---- The model ----

TShareModel::TShareModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

int TShareModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat, so a valid parent, which is a cell, has no rows below it.
    return parent.isValid() ? 0 : static_cast<int>(m_links.size());
}

int TShareModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString TShareModel::caption(const int column)
{
    switch (column)
    {
    case Link:
        return QStringLiteral("Link");
    case Shared:
        return QStringLiteral("Shared");
    case MadeBy:
        return QStringLiteral("Made by");
    case Expires:
        return QStringLiteral("Expires");
    case Downloads:
        return QStringLiteral("Downloads");
    case Password:
        return QStringLiteral("Password");
    default:
        return {};
    }
}

QString TShareModel::cellText(const TShareLink &link, const int column)
{
    switch (column)
    {
    case Link:
        return qs(link.address);
    case Shared:
        return qs(link.path);
    case MadeBy:
        return link.user.empty() ? QStringLiteral("(owner)") : qs(link.user);
    case Expires:
        return link.expires == 0 ? QStringLiteral("Never") : qs(DateTimeText(DateTimeFromUnix(link.expires)));
    case Downloads:
        return link.maxDownloads > 0
                   ? QString::number(link.downloads) + QStringLiteral(" of ") + QString::number(link.maxDownloads)
                   : QString::number(link.downloads);
    case Password:
        return link.passwordHash.empty() ? QStringLiteral("No") : QStringLiteral("Yes");
    default:
        return {};
    }
}

QVariant TShareModel::headerData(const int section, const Qt::Orientation orientation, const int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return caption(section);
    return {};
}

QVariant TShareModel::data(const QModelIndex &index, const int role) const
{
    const TShareLink *shown = index.isValid() ? link(index.row()) : nullptr;
    if (!shown) return {};
    switch (role)
    {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return cellText(*shown, index.column());
    case Qt::AccessibleTextRole:
        return caption(index.column()) + QStringLiteral(": ") + cellText(*shown, index.column());
    default:
        return {};
    }
}

void TShareModel::setLinks(std::vector<TShareLink> links)
{
    // A different number of links counts as a difference too. Without this early return each
    // refresh would reset the model, and the view would lose its selection and current row
    // although nothing had changed.
    if (std::equal(links.begin(), links.end(), m_links.begin(), m_links.end(), sameLink)) return;
    beginResetModel();
    m_links = std::move(links);
    endResetModel();
}

// The pointer goes straight into m_links and is valid only until setLinks replaces the vector, so
// it must not be kept across a refresh.
const TShareLink *TShareModel::link(const int row) const
{
    return row >= 0 && row < rowCount() ? &m_links[static_cast<std::size_t>(row)] : nullptr;
}

int TShareModel::rowOf(const std::string &token) const
{
    for (std::size_t i = 0; i < m_links.size(); ++i)
        if (m_links[i].token == token) return static_cast<int>(i);
    return -1;
}

// ---- The page ----

TSharesPage::TSharesPage(QWidget *parent)
    : QWidget(parent)
    , m_model(new TShareModel(this))
    , m_list(
          pane::list(m_model, QStringLiteral("shareList"), QStringLiteral("Shares"), {260, 200, 90, 130, 80, 70}, this))
    , m_new(pane::button(QStringLiteral("&New Share"), QStringLiteral("newShare"), this))
    , m_copy(pane::button(QStringLiteral("&Copy Link"), QStringLiteral("copyLink"), this))
    , m_qr(pane::button(QStringLiteral("&QR Code"), QStringLiteral("qrCode"), this))
    , m_revoke(pane::button(QStringLiteral("&Revoke"), QStringLiteral("revoke"), this))
    , m_newShare(new Tf_newshare(this))
    , m_qrWindow(new Tf_qrcode(this))
{
    setObjectName(QStringLiteral("sharesPage"));
    m_list->setEmptyHint(QStringLiteral("No share links yet: press New Share."));
    // Every caption whole, whatever the font, and room for a whole link; a longer path loses its middle.
    QHeaderView *header = m_list->header();
    for (int c = 0; c < TShareModel::ColumnCount; ++c)
        header->resizeSection(c, std::max(header->sectionSize(c), header->sectionSizeHint(c)));
    // The sample is measured in the list's own font; the focus margin counts once for each side,
    // and 8 pixels are spare.
    const int link = m_list->fontMetrics().horizontalAdvance(
                         QStringLiteral("https://192.168.100.200:8443/s/AAAAAAAAAAAAAAAAAAAAAA")) +
                     2 * m_list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    header->resizeSection(TShareModel::Link, std::max(header->sectionSize(TShareModel::Link), link));
    m_list->setTextElideMode(Qt::ElideMiddle);
    pane::layoutPage(this, {m_new, m_copy, m_qr, m_revoke}, {}, m_list);
    connect(m_new, &QPushButton::clicked, this, &TSharesPage::newShare);
    connect(m_copy, &QPushButton::clicked, this, &TSharesPage::copyLink);
    connect(m_qr, &QPushButton::clicked, this, &TSharesPage::showQrCode);
    connect(m_revoke, &QPushButton::clicked, this, &TSharesPage::revoke);
    connect(m_list, &QTreeView::doubleClicked, this, &TSharesPage::showQrCode);
}

void TSharesPage::refresh()
{
    // The copy has to be taken before setLinks, which may reset the model; afterwards the token
    // finds the row even if it has moved. If the link is gone, nothing is selected.
    const std::optional<TShareLink> selected = selectedLink();
    m_list->setUpdatesEnabled(false); // one change, no flicker
    m_model->setLinks(SharesList());
    if (selected) select(selected->token);
    m_list->setUpdatesEnabled(true);
}

void TSharesPage::select(const std::string &token)
{
    const int row = m_model->rowOf(token);
    // An unknown token changes nothing, and a row that is already current is left alone.
    if (row < 0 || m_list->currentIndex().row() == row) return;
    m_list->setCurrentIndex(m_model->index(row, 0));
}

std::optional<TShareLink> TSharesPage::selectedLink() const
{
    const QModelIndex current = m_list->currentIndex();
    // A row can be current without being selected, for instance after the selection was cleared;
    // the buttons then act as if there were no link.
    if (!current.isValid() || !m_list->selectionModel()->isRowSelected(current.row(), {})) return std::nullopt;
    const TShareLink *link = m_model->link(current.row());
    return link ? std::optional<TShareLink>(*link) : std::nullopt;
}

void TSharesPage::newShare()
{
    m_newShare->clearForNew();
    if (m_newShare->exec() != QDialog::Accepted) return;
    const QString base = ShareBaseAddress(SettingsHttps(), SettingsPort(), qs(SettingsPublicAddress()));
    const std::string path = m_newShare->sharedPath().toStdString();
    const TShareLink made =
        SharesAdd(path, std::string(), m_newShare->expiresDays(), m_newShare->password().toStdString(),
                  m_newShare->maxDownloads(), base.toStdString());
    LogQueueAdd("Shared " + path + ".");
    // The new row exists in the model only after refresh, so select has to come second; it moves
    // the selection from the row that refresh kept to the new link.
    refresh();
    select(made.token);
}

void TSharesPage::copyLink()
{
    if (const std::optional<TShareLink> link = selectedLink()) QGuiApplication::clipboard()->setText(qs(link->address));
}

void TSharesPage::showQrCode()
{
    const std::optional<TShareLink> link = selectedLink();
    if (!link) return;
    m_qrWindow->setLink(qs(link->address));
    m_qrWindow->show();
    m_qrWindow->raise();
    m_qrWindow->activateWindow();
}

void TSharesPage::revoke()
{
    const std::optional<TShareLink> link = selectedLink();
    if (!link) return;
    // The link is a copy, so it stays valid while the question is open, even if a timer refresh
    // replaces the model's links meanwhile.
    if (!dialogs::question(this, QStringLiteral("Revoke the link to ") + qs(link->path) + u'?')) return;
    if (SharesRevoke(link->token)) LogQueueAdd("Share link to " + link->path + " revoked.");
    // Only a window that shows the revoked link is hidden; one opened for another link stays.
    if (m_qrWindow->isVisible() && m_qrWindow->link() == qs(link->address)) m_qrWindow->hide();
    refresh();
}
