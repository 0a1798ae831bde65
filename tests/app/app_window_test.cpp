// The first window, offscreen: its creation is start-up, its server button drives ToggleServer, the
// status timer shows the queued lines, and its destruction is shut-down.

#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "config/u_ini.h"
#include "ui/u_main.h"

namespace
{
    // Binding with port 0 lets the kernel pick an unused port, which getsockname() then reads
    // back. The socket is closed again so that the server under test can listen on that number.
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

// Qt Test runs the private slots in the order they are declared, initTestCase() first, and they
// share one temporary folder and one port. What a test leaves in the settings or positions file is
// there for the next one, so each test writes or removes the files it depends on before it opens a
// window.
class MainWindowTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::uint16_t m_port = 0;

    std::string path(const std::string &name) const { return m_dir.path().toStdString() + "/" + name; }
    std::string dataFolder() const { return path("data/Quillfen/"); }

    // To be called before openWindow(), since the window takes the port and the start-up choice
    // from this file. UpdateFile() has to come last, so that both values are on disk by then.
    void writeSettings(const bool startOnStartup)
    {
        TIniFile ini(dataFolder() + "Settings.List");
        ini.WriteInteger("settings", "port", m_port);
        ini.WriteBool("settings", "startonstartup", startOnStartup);
        ini.UpdateFile();
    }

    std::string positionsFile() const { return path("bin/WindowPositions.List"); }

    static QHeaderView *header(Tf_quillfen &window, const char *list)
    {
        auto *tree = window.findChild<QTreeWidget *>(QString::fromLatin1(list));
        return tree ? tree->header() : nullptr;
    }

    // The column keys of the account list (4 columns) and of the transfer list (5 columns).
    static std::vector<std::pair<std::string, int>> columnKeys()
    {
        // Gives hc1s0w to hc1s3w and hc2s0w to hc2s4w, nine keys, each with its column number. The
        // third character tells the two lists apart.
        std::vector<std::pair<std::string, int>> keys;
        for (int c = 0; c < 4; ++c)
            keys.emplace_back("hc1s" + std::to_string(c) + "w", c);
        for (int c = 0; c < 5; ++c)
            keys.emplace_back("hc2s" + std::to_string(c) + "w", c);
        return keys;
    }

    std::unique_ptr<Tf_quillfen> openWindow()
    {
        // A window has to be shown before it can be activated, and the first activation is what
        // decides on starting the server. The caller owns the window, and destroying it writes the
        // settings and positions files, so the tests read those only after the pointer has let go.
        auto window = std::make_unique<Tf_quillfen>(path("bin/quillfen"));
        window->show();
        return window;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The variables must be set before the first window is made, because they decide where it
        // looks for its files.
        qputenv("HOME", m_dir.path().toUtf8());
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(path("data")));
        qputenv("QUILLFEN_UPDATE_SERVER", "127.0.0.1:1"); // an update check never leaves the machine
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
        // Only after the first activation is over does a stopped server prove that the setting was
        // obeyed; earlier it would be stopped in either case.
        QTRY_VERIFY(!window->core().FirstTime());
        QVERIFY(!window->core().Running());
        QTRY_COMPARE(state->text(), QStringLiteral("Stopped"));

        button->click();
        QVERIFY(window->core().Running());
        QCOMPARE(button->text(), QStringLiteral("Stop Server"));
        const QString started = QStringLiteral("> Server started (port: %1, timeout: 120s).").arg(m_port);
        // The button text changes within the click, but the log and the state label are filled by
        // the status timer, so these checks wait in the event loop.
        QTRY_VERIFY(log->toPlainText().contains(started));
        QTRY_COMPARE(state->text(), QStringLiteral("Running"));

        button->click();
        QVERIFY(!window->core().Running());
        QCOMPARE(button->text(), QStringLiteral("Start Server"));
        QTRY_VERIFY(log->toPlainText().endsWith(QStringLiteral("> Server stopped.")));

