/*
 * Runs the control panel's main window and passes user actions on to the server core, the account
 * and chat tables and the statistics. The constructor wires everything: page buttons lead to slots
 * that open an editor, change a table and often log it, while the status timer's signals refresh
 * the pages. The editors and dialogs are pointers that this code does not create and checks for
 * null before use. Slots that may start or stop the server end in showServerCaption(), which keeps
 * button and address in step with the core.
 */
#include "ui/u_main.h"

#include <algorithm>

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QStyle>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include "accounts/u_users.h"
#include "app/u_statustimer.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "transfers/u_statistics.h"
#include "ui/u_aboutpage.h"
#include "ui/u_accountspage.h"
#include "ui/u_address.h"
#include "ui/u_chat_room_editor.h"
#include "ui/u_chat_room_view.h"
#include "ui/u_dialogs.h"
#include "ui/u_logpage.h"
#include "ui/u_pane.h"
#include "ui/u_positions.h"
#include "ui/u_roomspage.h"
#include "ui/u_settings.h"
#include "ui/u_sharespage.h"
#include "ui/u_transferspage.h"
#include "ui/u_tray.h"
#include "ui/u_update.h"
#include "ui/u_usereditor.h"

#ifndef QF_HOME_HOST
#define QF_HOME_HOST "www.quillfen.example"
#endif

namespace
{
    constexpr const char *Section = "main";

    // The user names of the account table but the one in row `except` (-1: all of them).
    QStringList accountNames(const int except)
    {
        QStringList names;
        // The row being edited is left out so that an account keeping its own name does not meet
        // it among the others: rows ann, bob, cid with `except` 1 give ann and cid.
        const std::int32_t count = UsersCount();
        for (std::int32_t i = 0; i < count; ++i)
            if (i != except) names << QString::fromStdString(UsersGet(i).user);
        return names;
    }

    // Lime, yellow and red behind the state label.
    void paintState(QLabel *label, const QString &text, const QColor &colour)
    {
        label->setText(text);
        label->setAccessibleName(text);
        QPalette palette = label->palette();
        // The window colour shows only because the constructor turned on autoFillBackground for
        // the label. Black text is set with it, since the palette's own text colour may be light
        // and hard to read on lime or yellow.
        palette.setColor(QPalette::Window, colour);
        palette.setColor(QPalette::WindowText, Qt::black);
        label->setPalette(palette);
    }
} // namespace

