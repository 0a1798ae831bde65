// The update window against the fake update server on 127.0.0.1.

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QAccessible>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <sodium.h>

#include "support/temp_dir.h"
#include "update/fake_update_server.h"
#include "ui/u_dialogs.h"
#include "ui/u_update.h"

namespace
{
    // An Ed25519 key pair drawn fresh at construction, so a signature from one test does not
    // verify in another. The constructor calls libsodium straight away, which is why initTestCase
    // runs sodium_init before init builds a pair.
    struct KeyPair
    {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        KeyPair() { crypto_sign_keypair(pk, sk); }
        std::string publicHex() const
        {
            // Two hex digits for each of the 32 key bytes and one place for the closing zero that
            // sodium_bin2hex writes: 65 characters, of which the returned string keeps 64.
            char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
            sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
            return hex;
        }
        std::string sign(const std::string &data) const
        {
            // A detached signature is the raw 64 bytes without the signed data. It is served in
            // this binary form as the .sig file, unlike the public key, which goes to the window
            // as hex.
            unsigned char signature[crypto_sign_BYTES];
            crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                                 sk);
            // The length is passed because a signature may contain zero bytes, at which a plain C
            // string would end early.
            return std::string(reinterpret_cast<char *>(signature), sizeof signature);
        }
    };

    // The first line is 10 bytes long and the second 16, which gives the "26 Byte(s)" in the log
    // that missingNotesStillFetchTheInstaller expects. A change to this text changes that number.
    const std::string Installer = "#!/bin/sh\necho installing\n";
} // namespace

// Drives the window through whole update checks and judges them by four traces: its log, the
// requests the server counted, the boxes recorded by dialogs::Script and the files left on disk.
// For each test init builds a new server, folder, key and window, with the window at build 45. A
// test then sets the server's replies, queues answers for the boxes and calls activate, which
// returns when the check has ended. Replies and answers must therefore be in place before that
// call, and whatever has to happen during a check is started from a timer.
class UpdateWindowTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeUpdateServer> server;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<TF_Update> window;
    std::unique_ptr<KeyPair> key;
    // Programs the window asked to start. The replacement for startInstaller in init fills it, so
    // an empty list proves that no start was tried.
    QStringList started;

    // The name is appended directly, so folder() has to end with a slash. The result ends with one
    // too, and file names are appended to it in the same way.
    std::string dataFolder() const { return dir->folder() + "data/"; }
    std::string tempFolder() const { return dir->folder() + "tmp/"; }

    // The log's lines without their time stamps.
    QStringList log() const
    {
        // Both the log and the progress bar are found by object name. Renaming them in the window
        // makes findChild return null here.
        QStringList lines = window->findChild<QPlainTextEdit *>(QStringLiteral("updateLog"))
                                ->toPlainText()
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Cuts through the first "> " of a line. A line without that mark would lose its first
        // character, since indexOf gives -1 and -1 + 2 is 1.
        for (QString &line : lines)
            line = line.mid(line.indexOf(QStringLiteral("> ")) + 2);
        return lines;
    }
    // The port comes from the server of the running test, so the expected line is put together on
    // demand.
    QString checking() const { return QStringLiteral("Checking updates on 127.0.0.1:%1..").arg(server->port()); }
    QString savedLine() const
    {
        // The folder is shown without its closing slash, although SetMainpath was given one. That
        // is why dataFolder() is not used here.
        return QStringLiteral("Update saved to ") + QString::fromStdString(dir->folder()) + QStringLiteral("data");
    }
    QString savedBox() const
    {
        // The box breaks the line with "\r" where the log has a blank, so the two texts need their
        // own helpers.
        return QStringLiteral("Update saved to\r") + QString::fromStdString(dir->folder()) + QStringLiteral("data");
    }
    // The full check, as the window's activation runs it.
    void activate() const
    {
        // sendEvent delivers the event at once and returns after the window has handled it. The
        // callers can read the log and the counts on the next line without waiting.
        QEvent activation(QEvent::WindowActivate);
        QCoreApplication::sendEvent(window.get(), &activation);
    }
    // Puts build 46 on the server, one above the window's 45, together with the installer. There
    // are no change notes, so their request fails unless a test adds them. With signedWell false
    // the signature is missing as well, and the caller may supply a bad one.
    void offerUpdate(bool signedWell = true) const
    {
        server->build(46);
        server->file("QuillfenInstall.exe", Installer);
        if (signedWell) server->file("QuillfenInstall.exe.sig", key->sign(Installer));
    }

