// The chat room editor and viewer, offscreen, on the real tables of a started program: the New Room
// and Modify Room flows with their boxes, moving accounts between the lists, and the viewer's
// one-second refresh, also after a real web login over 127.0.0.1.

#include <QAccessible>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <functional>
#include <memory>

#include "accounts/u_users.h"
#include "app/u_servercore.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_ini.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/u_chat_room_editor.h"
#include "ui/u_chat_room_view.h"
#include "ui/u_dialogs.h"
#include "ui/u_positions.h"

using dialogs::Kind;

namespace
{
    // Finds a control by object name and type at any depth below the window. A missing name or a
    // wrong type aborts the run through qFatal, so callers use the result without a null check.
    template <class T> T *child(QWidget *window, const char *name)
    {
        T *found = window->findChild<T *>(QLatin1String(name));
        if (!found) qFatal("no control %s", name);
        return found;
    }
    void click(QWidget *window, const char *name)
    {
        QTest::mouseClick(child<QPushButton>(window, name), Qt::LeftButton);
    }
    // Replaces the current selection. The comparison is case-sensitive, so "alice" does not select
    // "ALICE", and names that are not in the list are passed over.
    void selectNames(QListWidget *list, const QStringList &names)
    {
        list->clearSelection();
        for (int i = 0; i < list->count(); ++i)
            if (names.contains(list->item(i)->text())) list->item(i)->setSelected(true);
    }
    std::vector<std::string> members(const std::string &room)
    {
        std::vector<std::string> users;
        ChatUsersGet(room, users);
        return users;
    }
    // Runs `step` inside the next modal loop.
    void whenModal(std::function<void()> step)
    {
        // A zero timer fires once an event loop runs. It must be set before the flow is called,
        // because the flow blocks in its modal loop until the step clicks a button that closes the
        // window.
        QTimer::singleShot(0, std::move(step));
    }
} // namespace

// One started program and one pair of windows serve all the tests, which run in the order they are
// declared. The room table is rebuilt before each of them by init, while accounts and settings
// last for the whole run.
class ChatRoomWindowsTest : public QObject
{
    Q_OBJECT

private:
    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse order, so the folder also outlives the environment settings and the core.
    TempDir m_dir;
    // The test's world: the home, data and configuration folders inside the temporary folder.
    ScopedEnv m_home{"HOME", m_dir.path().string()};
    ScopedEnv m_dataHome{"XDG_DATA_HOME", path("data")};
    ScopedEnv m_configHome{"XDG_CONFIG_HOME", path("config")};
    // The core and the windows stay empty until initTestCase, when the environment already points
    // into the temporary folder.
    std::unique_ptr<TServerCore> m_core;
    std::unique_ptr<Tf_chat_room_editor> m_editor;
    std::unique_ptr<Tf_chat_room_view> m_view;
    std::uint16_t m_port = 0;

    std::string path(const std::string &name) const { return m_dir.file(name); }

private slots:
    void initTestCase()
    {
        // Startup gets the path of a program in this folder; the folder is made, but no program
        // file is put there.
        std::filesystem::create_directories(path("bin"));
        positions::resetFileChoice();
        m_core = std::make_unique<TServerCore>();
        m_core->Startup(path("bin/quillfen"));
        // Set before the accounts are added so that their passwords are hashed at this cost. It
        // outlasts this object's work unless restored, which cleanupTestCase does.
        UsersSetHashCost(1, 8192);
        // "alice" and "ALICE" are accepted as two accounts, and the tests on names that differ
        // just in case depend on having both.
        for (const char *name : {"alice", "ALICE", "bob", "carol"})
        {
            TUserData record;
            record.user = name;
            QVERIFY(UsersAdd(record, "pw"));
        }
        // The windows come after the core and the accounts, since they show its tables.
        m_editor = std::make_unique<Tf_chat_room_editor>();
        m_view = std::make_unique<Tf_chat_room_view>();
    }

