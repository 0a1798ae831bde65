#include "ui/u_main.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "config/u_data.h"
#include "config/u_ini.h"
#include "config/u_text.h"

namespace
{
    constexpr int LogViewLines = 513; // 512 kept plus the line being appended
    constexpr const char *PositionsFile = "WindowPositions.List";
    constexpr const char *PositionsSection = "main";
} // namespace

Tf_main::Tf_main(const std::string &programFile, QWidget *parent)
    : QMainWindow(parent)
{
    buildWindow();
    m_core.Startup(programFile, [this] { loadPositions(); });

    m_timer.onLogLine = [this](const std::string &text, const double time) { appendLogLine(text, time); };
    m_timer.onStatus = [this] { refreshStatus(); };
    m_timer.Start(); // ticks once the event loop runs
}

Tf_main::~Tf_main()
{
    m_timer.Stop();
    m_core.Shutdown([this] { savePositions(); });
}

void Tf_main::buildWindow()
{
    setWindowTitle(QStringLiteral("Quillfen"));
    setMinimumSize(640, 300);
    resize(715, 348);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    m_logView = new QPlainTextEdit(central);
    m_logView->setObjectName(QStringLiteral("logView"));
    m_logView->setReadOnly(true);
    m_logView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_logView->setMaximumBlockCount(LogViewLines);
    layout->addWidget(m_logView);

    auto *buttons = new QHBoxLayout();
    m_toggleButton = new QPushButton(QStringLiteral("Start Server"), central);
    m_toggleButton->setObjectName(QStringLiteral("toggleServer"));
    m_toggleButton->setFixedSize(113, 22);
    connect(m_toggleButton, &QPushButton::clicked, this, [this] { toggleServer(); });
    buttons->addWidget(m_toggleButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    setCentralWidget(central);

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

void Tf_main::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_core.FirstTime()) firstActivation();
}

void Tf_main::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Where the platform never activates the window (offscreen, some window managers), the first
    // showing stands in for the first activation, once the event loop runs.
    if (m_core.FirstTime()) QTimer::singleShot(0, this, [this] { firstActivation(); });
}

void Tf_main::firstActivation()
{
    if (!m_core.FirstTime()) return;
    TServerCore::TActivationHooks hooks;
    hooks.minimize = [this] { showMinimized(); };
    m_core.FirstActivation(hooks);
    m_toggleButton->setText(QString::fromStdString(m_core.Caption()));
}

void Tf_main::toggleServer()
{
    m_core.ToggleServer();
    m_toggleButton->setText(QString::fromStdString(m_core.Caption()));
}

void Tf_main::appendLogLine(const std::string &text, const double time)
{
    // The timer has written the line to the log file already; here it is only shown.
    m_lastLineLabel->setText(QString::fromStdString(text));
    m_logView->appendPlainText(QString::fromStdString(DateTimeText(time) + "> " + text));
}

void Tf_main::refreshStatus()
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

void Tf_main::loadPositions()
{
    const TIniFile ini(GetAppFolder() + PositionsFile);
    const int left = ini.ReadInteger(PositionsSection, "left", x());
    const int top = ini.ReadInteger(PositionsSection, "top", y());
    const int width = ini.ReadInteger(PositionsSection, "width", this->width());
    const int height = ini.ReadInteger(PositionsSection, "height", this->height());
    move(left, top);
    resize(width, height);
}

void Tf_main::savePositions()
{
    if (isMaximized()) return; // a maximised window keeps the place it had before
    TIniFile ini(GetAppFolder() + PositionsFile);
    ini.WriteInteger(PositionsSection, "top", y());
    ini.WriteInteger(PositionsSection, "left", x());
    ini.WriteInteger(PositionsSection, "width", width());
    ini.WriteInteger(PositionsSection, "height", height());
    ini.UpdateFile();
}
