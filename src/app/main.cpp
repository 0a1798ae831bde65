// The program: the control panel on top of the core.

#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "config/u_log.h"
#include "ui/u_main.h"

namespace
{
    // The GUI's last-resort handler: Qt lets no exception cross its event loop, so an error raised in
    // a slot, a timer or a dialog ends up here, goes to the debug log, and the GUI goes on.
    class TApplication : public QApplication
    {
    public:
        using QApplication::QApplication;

        bool notify(QObject *receiver, QEvent *event) override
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
    };

    // SIGTERM, SIGINT and SIGHUP reach the event loop through a pipe: the handler only writes a byte.
    int g_signalPipe[2] = {-1, -1};

    void onSignal(int)
    {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
    }

    bool catchSignals()
    {
        if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        struct sigaction action
        {
        };
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(signal, &action, nullptr);
        return true;
    }

    // Every connection holds a few descriptors (socket, its event loop); the soft limit of 1024 would
    // cap concurrent downloads at a few hundred, so it is raised to the hard limit.
    void raiseDescriptorLimit()
    {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
        {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
} // namespace

int main(int argc, char *argv[])
{
    QApplication::setApplicationName(QStringLiteral("Quillfen"));
    TApplication app(argc, argv);
    std::setlocale(LC_ALL, ""); // date-time texts and number formats follow the environment
    const bool signalsCaught = catchSignals();
    raiseDescriptorLimit();

    try
    {
        Tf_quillfen window(QCoreApplication::applicationFilePath().toStdString());
        // A signal shuts down exactly as closing the window does: the event loop ends and the
        // window's destruction stops the server and saves the files.
        std::unique_ptr<QSocketNotifier> notifier;
        if (signalsCaught)
        {
            notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, &window,
                             [&window]
                             {
                                 char sink[64];
                                 while (::read(g_signalPipe[0], sink, sizeof sink) > 0)
                                 {
                                 }
                                 window.close();
                                 QCoreApplication::quit();
                             });
        }
        window.show();
        return app.exec();
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "Quillfen: %s\n", e.what());
        return 1;
    }
}