private slots:
    // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
    // hence the test for at least 0.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    void init()
    {
        // The server comes before the window because its port is needed for the client, and the
        // folder before it because both paths derive from it.
        server = std::make_unique<FakeUpdateServer>();
        dir = std::make_unique<TempDir>();
        key = std::make_unique<KeyPair>();
        std::filesystem::create_directories(dataFolder());
        std::filesystem::create_directories(tempFolder());
        window = std::make_unique<TF_Update>();
        TUpdateClient &client = window->Client();
        client.host = "127.0.0.1";
        client.port = server->port();
        // Both limits keep a test from hanging on a reply that does not come.
        // aSilentServerIsAnUnknownResponse shortens the read limit further, since it waits it out
        // in full.
        client.connectTimeout = std::chrono::milliseconds(2000);
        client.readTimeout = std::chrono::milliseconds(2000);
        // The build the window takes itself to be. A server build of 45 means nothing new, 46 an
        // update.
        window->SetBuild(45);
        window->SetMainpath(dataFolder());
        window->SetTempFolder(tempFolder());
        window->SetPublicKey(key->publicHex());
        started.clear();
        // Replaces the real start: the path is noted and success reported, so no test runs the
        // downloaded script.
        window->startInstaller = [this](const QString &program)
        {
            started << program;
            return true;
        };
    }

    void cleanup()
    {
        // The window goes first, while the server and the folders it was pointed at still exist.
        // The key may stay, as init replaces it.
        window.reset();
        server.reset();
        dir.reset();
    }

    void captionAndAccessibleNames()
    {
        QCOMPARE(window->windowTitle(), QStringLiteral("Internet Update [02102009]"));
        auto *close = window->findChild<QPushButton *>(QStringLiteral("close"));
        QVERIFY(close);
        QCOMPARE(close->text(), QStringLiteral("&Close")); // Alt+C
        // The accessible name leaves out the "&", which marks the shortcut letter in the caption.
        QCOMPARE(close->accessibleName(), QStringLiteral("Close"));
        QCOMPARE(window->findChild<QPlainTextEdit *>(QStringLiteral("updateLog"))->accessibleName(),
                 QStringLiteral("Update Log"));
        auto *bar = window->findChild<QProgressBar *>(QStringLiteral("progress"));
        QVERIFY(!bar->accessibleName().isEmpty());
        // The scale before a download is a percentage. A download sets the maximum to the file's
        // size in bytes, as theBarShowsTheReceivedAndTotalSizes shows.
        QCOMPARE(bar->maximum(), 100);
    }

    void equalBuildDownloadsNothing()
    {
        server->build(45);
        // While a Script lives, it records the window's boxes and answers them from a queue. None
        // is expected here, so no answer is queued.
        dialogs::Script script;
        activate();
        QCOMPARE(log(), (QStringList{checking(), QStringLiteral("No update available (b45).")}));
        QCOMPARE(server->count("GETFILE"), 0);
        QVERIFY(script.takeCalls().empty());
        // Ending with nothing to download counts as complete: the bar is full and carries the
        // log's last line as its text.
        QCOMPARE(window->findChild<QProgressBar *>(QStringLiteral("progress"))->value(), 100);
        QCOMPARE(window->findChild<QProgressBar *>(QStringLiteral("progress"))->format(),
                 QStringLiteral("No update available (b45)."));
        QVERIFY(!window->CheckingUpdates());
    }

    void quietCheckFindsANewerBuildAndDownloadsNothing()
    {
        offerUpdate();
        dialogs::Script script;
        // UpdateAvailable asks for the build number and stops there. The GETFILE count of 0 below
        // holds although an installer is ready on the server.
        QVERIFY(window->UpdateAvailable());
        QCOMPARE(server->count("GETFILE"), 0);
        QCOMPARE(log(), (QStringList{checking(), QStringLiteral("Update available (b46).")}));

        // Shown afterwards, the window runs the full check with its downloads.
        script.answer(false);
        activate();
        QCOMPARE(server->count("GETFILE"), 3); // notes (not there), installer, signature

        // The server's build is set back to the window's own, so the second answer must come from
        // a new request and not from the one that found b46.
        server->build(45);
        QVERIFY(!window->UpdateAvailable());
    }

    void changeNotesAreShownFromTwoLinesOnAndAlwaysRemoved_data()
    {
        // An empty "shown" stands for no box at all. The first row ends with a line break, yet
        // this does not make a second line; in the second row CRLF becomes a single "\n".
        QTest::addColumn<QByteArray>("notes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("one line") << QByteArray("Fixes.\r\n") << QString();
        QTest::newRow("two lines") << QByteArray("Fixes.\r\nFaster.") << QStringLiteral("Fixes.\nFaster.");
        // The three leading bytes are the UTF-8 byte-order mark, which must not reach the box. The
        // rest is decoded as UTF-8, and the last line break is dropped.
        QTest::newRow("with a byte-order mark") << QByteArray("\xEF\xBB\xBFNew:\n- \xC3\xA5ngstr\xC3\xB6m\n")
                                                << QString::fromUtf8("New:\n- \xC3\xA5ngstr\xC3\xB6m");
    }
    void changeNotesAreShownFromTwoLinesOnAndAlwaysRemoved()
    {
        QFETCH(QByteArray, notes);
        QFETCH(QString, shown);
        offerUpdate();
        server->file("QuillfenInstall.txt", notes.toStdString());
        dialogs::Script script;
        script.answer(false); // the run question
        activate();
        const auto calls = script.takeCalls();
        // The notes are fetched into the temporary folder, and the file has to be gone whether or
        // not its text was shown.
        QVERIFY(!std::filesystem::exists(tempFolder() + "QuillfenInstall.txt"));
        // Notes, installer and signature are requested once each; short notes do not cut the
        // sequence.
        QCOMPARE(server->count("GETFILE"), 3);
        if (shown.isEmpty())
        {
            QVERIFY(!log().contains(QStringLiteral("Change notes downloaded.")));
            QCOMPARE(calls.size(), 2u); // the run question and "saved"
        }
        else
        {
            QVERIFY(log().contains(QStringLiteral("Change notes downloaded.")));
            QCOMPARE(calls.size(), 3u);
            // The notes come before the run question and the "saved" box, so they are the first of
            // the three calls.
            QCOMPARE(calls[0].kind, dialogs::Kind::Information);
            QCOMPARE(calls[0].text, shown);
        }
    }

    void missingNotesStillFetchTheInstaller()
    {
        offerUpdate();
        dialogs::Script script;
        script.answer(false);
        activate();
        const QStringList lines = log();
        // The first four lines are compared in order, so a complaint about the notes between the
        // offer and the download would be noticed here.
        QCOMPARE(lines.mid(0, 4), (QStringList{checking(), QStringLiteral("Update available (b46)."),
                                               QStringLiteral("Downloading QuillfenInstall.exe.."),
                                               QStringLiteral("QuillfenInstall.exe completed (26 Byte(s))")}));
        QVERIFY(!lines.contains(QStringLiteral("File was not found on server")));
        QCOMPARE(server->count("GETFILE"), 3);
        // Request 0 is the one for the build number. The notes follow it, ahead of the installer.
        QCOMPARE(server->requests()[1].argument, std::string("QuillfenInstall.txt"));
    }

    void aWrongHeaderFailsTheBuildNumber()
    {
        // The client now expects a header name that the server's reply does not carry, so the
        // reply is rejected before its build number counts.
        window->Client().headername = "SomethingElse";
        server->build(46);
        activate();
        QCOMPARE(log(), (QStringList{checking(), QStringLiteral("Header check failed"),
                                     QStringLiteral("Failed to retrieve build number.")}));
        QCOMPARE(window->findChild<QProgressBar *>(QStringLiteral("progress"))->value(), 0);
        // A screen reader hears what the bar shows, not "Progress".
        auto *bar = window->findChild<QProgressBar *>(QStringLiteral("progress"));
        QCOMPARE(QAccessible::queryAccessibleInterface(bar)->text(QAccessible::Name),
                 QStringLiteral("Failed to retrieve build number."));
    }

    void aSilentServerIsAnUnknownResponse()
    {
        server->silence();
        // The whole read limit passes in this test, so it is cut from 2000 to 300 ms.
        window->Client().readTimeout = std::chrono::milliseconds(300);
        activate();
        QCOMPARE(log(), (QStringList{checking(), QStringLiteral("Unknown response from server"),
                                     QStringLiteral("Failed to retrieve build number.")}));
        QVERIFY(!window->CheckingUpdates());
    }

    void aGoodSignatureRunsTheInstallerAfterYes()
    {
        offerUpdate();
        // The spy counts the window's request to end the program, which must come once after a
        // successful start and not at all otherwise.
        QSignalSpy quit(window.get(), &TF_Update::quitRequested);
        dialogs::Script script;
        script.answer(true);
        activate();
        const auto calls = script.takeCalls();
        QCOMPARE(calls.size(), 1u);
        QCOMPARE(calls[0].kind, dialogs::Kind::Question);
        QCOMPARE(calls[0].text, QStringLiteral("Run QuillfenInstall.exe now?"));
        const QString installer = QString::fromStdString(dataFolder() + "QuillfenInstall.exe");
        QCOMPARE(started, QStringList{installer});
        QCOMPARE(quit.count(), 1);
        struct stat info
        {
        };
        QCOMPARE(::stat(installer.toStdString().c_str(), &info), 0);
        // The mask drops the file type bits. 0700 lets the owner read, write and run the installer
        // and gives nobody else access.
        QCOMPARE(info.st_mode & 0777, 0700u);
        QVERIFY(log().contains(QStringLiteral("Update Downloaded.")));
    }

    void aGoodSignatureAndNoSavesTheUpdate()
    {
        offerUpdate();
        dialogs::Script script;
        script.answer(false);
        activate();
        const auto calls = script.takeCalls();
        // The first call is the run question answered with No, the second the "saved" box.
        QCOMPARE(calls.size(), 2u);
        QCOMPARE(calls[1].kind, dialogs::Kind::Information);
        QCOMPARE(calls[1].text, savedBox());
        QVERIFY(started.isEmpty());
        QCOMPARE(log().last(), savedLine());
    }

    void anUnverifiedInstallerIsNeverStarted_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("bad signature") << 0;
        QTest::newRow("missing signature") << 1;
        QTest::newRow("short signature") << 2;
        QTest::newRow("no key built in") << 3;
        QTest::newRow("signature of an older installer left behind") << 4;
        QTest::newRow("signature fetch cut off") << 5;
    }
    void anUnverifiedInstallerIsNeverStarted()
    {
        QFETCH(int, kind);
        // The installer is served without a signature, and the switch then adds what the row
        // needs. Case 1 adds nothing.
        offerUpdate(false);
        switch (kind)
        {
        case 0:
            // A well-formed signature by the right key, made for other content.
            server->file("QuillfenInstall.exe.sig", key->sign(Installer + "tampered"));
            break;
        case 1:
            break;
        case 2:
            // Dropping the first byte leaves 63 of the 64 bytes.
            server->file("QuillfenInstall.exe.sig", key->sign(Installer).substr(1));
            break;
        case 3:
            server->file("QuillfenInstall.exe.sig", key->sign(Installer));
            window->SetPublicKey("");
            break;
        case 4:
            // This signature fits the installer and the key, so the check would pass if the window
            // used the file on disk after the server had none to give.
            dir->write("data/QuillfenInstall.exe.sig", key->sign(Installer));
            break;
        case 5:
            // The reply announces 64 bytes and delivers 3.
            server->reply("GETFILE", "QuillfenInstall.exe.sig", {"YES\r\n64\r\nabc"});
            break;
        }
        QSignalSpy quit(window.get(), &TF_Update::quitRequested);
        dialogs::Script script;
        script.answer(true); // a Yes, should the run question wrongly come
        activate();
        const auto calls = script.takeCalls();
        // One call in total: the run question is left out and the "saved" box comes directly.
        QCOMPARE(calls.size(), 1u);
        QCOMPARE(calls[0].kind, dialogs::Kind::Information);
        QCOMPARE(calls[0].text, savedBox());
        QVERIFY(started.isEmpty());
        QCOMPARE(quit.count(), 0);
        const QStringList lines = log();
        QCOMPARE(lines.mid(lines.size() - 2),
                 (QStringList{QStringLiteral("Update could not be verified."), savedLine()}));
        // A failed verification stops the start, not the download: the installer stays in the data
        // folder, as the box says.
        QVERIFY(std::filesystem::exists(dataFolder() + "QuillfenInstall.exe"));
    }

    void aFailingStartIsReportedAndTheUpdateSaved()
    {
        offerUpdate();
        // Overrides the recording function from init with one that reports a failed start.
        window->startInstaller = [](const QString &) { return false; };
        QSignalSpy quit(window.get(), &TF_Update::quitRequested);
        dialogs::Script script;
        script.answer(true);
        activate();
        QCOMPARE(quit.count(), 0);
        QVERIFY(log().contains(QStringLiteral("Failed to start QuillfenInstall.exe.")));
        QCOMPARE(log().last(), savedLine());
    }

    void aCutInstallerTransferEndsTheCheckAndKeepsThePartialFile()
    {
        server->build(46);
        // The reply announces 1000 bytes and sends 300. Those 300 stay on disk, and neither a box
        // nor a signature check follows.
        server->reply("GETFILE", "QuillfenInstall.exe", {"YES\r\n1000\r\n" + std::string(300, 'x')});
        dialogs::Script script;
        activate();
        QVERIFY(script.takeCalls().empty());
        QVERIFY(started.isEmpty());
        QCOMPARE(std::filesystem::file_size(dataFolder() + "QuillfenInstall.exe"), 300u);
        QCOMPARE(log().last(), QStringLiteral("Connection closed gracefully."));
        QVERIFY(!window->CheckingUpdates());
        QVERIFY(!window->Downloading());
    }

    void activationDuringACheckStartsNoSecondCheck()
    {
        server->reply("GETBUILD", "QuillfenInstall.exe", {"YES\r\n45\r\n", 300});
        // Starts as true so that the test fails if the timer's function does not run at all.
        bool quietAnswer = true;
        QTimer::singleShot(50, window.get(),
                           [&]
                           {
                               // The reply is held back long enough for this 50 ms timer to fire
                               // inside the outer activate, whose wait keeps handling events.
                               QVERIFY(window->CheckingUpdates());
                               activate();
                               // While a check is running, the quiet one answers false at once and
                               // sends no request of its own, as the count of 1 below confirms.
                               quietAnswer = window->UpdateAvailable();
                           });
        activate();
        QVERIFY(!quietAnswer);
        QCOMPARE(server->count("GETBUILD"), 1);
        QCOMPARE(log(), (QStringList{checking(), QStringLiteral("No update available (b45).")}));
    }

    void closingDuringACheckWaitsForItsEnd()
    {
        server->reply("GETBUILD", "QuillfenInstall.exe", {"YES\r\n45\r\n", 300});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        bool visibleAfterClose = false;
        QTimer::singleShot(50, window.get(),
                           [&]
                           {
                               // The click falls into the running check. The window may not
                               // disappear yet, but has to be closed once activate returns.
                               window->findChild<QPushButton *>(QStringLiteral("close"))->click();
                               visibleAfterClose = window->isVisible();
                           });
        activate();
        QVERIFY(visibleAfterClose);
        QVERIFY(!window->isVisible());
    }

    void oneShowingRunsOneCheckAlthoughItsBoxesClose()
    {
        // Real boxes this time: the "saved" box is closed by a timer, giving the window back.
        offerUpdate(false);
        // Without a Script the boxes are real and block until someone closes them. This timer
        // looks every 100 ms for a modal box and accepts it.
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout,
                         [this]
                         {
                             if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                             {
                                 box->accept();
                                 // As a desktop does, the window gets the focus back from its box.
                                 QTimer::singleShot(50, window.get(), [this] { activate(); });
                             }
                         });
        closer.start(100);
        window->show();
        QTRY_VERIFY(server->count("GETFILE") == 3 && !window->CheckingUpdates());
        // Leaves time for the activation 50 ms after the box closed, so that a second check would
        // show up in the count below.
        QTest::qWait(1200);
        QCOMPARE(server->count("GETBUILD"), 1);
        QCOMPARE(log().last(), savedLine());

        // Coming back to the window later is a return of the operator: a new check.
        activate();
        // This check ends in a "saved" box as well, which the closer timer, still running,
        // accepts.
        QCOMPARE(server->count("GETBUILD"), 2);
    }

    void theBarShowsTheReceivedAndTotalSizes()
    {
        server->file("big.bin", std::string(70000, 'b'));
        std::string result;
        QVERIFY(window->DownloadFile("big.bin", dataFolder(), result, true, true));
        auto *bar = window->findChild<QProgressBar *>(QStringLiteral("progress"));
        // The maximum is the size in bytes, and 70000 / 1024 = 68.359 gives the 68.36 KB in the
        // text.
        QCOMPARE(bar->maximum(), 70000);
        QCOMPARE(bar->value(), 70000);
        QCOMPARE(bar->format(), QStringLiteral("68.36 KB of 68.36 KB"));
    }
};

QTEST_MAIN(UpdateWindowTest)
#include "u_update_window_test.moc"
