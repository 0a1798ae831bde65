#include "ui/u_application.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "app/u_servercore.h"
#include "app/u_statustimer.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "ui/u_aboutpage.h"
#include "ui/u_chat_room_editor.h"
#include "ui/u_chat_room_view.h"
#include "ui/u_instance.h"
#include "ui/u_main.h"
#include "ui/u_settings.h"
#include "ui/u_tray.h"
#include "ui/u_update.h"
#include "ui/u_usereditor.h"

// Distributors may build the program without the update client (-DQF_UPDATER=OFF).
#ifndef QF_UPDATER
#define QF_UPDATER 1
#endif

namespace
{
    // Signals reach the event loop through a pipe: the handler only writes a byte, 1 for the end of
    // the program and 2 for bringing the window to the front.
    int g_signalPipe[2] = {-1, -1};
    constexpr char QuitByte = 1;
    constexpr char RaiseByte = 2;

    void onSignal(int signal)
    {
        const char byte = signal == SIGUSR1 ? RaiseByte : QuitByte;
        [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
    }

    void handle(const int signal)
    {
        struct sigaction action
        {
        };
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }

    // One event-log line on standard error, where a service manager's journal picks it up.
    void echoLine(const QString &text)
    {
        const QByteArray line = text.toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
} // namespace

TApplication::TApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Quillfen"));
    setDesktopFileName(QStringLiteral("quillfen"));
    setWindowIcon(TTray::applicationIcon());
    // The main window may hide in the tray while dialogs open and close: the program ends only
    // through shut-down, never because the last visible window closed.
    setQuitOnLastWindowClosed(false);
}

TApplication::~TApplication()
{
    shutdown();
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try
    {
        return QApplication::notify(receiver, event);
    }
    catch (...)
    {
        DebugLogException(std::current_exception());
    }
    return false;
}

bool TApplication::start(const std::string &programFile)
{
    if (m_started) return true;
    // The signal that another start sends is caught before this process's id is in the lock file.
    if (watchSignalPipe()) handle(SIGUSR1);
    const std::string folder = DataFolderLocation();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    auto instance = std::make_unique<TInstanceLock>(folder);
    if (!instance->Acquire())
    {
        const pid_t owner = instance->OwnerPid();
        if (owner > 0) ::kill(owner, SIGUSR1);
        std::fprintf(stderr, "Quillfen is already running on the data folder %s: its window is brought to the front.\n",
                     folder.c_str());
        return false;
    }
    m_instance = std::move(instance);
    m_quitRequested = false;
    m_exitCode = 0;
    m_core = std::make_unique<TServerCore>();
    m_timer = std::make_unique<TStatusTimer>();
    m_tray = std::make_unique<TTray>();
    m_main = std::make_unique<Tf_quillfen>(*m_core, *m_timer, *m_tray);
    connect(m_main.get(), &Tf_quillfen::closing, this, &TApplication::requestQuit);
    m_core->Startup(programFile, [this] { m_main->loadPositions(); });
    m_started = true;
    m_main->setRevision(QString::fromStdString(TServerCore::Version()));

    // The other windows, in this order: update window, user editor, settings dialog, chat room
    // editor, chat room viewer. They read their places from the files start-up has just prepared.
#if QF_UPDATER
    m_update = std::make_unique<TF_Update>(m_main.get());
    connect(m_update.get(), &TF_Update::quitRequested, this, &TApplication::requestQuit);
#else
    // Built without the update client: no check at start and no button that would start one.
    m_main->aboutPage()->updateButton()->hide();
#endif
    m_userEditor = std::make_unique<Tf_usereditor>();
    m_settings = std::make_unique<Tf_settings>(m_main.get());
    m_settings->setServerCore(m_core.get());
#if !QF_UPDATER
    if (auto *box = m_settings->findChild<QWidget *>(QStringLiteral("disableupdatecheck"))) box->hide();
#endif
    m_roomEditor = std::make_unique<Tf_chat_room_editor>(m_main.get());
    m_roomViewer = std::make_unique<Tf_chat_room_view>(m_main.get());
    m_main->setUserEditor(m_userEditor.get());
    m_main->setWindows({m_update.get(), m_settings.get(), m_roomEditor.get(), m_roomViewer.get()});
    // First activation: the quiet update check, and the update window when it finds a newer build.
    m_main->activationHooks.updateAvailable = [this] { return m_update && m_update->UpdateAvailable(); };
    m_main->activationHooks.showUpdate = [this]
    {
        if (m_update) m_update->exec();
    };

    if (headless())
    {
        connect(m_timer.get(), &TStatusTimer::logLine, this, [](const QString &text) { echoLine(text); });
        m_main->activationHooks.startFailed = [this]
        {
            m_exitCode = 1;
            requestQuit();
        };
    }

    m_timer->Start(); // ticks once the event loop runs
    m_main->show();
    return true;
}

void TApplication::requestQuit()
{
    if (m_quitRequested) return;
    m_quitRequested = true;
    // Not inside the caller (the closing window's own event): once the event loop gets to it.
    QMetaObject::invokeMethod(this, &TApplication::finishQuit, Qt::QueuedConnection);
}

void TApplication::finishQuit()
{
    // A modal dialog is closed first, and shut-down waits until its loop has returned, so no flow
    // that opened it runs on after its window is gone. An update check (also the quiet one, which
    // runs without a window of its own) processes events while it waits for the server: shut-down
    // waits until it has finished, since the check still works on its window.
    const bool checking = m_update && m_update->CheckingUpdates();
    if (checking || QThread::currentThread()->loopLevel() > 1 || QApplication::activeModalWidget())
    {
        if (QWidget *modal = QApplication::activeModalWidget())
        {
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
        }
        QTimer::singleShot(10, this, &TApplication::finishQuit);
        return;
    }
    shutdown();
    // Only a running event loop is ended; without one (tests) quitting would end the next.
    if (QThread::currentThread()->loopLevel() > 0) exit(m_exitCode);
}

void TApplication::closeOtherWindows()
{
    if (m_main)
    {
        m_main->setUserEditor(nullptr);
        m_main->setWindows({});
        m_main->activationHooks = {};
    }
    // Each writes its place as it goes.
    m_roomViewer.reset();
    m_roomEditor.reset();
    m_settings.reset();
    m_userEditor.reset();
    m_update.reset();
}

void TApplication::shutdown()
{
    if (!m_started) return;
    m_started = false;
    m_timer->Stop();
    try
    {
        m_timer->DrainLog(); // the lines of the last second, before the queue goes
    }
    catch (...)
    {
        DebugLogException(std::current_exception());
    }
    // The server stops, the files are saved; the windows write their places before the tables go.
    m_core->Shutdown(
        [this]
        {
            try
            {
                m_main->savePositions();
            }
            catch (...)
            {
                DebugLogException(std::current_exception());
            }
            closeOtherWindows(); // also when the main window's place could not be written
        });
    closeOtherWindows(); // when the core had nothing to shut down
    m_main.reset();
    m_tray.reset();
    m_timer.reset();
    m_core.reset();
    m_instance.reset(); // another start may take the data folder now
}

bool TApplication::watchSignalPipe()
{
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    if (!m_signals)
    {
        m_signals = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        connect(m_signals.get(), &QSocketNotifier::activated, this, &TApplication::signalArrived);
    }
    return true;
}

void TApplication::signalArrived()
{
    bool quit = false;
    bool raise = false;
    char bytes[64];
    for (ssize_t got; (got = ::read(g_signalPipe[0], bytes, sizeof bytes)) > 0;)
    {
        for (ssize_t i = 0; i < got; ++i)
        {
            quit = quit || bytes[i] == QuitByte;
            raise = raise || bytes[i] == RaiseByte;
        }
    }
    if (quit)
        requestQuit();
    else if (raise && m_main && m_started)
        m_main->raiseWindow();
}

bool TApplication::headless()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

bool TApplication::catchSignals()
{
    if (!watchSignalPipe()) return false;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        handle(signal);
    return true;
}