    // Takes things down in the reverse order of initTestCase: the windows go before the core whose
    // tables they show.
    void cleanupTestCase()
    {
        m_view.reset();
        m_editor.reset();
        m_core->Shutdown();
        m_core.reset();
        UsersSetDefaultHashCost();
    }

    void init()
    {
        ChatRoomsClear();
        QVERIFY(ChatRoomAdd("lobby"));
        // "Alice" matches neither account's spelling, so the editor has to ignore case to see that
        // the member and an account are the same name.
        QVERIFY(ChatUsersSet("lobby", {"Alice"}));
    }

    // The editor fills its lists when it is shown, so it must be hidden for the next test's show()
    // to count as a new showing. This also runs after a test that failed halfway.
    void cleanup()
    {
        m_editor->hide();
        m_view->hide();
    }

    void theEditorListsMembersAndTheOtherAccounts()
    {
        // The script collects the message boxes raised while it exists. takeCalls hands them over,
        // and an empty result means that no box appeared.
        dialogs::Script script;
        // The name is set before show() because showing the window is what loads the members of
        // that room.
        m_editor->setRoomName("lobby");
        m_editor->show();
        QCOMPARE(m_editor->windowTitle(), QStringLiteral("Chat Room Editor"));
        QCOMPARE(m_editor->members(), QStringList{"Alice"});
        QCOMPARE(m_editor->available(), (QStringList{"ALICE", "bob", "carol"})); // the first equal name went
        QVERIFY(script.takeCalls().empty());
        // Every control named here needs a name that a screen reader can speak.
        for (const char *name : {"roomname", "members", "available", "select", "remove", "apply", "cancel"})
            QVERIFY2(!child<QWidget>(m_editor.get(), name)->accessibleName().isEmpty(), name);
    }

    void selectAndRemoveMoveSeveralLinesAndSkipCaseDuplicates()
    {
        m_editor->setRoomName("lobby");
        m_editor->show();
        auto *membersList = child<QListWidget>(m_editor.get(), "members");
        auto *availableList = child<QListWidget>(m_editor.get(), "available");
        // Both lines leave the available list, but just bob is added to the members.
        selectNames(availableList, {"ALICE", "bob"});
        click(m_editor.get(), "select");
        QCOMPARE(m_editor->members(), (QStringList{"Alice", "bob"})); // ALICE is Alice already
        QCOMPARE(m_editor->available(), QStringList{"carol"});
        // The current row moves to the line added last, bob at index 1.
        QCOMPARE(membersList->currentRow(), 1);

        selectNames(membersList, {"Alice", "bob"});
        click(m_editor.get(), "remove");
        QCOMPARE(m_editor->members(), QStringList());
        // Removed names go to the end in the order they had as members, without sorting, and in
        // the members' spelling: "Alice" comes back, not "alice" or "ALICE".
        QCOMPARE(m_editor->available(), (QStringList{"carol", "Alice", "bob"}));
    }

