// Renders every page of the main window and every other window (user editor, settings dialog, chat
// room editor and viewer, update window) to PNG files, offscreen, at the desktop's default font and
// at 9 and 12 points, so the layout can be checked by eye:
//   QT_QPA_PLATFORM=offscreen build/scripts/screenshots docs/screenshots
// The program runs on a temporary data folder with a few sample accounts, rooms and log lines; the
// update window also shows a check against a scripted update server on 127.0.0.1 that offers a
// newer build with a signed installer (downloaded and checked, its start declined).

#include <QDir>
#include <QLineEdit>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <string>

#include <sodium.h>

#include "accounts/u_sharelinks.h"
#include "accounts/u_users.h"
#include "app/u_servercore.h"
#include "app/u_statustimer.h"
#include "chat/u_chat.h"
#include "config/u_log.h"
#include "transfers/u_statistics.h"
#include "ui/u_application.h"
#include "ui/u_dialogs.h"
#include "ui/u_chat_room_editor.h"
#include "ui/u_chat_room_view.h"
#include "ui/u_main.h"
#include "ui/u_newshare.h"
#include "ui/u_qrcode.h"
#include "ui/u_sharespage.h"
#include "ui/u_settings.h"
#include "ui/u_update.h"
#include "ui/u_usereditor.h"
#include "update/fake_update_server.h"

