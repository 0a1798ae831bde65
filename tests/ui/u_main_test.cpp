// The control panel under the application object, offscreen: start-up and shut-down, the pages and
// lists, every button's flow, the status display and the tray, and the last-resort handler. Ticks
// of the status timer are run directly where a test needs one now.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QClipboard>
#include <QProcess>
#include <QTabBar>
#include <QTextBlock>
#include <QDesktopServices>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QCheckBox>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeView>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "accounts/u_sharelinks.h"
#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "app/u_servercore.h"
#include "app/u_statustimer.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "support/data_folder.h"
#include "support/http_client.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"
#include "ui/u_aboutpage.h"
#include "ui/u_accountspage.h"
#include "ui/u_address.h"
#include "ui/u_instance.h"
#include "ui/u_pane.h"
#include "ui/u_application.h"
#include "ui/u_chat_room_editor.h"
#include "ui/u_chat_room_view.h"
#include "ui/u_dialogs.h"
#include "ui/u_logpage.h"
#include "ui/u_main.h"
#include "ui/u_roomspage.h"
#include "ui/u_settings.h"
#include "ui/u_sharespage.h"
#include "ui/u_transferspage.h"
#include "ui/u_tray.h"
#include "ui/u_update.h"
#include "ui/u_usereditor.h"

namespace
{
    // Records the addresses handed to the desktop.
    class TUrlCatcher : public QObject
    {
        Q_OBJECT

    public:
        QList<QUrl> urls;

    public slots:
        // QDesktopServices finds this slot by its name, "open", through the meta-object, and calls
        // it with the address in place of a browser. Renaming it or dropping Q_OBJECT would leave
        // the registration without a target.
        void open(const QUrl &url) { urls << url; }
    };

    // Runs `action` once the next modal loop runs (a dialog shown with exec()).
    void whenModal(std::function<void()> action)
    {
        // A zero timer on the application object fires at the next turn of an event loop. Queue it
        // before the call that blocks in exec(): the dialog's own loop then runs the action, which
        // has to close the dialog or the call stays blocked. Where no dialog opens, the action
        // waits for whatever loop turns next, so the things it captures must still be alive then.
        QTimer::singleShot(0, qApp, std::move(action));
    }

    constexpr double Second = 1.0 / 86400;
} // namespace

// The tests share the one TApplication made in main(). As a rule start() writes the settings and
// starts it, the test works on its windows, and cleanup() shuts it down again. The temporary data
// folder is shared as well, so what one test saves is there for the next; those that need an empty
// table or default positions delete the file before start().
class MainWindowTest : public QObject
{
    Q_OBJECT

private:
    // Has to stay the first member: the environment variables below are built from its path, and
    // members are initialised in the order of declaration. They are destroyed in reverse order, so
    // the folder outlives the variables that point into it.
    TempDir m_dir;
    // The test's world: the home, data and configuration folders inside the temporary folder.
    ScopedEnv m_home{"HOME", m_dir.path().string()};
    ScopedEnv m_dataHome{"XDG_DATA_HOME", path("data")};
    ScopedEnv m_configHome{"XDG_CONFIG_HOME", path("config")};
    // First activation checks for updates: here against a port that refuses at once.
    ScopedEnv m_updateServer{"QUILLFEN_UPDATE_SERVER", std::string("127.0.0.1:1")};
    std::uint16_t m_port = 0;

    // The cast holds because main() creates a TApplication as the application object; under
    // QTEST_MAIN qApp would be a plain QApplication.
    TApplication &app() { return *static_cast<TApplication *>(qApp); }
    // Dereferences the main window, which is null after shut-down. Where that may be the case the
    // tests ask app().mainWindow() directly, as cleanup() does.
    Tf_quillfen &window() { return *app().mainWindow(); }
    TServerCore &core() { return *app().core(); }

    std::string path(const std::string &name) const { return m_dir.file(name); }
    std::string dataFolder() const { return path("data/Quillfen/"); }
    std::string positionsFile() const { return dataFolder() + "WindowPositions.List"; }

    void writeSettings(const bool startOnStartup, const bool startMinimized)
    {
        TIniFile ini(dataFolder() + "Settings.List");
        ini.WriteInteger("settings", "port", m_port);
        ini.WriteBool("settings", "startonstartup", startOnStartup);
        ini.WriteBool("settings", "startminimized", startMinimized);
        ini.UpdateFile();
    }

    // Start-up through the application object; returns once first activation has run.
    void start(const bool startOnStartup = false, const bool startMinimized = false)
    {
        writeSettings(startOnStartup, startMinimized);
        app().start(path("bin/quillfen"));
        // The wait turns the event loop until first activation has cleared FirstTime(); a server
        // wanted at start-up is running by then. The quick hash cost is set after that, for the
        // accounts a test adds from here on.
        QTRY_VERIFY(!core().FirstTime());
        UsersSetHashCost(1, 8192);
    }

    // Runs one pass of the status timer at once. The labels, the lists and the log are brought up
    // to date there, so the tests call this between a change and the check of what the window
    // shows.
    void tick() { app().statusTimer()->Tick(); }

    // Searches the whole tree below the window by object name, so the names used in the tests are
    // a contract with the pages. An unknown name gives null.
    QTreeView *list(const char *name) { return window().findChild<QTreeView *>(QString::fromLatin1(name)); }
    QPushButton *button(const char *name) { return window().findChild<QPushButton *>(QString::fromLatin1(name)); }
    QString logText() { return window().logPage()->view()->toPlainText(); }

    static std::vector<std::pair<std::string, int>> columnKeys()
    {
        // Gives the keys hc1s0w to hc1s3w for the four account columns and hc2s0w to hc2s4w for
        // the five transfer columns, each with its column number. The third character thus tells
        // the lists apart, which the width test uses.
        std::vector<std::pair<std::string, int>> keys;
        for (int c = 0; c < 4; ++c)
            keys.emplace_back("hc1s" + std::to_string(c) + "w", c);
        for (int c = 0; c < 5; ++c)
            keys.emplace_back("hc2s" + std::to_string(c) + "w", c);
        return keys;
    }

    // Fills the user editor once it is shown and closes it by Apply (or Cancel).
    void editWhenShown(std::function<void(Tf_usereditor &)> fill, const bool apply = true)
    {
        // Must be called before the click that opens the editor, because that click does not
        // return until the editor closes. The lambda takes over `fill` and keeps it until the
        // timer fires, after this method has ended; the click on Apply or Cancel at its end is
        // what lets exec() return.
        whenModal(
            [this, fill = std::move(fill), apply]
            {
                Tf_usereditor *editor = app().userEditor();
                QVERIFY(editor->isVisible());
                fill(*editor);
                (apply ? editor->ApplyButton : editor->CancelButton)->click();
            });
    }

private slots:
    void initTestCase()
    {
        // The folders have to exist before the first writeSettings(), which writes into the data
        // folder. The tray is switched off so that a test sees the same behaviour whatever desktop
        // it runs on; the tests that need one switch it on themselves.
        std::filesystem::create_directories(dataFolder());
        std::filesystem::create_directories(path("bin"));
        m_port = FreePort();
        TTray::setAvailableForTests(false);
    }

    void cleanup()
    {
        // The tests' clocks read their locals, which are gone by now: shut-down runs on the real ones.
        SessionsSetTicks({});
        StatsSetClock({});
        // A test may have shut the application down itself, and then there is no window to take
        // the clock back from. The shutdown() after it runs in that case too, as a second call.
        if (app().mainWindow()) window().now = {};
        app().shutdown();
        TTray::setAvailableForTests(false);
        UsersSetDefaultHashCost(); // the quick cost of start() ends with its test
    }

    void theButtonStartsAndStopsTheServerAndShutDownSavesTheFiles()
    {
        start();
        QPushButton *server = button("toggleServer");
        QCOMPARE(server->text(), QStringLiteral("S&tart Server"));
        QVERIFY(!core().Running());
        tick();
        QCOMPARE(window().stateLabel()->text(), QStringLiteral("Stopped"));

        server->click();
        QVERIFY(core().Running());
        QCOMPARE(server->text(), QStringLiteral("S&top Server"));
        QCOMPARE(server->accessibleName(), QStringLiteral("Stop Server"));
        tick();
        QVERIFY(logText().contains(QStringLiteral("> Server started (port: %1, timeout: 120s).").arg(m_port)));
        QCOMPARE(window().stateLabel()->text(), QStringLiteral("Running"));

        server->click();
        QVERIFY(!core().Running());
        QCOMPARE(server->text(), QStringLiteral("S&tart Server"));
        tick();
        QVERIFY(logText().endsWith(QStringLiteral("> Server stopped.")));
        QCOMPARE(window().lastLineLabel()->text(), QStringLiteral("Server stopped."));

        // From here on the test looks at what shut-down leaves on disk. writeSettings() does not
        // write denied_files, so finding that key shows that the program saved its own settings.
        app().shutdown();
        QVERIFY(!app().mainWindow());
        QVERIFY(TIniFile(dataFolder() + "Settings.List").ValueExists("settings", "denied_files"));
        QVERIFY(TIniFile(positionsFile()).ValueExists("main", "width"));
        QVERIFY(TIniFile(positionsFile()).ValueExists("UserEditor", "Width")); // the editor wrote its place
    }