// The pages are created without a parent and pass to the tab widget in addTab(). The status timer
// and the tray are used by reference, so they have to outlive the window.
Tf_quillfen::Tf_quillfen(TServerCore &core, TStatusTimer &timer, TTray &tray, QWidget *parent)
    : QMainWindow(parent)
    , now([] { return DateTimeNow(); })
    , m_core(core)
    , m_timer(timer)
    , m_tray(tray)
    , m_pages(new QTabWidget(this))
    , m_logPage(new TLogPage())
    , m_accountsPage(new TAccountsPage())
    , m_roomsPage(new TRoomsPage())
    , m_transfersPage(new TTransfersPage())
    , m_sharesPage(new TSharesPage())
    , m_aboutPage(new TAboutPage())
    , m_stateLabel(new QLabel(QStringLiteral("--"), this))
    , m_lastLineLabel(new TElidedLabel(QStringLiteral("--"), this))
    , m_addressLabel(new QLabel(this))
    , m_copyAddress(pane::button(QStringLiteral("Copy &Address"), QStringLiteral("copyAddress"), this))
    , m_openAddress(pane::button(QStringLiteral("Open in &Browser"), QStringLiteral("openAddress"), this))
{
    setWindowTitle(QStringLiteral("Quillfen"));
    setMinimumSize(640, 300);
    resize(715, 348);

    m_pages->setObjectName(QStringLiteral("pages"));
    m_pages->setTabPosition(QTabWidget::South);
    // The order of the tabs is part of the stored settings: savePositions() writes the page as a
    // number, and AboutPage has to match its position too. A tab inserted in between shifts both.
    m_pages->addTab(m_logPage, QStringLiteral("Log"));
    m_pages->addTab(m_accountsPage, QStringLiteral("Settings"));
    m_pages->addTab(m_roomsPage, QStringLiteral("Chat Rooms"));
    m_pages->addTab(m_transfersPage, QStringLiteral("Transfers"));
    m_pages->addTab(m_sharesPage, QStringLiteral("Shares"));
    m_pages->addTab(m_aboutPage, QStringLiteral("About"));
    m_pages->setCurrentIndex(AboutPage); // shown first unless a page was saved
    setCentralWidget(m_pages);

    m_stateLabel->setObjectName(QStringLiteral("stateLabel"));
    m_stateLabel->setAccessibleName(m_stateLabel->text());
    m_stateLabel->setMinimumWidth(137);
    m_stateLabel->setAlignment(Qt::AlignCenter);
    m_stateLabel->setAutoFillBackground(true);
    m_lastLineLabel->setObjectName(QStringLiteral("lastLineLabel"));
    m_lastLineLabel->setAccessibleName(m_lastLineLabel->text());
    m_addressLabel->setObjectName(QStringLiteral("addressLabel"));
    m_addressLabel->setAccessibleName(QStringLiteral("Address"));
    m_addressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    for (QPushButton *b : {m_copyAddress, m_openAddress})
    {
        b->setMinimumWidth(0); // the status bar's buttons are as wide as their captions
        b->setAutoDefault(false);
    }
    connect(m_copyAddress, &QPushButton::clicked, this, &Tf_quillfen::copyAddress);
    connect(m_openAddress, &QPushButton::clicked, this, &Tf_quillfen::openAddress);
    statusBar()->setSizeGripEnabled(true);
    statusBar()->addWidget(m_stateLabel);
    statusBar()->addWidget(m_addressLabel);
    statusBar()->addWidget(m_copyAddress);
    statusBar()->addWidget(m_openAddress);
    statusBar()->addWidget(m_lastLineLabel, 1);
    // Comes after the items are in the status bar, because it hides the address parts while the
    // server is stopped and works out the window's smallest width from what remains.
    showAddress();
    // Tall enough for its buttons with the bar's own margins (22 pixels at the least).
    statusBar()->setMinimumHeight(std::max(22, m_copyAddress->sizeHint().height() + 8));

    TAccountsPage *accounts = m_accountsPage;
    connect(accounts->newButton(), &QPushButton::clicked, this, &Tf_quillfen::newAccount);
    connect(accounts->modifyButton(), &QPushButton::clicked, this, &Tf_quillfen::modifyAccount);
    connect(accounts->deleteButton(), &QPushButton::clicked, this, &Tf_quillfen::deleteAccount);
    connect(accounts->settingsButton(), &QPushButton::clicked, this, &Tf_quillfen::openSettings);
    connect(accounts->serverButton(), &QPushButton::clicked, this, &Tf_quillfen::toggleServer);
    connect(accounts, &TAccountsPage::rowDoubleClicked, this, &Tf_quillfen::modifyAccount);

    TRoomsPage *rooms = m_roomsPage;
    connect(rooms->newButton(), &QPushButton::clicked, this, &Tf_quillfen::newRoom);
    connect(rooms->modifyButton(), &QPushButton::clicked, this, &Tf_quillfen::modifyRoom);
    connect(rooms->deleteButton(), &QPushButton::clicked, this, &Tf_quillfen::deleteRooms);
    connect(rooms->viewButton(), &QPushButton::clicked, this, &Tf_quillfen::viewRooms);
    connect(rooms, &TRoomsPage::rowDoubleClicked, this, &Tf_quillfen::modifyRoomAt);

    TAboutPage *about = m_aboutPage;
    connect(about->homePageButton(), &QPushButton::clicked, this, &Tf_quillfen::homePage);
    connect(about->updateButton(), &QPushButton::clicked, this, &Tf_quillfen::internetUpdate);
    connect(about->dataFolderButton(), &QPushButton::clicked, this, &Tf_quillfen::dataFolder);
    connect(about->resetButton(), &QPushButton::clicked, this, &Tf_quillfen::resetStatistics);
    connect(about, &TAboutPage::clearStatisticsRequested, this, &Tf_quillfen::clearStatistics);

    connect(&m_timer, &TStatusTimer::logLine, this, &Tf_quillfen::appendLogLine);
    connect(&m_timer, &TStatusTimer::statusDue, this, &Tf_quillfen::refreshStatus);
    connect(&m_timer, &TStatusTimer::accountsModified, this, &Tf_quillfen::refreshAccounts);
    connect(&m_timer, &TStatusTimer::transfersDue, this, &Tf_quillfen::refreshTransfers);
    connect(&m_timer, &TStatusTimer::roomsUpdated, this, &Tf_quillfen::refreshRooms);
    connect(&m_timer, &TStatusTimer::statusDue, m_sharesPage, &TSharesPage::refresh); // downloads, expiry
    connect(&m_tray, &TTray::clicked, this, &Tf_quillfen::restoreFromTray);
}

