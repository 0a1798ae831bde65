// The first window, offscreen: its creation is start-up, its server button drives ToggleServer, the
// status timer shows the queued lines, and its destruction is shut-down.

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "config/u_ini.h"
#include "ui/u_main.h"

namespace
{
    std::uint16_t freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }
} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::uint16_t m_port = 0;

    std::string path(const std::string &name) const { return m_dir.path().toStdString() + "/" + name; }
    std::string dataFolder() const { return path("data/Quillfen/"); }

    void writeSettings(const bool startOnStartup)
    {
        TIniFile ini(dataFolder() + "Settings.List");
        ini.WriteInteger("settings", "port", m_port);
        ini.WriteBool("settings", "startonstartup", startOnStartup);
        ini.UpdateFile();
    }

    std::unique_ptr<Tf_main> openWindow()
    {
        auto window = std::make_unique<Tf_main>(path("bin/quillfen"));
        window->show();
        return window;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("HOME", m_dir.path().toUtf8());
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(path("data")));
        std::filesystem::create_directories(dataFolder());
        std::filesystem::create_directories(path("bin"));
        m_port = freePort();
    }

    void theButtonStartsAndStopsTheServerAndTheLogViewShowsIt()
    {
        writeSettings(false);
        auto window = openWindow();
        auto *button = window->findChild<QPushButton *>(QStringLiteral("toggleServer"));
        auto *log = window->findChild<QPlainTextEdit *>(QStringLiteral("logView"));
        auto *state = window->findChild<QLabel *>(QStringLiteral("stateLabel"));
        QVERIFY(button && log && state);
        QCOMPARE(button->text(), QStringLiteral("Start Server"));
        QTRY_VERIFY(!window->core().FirstTime());
        QVERIFY(!window->core().Running());
        QTRY_COMPARE(state->text(), QStringLiteral("Stopped"));

        button->click();
        QVERIFY(window->core().Running());
        QCOMPARE(button->text(), QStringLiteral("Stop Server"));
        const QString started = QStringLiteral("> Server started (port: %1, timeout: 120s).").arg(m_port);
        QTRY_VERIFY(log->toPlainText().contains(started));
        QTRY_COMPARE(state->text(), QStringLiteral("Running"));

        button->click();
        QVERIFY(!window->core().Running());
        QCOMPARE(button->text(), QStringLiteral("Start Server"));
        QTRY_VERIFY(log->toPlainText().endsWith(QStringLiteral("> Server stopped.")));

        window.reset(); // shut-down
        QVERIFY(TIniFile(dataFolder() + "Settings.List").ValueExists("settings", "denied_files"));
        QVERIFY(TIniFile(path("bin/WindowPositions.List")).ValueExists("main", "width"));
    }

    void firstActivationStartsTheServerWhenTheSettingsSaySo()
    {
        writeSettings(true);
        auto window = openWindow();
        auto *button = window->findChild<QPushButton *>(QStringLiteral("toggleServer"));
        QTRY_VERIFY(window->core().Running());
        QCOMPARE(window->core().Port(), m_port);
        QCOMPARE(button->text(), QStringLiteral("Stop Server"));
        window.reset(); // shut-down stops it
        QVERIFY(TIniFile(dataFolder() + "Settings.List").ReadBool("settings", "startonstartup", false));
    }
};

QTEST_MAIN(MainWindowTest)
#include "app_window_test.moc"