        window.reset(); // shut-down
        // writeSettings() never writes denied_files, so finding it shows that shut-down saved the
        // program's own settings.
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

    void windowPositionsHoldPlaceSizeColumnWidthsAndPage()
    {
        writeSettings(false);
        // Without the file the window falls back on its defaults: the About page and the column
        // widths checked below.
        std::filesystem::remove(positionsFile());
        {
            auto window = openWindow();
            auto *pages = window->findChild<QTabWidget *>(QStringLiteral("pages"));
            QVERIFY(pages);
            QCOMPARE(pages->count(), 5);
            QCOMPARE(pages->tabText(0), QStringLiteral("Log"));
            QCOMPARE(pages->currentIndex(), int(Tf_quillfen::AboutPage)); // no saved page: About first
            QCOMPARE(header(*window, "accountList")->sectionSize(3), 150);
            QCOMPARE(header(*window, "transferList")->sectionSize(1), 200);
        }
        const TIniFile first(positionsFile());
        for (const char *key : {"top", "left", "width", "height", "activepage"})
            QVERIFY2(first.ValueExists("main", key), key);
        for (const auto &[key, column] : columnKeys())
            QVERIFY2(first.ValueExists("main", key), key.c_str());
        QCOMPARE(first.ReadInteger("main", "activepage", -1), int(Tf_quillfen::AboutPage));

        TIniFile saved(positionsFile());
        saved.WriteInteger("main", "width", 700);
        saved.WriteInteger("main", "height", 400);
        // Each column gets a width of its own: column 2 of the account list 60 + 2 = 62, column 4
        // of the transfer list 70 + 4 = 74. A mixed-up list or column would therefore show.
        for (const auto &[key, column] : columnKeys())
            saved.WriteInteger("main", key, (key[2] == '1' ? 60 : 70) + column);
        saved.WriteInteger("main", "activepage", Tf_quillfen::TransfersPage);
        saved.UpdateFile();
        {
            auto window = openWindow();
            QCOMPARE(window->size(), QSize(700, 400));
            QCOMPARE(header(*window, "accountList")->sectionSize(2), 62);
            QCOMPARE(header(*window, "transferList")->sectionSize(4), 74);
            auto *pages = window->findChild<QTabWidget *>(QStringLiteral("pages"));
            QCOMPARE(pages->currentIndex(), int(Tf_quillfen::TransfersPage));
            header(*window, "accountList")->resizeSection(1, 133);
            pages->setCurrentIndex(Tf_quillfen::LogPage);
            window->resize(720, 410);
        }
        const TIniFile after(positionsFile());
        QCOMPARE(after.ReadInteger("main", "width", 0), 720);
        QCOMPARE(after.ReadInteger("main", "height", 0), 410);
        QCOMPARE(after.ReadInteger("main", "hc1s1w", 0), 133);
        QCOMPARE(after.ReadInteger("main", "hc2s3w", 0), 73);
        QCOMPARE(after.ReadInteger("main", "activepage", -1), int(Tf_quillfen::LogPage));
    }

    void aMaximisedWindowKeepsItsPlaceAndSizeKeys()
    {
        writeSettings(false);
        // The place and size are set here so that they differ from those of the maximised window,
        // which must not replace them; column widths and the page are still saved.
        TIniFile saved(positionsFile());
        saved.WriteInteger("main", "left", 11);
        saved.WriteInteger("main", "top", 12);
        saved.WriteInteger("main", "width", 701);
        saved.WriteInteger("main", "height", 401);
        saved.UpdateFile();
        {
            auto window = openWindow();
            window->showMaximized();
            // Going to the maximised state may take a turn of the event loop, and closing the
            // window earlier would not test it.
            QTRY_VERIFY(window->isMaximized());
            header(*window, "transferList")->resizeSection(4, 111);
            window->findChild<QTabWidget *>(QStringLiteral("pages"))->setCurrentIndex(Tf_quillfen::RoomsPage);
        }
        const TIniFile after(positionsFile());
        QCOMPARE(after.ReadInteger("main", "left", 0), 11);
        QCOMPARE(after.ReadInteger("main", "top", 0), 12);
        QCOMPARE(after.ReadInteger("main", "width", 0), 701);
        QCOMPARE(after.ReadInteger("main", "height", 0), 401);
        QCOMPARE(after.ReadInteger("main", "hc2s4w", 0), 111);
        QCOMPARE(after.ReadInteger("main", "activepage", -1), int(Tf_quillfen::RoomsPage));
    }

