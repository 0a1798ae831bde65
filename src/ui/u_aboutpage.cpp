/*
 * Shows the program's revision, its time online and its transfer counters, next to a set of
 * buttons. The constructor creates the value labels first, then places them with their captions in
 * a grid and attaches one shared context menu to the online figures. Values reach the labels
 * through `showValue`, which keeps the shown text and the accessible name in step. `refresh` fills
 * in all of them but the revision, which `setRevision` sets; until then they show "-". The page
 * clears no statistics itself: the menu's action leads to `clearStatisticsRequested`.
 */
#include "ui/u_aboutpage.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/u_text.h"
#include "transfers/u_statistics.h"
#include "ui/u_pane.h"

namespace
{
    // The key under which `valueLabel` stores a caption on the label and `showValue` finds it
    // again.
    constexpr const char *CaptionProperty = "valueCaption";

    // A value label's accessible name is its caption and the value it shows ("Connections: 47"), so
    // a screen reader announces the value, not only what it stands for.
    void showValue(QLabel *label, const QString &value)
    {
        // An unchanged value is left alone. The accessible name is tested too, so that a new label
        // gets one even if its first value equals the text it already has.
        if (label->text() == value && !label->accessibleName().isEmpty()) return;
        label->setText(value);
        label->setAccessibleName(label->property(CaptionProperty).toString() + u' ' + value);
    }

    // The caption must be stored before the first `showValue`, which builds the accessible name
    // from it.
    QLabel *valueLabel(const QString &name, const QString &caption, const bool bold, QWidget *parent)
    {
        auto *label = new QLabel(parent);
        label->setObjectName(name);
        label->setProperty(CaptionProperty, caption);
        showValue(label, QStringLiteral("-"));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (bold)
        {
            // Changes a copy of the label's font, so family and size stay as they were.
            QFont font = label->font();
            font.setBold(true);
            label->setFont(font);
        }
        return label;
    }

    // A row's caption, linked to the value it names (its buddy, the value's "labelled by").
    QLabel *captionLabel(const QString &caption, QLabel *value, QWidget *parent)
    {
        auto *label = new QLabel(caption, parent);
        label->setAccessibleName(caption);
        label->setBuddy(value);
        return label;
    }

    // One digit after the locale's decimal separator, then "%".
    QString shareText(const double percent)
    {
        // snprintf follows the C locale, so 12.34 gives "12.3%" or "12,3%"; the text is therefore
        // read back in the local encoding.
        char text[64];
        std::snprintf(text, sizeof text, "%.1f%%", percent);
        return QString::fromLocal8Bit(text);
    }

    QString sizeText(const std::int64_t bytes)
    {
        return QString::fromStdString(SizeText(bytes));
    }
} // namespace

