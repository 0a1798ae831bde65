// Renders the settings dialog (each page), the chat room editor and the chat room viewer to PNG
// files, offscreen: settings_screenshots FOLDER [POINT SIZE]. The tables live in a temporary folder.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdio>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "ui/u_chat_room_editor.h"
#include "ui/u_chat_room_view.h"
#include "ui/u_settings.h"

namespace
{
    // Pending events are handled first, so the window is shown, laid out and painted before it is
    // grabbed. False means the PNG could not be written; the line on stdout says which file it
    // was.
    bool save(QWidget &window, const QString &file)
    {
        QApplication::processEvents();
        const bool ok = window.grab().save(file);
        std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(file), window.width(), window.height());
        return ok;
    }
} // namespace

int main(int argc, char **argv)
{
    // The platform plugin is picked in the constructor of QApplication, so this must be set before
    // it. A value the caller has already set stays.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    // Code that follows the XDG base folders then finds its configuration in the temporary folder,
    // not in the user's own.
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    // Tested only now because QApplication takes the options it knows out of argc and argv:
    // "-platform offscreen shots" leaves just the folder.
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: settings_screenshots FOLDER [POINT SIZE]\n");
        return 2;
    }
    if (argc > 2)
    {
        // Set before the first widget exists, so every window below starts with this size.
        QFont font = QApplication::font();
        font.setPointSize(QString::fromLocal8Bit(argv[2]).toInt());
        QApplication::setFont(font);
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    LogQueueInit();
    SettingsInit();
    SetMainpath(dir.path().toStdString() + "/");
    SetAppFolder(dir.path().toStdString() + "/");
    UsersInit();
    // The lowest cost libsodium accepts, set before the accounts are added so that hashing their
    // passwords takes no time.
    UsersSetHashCost(1, 8192);
    ChatRoomsInit();
    for (const char *name : {"anna", "bob", "carol", "dave"})
    {
        TUserData record;
        record.user = name;
        UsersAdd(record, "pw");
    }
    ChatRoomAdd("lobby");
    ChatUsersSet("lobby", {"anna", "bob"});
    ChatActiveUserAdd("anna");
    ChatMessageAdd("lobby", "admin", "Welcome to the lobby.", "| ");
    ChatMessageAdd("lobby", "anna", "Hello, the new photos are in /photos.", "| ");
    TSettingsValues v = SettingsGetAll();
    v.mimelist = ".avi=video/x-msvideo;.bmp=image/bmp;.css=text/css;.gif=image/gif;.htm=text/html;.html=text/html;"
                 ".jpeg=image/jpeg;.jpg=image/jpeg;.mp3=audio/mpeg;.pdf=application/pdf;.png=image/png;";
    v.LogFile = "/home/anna/quillfen/server.txt";
    SettingsSetAll(v);

    bool ok = true;
    {
        // Each window lives in its own block and is destroyed before the tables are freed further
        // down.
        Tf_settings settings;
        settings.show();
        const char *const names[] = {"settings-general", "settings-log", "settings-appearance", "settings-filtering",
                                     "settings-mime"};
        for (int i = 0; i < settings.pages()->count(); ++i)
        {
            settings.pages()->setCurrentIndex(i);
            // save() stands left of && so that it runs even after a failure; the other way round,
            // one failed page would skip all later ones.
            ok = save(settings, out + "/" + names[i] + ".png") && ok;
        }
    }
    {
        Tf_chat_room_editor editor;
        editor.setRoomName("lobby");
        editor.show();
        ok = save(editor, out + "/chat-room-editor.png") && ok;
    }
    {
        Tf_chat_room_view view;
        view.show();
        view.tick();
        ok = save(view, out + "/chat-room-view.png") && ok;
    }
    // Taken down in the reverse order of the set-up above.
    ChatRoomsFree();
    UsersFree();
    SettingsFree();
    LogQueueFree();
    return ok ? 0 : 1;
}