Tf_quillfen::~Tf_quillfen() = default;

QLabel *Tf_quillfen::stateLabel() const
{
    return m_stateLabel;
}

QLabel *Tf_quillfen::lastLineLabel() const
{
    return m_lastLineLabel;
}

void Tf_quillfen::setRevision(const QString &version)
{
    m_aboutPage->setRevision(version);
}

QString Tf_quillfen::homePageAddress()
{
    return QStringLiteral("http://") + QStringLiteral(QF_HOME_HOST) + QStringLiteral("/quillfen.html");
}

// ---- Start-up, first activation, closing, the tray ----

void Tf_quillfen::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_core.FirstTime()) firstActivation();
    if (event->type() == QEvent::WindowStateChange && isMinimized() && TTray::available())
    {
        // Minimised with a tray: the window leaves the taskbar and the tray icon stands for it.
        QTimer::singleShot(0, this,
                           [this]
                           {
                               // Runs from the event loop, after the state change is finished. The
                               // window may have been restored by then, so the state is checked
                               // again; otherwise a window just brought back would vanish into the
                               // tray.
                               if (!isMinimized()) return;
                               hide();
                               m_tray.showIcon();
                           });
    }
}

void Tf_quillfen::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Where the platform never activates the window (offscreen, some window managers), the first
    // showing stands in for the first activation, once the event loop runs.
    if (m_core.FirstTime()) QTimer::singleShot(0, this, [this] { firstActivation(); });
}

void Tf_quillfen::closeEvent(QCloseEvent *event)
{
    // Qt hides the window only after this handler returns, so receivers of closing() still find it
    // in place with its geometry.
    event->accept();
    emit closing();
}

void Tf_quillfen::firstActivation()
{
    // Both changeEvent() and the call queued by showEvent() lead here. The check is repeated
    // because the queued call may arrive after an activation has already done the work.
    if (!m_core.FirstTime()) return;
    // A copy, so that filling in the default minimise action leaves the hooks set from outside as
    // they were.
    TServerCore::ActivationHooks hooks = activationHooks;
    if (!hooks.minimize) hooks.minimize = [this] { showMinimized(); };
    m_core.FirstActivation(hooks);
    showServerCaption();
}

void Tf_quillfen::restoreFromTray()
{
    m_tray.hideIcon();
    showNormal();
    raise();
    activateWindow();
}

void Tf_quillfen::raiseWindow()
{
    // Only a hidden or minimised window takes the full way back. One already on screen is just
    // brought forward, because showNormal() would undo a maximised state.
    if (!isVisible() || isMinimized())
        restoreFromTray();
    else
    {
        raise();
        activateWindow();
    }
}

