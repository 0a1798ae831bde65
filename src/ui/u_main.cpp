#include "ui/u_main.h"

#include "ui/u_positions.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "transfers/u_filestream.h"

namespace
{
    constexpr int LogViewLines = 513; // 512 kept plus the line being appended
    constexpr const char *PositionsSection = "main";
    constexpr const char *Separator = "||";
    constexpr std::string_view GreyPrefix = "<!--"; // rows drawn in the list's disabled font

    // The columns of one list row: the line cut at every separator, the text after the last one dropped.
    QStringList columnsOf(std::string_view line)
    {
        QStringList columns;
        for (std::size_t at = line.find(Separator); at != std::string_view::npos; at = line.find(Separator))
        {
            columns << QString::fromUtf8(line.data(), static_cast<qsizetype>(at));
            line.remove_prefix(at + 2);
        }
        if (!line.empty()) columns << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
        return columns;
    }

    // Refills a list with one row per line, keeping the selected row where it still exists; a line that
    // begins with "<!--" is shown without it, grey and italic when `greyItalic`.
    void fillList(QTreeWidget *list, const std::vector<std::string> &lines, const bool greyItalic)
    {
        const int selected = list->currentIndex().isValid() ? list->currentIndex().row() : -1;
        list->setUpdatesEnabled(false); // one change, no flicker
        list->clear();
        for (const std::string &line : lines)
        {
            std::string_view text = line;
            const bool grey = text.starts_with(GreyPrefix);
            if (grey) text.remove_prefix(GreyPrefix.size());
            auto *row = new QTreeWidgetItem(list, columnsOf(text));
            if (grey && greyItalic)
            {
                QFont font = row->font(0);
                font.setItalic(true);
                for (int c = 0; c < list->columnCount(); ++c)
                {
                    row->setFont(c, font);
                    row->setForeground(c, Qt::gray);
                }
            }
        }
        if (selected >= 0 && selected < list->topLevelItemCount()) list->setCurrentItem(list->topLevelItem(selected));
        list->setUpdatesEnabled(true);
    }
} // namespace

Tf_quillfen::Tf_quillfen(const std::string &programFile, QWidget *parent)
    : QMainWindow(parent)
{
    buildWindow();
    m_core.Startup(programFile, [this] { loadPositions(); });
    m_revisionLabel->setText(QString::fromStdString(TServerCore::Version()));

    m_timer.onLogLine = [this](const std::string &text, const double time) { appendLogLine(text, time); };
    m_timer.onStatus = [this] { refreshStatus(); };
    m_timer.onAccounts = [this] { refreshAccounts(); };
    m_timer.onTransfers = [this] { refreshTransfers(); };
    m_timer.onRooms = [this] { refreshRooms(); };
    m_timer.Start(); // ticks once the event loop runs
}

Tf_quillfen::~Tf_quillfen()
{
    m_timer.Stop();
    m_core.Shutdown([this] { savePositions(); });
}

QPushButton *Tf_quillfen::button(const QString &caption, const QString &name)
{
    auto *b = new QPushButton(caption);
    b->setObjectName(name);
    b->setFixedSize(113, 22);
    return b;
}

QTreeWidget *Tf_quillfen::list(const QString &name, const std::vector<std::pair<QString, int>> &columns)
{
    auto *l = new QTreeWidget();
    l->setObjectName(name);
    l->setRootIsDecorated(false);
    l->setAlternatingRowColors(true);
    l->setColumnCount(static_cast<int>(columns.size()));
    QStringList captions;
    for (const auto &[caption, width] : columns)
        captions << caption;
    l->setHeaderLabels(captions);
    l->header()->setStretchLastSection(false); // every column keeps the width it is given
    l->header()->setSectionsMovable(false);
    for (int c = 0; c < static_cast<int>(columns.size()); ++c)
        l->header()->resizeSection(c, columns[static_cast<std::size_t>(c)].second);
    return l;
}

QWidget *Tf_quillfen::buildPage(const QString &title, const std::vector<QPushButton *> &top,
                                const std::vector<QPushButton *> &bottom, QWidget *content)
{
    auto *page = new QWidget();
    page->setObjectName(title);
    auto *layout = new QHBoxLayout(page);
    if (!top.empty() || !bottom.empty())
    {
        auto *pane = new QWidget(page);
        pane->setFixedWidth(129);
        auto *buttons = new QVBoxLayout(pane);
        for (QPushButton *b : top)
            buttons->addWidget(b);
        buttons->addStretch();
        for (QPushButton *b : bottom)
            buttons->addWidget(b);
        layout->addWidget(pane);
    }
    layout->addWidget(content, 1);
    m_pages->addTab(page, title);
    return page;
}