    void firstActivationStartsTheServerWhenTheSettingsSaySo()
    {
        start(true);
        QVERIFY(core().Running());
        QCOMPARE(core().Port(), m_port);
        QCOMPARE(button("toggleServer")->text(), QStringLiteral("S&top Server"));
        app().shutdown(); // stops it
        QVERIFY(TIniFile(dataFolder() + "Settings.List").ReadBool("settings", "startonstartup", false));
    }

    void windowPositionsHoldPlaceSizeColumnWidthsAndPage()
    {
        // Without this the positions saved by an earlier test would be read, and the defaults
        // checked next, such as column widths of 150 and 200 and the About page, would not show.
        std::filesystem::remove(positionsFile());
        start();
        QCOMPARE(window().pages()->count(), 6);
        const QStringList titles{"Log", "Settings", "Chat Rooms", "Transfers", "Shares", "About"};
        for (int i = 0; i < 6; ++i)
            QCOMPARE(window().pages()->tabText(i), titles[i]);
        QCOMPARE(window().pages()->currentIndex(), int(Tf_quillfen::AboutPage)); // no saved page: About first
        QCOMPARE(list("accountList")->header()->sectionSize(3), 150);
        QCOMPARE(list("transferList")->header()->sectionSize(1), 200);
        QCOMPARE(list("roomList")->header()->sectionSize(0), 200);
        app().shutdown();

        const TIniFile first(positionsFile());
        for (const char *key : {"top", "left", "width", "height", "activepage"})
            QVERIFY2(first.ValueExists("main", key), key);
        for (const auto &[key, column] : columnKeys())
            QVERIFY2(first.ValueExists("main", key), key.c_str());
        QVERIFY(readFile(positionsFile()).find("left=") != std::string::npos); // the keys as the file names them

        TIniFile saved(positionsFile());
        saved.WriteInteger("main", "width", 700);
        saved.WriteInteger("main", "height", 400);
        // The numbers tell list and column apart: key[2] is '1' for the accounts, so hc1s2w gets
        // 60 + 2 = 62, and hc2s4w gets 70 + 4 = 74. A width loaded into the wrong list or column
        // shows up in the checks below.
        for (const auto &[key, column] : columnKeys())
            saved.WriteInteger("main", key, (key[2] == '1' ? 60 : 70) + column);
        saved.WriteInteger("main", "activepage", Tf_quillfen::TransfersPage);
        saved.UpdateFile();
        start();
        QCOMPARE(window().size(), QSize(700, 400));
        QCOMPARE(list("accountList")->header()->sectionSize(2), 62);
        QCOMPARE(list("transferList")->header()->sectionSize(4), 74);
        QCOMPARE(window().pages()->currentIndex(), int(Tf_quillfen::TransfersPage));
        // One width, the page and the size are changed and the rest is left alone. After the
        // second shut-down 133 and 720 x 410 prove that new values are saved, while 73 for hc2s3w
        // proves that an untouched column keeps its loaded width.
        list("accountList")->header()->resizeSection(1, 133);
        window().pages()->setCurrentIndex(Tf_quillfen::LogPage);
        window().resize(720, 410);
        app().shutdown();

        const TIniFile after(positionsFile());
        QCOMPARE(after.ReadInteger("main", "width", 0), 720);
        QCOMPARE(after.ReadInteger("main", "height", 0), 410);
        QCOMPARE(after.ReadInteger("main", "hc1s1w", 0), 133);
        QCOMPARE(after.ReadInteger("main", "hc2s3w", 0), 73);
        QCOMPARE(after.ReadInteger("main", "activepage", -1), int(Tf_quillfen::LogPage));
    }

    void aMaximisedWindowKeepsItsPlaceAndSizeKeys()
    {
        TIniFile saved(positionsFile());
        saved.WriteInteger("main", "left", 11);
        saved.WriteInteger("main", "top", 12);
        saved.WriteInteger("main", "width", 701);
        saved.WriteInteger("main", "height", 401);
        saved.UpdateFile();
        start();
        window().showMaximized();
        // The new state may arrive by an event, so it is awaited; shutting down before it is there
        // would test an ordinary window.
        QTRY_VERIFY(window().isMaximized());
        list("transferList")->header()->resizeSection(4, 111);
        window().pages()->setCurrentIndex(Tf_quillfen::RoomsPage);
        app().shutdown();

        // 701 x 401 at 11, 12 is what the file held before the start, so finding it again shows
        // that the maximised geometry was not written over it. The column width 111 and the page
        // are saved even so.
        const TIniFile after(positionsFile());
        QCOMPARE(after.ReadInteger("main", "left", 0), 11);
        QCOMPARE(after.ReadInteger("main", "top", 0), 12);
        QCOMPARE(after.ReadInteger("main", "width", 0), 701);
        QCOMPARE(after.ReadInteger("main", "height", 0), 401);
        QCOMPARE(after.ReadInteger("main", "hc2s4w", 0), 111);
        QCOMPARE(after.ReadInteger("main", "activepage", -1), int(Tf_quillfen::RoomsPage));
    }

    void theSharesPageFollowsTheLinkTableAtEveryTick()
    {
        start();
        TSharesPage *shares = window().sharesPage();
        QCOMPARE(window().pages()->widget(Tf_quillfen::SharesPage), shares);
        // The 2 is the number of downloads the link allows, so one counted download shows as "1 of
        // 2". SharesCountDownload() and SharesRevoke() find the link by its token, and the page is
        // checked after the tick that follows each change.
        const TShareLink link = SharesAdd(m_dir.path().string() + "/", "anna", 0, "", 2, "http://192.0.2.1");
        tick();
        QCOMPARE(shares->model()->rowCount(), 1);
        SharesCountDownload(link.token);
        tick();
        QCOMPARE(shares->model()->data(shares->model()->index(0, TShareModel::Downloads)).toString(),
                 QStringLiteral("1 of 2"));
        SharesRevoke(link.token);
        tick();
        QCOMPARE(shares->model()->rowCount(), 0);
    }