namespace
{
    void grab(QWidget &widget, const QString &file)
    {
        QApplication::processEvents();
        if (!widget.grab().save(file)) std::fprintf(stderr, "could not write %s\n", qPrintable(file));
    }
} // namespace

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    // QUILLFEN_DARK=1: the same windows on a dark palette (written with a "-dark" suffix).
    const bool dark = qEnvironmentVariableIntValue("QUILLFEN_DARK") == 1;
    if (dark)
    {
        QApplication::setStyle(QStringLiteral("Fusion"));
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(45, 45, 48));
        palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
        palette.setColor(QPalette::Base, QColor(30, 30, 32));
        palette.setColor(QPalette::AlternateBase, QColor(50, 50, 54));
        palette.setColor(QPalette::Text, QColor(230, 230, 230));
        palette.setColor(QPalette::Button, QColor(55, 55, 60));
        palette.setColor(QPalette::ButtonText, QColor(230, 230, 230));
        palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
        palette.setColor(QPalette::HighlightedText, Qt::white);
        QApplication::setPalette(palette);
    }
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(out);
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    QDir().mkpath(home.path() + QStringLiteral("/bin"));
    // First activation checks for updates: against a port that refuses at once.
    qputenv("QUILLFEN_UPDATE_SERVER", "127.0.0.1:1");

    for (const int points : {0, 9, 12})
    {
        if (points > 0)
        {
            QFont font = QApplication::font();
            font.setPointSize(points);
            QApplication::setFont(font);
        }
        const QString suffix =
            (points > 0 ? QStringLiteral("-%1pt").arg(points) : QString()) + (dark ? QStringLiteral("-dark") : QString());
        app.start((home.path() + QStringLiteral("/bin/quillfen")).toStdString());
        Tf_quillfen &window = *app.mainWindow();
        window.resize(715, 348);
        UsersSetHashCost(1, 8192);
        if (UsersCount() == 0)
        {
            TUserData user;
            user.user = "anna";
            user.nick = "Anna";
            UsersAdd(user, "pw");
            user.user = "bob";
            user.nick = "Bob the Builder";
            UsersAdd(user, "pw");
        }
        ChatActiveUserAdd("anna");
        ChatRoomAdd("lobby");
        ChatRoomAdd("music lovers");
        LogQueueAdd("Server started (port: 8080, timeout: 120s).");
        LogQueueAdd("192.168.1.20> Login page served.");
        LogQueueAdd("192.168.1.20, anna> Logged in as anna (\"Anna\").");
        LogQueueAdd("192.168.1.20, anna> Browse /music/ with a rather long folder name that does not fit in the "
                    "status bar of the window at all");
        StatsAddConnection();
        StatsAddBytesWritten(123456789);
        if (SharesList().empty())
        {
            const std::string base = ShareBaseAddress(false, 8080, QString()).toStdString();
            SharesAdd(home.path().toStdString() + "/", "", 0, "", 0, base);
            const TShareLink annas = SharesAdd(home.path().toStdString() + "/bin/", "anna", 7, "secret", 10, base);
            SharesCountDownload(annas.token);
            SharesCountDownload(annas.token);
        }
        app.statusTimer()->Tick();

        const char *names[] = {"log", "settings", "rooms", "transfers", "shares", "about"};
        for (int page = 0; page < 6; ++page)
        {
            window.pages()->setCurrentIndex(page);
            grab(window, out + QStringLiteral("/main-%1%2.png").arg(QLatin1String(names[page]), suffix));
        }
        Tf_usereditor &editor = *app.userEditor();
        editor.clearForNew();
        editor.show();
        grab(editor, out + QStringLiteral("/usereditor%1.png").arg(suffix));
        TUserData account;
        account.user = "anna";
        account.nick = "Anna";
        account.virtualdir = "music=/home/anna/Music/;photos=/home/anna/Pictures/;";
        account.allow_upload = true;
        account.uploadspeed = 65536;
        editor.fillFrom(account);
        grab(editor, out + QStringLiteral("/usereditor-account%1.png").arg(suffix));
        editor.hide();

        // The dialogs as they come up (shown without their modal loops).
        const auto shot = [&](QDialog &dialog, const char *name)
        {
            dialog.show();
            // A place saved by the pass at a smaller font must not cut the dialog at this one.
            dialog.resize(dialog.size().expandedTo(dialog.sizeHint()));
            grab(dialog, out + QStringLiteral("/%1%2.png").arg(QLatin1String(name), suffix));
            dialog.hide();
        };
        shot(*app.settingsDialog(), "settings");
        TSharesPage &shares = *window.sharesPage();
        Tf_newshare &newShare = *shares.newShareDialog();
        newShare.clearForNew();
        newShare.pathField()->setText(home.path() + QStringLiteral("/Pictures/Holidays 2026/"));
        shot(newShare, "new-share");
        shares.list()->setCurrentIndex(shares.model()->index(0, 0));
        shares.showQrCode();
        grab(*shares.qrWindow(), out + QStringLiteral("/qr-code%1.png").arg(suffix));
        shares.qrWindow()->hide();
        app.chatRoomEditor()->setRoomName(QString());
        shot(*app.chatRoomEditor(), "chat-room-editor");
        shot(*app.chatRoomViewer(), "chat-room-view");
        // Hidden, so that no check runs: the window as it opens.
        QDialog &update = *app.updateWindow();
        update.adjustSize();
        if (!update.grab().save(out + QStringLiteral("/update%1.png").arg(suffix)))
            std::fprintf(stderr, "could not write update%s.png\n", qPrintable(suffix));
        {
            // After a check that found a newer build: change notes, a signed installer downloaded and
            // checked, its start declined.
            FakeUpdateServer server;
            server.build(ProgramBuild() + 1);
            server.file("QuillfenInstall.txt", "Version 0.1.0.46\r\nFaster listings.\r\n");
            unsigned char publicKey[crypto_sign_PUBLICKEYBYTES], secretKey[crypto_sign_SECRETKEYBYTES];
            unsigned char signature[crypto_sign_BYTES];
            char publicHex[2 * crypto_sign_PUBLICKEYBYTES + 1];
            const std::string installer(65536, 'i');
            if (sodium_init() < 0) return 1;
            crypto_sign_keypair(publicKey, secretKey);
            crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(installer.data()),
                                 installer.size(), secretKey);
            sodium_bin2hex(publicHex, sizeof publicHex, publicKey, sizeof publicKey);
            server.file("QuillfenInstall.exe", installer);
            server.file("QuillfenInstall.exe.sig", std::string(reinterpret_cast<char *>(signature), sizeof signature));
            TF_Update &window = *app.updateWindow();
            window.SetPublicKey(publicHex);
            window.startInstaller = [](const QString &) { return false; };
            TUpdateClient &client = window.Client();
            client.host = "127.0.0.1";
            client.port = server.port();
            client.connectTimeout = std::chrono::milliseconds(2000);
            client.readTimeout = std::chrono::milliseconds(2000);
            dialogs::Script script;
            script.answer(false);
            window.show();
            QEvent activation(QEvent::WindowActivate);
            QCoreApplication::sendEvent(&window, &activation);
            grab(window, out + QStringLiteral("/update-check%1.png").arg(suffix));
            window.hide();
        }
        app.shutdown();
    }
    return 0;
}