void Tf_quillfen::buildWindow()
{
    setWindowTitle(QStringLiteral("Quillfen"));
    setMinimumSize(640, 300);
    resize(715, 348);

    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("pages"));
    m_pages->setTabPosition(QTabWidget::South);
    setCentralWidget(m_pages);

    m_logView = new QPlainTextEdit();
    m_logView->setObjectName(QStringLiteral("logView"));
    m_logView->setReadOnly(true);
    m_logView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_logView->setMaximumBlockCount(LogViewLines); // the oldest line goes once 512 are held
    QPushButton *clearLog = button(QStringLiteral("Clear Log"), QStringLiteral("clearLog"));
    connect(clearLog, &QPushButton::clicked, m_logView, &QPlainTextEdit::clear);
    buildPage(QStringLiteral("Log"), {clearLog}, {}, m_logView);

    m_accountList = list(QStringLiteral("accountList"), {{QStringLiteral("Address"), 90},
                                                         {QStringLiteral("Nick"), 125},
                                                         {QStringLiteral("Username"), 125},
                                                         {QStringLiteral("Last Access"), 150}});
    // A click on a column header sorts the table; the list shows the new order at the next tick.
    m_accountList->header()->setSectionsClickable(true);
    connect(m_accountList->header(), &QHeaderView::sectionClicked, this, [](const int column) { UsersSort(column); });
    QPushButton *deleteButton = button(QStringLiteral("Delete Account"), QStringLiteral("deleteAccount"));
    connect(deleteButton, &QPushButton::clicked, this, [this] { deleteAccount(); });
    m_toggleButton = button(QStringLiteral("Start Server"), QStringLiteral("toggleServer"));
    connect(m_toggleButton, &QPushButton::clicked, this, [this] { toggleServer(); });
    buildPage(QStringLiteral("Settings"), {deleteButton}, {m_toggleButton}, m_accountList);

    m_roomList = list(QStringLiteral("roomList"), {{QStringLiteral("Room Name"), 200}, {QStringLiteral("Users"), 75}});
    buildPage(QStringLiteral("Chat Rooms"), {}, {}, m_roomList);

    m_transferList = list(QStringLiteral("transferList"), {{QStringLiteral("User"), 100},
                                                           {QStringLiteral("Filename"), 200},
                                                           {QStringLiteral("Position"), 125},
                                                           {QStringLiteral("Size"), 125},
                                                           {QStringLiteral("Speed"), 100}});
    buildPage(QStringLiteral("Transfers"), {}, {}, m_transferList);

    auto *about = new QWidget();
    auto *aboutLayout = new QVBoxLayout(about);
    auto *banner = new QLabel(QStringLiteral("Quillfen"), about);
    QFont bannerFont = banner->font();
    bannerFont.setPixelSize(35);
    banner->setFont(bannerFont);
    aboutLayout->addWidget(banner);
    auto *revision = new QHBoxLayout();
    revision->addWidget(new QLabel(QStringLiteral("Revision:"), about));
    m_revisionLabel = new QLabel(QStringLiteral("-"), about);
    m_revisionLabel->setObjectName(QStringLiteral("revisionLabel"));
    QFont bold = m_revisionLabel->font();
    bold.setBold(true);
    m_revisionLabel->setFont(bold);
    revision->addWidget(m_revisionLabel);
    revision->addStretch();
    aboutLayout->addLayout(revision);
    aboutLayout->addStretch();
    buildPage(QStringLiteral("About"), {}, {}, about);
    m_pages->setCurrentIndex(AboutPage); // shown first unless a page was saved

    m_stateLabel = new QLabel(QStringLiteral("--"), this);
    m_stateLabel->setObjectName(QStringLiteral("stateLabel"));
    m_stateLabel->setFixedWidth(137);
    m_stateLabel->setAlignment(Qt::AlignCenter);
    m_stateLabel->setAutoFillBackground(true);
    m_lastLineLabel = new QLabel(QStringLiteral("--"), this);
    m_lastLineLabel->setObjectName(QStringLiteral("lastLineLabel"));
    statusBar()->addWidget(m_stateLabel);
    statusBar()->addWidget(m_lastLineLabel, 1);
}

void Tf_quillfen::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_core.FirstTime()) firstActivation();
}

void Tf_quillfen::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Where the platform never activates the window (offscreen, some window managers), the first
    // showing stands in for the first activation, once the event loop runs.
    if (m_core.FirstTime()) QTimer::singleShot(0, this, [this] { firstActivation(); });
}