    void anUnknownRoomGivesOneBoxPerShowing()
    {
        dialogs::Script script;
        m_editor->setRoomName("nope");
        m_editor->show();
        const auto calls = script.takeCalls();
        // Loading both lists for one showing must report the unknown room once, not once for each
        // list.
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].kind, Kind::Error);
        QCOMPARE(calls[0].text, QStringLiteral("Failed to locate chat room named nope."));
        QCOMPARE(m_editor->members(), QStringList());
        // Without members nothing is filtered out, so all four accounts are offered, both
        // spellings of alice included.
        QCOMPARE(m_editor->available(), (QStringList{"alice", "ALICE", "bob", "carol"}));
    }

    void newRoomWithAnEmptyNameAddsNothing()
    {
        dialogs::Script script;
        // Apply is clicked with the name box still empty; the window closes, and the flow itself
        // then reports the missing name.
        whenModal([this] { click(m_editor.get(), "apply"); });
        QVERIFY(!NewRoomFlow(nullptr, *m_editor));
        const auto calls = script.takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].text, QStringLiteral("No room name specified."));
        // The one room left is the lobby that init added.
        QCOMPARE(ChatRoomsCount(), 1);
    }

    void newRoomWithAnExistingNameFails()
    {
        dialogs::Script script;
        whenModal(
            [this]
            {
                child<QLineEdit>(m_editor.get(), "roomname")->setText("lobby");
                click(m_editor.get(), "apply");
            });
        QVERIFY(!NewRoomFlow(nullptr, *m_editor));
        const auto calls = script.takeCalls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0].text, QStringLiteral("Failed to add new chatroom with name lobby."));
        // No members were chosen in the window, so a flow that went on after the failed add would
        // have emptied the lobby.
        QCOMPARE(members("lobby"), std::vector<std::string>{"Alice"});
    }

    void newRoomAddsTheRoomWithItsMembers()
    {
        dialogs::Script script;
        // A name from earlier use is planted in the shared editor to show that the New Room flow
        // clears it.
        m_editor->setRoomName("left over");
        whenModal(
            [this]
            {
                QCOMPARE(m_editor->roomName(), QString()); // New Room starts empty
                child<QLineEdit>(m_editor.get(), "roomname")->setText("games");
                selectNames(child<QListWidget>(m_editor.get(), "available"), {"bob", "carol"});
                click(m_editor.get(), "select");
                click(m_editor.get(), "apply");
            });
        QVERIFY(NewRoomFlow(nullptr, *m_editor));
        QVERIFY(script.takeCalls().empty());
        QCOMPARE(members("games"), (std::vector<std::string>{"bob", "carol"}));

        // The same steps ended with cancel: the typed name must not become a room, and the index
        // of -1 says that none was found.
        whenModal(
            [this]
            {
                child<QLineEdit>(m_editor.get(), "roomname")->setText("cancelled");
                click(m_editor.get(), "cancel");
            });
        QVERIFY(!NewRoomFlow(nullptr, *m_editor));
        QCOMPARE(ChatRoomIndex("cancelled"), -1);
    }

    void modifyRoomReplacesMembersAndCancelChangesNothing()
    {
        dialogs::Script script;
        whenModal(
            [this]
            {
                // An existing room's name is locked while its members are edited.
                QVERIFY(!child<QLineEdit>(m_editor.get(), "roomname")->isEnabled());
                selectNames(child<QListWidget>(m_editor.get(), "available"), {"carol"});
                click(m_editor.get(), "select");
                click(m_editor.get(), "apply");
            });
        QVERIFY(ModifyRoomFlow(nullptr, *m_editor, "lobby"));
        // The same editor also serves New Room, so the flow must unlock the name box when it ends.
        QVERIFY(child<QLineEdit>(m_editor.get(), "roomname")->isEnabled());
        QCOMPARE(members("lobby"), (std::vector<std::string>{"Alice", "carol"}));

        whenModal(
            [this]
            {
                // The flow before this one ended with apply. If that answer were still set, the
                // cancel below would be taken for an apply.
                QVERIFY(!m_editor->execute()); // cleared at every showing
                selectNames(child<QListWidget>(m_editor.get(), "members"), {"Alice", "carol"});
                // The removal changes just the window's lists; the room keeps both members because
                // the flow writes them after an apply.
                click(m_editor.get(), "remove");
                click(m_editor.get(), "cancel");
            });
        QVERIFY(!ModifyRoomFlow(nullptr, *m_editor, "lobby"));
        QCOMPARE(members("lobby"), (std::vector<std::string>{"Alice", "carol"}));
        QVERIFY(script.takeCalls().empty());

        // An unknown room gives two boxes in a fixed order: one when the editor is shown and
        // cannot find it, one after apply when its members cannot be stored.
        whenModal([this] { click(m_editor.get(), "apply"); });
        QVERIFY(!ModifyRoomFlow(nullptr, *m_editor, "gone"));
        const auto calls = script.takeCalls();
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(calls[0].text, QStringLiteral("Failed to locate chat room named gone."));
        QCOMPARE(calls[1].text, QStringLiteral("Failed to add users to chat room with name gone."));
    }

    void theViewerShowsTheConversationInItsColours()
    {
        m_view->show();
        QCOMPARE(m_view->windowTitle(), QStringLiteral("Chat Room View"));
        QCOMPARE(child<QComboBox>(m_view.get(), "rooms")->currentText(), QStringLiteral("lobby"));
        // A screen reader hears the selector's caption as its name and the room as its value.
        QAccessibleInterface *selector = QAccessible::queryAccessibleInterface(child<QComboBox>(m_view.get(), "rooms"));
        QCOMPARE(selector->text(QAccessible::Name), QStringLiteral("Select Room:"));
        QCOMPARE(selector->text(QAccessible::Value), QStringLiteral("lobby"));
        QCOMPARE(selector->role(), QAccessible::ComboBox);
        // The text contains the character that also begins the field separator, to show how
        // storing and displaying differ.
        child<QLineEdit>(m_view.get(), "message")->setText("a|b");
        click(m_view.get(), "send");
        QCOMPARE(child<QLineEdit>(m_view.get(), "message")->text(), QStringLiteral("a|b")); // kept
        std::vector<std::string> stored;
        ChatMessagesGet("lobby", stored);
        QCOMPARE(stored.size(), size_t(1));
        // The stored line has the time, the name and the text, each followed by "| ". The bare "|"
        // inside the text is stored unchanged.
        QVERIFY(QString::fromStdString(stored[0]).endsWith(QStringLiteral("| admin| a|b| ")));

        // Calling tick() directly refreshes the view at once instead of waiting for the one-second
        // timer.
        m_view->tick();
        auto *conversation = child<QTextEdit>(m_view.get(), "conversation");
        // The time is the first field, taken from the stored line so that the test does not depend
        // on when it runs.
        const QString stamp = QString::fromStdString(stored[0]).section(QStringLiteral("| "), 0, 0);
        QCOMPARE(conversation->toPlainText(), stamp + QStringLiteral(", admin> a")); // up to the first "|"
        QList<QPair<QString, QColor>> parts;
        // Each fragment is a stretch of the first paragraph with one character format, so the loop
        // yields the line cut at its colour changes.
        for (auto it = conversation->document()->begin().begin(); !it.atEnd(); ++it)
            parts.append({it.fragment().text(), it.fragment().charFormat().foreground().color()});
        const QList<QPair<QString, QColor>> expected{{stamp, QColor(0, 128, 0)},
                                                     {", ", QColor(0, 0, 0)},
                                                     {"admin", QColor(255, 0, 0)},
                                                     {"> ", QColor(0, 0, 0)},
                                                     {"a", QColor(0, 0, 128)}};
        QCOMPARE(parts, expected);
        // characterCount includes the closing paragraph mark, so the last cursor position is one
        // less. The cursor stands there, behind the newest text.
        QCOMPARE(conversation->textCursor().position(), conversation->document()->characterCount() - 1);
    }

    void theRoomBoxKeepsItsPositionAndEmptiesWithoutRooms()
    {
        QVERIFY(ChatRoomAdd("b"));
        QVERIFY(ChatRoomAdd("c"));
        m_view->show();
        auto *rooms = child<QComboBox>(m_view.get(), "rooms");
        QCOMPARE(rooms->count(), 3);
        // The rooms are lobby, b and c, with b selected. After lobby is removed, index 1 is c: the
        // box keeps the position, not the name.
        rooms->setCurrentIndex(1);
        QVERIFY(ChatRoomRemove("lobby"));
        m_view->refreshRooms();
        QCOMPARE(rooms->currentIndex(), 1);
        QCOMPARE(rooms->currentText(), QStringLiteral("c"));

        // The conversation must hold something first, or the checks for an empty view would prove
        // nothing.
        QVERIFY(ChatMessageAdd("c", "admin", "old", "| "));
        m_view->tick();
        QVERIFY(!child<QTextEdit>(m_view.get(), "conversation")->toPlainText().isEmpty());
        ChatRoomsClear();
        m_view->refreshRooms(); // no rooms: nothing of the last room stays in view
        QCOMPARE(rooms->currentText(), QString());
        QCOMPARE(child<QTextEdit>(m_view.get(), "conversation")->toPlainText(), QString());
        m_view->tick();
        QCOMPARE(child<QTextEdit>(m_view.get(), "conversation")->toPlainText(), QString());

        rooms->setEditText("typed"); // a room that does not exist empties both views
        // The line is planted by hand, so the count of 0 shows that the tick cleared the list.
        child<QListWidget>(m_view.get(), "users")->addItem("stale");
        m_view->tick();
        QCOMPARE(child<QListWidget>(m_view.get(), "users")->count(), 0);
    }

    void aMemberWhoLogsInOnTheWebIsNoLongerStruckThroughWithinASecond()
    {
        m_port = FreePort();
        // The current settings are read, one field is changed and the whole set is written back,
        // so the other values stay as they were. The port must be in place before the server
        // starts.
        TSettingsValues v = SettingsGetAll();
        v.Port = m_port;
        SettingsSetAll(v);
        m_core->ToggleServer();
        QVERIFY(m_core->Running());
        // Both members have accounts, and neither has logged in yet.
        QVERIFY(ChatUsersSet("lobby", {"bob", "carol"}));

        m_view->show();
        auto *users = child<QListWidget>(m_view.get(), "users");
        // The macro keeps the event loop running while it waits, so the viewer's own timer does
        // the refresh here, not a direct tick().
        QTRY_COMPARE_WITH_TIMEOUT(users->count(), 2, 2000);
        for (int i = 0; i < 2; ++i)
        {
            QVERIFY(users->item(i)->font().strikeOut());
            QCOMPARE(users->item(i)->foreground().color(), QColor(Qt::gray));
        }

        // The password is the one given to each account in initTestCase. Content-Length is
        // computed from this text, 24 bytes here, so the two cannot drift apart.
        const std::string body = "username=bob&password=pw";
        const Response reply = Exchange(m_port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                                "Content-Length: " +
                                                    std::to_string(body.size()) + "\r\n\r\n" + body);
        QCOMPARE(reply.status, 200);
        QVERIFY(ChatActiveUserIs("bob"));
        QElapsedTimer clock;
        // Timing starts after the login is confirmed, so it measures the viewer's delay and not
        // the web request.
        clock.start();
        // The wait allows 2000 ms, but the check after it accepts 1500 at most, so a late refresh
        // is reported with its measured time.
        QTRY_VERIFY_WITH_TIMEOUT(!users->item(0)->font().strikeOut(), 2000);
        QVERIFY2(clock.elapsed() <= 1500, // the next one-second tick, with room for a loaded machine
                 qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(users->item(0)->text(), QStringLiteral("bob"));
        QVERIFY(users->item(1)->font().strikeOut()); // carol is still away
        // A second toggle stops the server, so it is not left running for the next test.
        m_core->ToggleServer();
    }

    void theEditorsPlaceIsKeptInSectionChatRoomEditor()
    {
        dialogs::Script script;
        m_editor->setRoomName("lobby");
        m_editor->show();
        m_editor->resize(640, 480);
        m_editor->hide();
        // The editor is destroyed before the file is read, so its place has been written by then.
        m_editor.reset();
        const TIniFile ini(positions::filePath());
        // The default of 0 differs from the expected size, so a missing key fails the comparison.
        QCOMPARE(ini.ReadInteger("ChatRoomEditor", "Width", 0), 640);
        QCOMPARE(ini.ReadInteger("ChatRoomEditor", "Height", 0), 480);
        // A new editor must take up the stored size. It is also needed because cleanup, which runs
        // right after this test, calls hide() on m_editor.
        m_editor = std::make_unique<Tf_chat_room_editor>();
        QCOMPARE(m_editor->size(), QSize(640, 480));
    }
};

// The class has Q_OBJECT in a .cpp file, so the moc output is included below, after the class it
// refers to.
QTEST_MAIN(ChatRoomWindowsTest)
#include "u_chat_rooms_test.moc"