// The value labels start as children of the page, because the widget that holds the grid does not
// exist yet when they are made.
TAboutPage::TAboutPage(QWidget *parent)
    : QWidget(parent)
    , m_revision(valueLabel(QStringLiteral("revisionLabel"), QStringLiteral("Revision:"), true, this))
    , m_upTime(valueLabel(QStringLiteral("upTimeLabel"), QStringLiteral("Online:"), true, this))
    , m_onlineStarted(valueLabel(QStringLiteral("onlineStartedLabel"), QStringLiteral("Online since:"), false, this))
    , m_onlineShare(valueLabel(QStringLiteral("onlineShareLabel"), QStringLiteral("Online share:"), true, this))
    , m_runConnections(valueLabel(QStringLiteral("runConnectionsLabel"), QStringLiteral("Connections:"), true, this))
    , m_connections(
          valueLabel(QStringLiteral("connectionsLabel"), QStringLiteral("Connections since reset:"), false, this))
    , m_runDownloaded(valueLabel(QStringLiteral("runDownloadedLabel"), QStringLiteral("Downloaded:"), true, this))
    , m_downloaded(
          valueLabel(QStringLiteral("downloadedLabel"), QStringLiteral("Downloaded since reset:"), false, this))
    , m_runUploaded(valueLabel(QStringLiteral("runUploadedLabel"), QStringLiteral("Uploaded:"), true, this))
    , m_uploaded(valueLabel(QStringLiteral("uploadedLabel"), QStringLiteral("Uploaded since reset:"), false, this))
    , m_menu(new QMenu(this))
    , m_homePage(pane::button(QStringLiteral("&Home Page"), QStringLiteral("homePage"), this))
    , m_update(pane::button(QStringLiteral("&Internet Update"), QStringLiteral("internetUpdate"), this))
    , m_dataFolder(pane::button(QStringLiteral("&Data Folder"), QStringLiteral("dataFolder"), this))
    , m_reset(pane::button(QStringLiteral("&Reset Statistics"), QStringLiteral("resetStatistics"), this))
{
    setObjectName(QStringLiteral("aboutPage"));
    auto *content = new QWidget(this);
    auto *column = new QVBoxLayout(content);
    auto *banner = new QLabel(QStringLiteral("Quillfen"), content);
    banner->setObjectName(QStringLiteral("banner"));
    banner->setAccessibleName(QStringLiteral("Quillfen"));
    QFont bannerFont = banner->font();
    bannerFont.setPixelSize(35);
    bannerFont.setBold(true);
    banner->setFont(bannerFont);
    column->addWidget(banner);

    auto *grid = new QGridLayout();
    grid->setHorizontalSpacing(12);
    // Kept in a variable because the context menu is attached to this caption as well, further
    // down.
    QLabel *onlineCaption = captionLabel(QStringLiteral("Online:"), m_upTime, content);
    grid->addWidget(captionLabel(QStringLiteral("Revision:"), m_revision, content), 0, 0);
    grid->addWidget(m_revision, 0, 1);
    grid->addWidget(onlineCaption, 1, 0);
    grid->addWidget(m_upTime, 1, 1);
    // The third column has no captions of its own on screen; what its values stand for is told
    // only by their accessible names.
    grid->addWidget(m_onlineStarted, 1, 2);
    grid->addWidget(m_onlineShare, 2, 2);
    grid->addWidget(captionLabel(QStringLiteral("Connections:"), m_runConnections, content), 3, 0);
    grid->addWidget(m_runConnections, 3, 1);
    grid->addWidget(m_connections, 3, 2);
    grid->addWidget(captionLabel(QStringLiteral("Downloaded:"), m_runDownloaded, content), 4, 0);
    grid->addWidget(m_runDownloaded, 4, 1);
    grid->addWidget(m_downloaded, 4, 2);
    grid->addWidget(captionLabel(QStringLiteral("Uploaded:"), m_runUploaded, content), 5, 0);
    grid->addWidget(m_runUploaded, 5, 1);
    grid->addWidget(m_uploaded, 5, 2);
    // The empty fourth column takes the spare width, which keeps the three filled ones together at
    // the left.
    grid->setColumnStretch(3, 1);
    // Until now the grid belonged to no widget. Adding it here makes `content` the parent of the
    // value labels too.
    column->addLayout(grid);
    column->addStretch();

    m_clearAction = m_menu->addAction(QStringLiteral("Clear Statistics, Including Online %"));
    m_menu->addAction(QStringLiteral("Cancel")); // only closes the menu
    connect(m_clearAction, &QAction::triggered, this, &TAboutPage::clearStatisticsRequested);
    for (QLabel *label : {onlineCaption, m_upTime, m_onlineStarted, m_onlineShare})
    {
        // Selectable labels would otherwise open their own text menu on a right click; with this
        // policy they emit the signal used below.
        label->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(label, &QWidget::customContextMenuRequested, this,
                [this, label](const QPoint &at) { m_menu->popup(label->mapToGlobal(at)); });
    }

    pane::layoutPage(this, {m_homePage, m_update, m_dataFolder}, {m_reset}, content);
}

void TAboutPage::setRevision(const QString &version)
{
    showValue(m_revision, version);
}

// Both times are in days, and hours are not carried over into days: a difference of 1.5 is 129600
// seconds and gives "36:00:00".
QString TAboutPage::upTimeText(const double startTime, const double now)
{
    // The small addition makes up for floating-point error, so a difference that comes out as
    // 59.9999999 seconds counts as 60, not 59.
    const auto seconds = static_cast<std::int64_t>(std::floor((now - startTime) * 86400.0 + 1e-6));
    // A clock set back below the start time shows as 0:00:00 instead of negative figures.
    const std::int64_t clamped = seconds < 0 ? 0 : seconds;
    // Minutes and seconds are padded to two digits, hours are not: 3725 seconds give 1, 62 % 60 =
    // 2 and 5, so "1:02:05".
    return QStringLiteral("%1:%2:%3")
        .arg(clamped / 3600)
        .arg(clamped / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(clamped % 60, 2, 10, QLatin1Char('0'));
}

void TAboutPage::refresh(const double startTime, const double now)
{
    // A start time of 0 or less means there is no running session to measure.
    showValue(m_upTime, startTime > 0 ? upTimeText(startTime, now) : QStringLiteral("Stopped"));
    // One snapshot serves all the counters below, so they belong to the same moment; the online
    // share is asked for separately.
    const TStatistics stats = StatsSnapshot();
    showValue(m_onlineStarted, QString::fromStdString(DateTimeText(stats.onlinestarted)));
    showValue(m_onlineShare, shareText(StatsOnlinePercent()));
    showValue(m_runConnections, QString::number(stats.runconnections));
    showValue(m_connections, QString::number(stats.connections));
    // The counters are named from the program's side: bytes it wrote are the users' downloads,
    // bytes it read their uploads.
    showValue(m_runDownloaded, sizeText(stats.runbyteswritten));
    showValue(m_downloaded, sizeText(stats.byteswritten));
    showValue(m_runUploaded, sizeText(stats.runbytesread));
    showValue(m_uploaded, sizeText(stats.bytesread));
}
