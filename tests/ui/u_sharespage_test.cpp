// The Shares page, offscreen: the base address of links, the list and its cells, New Share with its
// refusals, Copy Link, Revoke with its question, and the QR Code window read back by a QR reader.

#include <QAbstractButton>
#include <QAccessible>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <functional>

#include "accounts/u_passwords.h"
#include "accounts/u_sharelinks.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "ui/u_address.h"
#include "ui/u_dialogs.h"
#include "ui/u_newshare.h"
#include "ui/u_numericedit.h"
#include "ui/u_pane.h"
#include "ui/u_positions.h"
#include "ui/u_qrcode.h"
#include "ui/u_sharespage.h"

using dialogs::Kind;

namespace
{
    // Runs `action` once the next modal loop runs (a dialog shown with exec()).
    void whenModal(std::function<void()> action)
    {
        // A zero timeout only queues the action; it fires from the next event loop that spins. It
        // must therefore be armed before the call that enters exec(), which blocks its caller
        // until the dialog closes.
        QTimer::singleShot(0, qApp, std::move(action));
    }

    // Takes lines until LogQueueGet() reports none left, so the last element is the newest line.
    // The time that comes with each line is read and dropped.
    std::vector<std::string> drainLog()
    {
        std::vector<std::string> lines;
        std::string line;
        double time = 0;
        while (LogQueueGet(line, time))
            lines.push_back(line);
        return lines;
    }
} // namespace

// Qt Test runs the private slots in order of declaration, with init() and cleanup() around each
// test function and each of its data rows. Settings, shares, log queue and page are thus new every
// time, while the temporary folder and the files written to it last for the whole run.
class SharesPageTest : public QObject
{
    Q_OBJECT

private:
    // Declared before the page, so it is destroyed after it and the files outlive whatever uses
    // them.
    QTemporaryDir m_dir;
    std::unique_ptr<TSharesPage> m_page;

    // Plain joining: a trailing slash in the name is kept. The tests rely on this, since a shared
    // folder is expected to end in "/".
    std::string path(const std::string &name) const { return m_dir.path().toStdString() + "/" + name; }
    // Two levels deep on purpose: the parent "data" then serves as a folder that contains the data
    // folder, which New Share must refuse too.
    std::string dataFolder() const { return path("data/Quillfen/"); }

    void selectRow(const int row) { m_page->list()->setCurrentIndex(m_page->model()->index(row, 0)); }
    QString cell(const int row, const int column, const int role = Qt::DisplayRole) const
    {
        return m_page->model()->data(m_page->model()->index(row, column), role).toString();
    }

    // New Share with the dialog's fields set by `fill`, then Apply; Cancel when Apply left it open.
    void newShare(const std::function<void(Tf_newshare &)> &fill)
    {
        Tf_newshare &dialog = *m_page->newShareDialog();
        // Armed before the click below, because that click returns only when the dialog has
        // closed. The lambda refers to this function's parameter and local, so it has to run
        // inside the dialog's loop, before newShare() returns.
        whenModal(
            [&]
            {
                fill(dialog);
                dialog.applyButton()->click();
                // A refused path leaves the dialog open. Without this Cancel its loop would go on
                // and the click on New Share would never return.
                if (dialog.isVisible()) dialog.cancelButton()->click();
            });
        m_page->newButton()->click();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // On Unix QDir::homePath() follows HOME, so "home" becomes the temporary folder and the
        // file choices don't depend on who runs the test.
        qputenv("HOME", m_dir.path().toUtf8());
        std::filesystem::create_directories(dataFolder());
        std::filesystem::create_directories(path("bin"));
        std::filesystem::create_directories(path("music/rock"));
        std::ofstream(path("music/song.ogg")) << "la la la";
    }

    // The page comes last, since it is built on the settings, folders and shares prepared above
    // it. A new page per test also means that no selection or dialog field carries over.
    void init()
    {
        LogQueueInit();
        SettingsInit();
        SetMainpath(dataFolder());
        SetAppFolder(path("bin/"));
        positions::resetFileChoice();
        UsersSetHashCost(1, 8192);
        SharesInit();
        m_page = std::make_unique<TSharesPage>();
        m_page->resize(715, 300);
    }

    // Takes down in the reverse order of init(): the page goes before the shares and settings it
    // works with, and the log queue goes last.
    void cleanup()
    {
        m_page.reset();
        SharesFree();
        SettingsFree();
        LogQueueFree();
    }