// Called after toggling the server, after the first activation and after the settings dialog. The
// caption is read from the core instead of being derived from the action, so the button follows
// the state that was really reached. The accessible name goes without the "&".
void Tf_quillfen::showServerCaption()
{
    const QString caption = QString::fromStdString(m_core.Caption());
    m_accountsPage->serverButton()->setText(QString(caption).insert(1, u'&')); // Alt+T: "S&tart", "S&top"
    m_accountsPage->serverButton()->setAccessibleName(caption);
    showAddress();
}

// An empty text means the server is stopped; showAddress(), copyAddress() and openAddress() all
// rely on that.
QString Tf_quillfen::visitorAddress() const
{
    return m_core.Running() ? VisitorAddress(SettingsHttps(), m_core.Port()) : QString();
}

void Tf_quillfen::showAddress()
{
    const QString address = visitorAddress();
    const bool shown = !address.isEmpty();
    // Runs on every status refresh, so it leaves when nothing would change. Comparing the text
    // alone is not enough: on the first call with a stopped server both texts are empty, yet the
    // label and buttons still have to be hidden.
    if (m_addressLabel->text() == address && m_addressLabel->isVisibleTo(this) == shown) return;
    m_addressLabel->setText(address);
    m_addressLabel->setAccessibleName(shown ? QStringLiteral("Address: ") + address : QStringLiteral("Address"));
    m_addressLabel->setToolTip(QStringLiteral("The address visitors type into their browser"));
    m_addressLabel->setMinimumWidth(m_addressLabel->sizeHint().width()); // never cut off
    for (QWidget *w : std::initializer_list<QWidget *>{m_addressLabel, m_copyAddress, m_openAddress})
        w->setVisible(shown);
    // The design's smallest size, or wider where the status bar's address and buttons need it (the bar
    // itself would squeeze them): each shown item whole, the grip, and room for the last line to begin.
    int width = 2 * statusBar()->style()->pixelMetric(QStyle::PM_LayoutLeftMargin) + 48;
    // isHidden() is asked instead of isVisible(), which is false for everything until the window
    // itself shows. With margins of 9, a state label of 137, an address of 300 and buttons of 100
    // and 130, the sum is 66 + 143 + 306 + 106 + 136 = 757, which replaces the 640. Once the
    // server stops, the limit falls back.
    for (QWidget *w : std::initializer_list<QWidget *>{m_stateLabel, m_addressLabel, m_copyAddress, m_openAddress})
        if (!w->isHidden()) width += std::max(w->minimumWidth(), w->minimumSizeHint().width()) + 6;
    setMinimumSize(std::max(640, width), 300);
}

void Tf_quillfen::copyAddress()
{
    const QString address = visitorAddress();
    if (!address.isEmpty()) QGuiApplication::clipboard()->setText(address);
}

void Tf_quillfen::openAddress()
{
    const QString address = visitorAddress();
    if (!address.isEmpty() && !dialogs::openUrl(QUrl(address)))
        dialogs::error(this, QStringLiteral("Failed to open URL."));
}

// ---- Buttons ----

void Tf_quillfen::toggleServer()
{
    m_core.ToggleServer();
    showServerCaption();
}

void Tf_quillfen::newAccount()
{
    if (!m_userEditor) return;
    // One editor object serves every account, so it is emptied before each use. After exec(),
    // Execute tells whether the input is to be used; a cancelled editor changes nothing.
    m_userEditor->clearForNew();
    m_userEditor->setOtherNames(accountNames(-1));
    m_userEditor->exec();
    if (!m_userEditor->Execute) return;
    TUserData record;
    m_userEditor->readInto(record);
    // Saving and logging happen only when the table took the account. The list is not refreshed
    // here; that follows from the timer's accountsModified signal.
    if (UsersAdd(record, m_userEditor->Password->text().toStdString()))
    {
        UsersSave(GetMainpath());
        LogQueueAdd("User " + record.user + " added.");
    }
    else
        dialogs::error(this, QStringLiteral("Failed to add user"));
}

