// The chat room table, its active chat users and the rooms file, on real files in a temporary folder.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_ini.h"
#include "config/u_text.h"
#include "support/loaded_core.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace
{
    // 13 December 2013, 22:40:11 and 23:15:02 local time.
    const double Created = DateTimeFromUnix(1386974411);
    // 34 minutes and 51 seconds are 2091 seconds. Times are counted in days, so that is divided by
    // 86400 before it is added: 22:40:11 becomes 23:15:02.
    const double Posted = Created + (34.0 * 60 + 51) / 86400.0;

    // The table with the data folder in a temporary folder and a clock the test sets.
    class ChatTable : public ::testing::Test
    {
    protected:
        // The rooms take their times from m_now, so a test dates a room or a message by setting
        // m_now before adding it.
        void SetUp() override
        {
            ChatRoomsSetClock([this] { return m_now; });
        }
        // The clock holds this fixture's address and has to be removed before the fixture is
        // destroyed.
        void TearDown() override { ChatRoomsSetClock({}); }
        fs::path roomsFile() const { return m_core.path() / "chatrooms.dat"; }
        std::string debugLog() const { return m_core.debugLog(); }
        // Returns a copy that later changes to the table do not touch. For a missing room the test
        // is marked as failed and an empty room comes back, so the caller still runs on.
        static TChatRoom room(const std::string &name)
        {
            TChatRoom r;
            EXPECT_TRUE(ChatRoomGet(name, r)) << name;
            return r;
        }

        LoadedCore m_core{{.chat = true}};
        double m_now = Created;
    };
} // namespace

TEST_F(ChatTable, RoomNamesAreCaseSensitiveAndUnique)
{
    EXPECT_TRUE(ChatRoomAdd("lobby"));
    EXPECT_TRUE(ChatRoomAdd("Lobby"));
    EXPECT_TRUE(ChatRoomsUpdated());
    EXPECT_FALSE(ChatRoomsUpdated()); // reading the flag clears it

    EXPECT_FALSE(ChatRoomAdd("lobby"));
    EXPECT_FALSE(ChatRoomsUpdated()); // a refused add changes nothing
    EXPECT_EQ(ChatRoomsCount(), 2);
    // The index follows the order of adding, starting at 0, and -1 means that no room has exactly
    // this name.
    EXPECT_EQ(ChatRoomIndex("Lobby"), 1);
    EXPECT_EQ(ChatRoomIndex("LOBBY"), -1);
    EXPECT_EQ(room("lobby").Created, Created);
    EXPECT_TRUE(ChatRoomAdd("")); // callers check names
}

TEST_F(ChatTable, ActiveUsersIgnoreLetterCaseAndLogEachChangeOnce)
{
    // Reads the flag to clear it, so that the check further down speaks only of the changes to
    // active users.
    ChatRoomsUpdated();
    ChatActiveUserAdd("Anna");
    ChatActiveUserAdd("anna");
    ChatActiveUserAdd("Björn");
    ChatActiveUserAdd("BJÖRN"); // every letter folds, not only the ASCII ones
    ChatActiveUserAdd("Émile");
    ChatActiveUserAdd("éMILE");
    // The first spelling added is the one that stays, and the order is that of adding.
    EXPECT_THAT(ChatActiveUsers(), ElementsAre("Anna", "Björn", "Émile"));
    EXPECT_TRUE(ChatActiveUserIs("ANNA"));
    EXPECT_TRUE(ChatActiveUserIs("émile"));
    EXPECT_FALSE(ChatActiveUserIs("Emile")); // a letter with an accent is another letter

    // Removing a user who is not active does nothing and, as the log check below shows, writes no
    // line.
    ChatActiveUserRemove("nobody");
    ChatActiveUserRemove("aNNa");
    EXPECT_FALSE(ChatActiveUserIs("Anna"));
    EXPECT_THAT(ChatActiveUsers(), ElementsAre("Björn", "Émile"));
    EXPECT_FALSE(ChatRoomsUpdated()); // active users never raise the flag

    const std::string log = debugLog();
    // The search respects letter case, so not finding "anna" shows that the second add logged
    // nothing.
    EXPECT_EQ(log.find("Active chat user added: anna"), std::string::npos);
    EXPECT_NE(log.find("Active chat user added: Anna\r\n"), std::string::npos);
    // A removal finds its user in any letter case but logs the spelling it was called with, here
    // aNNa for the stored Anna.
    EXPECT_NE(log.find("Active chat user removed: aNNa\r\n"), std::string::npos);
    EXPECT_EQ(log.find("nobody"), std::string::npos);
}