    void theListsFollowTheTablesAndAccountsNotLoggedInAreGrey()
    {
        // Removed before start(), as accounts left over from another test would shift the row
        // numbers used below. "bob" is added first and so is row 0 until the list is sorted.
        std::filesystem::remove(dataFolder() + "accounts.list");
        start();
        TUserData account;
        account.user = "bob";
        account.nick = "Bob";
        QVERIFY(UsersAdd(account, "pw"));
        account.user = "anna";
        account.nick = "Anna";
        QVERIFY(UsersAdd(account, "pw"));
        // Marks "anna" as logged in without opening a session, so the two rows differ in their
        // state: bob is drawn italic and grey, while the model gives no font for anna and the view
        // uses its normal one.
        ChatActiveUserAdd("anna");
        QVERIFY(ChatRoomAdd("lobby"));
        tick();

        TAccountModel *accounts = window().accountsPage()->model();
        QCOMPARE(accounts->rowCount(), 2);
        QCOMPARE(accounts->columnCount(), 4);
        QCOMPARE(accounts->headerData(TAccountModel::LastAccess, Qt::Horizontal).toString(),
                 QStringLiteral("Last Access"));
        QCOMPARE(accounts->cell(0, TAccountModel::Address), QStringLiteral("0.0.0.0"));
        QCOMPARE(accounts->cell(0, TAccountModel::Nick), QStringLiteral("Bob"));
        QCOMPARE(accounts->cell(0, TAccountModel::Username), QStringLiteral("bob"));
        QCOMPARE(accounts->cell(0, TAccountModel::LastAccess), QStringLiteral("-"));
        const QModelIndex bob = accounts->index(0, TAccountModel::Nick);
        QVERIFY(accounts->data(bob, Qt::FontRole).value<QFont>().italic()); // bob is not logged in
        const QColor grey = accounts->data(bob, Qt::ForegroundRole).value<QBrush>().color();
        QVERIFY(grey != list("accountList")->palette().color(QPalette::Text)); // quieter than the text ...
        QVERIFY(pane::contrastRatio(grey, list("accountList")->palette().color(QPalette::Base)) >= 4.5); // ... yet read
        QVERIFY(!accounts->data(accounts->index(1, 0), Qt::FontRole).isValid());
        TRoomModel *rooms = window().roomsPage()->model();
        QCOMPARE(rooms->rowCount(), 1);
        QCOMPARE(rooms->cell(0, TRoomModel::Name), QStringLiteral("lobby"));
        QCOMPARE(rooms->cell(0, TRoomModel::Users), QStringLiteral("0"));
        QCOMPARE(rooms->row(0).users, 0);
        QVERIFY(!accounts->row(0).loggedIn);
        QVERIFY(accounts->row(1).loggedIn);
        QCOMPARE(accounts->row(1).user, QStringLiteral("anna"));

        // Emitting the header's signal stands for a click on the Username column. From here on the
        // rows are anna, bob, so row 1 is bob: that is the row selected next and the name the
        // question must show.
        emit list("accountList")->header()->sectionClicked(2); // sorts by user name
        tick();
        QCOMPARE(accounts->cell(0, TAccountModel::Username), QStringLiteral("anna"));

        // The selection stays on its row across a rebuild.
        list("accountList")->setCurrentIndex(accounts->index(1, 0));
        // Marks the table as changed though nothing in it differs, so that the tick builds the
        // list anew.
        UsersSetModified();
        tick();
        QCOMPARE(window().accountsPage()->selectedRow(), 1);

        {
            // While this object lives it takes the place of the message boxes: a question gets the
            // scripted answer, and each call is recorded with its kind and text. The braces end it
            // before the log is checked.
            dialogs::Script script;
            script.answer(true);
            button("deleteAccount")->click(); // after the question
            const auto calls = script.takeCalls();
            QCOMPARE(calls.size(), std::size_t(1));
            QCOMPARE(calls[0].kind, dialogs::Kind::Question);
            QCOMPARE(calls[0].text, QStringLiteral("Delete the account bob?"));
        }
        QCOMPARE(UsersCount(), 1);
        // The count is read from the file before the next tick, so deleting has to save the
        // accounts by itself; leaving it to shut-down would fail here.
        QCOMPARE(TIniFile(dataFolder() + "accounts.list").ReadInteger("users", "users", -1), 1);
        tick();
        QVERIFY(logText().endsWith(QStringLiteral("> User bob removed.")));
        QCOMPARE(accounts->rowCount(), 1);
    }

    void theTransferListFollowsTheTableEveryTickAndKeepsItsSelection()
    {
        start();
        // The last two numbers are the size of the file and the position reached, 4 MB and 1 MB
        // for anna. The number before them, 7 or 8, is what TransferStop() names together with the
        // file to end that transfer.
        TransferUpdate("anna", "/srv/a.iso", 1000, 7, 4 * 1024 * 1024, 1024 * 1024);
        TransferUpdate("bob", "/srv/b.iso", 1000, 8, 2048, 1024);
        tick();
        TTransferModel *transfers = window().transfersPage()->model();
        QCOMPARE(transfers->rowCount(), 2);
        QCOMPARE(transfers->columnCount(), 5);
        const TTransferModel::TRow anna = transfers->row(0);
        QCOMPARE(anna.user, QStringLiteral("anna"));
        QCOMPARE(anna.filename, QStringLiteral("/srv/a.iso"));
        QCOMPARE(anna.position, QStringLiteral("1.00 MB"));
        QCOMPARE(anna.size, QStringLiteral("4.00 MB"));
        QVERIFY(anna.speed.endsWith(QStringLiteral("/s")));
        QCOMPARE(transfers->headerData(TTransferModel::Speed, Qt::Horizontal).toString(), QStringLiteral("Speed"));

        QTreeView *view = list("transferList");
        view->setCurrentIndex(transfers->index(1, 0));
        // The same user, number and file as before, so this moves bob's transfer on from 1024 to
        // 2048 bytes; the row must stay where it is and remain the current one.
        TransferUpdate("bob", "/srv/b.iso", 2000, 8, 2048, 2048);
        tick();
        QCOMPARE(view->currentIndex().row(), 1);
        QCOMPARE(transfers->row(1).position, QStringLiteral("2.00 KB"));
        TransferStop(7, "/srv/a.iso");
        TransferStop(8, "/srv/b.iso");
        tick();
        QCOMPARE(transfers->rowCount(), 0);
    }