void Tf_quillfen::modifyAccount()
{
    const int row = m_accountsPage->selectedRow();
    if (!m_userEditor || row < 0) return;
    TUserData record = UsersGet(row);
    m_userEditor->fillFrom(record);
    m_userEditor->setOtherNames(accountNames(row));
    m_userEditor->exec();
    if (!m_userEditor->Execute) return;
    // Written over the copy fetched from the table, so whatever the editor does not set keeps its
    // value, and a cancelled edit leaves the table untouched.
    m_userEditor->readInto(record);
    UsersModify(row, record, m_userEditor->Password->text().toStdString());
    UsersSave(GetMainpath());
    LogQueueAdd("User " + record.user + " modified."); // also when the table refused the change
}

void Tf_quillfen::deleteAccount()
{
    const int row = m_accountsPage->selectedRow();
    if (row < 0) return;
    // The name is read before the removal, while the row still belongs to this account, because
    // the log line needs it. One index serves the page's model and the account table, so both have
    // to keep the same order.
    const std::string user = m_accountsPage->model()->row(row).user.toStdString();
    if (!dialogs::question(this, QStringLiteral("Delete the account ") + QString::fromStdString(user) + u'?')) return;
    if (UsersRemove(row))
    {
        LogQueueAdd("User " + user + " removed.");
        UsersSave(GetMainpath());
    }
}

// The row advances only past rooms that stay. With A and B selected out of A, B, C, A goes at row
// 0, B moves up to row 0 and goes too, then C at row 0 is passed and the loop ends. Advancing
// after a removal would skip B.
void Tf_quillfen::deleteRooms()
{
    TRoomModel *model = m_roomsPage->model();
    for (int row = 0; row < model->rowCount();)
    {
        if (!m_roomsPage->isSelected(row))
        {
            ++row;
            continue;
        }
        const QString name = model->row(row).name;
        if (!ChatRoomRemove(name.toStdString()))
        {
            dialogs::error(this, QStringLiteral("Failed to remove chat room with name ") + name + QLatin1Char('.'));
            // Stops at the first failure: rooms removed before it stay removed, later ones are not
            // tried.
            return;
        }
        model->removeRow(row); // the next row moves up to this position
    }
}

void Tf_quillfen::homePage()
{
    if (!dialogs::openUrl(QUrl(homePageAddress()))) dialogs::error(this, QStringLiteral("Failed to open URL."));
}

void Tf_quillfen::dataFolder()
{
    dialogs::openUrl(QUrl::fromLocalFile(QString::fromStdString(GetMainpath()))); // a failure shows nothing
}

void Tf_quillfen::resetStatistics()
{
    if (dialogs::question(this, QStringLiteral("Reset Online% statistics too?")))
    {
        StatsReset(true);
        // A full reset also drops the online figures, so the present running state is reported
        // anew.
        StatsServerState(m_core.Running());
    }
    else
        StatsReset(false);
}

void Tf_quillfen::clearStatistics()
{
    const bool online = dialogs::question(this, QStringLiteral("Reset Online% statistics too?"));
    StatsReset(online);
    StatsServerState(m_core.Running());
    LogQueueAdd("Statistics Reseted.");
}

void Tf_quillfen::openSettings()
{
    if (!m_windows.settings) return;
    m_windows.settings->showModal();
    showServerCaption(); // Apply may have restarted the server, and a failed start leaves it stopped
}

void Tf_quillfen::newRoom()
{
    // The room table reports the change to the next tick as well; the list shows it at once.
    if (m_windows.roomEditor && NewRoomFlow(this, *m_windows.roomEditor)) refreshRooms();
}

void Tf_quillfen::modifyRoom()
{
    modifyRoomAt(m_roomsPage->selectedRow());
}