// The oldest messages go first: 600 - 513 = 87, so messages 0 to 86 are dropped, number 87 becomes
// the first and 599 stays the last.
TEST_F(ChatTable, SixHundredMessagesKeepTheNewest513)
{
    ASSERT_TRUE(ChatRoomAdd("lobby"));
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(ChatMessageAdd("lobby", "admin", std::to_string(i), "| "));
    std::vector<std::string> messages;
    ChatMessagesGet("lobby", messages);
    ASSERT_EQ(messages.size(), 513u);
    // The separators on both sides keep 87 from matching inside a longer number.
    EXPECT_THAT(messages.front(), HasSubstr("| admin| 87| "));
    EXPECT_THAT(messages.back(), HasSubstr("| admin| 599| "));
}

TEST_F(ChatTable, MessageLinesCarryTimeAuthorAndText)
{
    ASSERT_TRUE(ChatRoomAdd("lobby"));
    // Clears the flag raised by the new room, so the last check of this test concerns the messages
    // alone.
    ASSERT_TRUE(ChatRoomsUpdated());
    // The message gets a later time than the room, so mixing up the two would show.
    m_now = Posted;
    EXPECT_TRUE(ChatMessageAdd("lobby", "admin", "hello", "| "));
    // The old entry shows that the call replaces the contents of the vector and does not append to
    // them.
    std::vector<std::string> messages{"stale"};
    ChatMessagesGet("lobby", messages);
    // The separator follows each field, the last one included, which is why the line ends in "| ".
    EXPECT_THAT(messages, ElementsAre(DateTimeText(Posted) + "| admin| hello| "));

    const std::string before = debugLog();
    EXPECT_FALSE(ChatMessageAdd("attic", "admin", "hello", "| "));
    EXPECT_EQ(debugLog(), before); // nothing logged for a missing room
    // A missing room empties the vector, so the messages of the room read before cannot be taken
    // for its own.
    ChatMessagesGet("attic", messages);
    EXPECT_THAT(messages, IsEmpty());
    EXPECT_FALSE(ChatRoomsUpdated()); // messages never raise the flag
}

TEST_F(ChatTable, MembersAreCopiedInAndOutWithTheirDebugLines)
{
    ASSERT_TRUE(ChatRoomAdd("lobby"));
    ASSERT_TRUE(ChatRoomsUpdated());
    EXPECT_TRUE(ChatUsersSet("lobby", {"alice", "bob", "carol"}));
    // Each check of the flag also clears it, so every call that should raise it is followed by its
    // own check.
    EXPECT_TRUE(ChatRoomsUpdated());
    std::vector<std::string> users{"stale"};
    EXPECT_TRUE(ChatUsersGet("lobby", users));
    EXPECT_THAT(users, ElementsAre("alice", "bob", "carol"));
    EXPECT_TRUE(ChatRoomsUpdated()); // a successful get raises the flag too

    // A failed get still empties the vector, and neither of the failed calls raises the flag.
    EXPECT_FALSE(ChatUsersGet("attic", users));
    EXPECT_THAT(users, IsEmpty());
    EXPECT_FALSE(ChatUsersSet("attic", {"x"}));
    EXPECT_FALSE(ChatRoomsUpdated());

    std::vector<std::string> lines;
    ChatRoomsList(lines, "||");
    // A list line holds the name and the number of members, each followed by the separator.
    EXPECT_THAT(lines, ElementsAre("lobby||3||"));

    const std::string log = debugLog();
    for (const std::string_view line :
         {"ChatUsersSet: lobby, 3 items.\r\n", "ChatUsersGet: lobby, 3 items.\r\n",
          "ChatUsersGet: Failed to locate attic.\r\n", "ChatUsersSet: Failed to locate attic.\r\n"})
    {
        SCOPED_TRACE(line);
        EXPECT_NE(log.find(line), std::string::npos);
    }
}