    void anAccountIsNormalWhileLoggedInAndGreyAgainAfterItsSessionExpires()
    {
        std::filesystem::remove(dataFolder() + "accounts.list");
        // The clock is the real steady clock plus an offset the test can move, so two minutes pass
        // without waiting. The function holds its own share of the offset, so it can still be
        // called after the test has returned, until cleanup() puts the real clock back.
        auto offset = std::make_shared<std::chrono::nanoseconds>(0);
        SessionsSetTicks([offset] { return std::chrono::steady_clock::now().time_since_epoch() + *offset; });
        start(true);
        TUserData account;
        account.user = "bob";
        account.nick = "Bob";
        QVERIFY(UsersAdd(account, "pw"));
        tick();
        TAccountModel *accounts = window().accountsPage()->model();
        QCOMPARE(accounts->rowCount(), 1);
        QVERIFY(accounts->disabled(0));

        Client client(m_port);
        QVERIFY(client.connected());
        const std::string body = "username=bob&password=pw";
        QVERIFY(client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
        QVERIFY(client.readAll().starts_with("HTTP/1.1 200"));
        tick();
        QVERIFY(!accounts->disabled(0));
        QCOMPARE(app().statusTimer()->SessionsRunning(), 1);
        QCOMPARE(window().stateLabel()->text(), QStringLiteral("1 clients"));
        QVERIFY(accounts->cell(0, TAccountModel::Address) == QStringLiteral("127.0.0.1"));

        *offset = std::chrono::seconds(121); // the default timeout is 120 s
        // The session is past its time, and the display follows at this tick: the count goes back
        // to 0, the row turns grey and the label falls back to "Running", since the server itself
        // goes on.
        tick();
        QCOMPARE(app().statusTimer()->SessionsRunning(), 0);
        QVERIFY(accounts->disabled(0));
        QCOMPARE(window().stateLabel()->text(), QStringLiteral("Running"));
    }

    void newModifyAndDeleteAccountThroughTheUserEditor()
    {
        std::filesystem::remove(dataFolder() + "accounts.list");
        start();
        editWhenShown(
            [](Tf_usereditor &editor)
            {
                QVERIFY(editor.Username->text().isEmpty());
                QCOMPARE(editor.TransferSpeed->text(), QStringLiteral("0"));
                editor.Username->setText(QStringLiteral("carl"));
                editor.Password->setText(QStringLiteral("secret"));
                editor.Nickname->setText(QStringLiteral("Carl"));
                editor.Folder->setText(QStringLiteral("/srv/music"));
                editor.Alias->setText(QStringLiteral("music"));
                // This click takes the alias and folder just typed into the list of virtual
                // directories; after Apply the account holds them as "music=/srv/music;".
                editor.NewButton->click();
                editor.AllowUploadFiles->setChecked(true);
                editor.TransferSpeed->setText(QStringLiteral("5000"));
            });
        button("newAccount")->click();
        QCOMPARE(UsersCount(), 1);
        TUserData carl = UsersGet(0);
        QCOMPARE(carl.user, std::string("carl"));
        QCOMPARE(carl.nick, std::string("Carl"));
        QCOMPARE(carl.virtualdir, std::string("music=/srv/music;"));
        QVERIFY(carl.allow_upload);
        QCOMPARE(carl.downloadspeed, 5000);
        // A failed login gives a record with an empty user, so a name in the result means that the
        // password matches the stored account.
        QVERIFY(!UsersGetByLogin("carl", "secret").user.empty());
        QVERIFY(readFile(dataFolder() + "accounts.list").find("carl") != std::string::npos);
        tick();
        QVERIFY(logText().endsWith(QStringLiteral("> User carl added.")));

        {
            // A name that is taken: the editor says so and stays open; the operator cancels.
            dialogs::Script script;
            // whenModal() is used directly because editWhenShown() presses just one button, and
            // here Apply has to leave the editor open so that Cancel can close it. The script
            // records the error message, which would otherwise open a modal loop of its own and
            // block the lambda.
            whenModal(
                [this]
                {
                    Tf_usereditor *editor = app().userEditor();
                    editor->Username->setText(QStringLiteral("carl"));
                    editor->ApplyButton->click();
                    QVERIFY(editor->isVisible());
                    editor->CancelButton->click();
                });
            button("newAccount")->click();
            const auto calls = script.takeCalls();
            QCOMPARE(calls.size(), std::size_t(1));
            QCOMPARE(calls[0].kind, dialogs::Kind::Error);
            QVERIFY(calls[0].text.startsWith(QStringLiteral("An account named carl exists already")));
            QCOMPARE(UsersCount(), 1);
        }

        editWhenShown([](Tf_usereditor &editor) { editor.Username->setText(QStringLiteral("dora")); }, false);
        button("newAccount")->click(); // Cancel adds nothing
        QCOMPARE(UsersCount(), 1);

        // A double click on the row opens the account for a change; the password is kept.
        window().pages()->setCurrentIndex(Tf_quillfen::SettingsPage);
        QTreeView *view = list("accountList");
        const QModelIndex row = view->model()->index(0, 1);
        view->setCurrentIndex(row);
        editWhenShown(
            [](Tf_usereditor &editor)
            {
                QCOMPARE(editor.Username->text(), QStringLiteral("carl"));
                // The stored password is not shown. With the field left empty Apply keeps it,
                // which the login with "secret" checks below; the later change to "other" shows
                // that a filled field replaces it.
                QVERIFY(editor.Password->text().isEmpty());
                QCOMPARE(editor.VirtualDirectories->count(), 1);
                editor.Nickname->setText(QStringLiteral("Carl K"));
            });
        // The double click opens the editor, so the second call returns after the queued lambda
        // has pressed Apply. The Settings page was brought to the front before, so that
        // visualRect() gives a place where the row is really shown.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
        QCOMPARE(UsersGet(0).nick, std::string("Carl K"));
        QVERIFY(!UsersGetByLogin("carl", "secret").user.empty());
        QVERIFY(readFile(dataFolder() + "accounts.list").find("Carl K") != std::string::npos);
        tick();
        QVERIFY(logText().endsWith(QStringLiteral("> User carl modified.")));

        editWhenShown([](Tf_usereditor &editor) { editor.Password->setText(QStringLiteral("other")); });
        button("modifyAccount")->click();
        QVERIFY(!UsersGetByLogin("carl", "other").user.empty());

        // Clears the selection but leaves the current index where it is, so Modify Account has to
        // go by the selected row. No whenModal() is queued: an editor opened here would hold up
        // the test.
        view->selectionModel()->clearSelection();
        button("modifyAccount")->click(); // nothing selected: nothing opens
        QVERIFY(!app().userEditor()->isVisible());

        view->setCurrentIndex(row);
        {
            dialogs::Script script;
            // No answer is scripted yet, and an unscripted question counts as No. The second click
            // gets the Yes; the two recorded calls show that both clicks asked.
            button("deleteAccount")->click(); // No: the account stays
            QCOMPARE(UsersCount(), 1);
            script.answer(true);
            button("deleteAccount")->click();
            QCOMPARE(script.takeCalls().size(), std::size_t(2));
        }
        QCOMPARE(UsersCount(), 0);
        QCOMPARE(TIniFile(dataFolder() + "accounts.list").ReadInteger("users", "users", -1), 0);
    }

    void deleteRoomRemovesEverySelectedRowAndStopsAtAFailure()
    {
        std::filesystem::remove(dataFolder() + "chatrooms.dat");
        start();
        for (const char *name : {"alpha", "beta", "gamma", "delta"})
            QVERIFY(ChatRoomAdd(name));
        tick();
        TRoomModel *rooms = window().roomsPage()->model();
        QCOMPARE(rooms->rowCount(), 4);
        QItemSelectionModel *selection = list("roomList")->selectionModel();
        const auto select = [&](const int row)
        { selection->select(rooms->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows); };
        // Rows 0 and 2 are alpha and gamma. Removing alpha moves gamma up to row 1 and delta to
        // row 2, so deleting by the row numbers taken at the start would hit delta; the checks by
        // name catch that.
        select(0);
        select(2);
        dialogs::Script script;
        button("deleteRoom")->click(); // no question
        QVERIFY(script.takeCalls().empty());
        QCOMPARE(ChatRoomsCount(), 2);
        QCOMPARE(ChatRoomIndex("alpha"), -1);
        QCOMPARE(ChatRoomIndex("gamma"), -1);
        QCOMPARE(rooms->rowCount(), 2);
        QCOMPARE(rooms->cell(0, TRoomModel::Name), QStringLiteral("beta"));
        QCOMPARE(rooms->cell(1, TRoomModel::Name), QStringLiteral("delta"));

        // A room that went from the table meanwhile: the message, and the rows after it stay.
        QVERIFY(ChatRoomRemove("beta"));
        // The model has not been refreshed since, so row 0 still reads beta and both rows can be
        // selected. Removing beta fails, and the deletion has to stop there: delta stays and, with
        // beta gone, now has index 0.
        select(0);
        select(1);
        button("deleteRoom")->click();
        const auto calls = script.takeCalls();
        QCOMPARE(calls.size(), std::size_t(1));
        QCOMPARE(calls[0].kind, dialogs::Kind::Error);
        QCOMPARE(calls[0].text, QStringLiteral("Failed to remove chat room with name beta."));
        QCOMPARE(ChatRoomIndex("delta"), 0);
    }

    void resetAndClearStatisticsAskAboutTheOnlineShare()
    {
        // The clock outlives the test: shut-down in cleanup() still reads it.
        static double now;
        now = 46000.5;
        StatsSetClock([] { return now; });
        start();
        struct Case
        {
            bool clear;  // the context menu item, else the button
            bool answer; // Yes: the online share too
        };
        for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}})
        {
            const QString name = QStringLiteral("%1, %2").arg(c.clear ? "clear" : "reset", c.answer ? "yes" : "no");
            // Moves the clock on before each case, so that a restarted online share, which then
            // begins at exactly `now`, can be told from one that still has its earlier start.
            now += 1.0;
            const double onlineBefore = StatsOnlineStarted();
            StatsAddConnection();
            StatsAddBytesWritten(2048);
            dialogs::Script script;
            script.answer(c.answer);
            if (c.clear)
                window().aboutPage()->clearStatisticsAction()->trigger();
            else
                button("resetStatistics")->click();
            const auto calls = script.takeCalls();
            QVERIFY2(calls.size() == 1 && calls[0].kind == dialogs::Kind::Question, qPrintable(name));
            QCOMPARE(calls[0].text, QStringLiteral("Reset Online% statistics too?"));
            // These totals are cleared with either answer: the question is about the online share
            // alone, whose start moves to `now` on Yes and keeps its earlier value on No.
            QCOMPARE(StatsConnections(), std::int64_t(0));
            QCOMPARE(StatsBytesWritten(), std::int64_t(0));
            QVERIFY2(StatsRunConnections() > 0, qPrintable(name)); // the run counters stay
            QVERIFY2((StatsOnlineStarted() == now) == c.answer, qPrintable(name));
            if (!c.answer) QCOMPARE(StatsOnlineStarted(), onlineBefore);
            tick();
            QCOMPARE(logText().endsWith(QStringLiteral("> Statistics Reseted.")), c.clear);
            // Puts another line at the end of the log. Otherwise the message logged by the first
            // clear case would still be last when the second is checked, and that check would pass
            // even if nothing were logged.
            LogQueueAdd("next");
            tick();
        }
        QCOMPARE(window().aboutPage()->onlineMenu()->actions().size(), 2);
        QCOMPARE(window().aboutPage()->onlineMenu()->actions()[0]->text(),
                 QStringLiteral("Clear Statistics, Including Online %"));
        QCOMPARE(window().aboutPage()->onlineMenu()->actions()[1]->text(), QStringLiteral("Cancel"));
    }

    void theStatusDisplayFollowsTheServerAndItsSessions()
    {
        double now = 46000.5;
        StatsSetClock([&now] { return now; });
        start();
        // Two clocks are set to the same variable, one for the statistics and one for the window,
        // so that moving `now` moves both and the times they show fit together.
        window().now = [&now] { return now; };
        TAboutPage *about = window().aboutPage();
        const auto state = [this]
        {
            return std::make_tuple(window().stateLabel()->text(),
                                   window().stateLabel()->palette().color(QPalette::Window).name(),
                                   app().tray()->hint(), window().iconindex, app().tray()->image());
        };
        using State = std::tuple<QString, QString, QString, int, int>;
        const QString stopped = QStringLiteral("Quillfen\rSTOPPED\r");
        // The blinking starts from a known phase. Each tick shows the icon of the state, or 0 if
        // that icon is already up: 2, 0, 2 while stopped, then 3, 0, 3 while running idle. The
        // change of state goes from 2 to 3, not to 0, and with clients the icon stays at 1.
        window().iconindex = 0;
        tick();
        QCOMPARE(state(), State("Stopped", "#ff0000", stopped, 2, 2));
        tick();
        QCOMPARE(state(), State("Stopped", "#ff0000", stopped, 0, 0));
        tick();
        QCOMPARE(state(), State("Stopped", "#ff0000", stopped, 2, 2));
        QCOMPARE(about->upTime()->text(), QStringLiteral("Stopped"));
        QCOMPARE(about->runConnections()->text(), QStringLiteral("0"));

        button("toggleServer")->click();
        const QString idle = QStringLiteral("Quillfen\rRUNNING, (0 clients\r");
        tick();
        QCOMPARE(state(), State("Running", "#ffff00", idle, 3, 3));
        tick();
        QCOMPARE(state(), State("Running", "#ffff00", idle, 0, 0));
        tick();
        QCOMPARE(state(), State("Running", "#ffff00", idle, 3, 3));

        QVERIFY(SessionOpen("anna") != 0);
        QVERIFY(SessionOpen("bob") != 0);
        const QString busy = QStringLiteral("Quillfen\rRUNNING, (2 clients\r");
        tick();
        QCOMPARE(state(), State("2 clients", "#00ff00", busy, 1, 1));
        tick();
        QCOMPARE(state(), State("2 clients", "#00ff00", busy, 1, 1));
        QCOMPARE(window().stateLabel()->accessibleName(), QStringLiteral("2 clients"));

        // The statistics block, refreshed each tick.
        now = core().StartTime() + 27.0 / 24 + 3.0 / 1440 + 9.5 * Second;
        StatsAddConnection();
        StatsAddBytesWritten(3 * 1024 * 1024);
        tick();
        // 27/24 of a day, 3/1440 and 9.5 seconds after the start read as 27:03:09: the hours run
        // on past 24 instead of turning into days, and the half second is cut off, not rounded up.
        QCOMPARE(about->upTime()->text(), QStringLiteral("27:03:09"));
        QCOMPARE(about->runConnections()->text(), QStringLiteral("1"));
        QCOMPARE(about->connections()->text(), QStringLiteral("1"));
        QCOMPARE(about->runDownloaded()->text(), QStringLiteral("3.00 MB"));
        QCOMPARE(about->runUploaded()->text(), QStringLiteral("0 Byte(s)"));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d%$")).match(about->onlineShare()->text()).hasMatch());
        QCOMPARE(about->onlineStarted()->text(), QString::fromStdString(DateTimeText(StatsOnlineStarted())));
        QCOMPARE(about->revision()->text(), QString::fromStdString(TServerCore::Version()));
        QCOMPARE(TAboutPage::upTimeText(0, 59 * Second), QStringLiteral("0:00:59"));
    }

    void theTrayStandsForTheMinimisedWindowWhereThereIsOne()
    {
        start();
        TTray::setAvailableForTests(false);
        window().showMinimized();
        // Gives a hiding that is put off to the event loop the time to happen. A QTRY check would
        // be satisfied at once, since the window should be visible throughout.
        QTest::qWait(20);
        QVERIFY(window().isVisible()); // without a tray it simply stays minimised
        QVERIFY(!app().tray()->iconShown());
        window().showNormal();

        TTray::setAvailableForTests(true);
        window().showMinimized();
        QTRY_VERIFY(!window().isVisible());
        QVERIFY(app().tray()->iconShown());
        emit app().tray()->clicked();
        QVERIFY(window().isVisible());
        QVERIFY(!window().isMinimized());
        QVERIFY(!app().tray()->iconShown());
        app().shutdown();

        // "Minimize to Tray on Startup": first activation sends the window to the tray.
        start(false, true);
        QTRY_VERIFY(!window().isVisible());
        QVERIFY(app().tray()->iconShown());
        tick();
        QCOMPARE(app().tray()->hint(), QStringLiteral("Quillfen\rSTOPPED\r"));
    }

    void homePageAndDataFolderOpenTheirAddresses()
    {
        start();
        TUrlCatcher catcher;
        // The handlers take over both schemes, so no browser or file manager is started. They are
        // removed again after the clicks: the next test needs the opening of an http address to
        // fail.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        button("homePage")->click();
        button("dataFolder")->click();
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls.size(), 2);
        QCOMPARE(catcher.urls[0], QUrl(QStringLiteral("http://www.quillfen.example/quillfen.html")));
        QCOMPARE(catcher.urls[1], QUrl::fromLocalFile(QString::fromStdString(GetMainpath())));
    }

    void failingToOpenTheHomePageShowsARealErrorBox()
    {
        start();
        // Offscreen has no browser: the box comes up; it is read and closed like a person would.
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        // No dialogs::Script is alive here, so a real QMessageBox is shown and the click on the
        // Home Page button blocks in its loop. The lambda copies what it needs while the box
        // exists and then presses Ok, without which the test would hang. The values are compared
        // after the click, where a failure ends the test itself.
        whenModal(
            [&]
            {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                QVERIFY(box);
                text = box->text();
                icon = box->icon();
                buttons = box->standardButtons();
                box->button(QMessageBox::Ok)->click();
            });
        button("homePage")->click();
        QCOMPARE(text, QStringLiteral("Failed to open URL."));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

        whenModal(
            [&]
            {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                QVERIFY(box);
                icon = box->icon();
                buttons = box->standardButtons();
                // Presses No, which declines just the online share; the connection counted before
                // is still cleared, as the last check shows.
                box->button(QMessageBox::No)->click();
            });
        StatsAddConnection();
        button("resetStatistics")->click();
        QCOMPARE(icon, QMessageBox::Question);
        QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(StatsConnections(), std::int64_t(0));
    }

    void anErrorInASlotIsLoggedAndTheProgramGoesOn()
    {
        start();
        QObject target;
        bool after = false;
        // Both calls are queued, so they run from the event loop in this order. The exception of
        // the first has to be caught around its delivery; if it got out of the loop, the second
        // call would not come and `after` would stay false.
        QMetaObject::invokeMethod(
            &target, [] { throw std::runtime_error("slot broke"); }, Qt::QueuedConnection);
        QMetaObject::invokeMethod(
            &target, [&after] { after = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(after);
        QVERIFY(readFile(dataFolder() + "debug.log").find("> Application exception: slot broke") != std::string::npos);

        // A button whose action fails: the click is delivered, the failure logged, the window goes on.
        QPushButton failing(QStringLiteral("Fail"));
        connect(&failing, &QPushButton::clicked, [] { throw std::runtime_error("button broke"); });
        failing.show();
        // Here the exception is thrown while mouseClick() delivers the event, on the test's own
        // call stack, so it has to be caught on that route as well or it would end the test. The
        // log file is read straight after, without a tick.
        QTest::mouseClick(&failing, Qt::LeftButton);
        QVERIFY(readFile(dataFolder() + "debug.log").find("> Application exception: button broke") !=
                std::string::npos);
        button("toggleServer")->click();
        QVERIFY(core().Running());
    }

    void everyControlHasAnAccessibleName()
    {
        start();
        for (QWidget *widget : window().findChildren<QWidget *>())
        {
            // Buttons, lists, labels and line edits are the kinds a name is demanded of; a control
            // of another kind has to be added here before the test looks at it.
            const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QAbstractItemView *>(widget) ||
                                 qobject_cast<QLabel *>(widget) || qobject_cast<QLineEdit *>(widget);
            // The tab bar's scroll arrows and the list headers (the lists expose their columns) aside;
            // the dialogs (children of this window) are checked by their own tests.
            if (!control || qobject_cast<QTabBar *>(widget->parentWidget()) || qobject_cast<QHeaderView *>(widget) ||
                widget->window() != &window())
                continue;
            QVERIFY2(!widget->accessibleName().isEmpty(),
                     qPrintable(widget->metaObject()->className() + QStringLiteral(" ") + widget->objectName()));
        }
        QCOMPARE(list("accountList")->accessibleName(), QStringLiteral("Accounts"));
        QCOMPARE(list("roomList")->accessibleName(), QStringLiteral("Chat Rooms"));
        QCOMPARE(list("transferList")->accessibleName(), QStringLiteral("Transfers"));
        QCOMPARE(window().logPage()->view()->accessibleName(), QStringLiteral("Log"));
    }

    void theWindowsAreCreatedInOrderWithTheMainWindowAsParent()
    {
        start();
        const QList<QDialog *> windows{app().updateWindow(), app().settingsDialog(), app().chatRoomEditor(),
                                       app().chatRoomViewer()};
        for (QDialog *dialog : windows)
        {
            QVERIFY(dialog);
            QCOMPARE(dialog->parentWidget(), &window());
            QVERIFY(!dialog->isVisible());
        }
        QVERIFY(app().userEditor());
        // The quiet check of first activation asked the server the environment names.
        const auto *log = app().updateWindow()->findChild<QPlainTextEdit *>(QStringLiteral("updateLog"));
        // The line names the server asked, so it proves both that the check ran and that the
        // variable set by m_updateServer was followed.
        QVERIFY(log->toPlainText().contains(QStringLiteral("Checking updates on 127.0.0.1:1")));
    }

    void eachButtonShowsItsWindowModally()
    {
        std::filesystem::remove(dataFolder() + "chatrooms.dat");
        start();
        struct Case
        {
            const char *button;
            QDialog *window;
            int page;
        };
        const Case cases[] = {
            {"settings", app().settingsDialog(), Tf_quillfen::SettingsPage},
            {"newRoom", app().chatRoomEditor(), Tf_quillfen::RoomsPage},
            {"viewRooms", app().chatRoomViewer(), Tf_quillfen::RoomsPage},
            {"internetUpdate", app().updateWindow(), Tf_quillfen::AboutPage},
        };
        for (const Case &c : cases)
        {
            window().pages()->setCurrentIndex(c.page);
            QWidget *shown = nullptr;
            bool visible = false;
            whenModal(
                [&]
                {
                    shown = QApplication::activeModalWidget();
                    visible = c.window->isVisible();
                    // Closes whatever dialog came up, the wrong one too, so that the click
                    // returns; the comparison with the expected window waits until after it. A
                    // check failing inside the lambda would leave before reject() and the modal
                    // loop would go on.
                    if (auto *dialog = qobject_cast<QDialog *>(shown)) dialog->reject();
                });
            button(c.button)->click(); // returns once the window is closed
            QVERIFY2(shown == c.window, c.button);
            QVERIFY2(visible, c.button);
            QVERIFY2(!c.window->isVisible(), c.button);
        }
        QCOMPARE(ChatRoomsCount(), 0); // New Room cancelled adds nothing
    }

    void newRoomAddsTheRoomAndShowsItAtOnce()
    {
        std::filesystem::remove(dataFolder() + "chatrooms.dat");
        start();
        whenModal(
            [this]
            {
                Tf_chat_room_editor *editor = app().chatRoomEditor();
                QCOMPARE(QApplication::activeModalWidget(), editor);
                editor->setRoomName(QStringLiteral("lobby"));
                editor->findChild<QPushButton *>(QStringLiteral("apply"))->click();
            });
        button("newRoom")->click();
        QVERIFY(ChatRoomIndex("lobby") >= 0);
        TRoomModel *rooms = window().roomsPage()->model();
        QCOMPARE(rooms->rowCount(), 1); // without waiting for a tick
        QCOMPARE(rooms->cell(0, TRoomModel::Name), QStringLiteral("lobby"));
    }

    void modifyRoomAndADoubleClickEditTheMembersOfTheirRoom()
    {
        std::filesystem::remove(dataFolder() + "chatrooms.dat");
        std::filesystem::remove(dataFolder() + "accounts.list");
        start();
        TUserData account;
        account.user = "anna";
        QVERIFY(UsersAdd(account, "pw"));
        for (const char *name : {"alpha", "beta", "gamma"})
            QVERIFY(ChatRoomAdd(name));
        tick();
        window().pages()->setCurrentIndex(Tf_quillfen::RoomsPage);
        QTreeView *roomList = list("roomList");
        TRoomModel *rooms = window().roomsPage()->model();
        QCOMPARE(rooms->rowCount(), 3);

        // The editor shows the room's name, not editable, and "anna" becomes a member by Apply.
        const auto editAs = [this](QString *name, bool *nameEnabled)
        {
            // The pointers are copied into the lambda and written when the dialog is up, after
            // editAs() itself has returned, so they must point to variables that live until the
            // click is over.
            whenModal(
                [this, name, nameEnabled]
                {
                    Tf_chat_room_editor *editor = app().chatRoomEditor();
                    QCOMPARE(QApplication::activeModalWidget(), editor);
                    *name = editor->roomName();
                    *nameEnabled = editor->findChild<QLineEdit *>(QStringLiteral("roomname"))->isEnabled();
                    auto *available = editor->findChild<QListWidget *>(QStringLiteral("available"));
                    // anna is the sole account and not yet a member of the room being edited. The
                    // two edits concern different rooms, gamma and beta, so the list holds exactly
                    // one entry both times. selectUsers() then takes her over and Apply saves the
                    // membership.
                    QCOMPARE(available->count(), 1);
                    available->item(0)->setSelected(true);
                    editor->selectUsers();
                    editor->findChild<QPushButton *>(QStringLiteral("apply"))->click();
                });
        };
        const auto membersOf = [](const char *room)
        {
            std::vector<std::string> users;
            ChatUsersGet(room, users);
            return users;
        };

        QString name;
        bool nameEnabled = true;
        roomList->setCurrentIndex(rooms->index(2, 0));
        editAs(&name, &nameEnabled);
        button("modifyRoom")->click();
        QCOMPARE(name, QStringLiteral("gamma"));
        QVERIFY(!nameEnabled);
        QCOMPARE(membersOf("gamma"), std::vector<std::string>{"anna"});

        // A double click on another row edits that row's room.
        name.clear();
        editAs(&name, &nameEnabled);
        // gamma is still the current row, so the name "beta" in the editor shows that the double
        // click goes by the row under the mouse. The Rooms page was brought to the front above for
        // the row to have a visible place.
        const QRect row = roomList->visualRect(rooms->index(1, 0));
        QVERIFY(row.isValid());
        QTest::mouseClick(roomList->viewport(), Qt::LeftButton, {}, row.center());
        QTest::mouseDClick(roomList->viewport(), Qt::LeftButton, {}, row.center());
        QCOMPARE(name, QStringLiteral("beta"));
        QCOMPARE(membersOf("beta"), std::vector<std::string>{"anna"});
        QVERIFY(membersOf("alpha").empty());
        // The field was disabled while a room was modified; it has to be enabled again afterwards,
        // since New Room uses the same editor to type a name.
        QVERIFY(app().chatRoomEditor()->findChild<QLineEdit *>(QStringLiteral("roomname"))->isEnabled());

        // Nothing selected: Modify Room shows nothing.
        roomList->clearSelection();
        roomList->setCurrentIndex({});
        bool opened = false;
        whenModal([&opened] { opened = QApplication::activeModalWidget() != nullptr; });
        button("modifyRoom")->click();
        // If no dialog opens, the queued action has not run when the click returns; the wait lets
        // it run and find no modal window. It also has to run before `opened` goes out of scope,
        // as it writes to it.
        QTest::qWait(20);
        QVERIFY(!opened);
    }

    void theUpdateWindowsQuitRequestShutsDownOnceWhileItIsOpen()
    {
        std::filesystem::remove(positionsFile());
        start();
        button("toggleServer")->click();
        QVERIFY(core().Running());
        QString shownTitle;
        // The request comes from inside the modal loop, with the click on Internet Update still on
        // the call stack. Shut-down has to close the window so that the click can return, and its
        // end is awaited below because it need not be complete by then.
        whenModal(
            [&]
            {
                shownTitle = QApplication::activeModalWidget()->windowTitle();
                // The installer has started: the window asks for the end of the program (twice here).
                emit app().updateWindow()->quitRequested();
                emit app().updateWindow()->quitRequested();
            });
        button("internetUpdate")->click(); // closed by the shut-down
        QCOMPARE(shownTitle, QStringLiteral("Internet Update [02102009]"));
        QTRY_VERIFY(!app().running());
        QVERIFY(!app().mainWindow());
        QVERIFY(!app().updateWindow());
        QVERIFY(TIniFile(dataFolder() + "Settings.List").ValueExists("settings", "denied_files"));
        const TIniFile positions(positionsFile());
        QVERIFY(positions.ValueExists("main", "width"));
        for (const char *section : {"UserEditor", "Settings", "ChatRoomEditor"})
            QVERIFY2(positions.ValueExists(section, "Width"), section);

        // The second request ran no second shut-down: a new start stays up.
        start();
        // Gives a second shut-down left over in the event queue the time to run; it would end the
        // application just started, and the two checks would fail.
        QTest::qWait(50);
        QVERIFY(app().running());
        QVERIFY(app().mainWindow());
    }

    void aSignalShutsDownAsClosingTheWindowDoes()
    {
        // Has to come before raise(): with the default action SIGTERM would end the whole test
        // process. The shut-down is then awaited with the event loop turning, not expected to be
        // done when raise() returns.
        QVERIFY(app().catchSignals());
        start();
        button("toggleServer")->click();
        ::raise(SIGTERM);
        QTRY_VERIFY(!app().running());
        QVERIFY(!app().mainWindow());
    }

    void deleteAccountAsksFirstWithTheAccountsName()
    {
        std::filesystem::remove(dataFolder() + "accounts.list");
        start();
        TUserData account;
        account.user = "anna";
        QVERIFY(UsersAdd(account, "pw"));
        tick();
        list("accountList")->setCurrentIndex(window().accountsPage()->model()->index(0, 0));
        dialogs::Script script;
        script.answer(false);
        button("deleteAccount")->click();
        auto calls = script.takeCalls();
        QCOMPARE(calls.size(), std::size_t(1));
        QCOMPARE(calls[0].kind, dialogs::Kind::Question);
        QCOMPARE(calls[0].text, QStringLiteral("Delete the account anna?"));
        QCOMPARE(UsersCount(), 1);
        script.answer(true);
        button("deleteAccount")->click();
        QCOMPARE(UsersCount(), 0);
    }

    void theAddressToHandOutFollowsTheServer()
    {
        start();
        QLabel *address = window().addressLabel();
        QPushButton *copy = window().copyAddressButton();
        QPushButton *open = window().openAddressButton();
        // isVisible() is also false for a child whose parent is hidden, so this check gets its
        // meaning from the one after the start of the server, where all three must be visible.
        QVERIFY(!address->isVisible() && !copy->isVisible() && !open->isVisible()); // stopped: nothing to hand out
        QCOMPARE(pane::withoutMnemonic(copy->text()), QStringLiteral("Copy Address"));
        QCOMPARE(pane::withoutMnemonic(open->text()), QStringLiteral("Open in Browser"));

        button("toggleServer")->click();
        const QString expected = QStringLiteral("http://%1:%2/").arg(FirstLanAddress()).arg(m_port);
        QCOMPARE(address->text(), expected);
        QVERIFY(address->isVisible() && copy->isVisible() && open->isVisible());
        QCOMPARE(QAccessible::queryAccessibleInterface(address)->text(QAccessible::Name),
                 QStringLiteral("Address: ") + expected);
        QVERIFY(!FirstLanAddress().isEmpty());

        copy->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        TUrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        open->click();
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl(expected)});

        button("toggleServer")->click();
        QVERIFY(!address->isVisible() && !copy->isVisible());

        // The scheme follows the HTTPS switch; a scheme's own port is left out.
        const QString lan = FirstLanAddress();
        QCOMPARE(VisitorAddress(false, 80), QStringLiteral("http://") + lan + u'/');
        QCOMPARE(VisitorAddress(true, 443), QStringLiteral("https://") + lan + u'/');
        QCOMPARE(VisitorAddress(true, 8443), QStringLiteral("https://") + lan + QStringLiteral(":8443/"));
        // A port is left out with its own scheme alone: 443 belongs to https, so http on 443 has
        // to keep it and ends in ":443/".
        QCOMPARE(VisitorAddress(false, 443), QStringLiteral("http://") + lan + QStringLiteral(":443/"));
        QVERIFY(!lan.startsWith(QStringLiteral("127.")) || lan == QStringLiteral("127.0.0.1"));
    }

    void emptyListsAndTheEmptyLogSayWhatToDo()
    {
        std::filesystem::remove(dataFolder() + "accounts.list");
        start();
        tick();
        QTreeView *accounts = list("accountList");
        const QString hint = QStringLiteral("No accounts yet: press New Account.");
        QCOMPARE(accounts->accessibleDescription(), hint);
        // The hint is checked twice, as the widget's property and as the text the accessibility
        // interface reports. It must be gone after the tick that brings the first account, or it
        // would describe a filled list as empty.
        QCOMPARE(QAccessible::queryAccessibleInterface(accounts)->text(QAccessible::Description), hint);
        TUserData account;
        account.user = "anna";
        QVERIFY(UsersAdd(account, "pw"));
        tick();
        QVERIFY(accounts->accessibleDescription().isEmpty());
        window().logPage()->clear();
        QVERIFY(!window().logPage()->view()->placeholderText().isEmpty());
    }

    void theAboutPageAnnouncesItsValues()
    {
        start();
        StatsAddConnection();
        tick();
        TAboutPage *about = window().aboutPage();
        window().pages()->setCurrentIndex(Tf_quillfen::AboutPage);
        struct Case
        {
            QLabel *value;
            QString caption;
        };
        const Case cases[] = {
            {about->revision(), "Revision:"},          {about->upTime(), "Online:"},
            {about->onlineStarted(), "Online since:"}, {about->onlineShare(), "Online share:"},
            {about->runConnections(), "Connections:"}, {about->connections(), "Connections since reset:"},
            {about->runDownloaded(), "Downloaded:"},   {about->downloaded(), "Downloaded since reset:"},
            {about->runUploaded(), "Uploaded:"},       {about->uploaded(), "Uploaded since reset:"},
        };
        for (const Case &c : cases)
        {
            QAccessibleInterface *label = QAccessible::queryAccessibleInterface(c.value);
            QCOMPARE(label->text(QAccessible::Name), c.caption + u' ' + c.value->text());
            // A value still reading "-" would match its own accessible name, so the comparison
            // alone would not notice a label that the tick left unfilled.
            QVERIFY2(c.value->text() != QStringLiteral("-"), qPrintable(c.caption));
        }
        QCOMPARE(QAccessible::queryAccessibleInterface(about->runConnections())->text(QAccessible::Name),
                 QStringLiteral("Connections: 1"));
        StatsAddConnection();
        tick();
        QCOMPARE(QAccessible::queryAccessibleInterface(about->runConnections())->text(QAccessible::Name),
                 QStringLiteral("Connections: 2")); // kept current

        // Every label a screen reader meets on the page: a name, none twice, the captions linking
        // their values ("labelled by").
        QSet<QString> names;
        for (QLabel *label : about->findChildren<QLabel *>())
        {
            const QString name = QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name);
            QVERIFY2(!name.isEmpty(), qPrintable(label->text()));
            // The caption "Connections:" and its value "Connections: 2" count as two names, so
            // captions and values can both be in the set. Two captions of the same wording would
            // fail here.
            QVERIFY2(!names.contains(name), qPrintable(name));
            names.insert(name);
        }
        for (QLabel *value : {about->revision(), about->upTime(), about->runConnections(), about->runDownloaded(),
                              about->runUploaded()})
        {
            const auto labelledBy = QAccessible::queryAccessibleInterface(value)->relations(QAccessible::Label);
            QVERIFY2(!labelledBy.isEmpty(), qPrintable(value->objectName()));
            QVERIFY(labelledBy.first().first->text(QAccessible::Name).endsWith(u':'));
        }
    }

    void aDarkPaletteKeepsTheLogAndTheListsReadable()
    {
        // The palette belongs to the whole application and outlives a shut-down, so the one found
        // here is put back at the end for the tests that follow.
        const QPalette light = QApplication::palette();
        struct Case
        {
            const char *name;
            QPalette palette;
        };
        QPalette dark;
        // The three groups are set alike, so colours taken for an inactive window or a disabled
        // control are dark as well, and the checks do not depend on which window has the focus.
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        {
            dark.setColor(group, QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
            dark.setColor(group, QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
            dark.setColor(group, QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
            dark.setColor(group, QPalette::AlternateBase, QColor(0x26, 0x26, 0x26));
            dark.setColor(group, QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
            dark.setColor(group, QPalette::Button, QColor(0x35, 0x35, 0x35));
            dark.setColor(group, QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
            dark.setColor(group, QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
            dark.setColor(group, QPalette::HighlightedText, Qt::white);
            dark.setColor(group, QPalette::Shadow, Qt::black);
        }
        for (const Case &c : {Case{"light", light}, Case{"dark", dark}})
        {
            QApplication::setPalette(c.palette);
            std::filesystem::remove(dataFolder() + "accounts.list");
            start();
            TUserData account;
            account.user = "anna"; // not logged in: drawn as inactive
            QVERIFY(UsersAdd(account, "pw"));
            LogQueueAdd("1.2.3.4, bob> Browse /x.");
            LogQueueAdd("Server stopped.");
            tick();

            // Every piece of the log reads on the view's background.
            QTextEdit *log = window().logPage()->view();
            const QColor base = log->palette().color(QPalette::Base);
            for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next())
                for (auto piece = block.begin(); !piece.atEnd(); ++piece)
                {
                    const QColor ink = piece.fragment().charFormat().foreground().color();
                    // 4.5 to 1 is the contrast WCAG asks of normal-sized text at level AA. The ink
                    // is measured piece by piece because one line holds several colours, and each
                    // has to read on this palette's background.
                    QVERIFY2(
                        pane::contrastRatio(ink, base) >= 4.5,
                        qPrintable(QStringLiteral("%1: %2 on %3 in \"%4\"")
                                       .arg(QLatin1String(c.name), ink.name(), base.name(), piece.fragment().text())));
                }

            // The inactive account row, on both row colours.
            QTreeView *accounts = list("accountList");
            TAccountModel *model = window().accountsPage()->model();
            QVERIFY(model->disabled(0));
            const QColor grey = model->data(model->index(0, 0), Qt::ForegroundRole).value<QBrush>().color();
            for (const auto role : {QPalette::Base, QPalette::AlternateBase})
                QVERIFY2(pane::contrastRatio(grey, accounts->palette().color(role)) >= 4.5,
                         qPrintable(QLatin1String(c.name) + u' ' + grey.name()));
            // The selection: yellow with black text where the palette is light, the palette's own
            // highlight where it is dark; its text reads on it either way.
            const QColor highlight = accounts->palette().color(QPalette::Highlight);
            const bool lightPalette = QLatin1String(c.name) == QLatin1String("light");
            QCOMPARE(highlight == QColor(Qt::yellow), lightPalette);
            if (lightPalette)
                QVERIFY(pane::contrastRatio(accounts->palette().color(QPalette::HighlightedText), highlight) >= 4.5);
            else
                QCOMPARE(highlight, c.palette.color(QPalette::Active, QPalette::Highlight));

            // Pictures are taken if the variable names a folder, which has to exist, as a failed
            // save fails the test. The server is started and a tick run first so that the pictures
            // show the window in use.
            const QString shots = qEnvironmentVariable("QUILLFEN_SCREENSHOTS");
            if (!shots.isEmpty() && QLatin1String(c.name) == QLatin1String("dark"))
            {
                button("toggleServer")->click();
                tick();
                window().resize(760, 420);
                accounts->setCurrentIndex(model->index(0, 0));
                for (const auto &[page, file] : {std::pair{Tf_quillfen::LogPage, "main-log-dark.png"},
                                                 std::pair{Tf_quillfen::SettingsPage, "main-settings-dark.png"}})
                {
                    window().pages()->setCurrentIndex(page);
                    QVERIFY(window().grab().save(shots + u'/' + QLatin1String(file)));
                }
            }
            app().shutdown();
        }
        QApplication::setPalette(light);
    }

    void aSecondStartOnTheSameDataFolderRaisesTheFirstAndEnds()
    {
        start();
        TTray::setAvailableForTests(true);
        window().showMinimized();
        QTRY_VERIFY(!window().isVisible()); // in the tray
        QProcess second;
        // QF_PROGRAM is the path of the program, put in at compile time. The child inherits the
        // environment set by the members above, so it looks at the same data folder and meets the
        // lock this process holds.
        second.setProgram(QStringLiteral(QF_PROGRAM));
        second.start();
        QVERIFY(second.waitForStarted(5000));
        // Waits with the event loop turning, not with waitForFinished(), because this process has
        // to react while the second one runs: its window must come back from the tray.
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(second.readAllStandardError().contains("already running"));
        QTRY_VERIFY(window().isVisible()); // brought back by the second start
        QVERIFY(!window().isMinimized());
        QVERIFY(!std::filesystem::exists(dataFolder() + "Settings.List.tmp"));
    }

    void aLockLeftByAKilledProgramIsTakenOver()
    {
        // Another program holds the data folder ...
        writeSettings(false, false);
        QProcess first;
        first.setProgram(QStringLiteral(QF_PROGRAM));
        first.start();
        QVERIFY(first.waitForStarted(5000));
        const std::string lockFile = dataFolder() + TInstanceLock::FileName;
        const std::string owner = std::to_string(first.processId()) + "\n";
        // The lock file holds the process number and a newline. Waiting for exactly that text
        // makes sure that the first program has the lock before this process tries; otherwise the
        // start below might win the race.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(lockFile) == owner, 20000);
        QVERIFY(!app().start(path("bin/quillfen"))); // ... so this start is refused
        QVERIFY(!app().running());
        QVERIFY(!app().mainWindow());

        // ... until it is killed: its lock goes with it, and the next start takes the folder.
        ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        // SIGKILL cannot be caught, so the first program had no chance to clear anything up.
        // Waiting for its end makes sure that the system has released what the process held before
        // the next start tries.
        QVERIFY(first.waitForFinished(5000));
        QVERIFY(app().start(path("bin/quillfen")));
        QVERIFY(app().running());
        QCOMPARE(readFile(lockFile), std::to_string(::getpid()) + "\n");
    }

    void theWindowsFitALaptopScreen()
    {
        // Also run with QT_FONT_DPI=144: every window at its smallest size fits 1280 x 800 and shows
        // every button whole.
        start();
        button("toggleServer")->click();
        tick();
        const auto fits = [](QWidget *window, const char *what)
        {
            // Takes the larger of the set minimum and the layout's own in each direction. The
            // height may be 760 at most, 40 less than the screen's 800.
            const QSize smallest = window->minimumSize().expandedTo(window->minimumSizeHint());
            QVERIFY2(
                smallest.width() <= 1280 && smallest.height() <= 760,
                qPrintable(
                    QStringLiteral("%1: %2x%3").arg(QLatin1String(what)).arg(smallest.width()).arg(smallest.height())));
            window->resize(smallest);
            // The children get their new places by way of events and the layout; without these
            // steps the buttons could still be measured where they were before the resize.
            QCoreApplication::processEvents();
            if (window->layout()) window->layout()->activate();
            for (QAbstractButton *b : window->findChildren<QAbstractButton *>())
            {
                // isVisibleTo() asks whether the button would show with its window, so buttons on
                // the pages not in front are skipped; the loop over the pages below visits them in
                // turn. Buttons of dialogs and the arrows of a tab bar are left out as well.
                if (!b->isVisibleTo(window) || b->window() != window || qobject_cast<QTabBar *>(b->parentWidget()))
                    continue;
                bool scrolls = false; // a page that scrolls brings its buttons into view itself
                for (QWidget *up = b->parentWidget(); up && up != window; up = up->parentWidget())
                    scrolls = scrolls || qobject_cast<QAbstractScrollArea *>(up);
                if (scrolls) continue;
                const QRect area(b->mapTo(window, QPoint(0, 0)), b->size());
                QVERIFY2(window->rect().contains(area),
                         qPrintable(QLatin1String(what) + QStringLiteral(": ") + b->text() +
                                    QStringLiteral(" at %1,%2 %3x%4 in %5x%6")
                                        .arg(area.x())
                                        .arg(area.y())
                                        .arg(area.width())
                                        .arg(area.height())
                                        .arg(window->width())
                                        .arg(window->height())));
            }
        };
        for (int page = 0; page < window().pages()->count(); ++page)
        {
            window().pages()->setCurrentIndex(page);
            fits(&window(), "main window");
            QVERIFY(window().addressLabel()->width() >= window().addressLabel()->sizeHint().width()); // not cut off
        }
        const QString shots = qEnvironmentVariable("QUILLFEN_SCREENSHOTS");
        // 144 is one and a half times the usual 96 dpi. The two runs write under different names,
        // so the pictures of one do not replace those of the other.
        const bool large = qEnvironmentVariableIntValue("QT_FONT_DPI") == 144;
        if (!shots.isEmpty())
        {
            window().pages()->setCurrentIndex(Tf_quillfen::SettingsPage);
            QVERIFY(window().grab().save(
                shots + (large ? QStringLiteral("/main-settings-144dpi.png") : QStringLiteral("/main-address.png"))));
        }
        const std::pair<QWidget *, const char *> dialogs[] = {
            {app().userEditor(), "user editor"},     {app().settingsDialog(), "settings"},
            {app().chatRoomEditor(), "room editor"}, {app().chatRoomViewer(), "room viewer"},
            {app().updateWindow(), "update"},
        };
        for (const auto &[dialog, what] : dialogs)
        {
            // show() returns at once, unlike exec(), so the dialog can be measured right here
            // without a queued action to close it.
            dialog->show();
            fits(dialog, what);
            if (!shots.isEmpty() && large)
                QVERIFY(dialog->grab().save(shots + u'/' + QString::fromLatin1(what).replace(u' ', u'-') +
                                            QStringLiteral("-144dpi.png")));
            dialog->hide();
        }
    }

    void closingTheMainWindowShutsDown()
    {
        start();
        button("toggleServer")->click();
        QVERIFY(core().Running());
        // Closing the window has to end the whole application, a running server included. The end
        // is awaited, since it need not be complete when close() returns.
        window().close();
        QTRY_VERIFY(!app().running());
        QVERIFY(!app().mainWindow());
        QVERIFY(TIniFile(positionsFile()).ValueExists("main", "activepage"));
    }
};

int main(int argc, char *argv[])
{
    // The application object is made first, as widgets and event loops need it, and goes last,
    // after the test and its environment. It exists before the test's members set the environment
    // variables, so the folders they name must not be fixed before start().
    TApplication app(argc, argv);
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "u_main_test.moc"