void Tf_quillfen::modifyRoomAt(const int row)
{
    // Turns away the negative row that modifyRoom() passes on when nothing is selected, and a row
    // beyond the end of the list.
    if (!m_windows.roomEditor || row < 0 || row >= m_roomsPage->model()->rowCount()) return;
    ModifyRoomFlow(this, *m_windows.roomEditor, m_roomsPage->model()->row(row).name);
}

void Tf_quillfen::viewRooms()
{
    if (m_windows.roomViewer) m_windows.roomViewer->showModal();
}

void Tf_quillfen::internetUpdate()
{
    if (m_windows.update) m_windows.update->exec();
}

// ---- Refreshes driven by the status timer ----

void Tf_quillfen::appendLogLine(const QString &text, const double time)
{
    // The timer has written the line to the log file already; here it is only shown.
    m_lastLineLabel->setText(text);
    m_lastLineLabel->setAccessibleName(text);
    m_logPage->appendLine(text, time);
}

void Tf_quillfen::refreshStatus()
{
    const std::int32_t sessions = m_timer.SessionsRunning();
    const bool running = m_core.Running();
    m_tray.setHint(running ? QStringLiteral("Quillfen\rRUNNING, (") + QString::number(sessions) +
                                 QStringLiteral(" clients") + QStringLiteral("\r")
                           : QStringLiteral("Quillfen\rSTOPPED\r"));
    // The tray image is steady at 1 while clients are connected and alternates otherwise: 3 and 0
    // when running idle, 2 and 0 when stopped. A server stopped at image 2 that is started shows
    // 3, then 0, then 3 on the following refreshes.
    if (running && sessions > 0)
    {
        paintState(m_stateLabel, QString::number(sessions) + QStringLiteral(" clients"), QColor(0, 255, 0));
        iconindex = 1;
    }
    else if (running)
    {
        paintState(m_stateLabel, QStringLiteral("Running"), QColor(255, 255, 0));
        iconindex = iconindex == 3 ? 0 : 3;
    }
    else
    {
        paintState(m_stateLabel, QStringLiteral("Stopped"), QColor(255, 0, 0));
        iconindex = iconindex == 2 ? 0 : 2;
    }
    m_tray.setImage(iconindex);
    m_aboutPage->refresh(m_core.StartTime(), now ? now() : DateTimeNow());
    // Catches a start or stop that did not come through this window's own buttons.
    showAddress();
}

void Tf_quillfen::refreshAccounts()
{
    m_accountsPage->refresh();
}

void Tf_quillfen::refreshTransfers()
{
    m_transfersPage->refresh();
}

void Tf_quillfen::refreshRooms()
{
    m_roomsPage->refresh();
}

// ---- Window positions ----

void Tf_quillfen::loadPositions()
{
    // Section and key names have to match those in savePositions(); changing them on one side only
    // loses the stored layout.
    positions::restore(*this, Section, positions::MainKeys);
    positions::restoreColumns(*m_accountsPage->list()->header(), Section, "hc1s");
    positions::restoreColumns(*m_transfersPage->list()->header(), Section, "hc2s");
    positions::restoreColumns(*m_sharesPage->list()->header(), Section, "hc4s");
    // Without a stored value the current page stays, About at start-up. QTabWidget ignores an
    // index outside its tabs, so a stored 9 changes nothing.
    m_pages->setCurrentIndex(positions::readInteger(Section, "activepage", m_pages->currentIndex()));
}

// A maximised window keeps the place and size it had before; its columns and page are still written.
void Tf_quillfen::savePositions()
{
    positions::save(*this, Section, false, positions::MainKeys);
    positions::saveColumns(*m_accountsPage->list()->header(), Section, "hc1s");
    positions::saveColumns(*m_transfersPage->list()->header(), Section, "hc2s");
    positions::saveColumns(*m_sharesPage->list()->header(), Section, "hc4s");
    positions::writeInteger(Section, "activepage", m_pages->currentIndex());
}