TEST_F(ChatTable, RemovingTheFirstRoomKeepsTheOthersWhole)
{
    // The rooms differ in time, member and message, so any part left behind when the entries move
    // up would be noticed.
    for (const char *name : {"a", "b", "c"})
    {
        // Adds a whole day, since times count days.
        m_now += 1.0;
        ASSERT_TRUE(ChatRoomAdd(name));
        ASSERT_TRUE(ChatUsersSet(name, {std::string("member of ") + name}));
        ASSERT_TRUE(ChatMessageAdd(name, "admin", std::string("in ") + name, "| "));
    }
    // Copied before the removal, while the room is at index 2; afterwards it is at index 1 and has
    // to be equal in every part.
    const TChatRoom c = room("c");
    EXPECT_FALSE(ChatRoomRemove("x"));
    EXPECT_TRUE(ChatRoomRemove("a"));
    EXPECT_EQ(ChatRoomIndex("b"), 0);
    EXPECT_EQ(ChatRoomIndex("c"), 1);
    const TChatRoom moved = room("c");
    EXPECT_EQ(moved.Users, c.Users);
    EXPECT_EQ(moved.Messages, c.Messages);
    EXPECT_EQ(moved.Created, c.Created);
}

TEST_F(ChatTable, RoomsFileRoundTripsRoomsMembersMessagesAndTimes)
{
    ASSERT_TRUE(ChatRoomAdd("lobby"));
    ASSERT_TRUE(ChatUsersSet("lobby", {"alice", "bob"}));
    m_now = Posted;
    ASSERT_TRUE(ChatMessageAdd("lobby", "admin", "hello", "| "));
    // The second room is dated two days after the first, so that each has to get its own time
    // back.
    m_now = Created + 2;
    ASSERT_TRUE(ChatRoomAdd("empty room"));
    ChatRoomsSave();

    const std::string text = readFile(roomsFile());
    // Numbering starts at 0 and each count stands before its entries. The second room follows
    // directly, so the expected text also rules out extra keys between the two.
    EXPECT_THAT(text, HasSubstr("[common]\ncount=2\n[room0]\nname=lobby\nsubject=\ncreated=" + DateTimeText(Created) +
                                "\nusers=2\nuser0=alice\nuser1=bob\nmessages=1\nmessage0=" + DateTimeText(Posted) +
                                "| admin| hello| \n[room1]\nname=empty room\n"));
    // Only the owner may read or write the file, since it holds private conversations.
    EXPECT_EQ(fs::status(roomsFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Empties the table, so that what is found afterwards must come from the file. The fresh table
    // raises the flag itself; the check before loading clears it, and the one after loading then
    // belongs to the load.
    ChatRoomsFree();
    ChatRoomsInit();
    ASSERT_TRUE(ChatRoomsUpdated());
    ChatRoomsLoad();
    EXPECT_TRUE(ChatRoomsUpdated());
    ASSERT_EQ(ChatRoomsCount(), 2);
    const TChatRoom lobby = room("lobby");
    EXPECT_EQ(lobby.Subject, "");
    EXPECT_DOUBLE_EQ(lobby.Created, Created);
    EXPECT_THAT(lobby.Users, ElementsAre("alice", "bob"));
    // Values lose their surrounding blanks, so the line's last blank is gone.
    EXPECT_THAT(lobby.Messages, ElementsAre(DateTimeText(Posted) + "| admin| hello|"));
    EXPECT_DOUBLE_EQ(room("empty room").Created, Created + 2);
}

TEST_F(ChatTable, SavingFewerRoomsLeavesOldSectionsThatLoadingIgnores)
{
    // The first save writes the sections room0 to room4, with three members in room0.
    for (const char *name : {"r0", "r1", "r2", "r3", "r4"})
        ASSERT_TRUE(ChatRoomAdd(name));
    ASSERT_TRUE(ChatUsersSet("r0", {"u0", "u1", "u2"}));
    ChatRoomsSave();
    // r1 and r4 remain and move to the indexes 0 and 1, so the second save writes them over room0
    // and room1.
    for (const char *name : {"r0", "r2", "r3"})
        ASSERT_TRUE(ChatRoomRemove(name));
    ASSERT_TRUE(ChatUsersSet("r1", {"solo"}));
    ChatRoomsSave();

    const TIniFile ini(roomsFile().string());
    // The count decides how much is loaded. That is why the old sections room2 to room4 can stay
    // in the file without coming back as rooms.
    EXPECT_EQ(ini.ReadInteger("common", "count", -1), 2);
    for (const char *section : {"room2", "room3", "room4"})
    {
        SCOPED_TRACE(section);
        EXPECT_TRUE(ini.SectionExists(section));
    }
    // This key was written for r0, but the section now belongs to r1. With users=1, loading stops
    // before it, and r1 gets just its one member.
    EXPECT_EQ(ini.ReadString("room0", "user2", ""), "u2"); // a key beyond the new count stays

    ChatRoomsLoad();
    std::vector<std::string> lines;
    ChatRoomsList(lines, "||");
    EXPECT_THAT(lines, ElementsAre("r1||1||", "r4||0||"));
}

TEST_F(ChatTable, DamagedCountsAndTimesReadAsZeroOrEmpty)
{
    struct Case
    {
        std::string_view name;
        const char *file;               // nullptr: no file at all
        std::vector<std::string> rooms; // ChatRoomsList lines after loading
    };
    // A count that is not wholly a number, such as "1z", or that is negative reads as 0. A valid
    // count is kept even if entries are missing: users=2 with one name gives two members, and a
    // missing section gives a room without a name. Loading therefore accepts several unnamed
    // rooms, although ChatRoomAdd refuses a second room of the same name.
    const std::array Cases{
        Case{"no file", nullptr, {}},
        Case{"no count", "[room0]\nname=a\n", {}},
        Case{"count not a number", "[common]\ncount=two\n[room0]\nname=a\n", {}},
        Case{"negative count", "[common]\ncount=-4\n[room0]\nname=a\n", {}},
        Case{"counts not numbers", "[common]\ncount=1\n[room0]\nname=a\nusers=x\nuser0=u\nmessages=1z\n", {"a||0||"}},
        Case{"negative member count", "[common]\ncount=1\n[room0]\nname=a\nusers=-1\nuser0=u\n", {"a||0||"}},
        Case{"missing member", "[common]\ncount=1\n[room0]\nname=a\nusers=2\nuser1=u\n", {"a||2||"}},
        Case{"room section missing", "[common]\ncount=2\n[room0]\nname=a\n", {"a||0||", "||0||"}},
        Case{"count past the file's sections", "[common]\ncount=3\n", {"||0||", "||0||", "||0||"}},
        Case{"quoted name", "[common]\ncount=1\n[room0]\nname= \"a b\" \n", {"a b||0||"}},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        // The file of the previous case has to go, or the case without a file would read it.
        fs::remove(roomsFile());
        if (c.file) writeFile(roomsFile(), c.file);
        // Loading replaces the table even when there is nothing to read, so this room must never
        // appear in the result.
        ASSERT_TRUE(ChatRoomAdd("stale"));
        ChatRoomsLoad();
        std::vector<std::string> lines;
        ChatRoomsList(lines, "||");
        EXPECT_EQ(lines, c.rooms);
    }

    // A time that cannot be read becomes 0. The missing user0 stays as an empty name, so bob keeps
    // his place as the second member.
    writeFile(roomsFile(), "[common]\ncount=1\n[room0]\nname=a\ncreated=yesterday\nusers=2\nuser1=bob\n");
    ChatRoomsLoad();
    const TChatRoom a = room("a");
    EXPECT_EQ(a.Created, 0.0);
    EXPECT_THAT(a.Users, ElementsAre("", "bob"));
}

TEST_F(ChatTable, AHugeCountInADamagedFileStaysWithinTheFile)
{
    // The file has seven lines but claims two billion rooms, members and messages. Taken at their
    // word, these counts would use up the memory before loading finished.
    writeFile(roomsFile(), "[common]\ncount=2000000000\n[room0]\nname=a\nusers=2000000000\nuser0=alice\n"
                           "messages=2000000000\n");
    ChatRoomsLoad();
    const std::int32_t rooms = ChatRoomsCount();
    // The limit must not throw away what is really there: the one room and its member are still
    // loaded.
    EXPECT_GE(rooms, 1);
    EXPECT_LE(rooms, 8); // never more entries than the file has lines
    const TChatRoom a = room("a");
    ASSERT_FALSE(a.Users.empty());
    EXPECT_EQ(a.Users.front(), "alice");
    EXPECT_LE(a.Users.size() + a.Messages.size(), 8u);
}

TEST_F(ChatTable, LongValuesAreCutAndLineBreaksNeverReachTheFile)
{
    ASSERT_TRUE(ChatRoomAdd("lobby"));
    // The text alone is longer than a value may be, so the line read back is cut to 2047
    // characters, its time and author included.
    ASSERT_TRUE(ChatMessageAdd("lobby", "admin", std::string(3000, 'x'), "| "));
    // Written as it is, this text would start a second [common] section with a count of 0. Each
    // line-break character becomes a blank instead, so "\n" gives one blank and "\r\n" two.
    ASSERT_TRUE(ChatMessageAdd("lobby", "admin", "one\n[common]\ncount=0\r\ntwo", "| "));
    ChatRoomsSave();
    ChatRoomsLoad();
    ASSERT_EQ(ChatRoomsCount(), 1);
    std::vector<std::string> messages;
    ChatMessagesGet("lobby", messages);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].size(), 2047u);
    // The line ends in "|" because the blank after it is lost when the value is read.
    EXPECT_THAT(messages[1], HasSubstr("| admin| one [common] count=0  two|"));
}