    void theBaseAddressOfLinks_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("publicAddress");
        QTest::addColumn<QString>("expected");
        // Asked at run time because it differs between machines; the first two rows expect
        // whatever address this one reports.
        const QString lan = FirstLanAddress();
        QTest::newRow("empty: this computer") << false << 8080 << "" << QStringLiteral("http://%1:8080").arg(lan);
        // Port 443 is what https implies, so the address leaves it out, unlike 8080 with http in
        // the row above.
        QTest::newRow("empty, https's own port") << true << 443 << "" << QStringLiteral("https://") + lan;
        // A port typed with the host stands as it is: 8443 appears once and the server's own port
        // isn't appended after it.
        QTest::newRow("host:port as typed") << true << 8443 << "files.example.com:8443"
                                            << "https://files.example.com:8443";
        QTest::newRow("host only") << false << 8080 << "203.0.113.7"
                                   << "http://203.0.113.7";
        QTest::newRow("scheme and slash typed") << false << 80 << " https://files.example.com/ "
                                                << "http://files.example.com";
    }

    void theBaseAddressOfLinks()
    {
        QFETCH(bool, https);
        QFETCH(int, port);
        QFETCH(QString, publicAddress);
        QFETCH(QString, expected);
        QCOMPARE(ShareBaseAddress(https, port, publicAddress), expected);
    }

    void thePageListsLinksWithTheirCells()
    {
        QTreeView *list = m_page->list();
        m_page->refresh();
        QCOMPARE(list->accessibleName(), QStringLiteral("Shares"));
        QCOMPARE(list->accessibleDescription(), QStringLiteral("No share links yet: press New Share."));
        // The order matters: a caption's position is its column number, and the same index picks
        // the expected cell in the rows below.
        const QStringList captions{"Link", "Shared", "Made by", "Expires", "Downloads", "Password"};
        QCOMPARE(m_page->model()->columnCount(), captions.size());
        for (int c = 0; c < captions.size(); ++c)
            QCOMPARE(m_page->model()->headerData(c, Qt::Horizontal).toString(), captions[c]);

        // One link with every option left out and one with all of them set. An empty user shows as
        // "(owner)", 0 days as "Never", a limit of 0 as a bare count, and an empty password as
        // "No".
        const TShareLink mine = SharesAdd(path("music/"), "", 0, "", 0, "http://192.0.2.1:8080");
        const TShareLink annas = SharesAdd(path("music/song.ogg"), "anna", 3, "secret", 5, "https://files.example.com");
        m_page->refresh();
        QCOMPARE(m_page->model()->rowCount(), 2);
        QVERIFY(list->accessibleDescription().isEmpty());
        // Built from the stored expiry with the program's own formatter, so the expected text
        // holds whatever the clock or time zone.
        const QString expires = QString::fromStdString(DateTimeText(DateTimeFromUnix(annas.expires)));
        QVERIFY(annas.expires > annas.created);
        const QStringList rows[] = {
            {QString::fromStdString(mine.address), QString::fromStdString(path("music/")), "(owner)", "Never", "0",
             "No"},
            {QString::fromStdString(annas.address), QString::fromStdString(path("music/song.ogg")), "anna", expires,
             "0 of 5", "Yes"},
        };
        QVERIFY(mine.address.starts_with("http://192.0.2.1:8080/s/"));
        QVERIFY(annas.address.starts_with("https://files.example.com/s/"));
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < captions.size(); ++c)
            {
                QCOMPARE(cell(r, c), rows[r][c]);
                // A screen reader hears the column with the value.
                QCOMPARE(cell(r, c, Qt::AccessibleTextRole), captions[c] + QStringLiteral(": ") + rows[r][c]);
            }

        // A download counted and a link revoked elsewhere show at the next refresh; the selection stays
        // on its link.
        selectRow(1);
        SharesCountDownload(annas.token);
        SharesRevoke(mine.token);
        m_page->refresh();
        // Revoking the first link moves the remaining one from row 1 to row 0. A selection kept by
        // row number would be lost here, so the check goes by token.
        QCOMPARE(m_page->model()->rowCount(), 1);
        QCOMPARE(cell(0, TShareModel::Downloads), QStringLiteral("1 of 5"));
        QCOMPARE(m_page->selectedLink()->token, annas.token);
    }

    void newShareMakesALinkAndRefusesTheDataFolder()
    {
        // Read, changed and written back whole, so the other settings keep their values. The new
        // link's address below shows both changes: its scheme from https, its host and port from
        // the public address.
        TSettingsValues settings = SettingsGetAll();
        settings.https = true;
        settings.publicaddress = "files.example.com:8443";
        SettingsSetAll(settings);
        // Stands in for message boxes and file choosers and records each call. The New Share
        // dialog itself isn't scripted: it really opens, which is why newShare() drives it with a
        // timer.
        dialogs::Script script;
        struct Case
        {
            std::string typed;
            QString refusal; // the start of the box's text; empty: a link is made
        };
        // The refusals come first, because each one checks that the share list is still empty. The
        // single accepted path is last, so exactly one link exists after the loop.
        const Case cases[] = {
            {"", "The path is empty"},
            {path("nothing-here"), "The path " + QString::fromStdString(path("nothing-here")) + " names no file"},
            {dataFolder(), "The path " + QString::fromStdString(dataFolder()) + " is the data folder of Quillfen"},
            {dataFolder() + "Settings.List", "The path "},
            {path("data"), "The path " + QString::fromStdString(path("data")) + " contains the data folder"},
            {path("music/rock"), {}},
        };
        // The file has to exist before the loop, so that its case concerns a real file within the
        // data folder and not a missing one.
        std::ofstream(dataFolder() + "Settings.List") << "[settings]\n";
        for (const Case &c : cases)
        {
            // A failing QCOMPARE in here returns from the lambda only; newShare() still presses
            // Apply and closes the dialog.
            newShare(
                [&](Tf_newshare &dialog)
                {
                    QCOMPARE(dialog.windowTitle(), QStringLiteral("New Share"));
                    dialog.pathField()->setText(QString::fromStdString(c.typed));
                    dialog.expiresField()->setText("2");
                    dialog.passwordField()->setText("open sesame");
                    dialog.maxDownloadsField()->setText("3");
                });
            // Takes the calls out of the script, so each case counts only its own boxes.
            const std::vector<dialogs::Call> calls = script.takeCalls();
            if (!c.refusal.isEmpty())
            {
                QCOMPARE(calls.size(), std::size_t(1));
                QCOMPARE(calls[0].kind, Kind::Error);
                QVERIFY2(calls[0].text.startsWith(c.refusal), qPrintable(calls[0].text));
                QVERIFY(SharesList().empty());
                continue;
            }
            QVERIFY(calls.empty());
            QCOMPARE(SharesList().size(), std::size_t(1));
        }
        const TShareLink made = SharesList().front();
        QCOMPARE(made.path, path("music/rock/")); // a folder ends in "/"
        QVERIFY(made.user.empty());
        QVERIFY(made.address.starts_with("https://files.example.com:8443/s/"));
        // Both times are in seconds: the 2 days typed give 2 * 86400 = 172800.
        QCOMPARE(made.expires - made.created, std::int64_t(2 * 86400));
        QCOMPARE(made.maxDownloads, 3);
        // The right password passes and a mere beginning of it fails, so the whole text is
        // compared.
        QVERIFY(SharesCheckPassword(made.token, "open sesame") && !SharesCheckPassword(made.token, "open"));
        QCOMPARE(m_page->model()->rowCount(), 1); // shown at once, selected
        QCOMPARE(m_page->selectedLink()->token, made.token);
        const std::vector<std::string> log = drainLog();
        QCOMPARE(log.back(), "Shared " + made.path + ".");
        // The token is the part of the address that opens the share, so no log line may contain
        // it; the path is logged instead.
        for (const std::string &line : log)
            QVERIFY(line.find(made.token) == std::string::npos);

        // The next New Share starts afresh: 7 days, no password, no limit.
        Tf_newshare &dialog = *m_page->newShareDialog();
        dialog.clearForNew();
        QCOMPARE(dialog.pathField()->text(), QString());
        QCOMPARE(dialog.expiresField()->text(), QStringLiteral("7"));
        QCOMPARE(dialog.passwordField()->text(), QString());
        QCOMPARE(dialog.maxDownloadsField()->text(), QStringLiteral("0"));
    }

    void browseStartsAtHomeAndRefusesTheDataFolder()
    {
        Tf_newshare &dialog = *m_page->newShareDialog();
        dialog.clearForNew();
        // "Browse" offers a file or a folder.
        QStringList kinds;
        for (const QAction *action : dialog.browseButton()->menu()->actions())
            kinds << pane::withoutMnemonic(action->text());
        QCOMPARE(kinds, (QStringList{"File...", "Folder..."}));

        // Answers are used up in the order they are queued, one per box. The first browseFile()
        // takes two, the chosen file and the error box, and the next two calls take one each.
        dialogs::Script script;
        script.answer(QString::fromStdString(dataFolder() + "accounts.list"));
        script.answer({}); // the error box's OK
        script.answer(QString::fromStdString(path("music/song.ogg")));
        script.answer(QString::fromStdString(path("music/rock")));
        dialog.browseFile();
        QCOMPARE(dialog.pathField()->text(), QString()); // refused
        dialog.browseFile();
        QCOMPARE(dialog.pathField()->text(), QString::fromStdString(path("music/song.ogg")));
        // The chooser returns "music/rock" without a slash; the field shows it with one, the form
        // in which folders are shared.
        dialog.browseFolder();
        QCOMPARE(dialog.pathField()->text(), QString::fromStdString(path("music/rock/")));
        const std::vector<dialogs::Call> calls = script.takeCalls();
        QCOMPARE(calls.size(), std::size_t(4));
        QCOMPARE(calls[0].kind, Kind::OpenFileName);
        // The path field was empty at this call, so the choice starts at home, which
        // initTestCase() pointed at the temporary folder.
        QCOMPARE(calls[0].start, QDir::homePath());
        QCOMPARE(calls[1].kind, Kind::Error);
        QVERIFY(calls[1].text.contains(QStringLiteral("lies inside the data folder")));
        QCOMPARE(calls[2].kind, Kind::OpenFileName);
        QCOMPARE(calls[3].kind, Kind::ExistingDirectory);
        QCOMPARE(calls[3].start, QString::fromStdString(path("music"))); // where the typed path lies
    }

    void copyLinkFillsTheClipboard()
    {
        const TShareLink link = SharesAdd(path("music/song.ogg"), "", 0, "", 0, "http://192.0.2.1");
        m_page->refresh();
        // A known text makes "nothing copied" visible: it must still be there after the click
        // without a selection.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        m_page->copyButton()->click(); // nothing selected: nothing copied
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        selectRow(0);
        m_page->copyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(link.address));
    }

    void revokeAsksAndRemoves()
    {
        const TShareLink link = SharesAdd(path("music/song.ogg"), "anna", 0, "", 0, "http://192.0.2.1");
        m_page->refresh();
        selectRow(0);
        dialogs::Script script;
        // First No, then Yes. The row is selected only once, so the second click also shows that a
        // No leaves the selection in place.
        script.answer(false);
        script.answer(true);
        const QString question = QStringLiteral("Revoke the link to ") + QString::fromStdString(link.path) + u'?';
        m_page->revokeButton()->click(); // No: kept
        QCOMPARE(SharesList().size(), std::size_t(1));
        m_page->revokeButton()->click(); // Yes: gone from the table and the list
        QVERIFY(SharesList().empty());
        // No refresh() is called here: the page updates its own table after a revoke.
        QCOMPARE(m_page->model()->rowCount(), 0);
        const std::vector<dialogs::Call> calls = script.takeCalls();
        QCOMPARE(calls.size(), std::size_t(2));
        for (const dialogs::Call &call : calls)
        {
            QCOMPARE(call.kind, Kind::Question);
            QCOMPARE(call.text, question);
        }
        m_page->revokeButton()->click(); // nothing selected: no question
        QVERIFY(script.takeCalls().empty());
    }

    void theQrWindowShowsACodeThatReadsBackAsTheLink()
    {
        const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
        if (zbarimg.isEmpty()) QSKIP("zbarimg (zbar-tools) is not installed: scripts/install-deps.sh --tests");
        const TShareLink link = SharesAdd(path("music/song.ogg"), "", 0, "", 0, "https://files.example.com:8443");
        m_page->refresh();
        selectRow(0);
        // This window isn't modal: the click returns with it open, so no whenModal() is needed.
        m_page->qrButton()->click();
        Tf_qrcode *window = m_page->qrWindow();
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("QR Code"));
        const QString address = QString::fromStdString(link.address);
        QCOMPARE(window->linkLabel()->text(), address);
        QVERIFY(window->linkLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(window->code()->accessibleName(), QStringLiteral("QR code of ") + address);

        const QString png = m_dir.path() + QStringLiteral("/code.png");
        // grab() renders the widget into a pixmap, so the reader gets the code as it is painted
        // and not the text it was made from.
        QVERIFY(window->code()->grab().save(png));
        QProcess reader;
        reader.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), png});
        QVERIFY(reader.waitForFinished(20000));
        QCOMPARE(reader.exitCode(), 0);
        // The reader ends its output with a line break, which has to go before comparing.
        QCOMPARE(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(), address);
        window->close();
    }

    void everyControlIsNamedAndNothingIsCut_data()
    {
        QTest::addColumn<int>("points");
        QTest::newRow("9 pt") << 9;
        QTest::newRow("12 pt") << 12;
    }

    void everyControlIsNamedAndNothingIsCut()
    {
        QFETCH(int, points);
        const QFont before = QApplication::font();
        QFont font = before;
        font.setPointSize(points);
        // Set before the page is built, as its sizes depend on the font. The page from init() was
        // made with the earlier font, so this test builds its own.
        QApplication::setFont(font);
        // A failing check returns early, and the changed font would then stay for later tests.
        // Being declared before the page, the guard also runs after the page is destroyed.
        const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
        auto page = std::make_unique<TSharesPage>();
        page->resize(715, 300);
        page->show();
        // Widths are final only once a window has been shown and laid out, so each of the three is
        // awaited before anything is measured.
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        Tf_newshare *dialog = page->newShareDialog();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        Tf_qrcode *qr = page->qrWindow();
        qr->setLink(QStringLiteral("https://files.example.com:8443/s/AAAAAAAAAAAAAAAAAAAAAA"));
        qr->show();
        QVERIFY(QTest::qWaitForWindowExposed(qr));

        for (QWidget *top : std::initializer_list<QWidget *>{page.get(), dialog, qr})
        {
            for (QAbstractButton *b : top->findChildren<QAbstractButton *>())
            {
                QCOMPARE(b->accessibleName(), pane::withoutMnemonic(b->text()));
                // A button narrower than its size hint would cut its caption.
                QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->text()));
            }
            for (QLabel *label : top->findChildren<QLabel *>())
                QVERIFY2(label->width() >= label->minimumSizeHint().width(), qPrintable(label->text()));
            for (QLineEdit *field : top->findChildren<QLineEdit *>())
                QVERIFY2(!field->accessibleName().isEmpty(), qPrintable(field->objectName()));
        }
        const QHeaderView *header = page->list()->header();
        for (int c = 0; c < header->count(); ++c)
            QVERIFY(header->sectionSize(c) >= header->sectionSizeHint(c));
        const QString link = QStringLiteral("https://192.168.100.200:8443/s/AAAAAAAAAAAAAAAAAAAAAA");
        // Measured in the list's current font, so the column has to grow with the 12 pt row as
        // well. The comparison is strict because a cell needs some room beside its text.
        QVERIFY(header->sectionSize(TShareModel::Link) > page->list()->fontMetrics().horizontalAdvance(link));
        const std::pair<QWidget *, QString> named[] = {
            {dialog->pathField(), "Path:"},
            {dialog->expiresField(), "Expires in days:"},
            {dialog->passwordField(), "Password:"},
            {dialog->maxDownloadsField(), "Maximum downloads:"},
        };
        for (const auto &[field, name] : named)
            QCOMPARE(field->accessibleName(), name);
        QStringList buttons;
        for (QPushButton *b : {page->newButton(), page->copyButton(), page->qrButton(), page->revokeButton()})
            buttons << b->accessibleName();
        QCOMPARE(buttons, (QStringList{"New Share", "Copy Link", "QR Code", "Revoke"}));
        QCOMPARE(pane::withoutMnemonic(dialog->browseButton()->text()), QStringLiteral("Browse"));
        QCOMPARE(pane::withoutMnemonic(dialog->applyButton()->text()), QStringLiteral("Apply"));
        QCOMPARE(pane::withoutMnemonic(dialog->cancelButton()->text()), QStringLiteral("Cancel"));
        QVERIFY(qr->linkLabel()->accessibleName().startsWith(QStringLiteral("Link: https://")));
        // The code keeps modules of at least four pixels, so a phone's camera reads it.
        QVERIFY(qr->code()->width() >= qr->code()->minimumSizeHint().width());
        dialog->hide();
        qr->hide();
    }
};

// Supplies main() with the application object the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(SharesPageTest)
#include "u_sharespage_test.moc"