void Tf_quillfen::firstActivation()
{
    if (!m_core.FirstTime()) return;
    TServerCore::TActivationHooks hooks;
    hooks.minimize = [this] { showMinimized(); };
    m_core.FirstActivation(hooks);
    m_toggleButton->setText(QString::fromStdString(m_core.Caption()));
}

void Tf_quillfen::toggleServer()
{
    m_core.ToggleServer();
    m_toggleButton->setText(QString::fromStdString(m_core.Caption()));
}

void Tf_quillfen::deleteAccount()
{
    QTreeWidgetItem *row = m_accountList->currentItem();
    if (!row) return;
    const int index = m_accountList->indexOfTopLevelItem(row);
    const std::string user = row->text(2).toStdString();
    if (UsersRemove(index))
    {
        LogQueueAdd("User " + user + " removed.");
        UsersSave(GetMainpath());
    }
}

void Tf_quillfen::appendLogLine(const std::string &text, const double time)
{
    // The timer has written the line to the log file already; here it is only shown.
    m_lastLineLabel->setText(QString::fromStdString(text));
    m_logView->appendPlainText(QString::fromStdString(DateTimeText(time) + "> " + text));
}

void Tf_quillfen::refreshStatus()
{
    QPalette palette = m_stateLabel->palette();
    const std::int32_t sessions = m_timer.SessionsRunning();
    if (m_core.Running() && sessions > 0)
    {
        m_stateLabel->setText(QString::number(sessions) + QStringLiteral(" clients"));
        palette.setColor(QPalette::Window, Qt::green);
    }
    else if (m_core.Running())
    {
        m_stateLabel->setText(QStringLiteral("Running"));
        palette.setColor(QPalette::Window, Qt::yellow);
    }
    else
    {
        m_stateLabel->setText(QStringLiteral("Stopped"));
        palette.setColor(QPalette::Window, Qt::red);
    }
    m_stateLabel->setPalette(palette);
}

void Tf_quillfen::refreshAccounts()
{
    std::vector<std::string> lines;
    UsersList(lines, false); // clears the modified flag
    // Accounts that are not logged in over the web are shown grey.
    for (std::string &line : lines)
    {
        const QStringList columns = columnsOf(line);
        if (columns.size() > 2 && !ChatActiveUserIs(columns[2].toStdString())) line.insert(0, GreyPrefix);
    }
    fillList(m_accountList, lines, true);
}

void Tf_quillfen::refreshTransfers()
{
    fillList(m_transferList, TransferRows(Separator), false);
}

void Tf_quillfen::refreshRooms()
{
    std::vector<std::string> lines;
    ChatRoomsList(lines, Separator);
    fillList(m_roomList, lines, false);
}

// Place, size, the column widths of the account and transfer lists ("hc1s0w".."hc1s3w",
// "hc2s0w".."hc2s4w") and the page shown, each with the window's current value as default.
void Tf_quillfen::loadPositions()
{
    const TIniFile ini(positions::filePath());
    const int left = ini.ReadInteger(PositionsSection, "left", x());
    const int top = ini.ReadInteger(PositionsSection, "top", y());
    const int width = ini.ReadInteger(PositionsSection, "width", this->width());
    const int height = ini.ReadInteger(PositionsSection, "height", this->height());
    move(left, top);
    resize(width, height);
    const auto readWidths = [&ini](QTreeWidget *list, const std::string &prefix)
    {
        QHeaderView *header = list->header();
        for (int c = 0; c < header->count(); ++c)
            header->resizeSection(
                c, ini.ReadInteger(PositionsSection, prefix + std::to_string(c) + "w", header->sectionSize(c)));
    };
    readWidths(m_accountList, "hc1s");
    readWidths(m_transferList, "hc2s");
    m_pages->setCurrentIndex(ini.ReadInteger(PositionsSection, "activepage", m_pages->currentIndex()));
}

// A maximised window keeps the place and size it had before; its columns and page are still written.
void Tf_quillfen::savePositions()
{
    TIniFile ini(positions::filePath());
    if (!isMaximized())
    {
        ini.WriteInteger(PositionsSection, "top", y());
        ini.WriteInteger(PositionsSection, "left", x());
        ini.WriteInteger(PositionsSection, "width", width());
        ini.WriteInteger(PositionsSection, "height", height());
    }
    const auto writeWidths = [&ini](QTreeWidget *list, const std::string &prefix)
    {
        const QHeaderView *header = list->header();
        for (int c = 0; c < header->count(); ++c)
            ini.WriteInteger(PositionsSection, prefix + std::to_string(c) + "w", header->sectionSize(c));
    };
    writeWidths(m_accountList, "hc1s");
    writeWidths(m_transferList, "hc2s");
    ini.WriteInteger(PositionsSection, "activepage", m_pages->currentIndex());
    ini.UpdateFile();
}