TEST_F(ChatTable, AFailedSaveNamesTheFileAndKeepsThePreviousOne)
{
    ASSERT_TRUE(ChatRoomAdd("lobby"));
    ChatRoomsSave();
    const std::string previous = readFile(roomsFile());
    // Makes the new file longer than the 1024 bytes allowed below, so that the save also fails
    // when the test runs as the super-user.
    ASSERT_TRUE(ChatRoomAdd(std::string(4096, 'r')));

    // The folder becomes read-only; the super-user ignores that, so a file size limit stands in.
    fs::permissions(m_core.path(), fs::perms::owner_read | fs::perms::owner_exec);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const bool root = ::geteuid() == 0;
    // Going over the file size limit sends SIGXFSZ, which ends the process by default. Ignored, it
    // leaves the write to fail with an error that the save can report.
    if (root)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        // Lowers only the soft limit; the hard limit stays, so the old value can be set again
        // afterwards.
        rlimit small = old;
        small.rlim_cur = 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    std::string message;
    // The message is kept and checked later, so that the limit and the permissions are restored
    // first. If the save does not throw, the message stays empty and the comparison below fails.
    try
    {
        ChatRoomsSave();
    }
    catch (const std::runtime_error &e)
    {
        message = e.what();
    }
    // Has to come before the checks: the test still needs to read the folder, write to it and let
    // it be removed.
    if (root) ::setrlimit(RLIMIT_FSIZE, &old);
    fs::permissions(m_core.path(), fs::perms::owner_all);

    EXPECT_EQ(message, "Unable to write to " + roomsFile().string());
    // The old contents must be complete, not merely present: a failed save may not leave a
    // shortened file behind.
    EXPECT_EQ(readFile(roomsFile()), previous);
    // No half-written helper file may remain. The dot at the end of the prefix leaves out
    // chatrooms.dat itself.
    for (const fs::directory_entry &entry : fs::directory_iterator(m_core.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("chatrooms.dat.")) << entry.path();
    EXPECT_TRUE(ChatRoomAdd("after")); // the lock was released
}

TEST_F(ChatTable, ConnectionThreadsChangeActiveUsersWhileTheRoomsAreSaved)
{
    ASSERT_TRUE(ChatRoomAdd("lobby"));
    std::vector<std::thread> threads;
    // Each thread works with a name of its own, so the threads compete for the table but never
    // undo each other's changes, and the result is certain.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [t]
            {
                const std::string name = "user" + std::to_string(t);
                for (int i = 0; i < 50; ++i)
                {
                    // The results are not checked here; the point is that adding, asking and
                    // removing overlap with the saves and loads of the main thread.
                    ChatActiveUserAdd(name);
                    ChatActiveUserIs(name);
                    ChatActiveUserRemove(name);
                }
                // The loop ends with a removal, so this last add leaves one active user for each
                // of the four threads.
                ChatActiveUserAdd(name);
            });
    // Loading replaces the rooms but must leave the active users alone; otherwise a load that came
    // after a thread's last add would make the final count too small.
    for (int i = 0; i < 5; ++i)
    {
        ChatRoomsSave();
        ChatRoomsLoad();
    }
    // All threads have to be finished before the users are counted, and a std::thread destroyed
    // without a join would end the program.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(ChatActiveUsers().size(), 4u);
    EXPECT_EQ(ChatRoomsCount(), 1);
}