    void theListsFollowTheTablesAndAccountsNotLoggedInAreGrey()
    {
        writeSettings(false);
        // The accounts file is removed before start-up so that the two accounts added below are
        // the only ones.
        std::filesystem::remove(dataFolder() + "accounts.list");
        auto window = openWindow();
        // The hash cost is global and outlives this window, so the last line of the test puts the
        // default back.
        UsersSetHashCost(1, 8192);
        TUserData account;
        account.user = "bob";
        account.nick = "Bob";
        QVERIFY(UsersAdd(account, "pw"));
        account.user = "anna";
        account.nick = "Anna";
        QVERIFY(UsersAdd(account, "pw"));
        // anna is active and bob is not, which is what the italic font tells apart below. bob was
        // added first, so the later sort by name has to swap the rows.
        ChatActiveUserAdd("anna");
        ChatRoomAdd("lobby");

        auto *accounts = window->findChild<QTreeWidget *>(QStringLiteral("accountList"));
        auto *rooms = window->findChild<QTreeWidget *>(QStringLiteral("roomList"));
        QVERIFY(accounts && rooms);
        QTRY_COMPARE(accounts->topLevelItemCount(), 2);
        QCOMPARE(accounts->topLevelItem(0)->text(0), QStringLiteral("0.0.0.0"));
        QCOMPARE(accounts->topLevelItem(0)->text(1), QStringLiteral("Bob"));
        QCOMPARE(accounts->topLevelItem(0)->text(2), QStringLiteral("bob"));
        QCOMPARE(accounts->topLevelItem(0)->text(3), QStringLiteral("-"));
        QVERIFY(accounts->topLevelItem(0)->font(0).italic()); // bob is not logged in
        QVERIFY(!accounts->topLevelItem(1)->font(0).italic());
        QTRY_COMPARE(rooms->topLevelItemCount(), 1);
        QCOMPARE(rooms->topLevelItem(0)->text(0), QStringLiteral("lobby"));
        QCOMPARE(rooms->topLevelItem(0)->text(1), QStringLiteral("0"));

        emit accounts->header()->sectionClicked(2); // sorts by user name
        QTRY_COMPARE(accounts->topLevelItem(0)->text(2), QStringLiteral("anna"));

        // After the sort, row 1 is bob. The delete takes effect within the click, in the table and
        // in the file, while the log and the list follow at a later refresh and are waited for.
        accounts->setCurrentItem(accounts->topLevelItem(1));
        window->findChild<QPushButton *>(QStringLiteral("deleteAccount"))->click();
        QCOMPARE(UsersCount(), 1);
        QVERIFY(TIniFile(dataFolder() + "accounts.list").ReadInteger("users", "users", -1) == 1);
        auto *log = window->findChild<QPlainTextEdit *>(QStringLiteral("logView"));
        QTRY_VERIFY(log->toPlainText().endsWith(QStringLiteral("> User bob removed.")));
        QTRY_COMPARE(accounts->topLevelItemCount(), 1);
        UsersSetDefaultHashCost();
    }
};

// Q_OBJECT in a .cpp file needs its generated meta-object code included at the end, or the program
// would not link.
QTEST_MAIN(MainWindowTest)
#include "app_window_test.moc"
