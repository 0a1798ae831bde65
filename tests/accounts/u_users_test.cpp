/*
 * Exercises the account table through its free functions: editing, login, sorting, path lookup,
 * and saving to accounts.list with its backup. A test fills the table with UsersAdd or a
 * hand-written file, acts on it, then compares records, listings or the raw file text. The table
 * is shared state behind those functions, so the steps within a test build on each other.
 * UsersGetByLogin takes a password, while UsersLogin, UsersTouch, UsersResolvePath and
 * UsersVirtualDirs take a key, which is the stored hash read from UsersGet(i).pass.
 */
#include "accounts/u_users.h"

#include <array>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"
#include "config/u_text.h"

namespace
{
    using UsersTable = AccountsFixture;

    // Without a nick the user name serves for both, so a login result can be recognised by either
    // field.
    TUserData account(const std::string &user, const std::string &nick = "")
    {
        TUserData u;
        u.user = user;
        u.nick = nick.empty() ? user : nick;
        return u;
    }

    // The four flags alternate between true and false, so two neighbours swapped on saving or
    // loading would show. The negative speed checks that the sign survives, and virtualdir
    // contains '=' and ';' to check that the file format leaves them alone. The password and
    // address are left out because UsersAdd and UsersTouch supply them.
    TUserData fullAccount()
    {
        TUserData u;
        u.user = "anna";
        u.nick = "Anna K.";
        u.curr = "/home/anna/Music/";
        u.action = "/music/a.mp3";
        u.virtualdir = "music=/home/anna/Music/;photos=/srv/Photos 2012/;";
        u.filecontrol = "kept as it is";
        u.allow_upload = true;
        u.allow_makedirectory = false;
        u.allow_deletefile = true;
        u.allow_deletedirectory = false;
        u.uploadspeed = 5000;
        u.downloadspeed = -7;
        return u;
    }

    // Returns the user names in table order, which lets a test compare contents and order in one
    // step.
    std::vector<std::string> names()
    {
        std::vector<std::string> lines;
        UsersList(lines, true);
        return lines;
    }
} // namespace

TEST_F(UsersTable, SavesEveryKeyInOrderAndLoadsItBack)
{
    ASSERT_TRUE(UsersAdd(fullAccount(), "secret"));
    ASSERT_TRUE(UsersAdd(account("bob"), "hunter2"));
    // The empty last two arguments leave curr and action as they were, which the expected "curr="
    // and "acti=" lines below rely on.
    UsersTouch("anna", UsersGet(0).pass, "10.0.0.5", "", "");
    const TUserData before = UsersGet(0);
    EXPECT_TRUE(UsersSave(dir.folder()));

    const std::string text = dir.read("accounts.list");
    // Listed in the order in which they must appear in the file. The hash is given by its prefix
    // alone, since its salt differs on every run.
    const std::array keys{"user=anna",
                          "pass=$argon2id$",
                          "nick=Anna K.",
                          "addr=10.0.0.5",
                          "curr=/home/anna/Music/",
                          "acti=/music/a.mp3",
                          "virt=music=/home/anna/Music/;photos=/srv/Photos 2012/;",
                          "file=kept as it is",
                          "allowupload=1",
                          "allowmakedir=0",
                          "allowdel=1",
                          "allowremdir=0",
                          "uploadspeed=5000",
                          "downloadspeed=-7",
                          "allowshare=0",
                          "[user1]",
                          "user=bob"};
    std::size_t at = text.find("[users]");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(text.find("users=2", at), std::string::npos);
    at = text.find("[user0]");
    // Each search starts where the previous key was found. A key that comes too early in the file
    // is therefore missed, and the assertion in the next round stops the test.
    for (const char *key : keys)
    {
        SCOPED_TRACE(key);
        ASSERT_NE(at, std::string::npos);
        at = text.find(key, at);
    }
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);

    // Empties the table in memory, so the values compared below can come from nowhere but the
    // file.
    UsersFree();
    UsersInit();
    EXPECT_TRUE(UsersLoad(dir.folder()));
    ASSERT_EQ(UsersCount(), 2);
    const TUserData after = UsersGet(0);
    EXPECT_EQ(after.user, before.user);
    // An equal hash shows that loading recognises a stored hash and does not hash it a second
    // time.
    EXPECT_EQ(after.pass, before.pass);
    EXPECT_EQ(after.nick, before.nick);
    EXPECT_EQ(after.addr, "10.0.0.5");
    EXPECT_EQ(after.curr, before.curr);
    EXPECT_EQ(after.action, before.action);
    EXPECT_EQ(after.virtualdir, before.virtualdir);
    EXPECT_EQ(after.filecontrol, before.filecontrol);
    EXPECT_EQ(after.allow_upload, true);
    EXPECT_EQ(after.allow_makedirectory, false);
    EXPECT_EQ(after.allow_deletefile, true);
    EXPECT_EQ(after.allow_deletedirectory, false);
    EXPECT_EQ(after.uploadspeed, 5000);
    EXPECT_EQ(after.downloadspeed, -7);
    // None of the keys listed above carries the time of last access, so a loaded account starts at
    // zero.
    EXPECT_EQ(after.lastaccess, 0.0);
    EXPECT_EQ(UsersGetByLogin("bob", "hunter2").user, "bob");
    EXPECT_TRUE(UsersModified());
}

// The count in [users] decides how many sections are accounts. With users=2 and five sections, u2
// to u4 are ignored.
TEST_F(UsersTable, IgnoresSectionsBeyondTheCountAndKeepsThemOnSave)
{
    std::string file = "[users]\nusers=2\n";
    for (int i = 0; i < 5; ++i)
        file += "[user" + std::to_string(i) + "]\nuser=u" + std::to_string(i) + "\n";
    dir.write("accounts.list", file);
    ASSERT_TRUE(UsersLoad(dir.folder()));
    EXPECT_EQ(names(), (std::vector<std::string>{"u0", "u1"}));

    // u1 moves up to index 0 and the count drops to 1, while the file still holds higher sections
    // from before.
    ASSERT_TRUE(UsersRemove(0));
    UsersSave(dir.folder());
    const std::string saved = dir.read("accounts.list");
    EXPECT_NE(saved.find("users=1"), std::string::npos);
    EXPECT_NE(saved.find("user=u4"), std::string::npos); // leftover sections stay in the file

    // Loading must again go by the count, or the leftover sections would come back as accounts.
    UsersLoad(dir.folder());
    EXPECT_EQ(names(), (std::vector<std::string>{"u1"}));
}

TEST_F(UsersTable, LoadsBadFilesAsTheirRulesSay)
{
    struct Case
    {
        const char *name;
        const char *file; // nullptr: no file at all
        bool loaded;
        std::vector<std::string> users;
    };
    // A gap inside a modest count becomes a blank account, so later ones keep their index: users=3
    // with user0 and user2 gives "a", "", "c". A huge count must not create blanks by the million:
    // 2147483647 with two sections gives just those two. Negative, missing and non-numeric counts
    // all give an empty table, yet the load succeeds.
    const std::array Cases{
        Case{"no file", nullptr, false, {}},
        Case{"empty file", "", true, {}},
        Case{"negative count", "[users]\nusers=-3\n[user0]\nuser=a\n", true, {}},
        Case{"missing count", "[user0]\nuser=a\n", true, {}},
        Case{"count not a number", "[users]\nusers=two\n[user0]\nuser=a\n", true, {}},
        Case{"count past the sections",
             "[users]\nusers=2147483647\n[user0]\nuser=a\n[user1]\nuser=b\n",
             true,
             {"a", "b"}},
        Case{"trailing sections missing", "[users]\nusers=3\n[user0]\nuser=a\n", true, {"a", "", ""}},
        Case{"a middle section missing", "[users]\nusers=3\n[user0]\nuser=a\n[user2]\nuser=c\n", true, {"a", "", "c"}},
        Case{"sections in any letter case", "[USERS]\nUsers=1\n[User0]\nUSER=a\n", true, {"a"}},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        // Clears away the file of the case before; remove() accepts that there may be none.
        std::filesystem::remove(dir.file("accounts.list"));
        if (c.file) dir.write("accounts.list", c.file);
        EXPECT_EQ(UsersLoad(dir.folder()), c.loaded);
        EXPECT_EQ(names(), c.users);
    }
}

TEST_F(UsersTable, MissingKeysAndNonNumbersGiveDefaults)
{
    // None of the three values is a whole number. "12k" is the telling one: it must give 0, not
    // the 12 it starts with.
    dir.write("accounts.list", "[users]\nusers=1\n[user0]\nuser=bob\nallowupload=yes\nuploadspeed=fast\n"
                               "downloadspeed=12k\n");
    ASSERT_TRUE(UsersLoad(dir.folder()));
    const TUserData u = UsersGet(0);
    EXPECT_EQ(u.user, "bob");
    EXPECT_EQ(u.pass, "");
    EXPECT_EQ(u.nick, "");
    EXPECT_EQ(u.addr, "");
    EXPECT_EQ(u.virtualdir, "");
    EXPECT_FALSE(u.allow_upload);
    EXPECT_FALSE(u.allow_deletefile);
    EXPECT_EQ(u.uploadspeed, 0);
    EXPECT_EQ(u.downloadspeed, 0);
    // An account without a password cannot log in, not even with an empty one.
    EXPECT_EQ(UsersGetByLogin("bob", "").user, "");
    // The stored key and the given key are both empty and so equal, but this must not count as a
    // match.
    EXPECT_EQ(UsersLogin("bob", ""), -1);
}

TEST_F(UsersTable, PlainPasswordInTheFileBecomesAHash)
{
    dir.write("accounts.list", "[users]\nusers=1\n[user0]\nuser=anna\npass=plain words\n");
    ASSERT_TRUE(UsersLoad(dir.folder()));
    const TUserData u = UsersGet(0);
    EXPECT_TRUE(u.pass.starts_with("$argon2id$"));
    EXPECT_EQ(UsersGetByLogin("anna", "plain words").user, "anna");
    // The start of the password is not enough.
    EXPECT_EQ(UsersGetByLogin("anna", "plain").user, "");

    UsersSave(dir.folder());
    const std::string saved = dir.read("accounts.list");
    EXPECT_EQ(saved.find("plain words"), std::string::npos);
    // The file must hold the very hash already in memory; hashing again on save would give another
    // salt and change the key.
    EXPECT_NE(saved.find("pass=" + u.pass), std::string::npos);
}

// The backup is made by the first save that finds an earlier file, and it holds that file's
// accounts. Here it is the second save, so the backup knows "first" but not "second".
TEST_F(UsersTable, KeepsOneLastingBackupAndRestoresIt)
{
    UsersAdd(account("first"), "p");
    UsersSave(dir.folder());
    EXPECT_FALSE(std::filesystem::exists(dir.file("accounts.list.old"))); // nothing to back up yet

    UsersAdd(account("second"), "p");
    UsersSave(dir.folder());
    const std::string backup = dir.read("accounts.list.old");
    EXPECT_NE(backup.find("user=first"), std::string::npos);
    EXPECT_EQ(backup.find("user=second"), std::string::npos);

    UsersAdd(account("third"), "p");
    UsersSave(dir.folder());
    EXPECT_EQ(dir.read("accounts.list.old"), backup); // later saves never replace it

    // Losing the main file makes the load fall back to the backup. The later accounts are gone,
    // accounts.list exists again, and the log records the restoring.
    std::filesystem::remove(dir.file("accounts.list"));
    ASSERT_TRUE(UsersLoad(dir.folder()));
    EXPECT_EQ(names(), (std::vector<std::string>{"first"}));
    EXPECT_TRUE(std::filesystem::exists(dir.file("accounts.list")));
    EXPECT_NE(debugLog().find("Backup user file restored."), std::string::npos);
}

// An account is added first to show that even a load that fails replaces the table instead of
// leaving the old contents.
TEST_F(UsersTable, NoBackupMeansEmptyTableAndNothingLogged)
{
    UsersAdd(account("gone"), "p");
    EXPECT_FALSE(UsersLoad(dir.folder()));
    EXPECT_EQ(UsersCount(), 0);
    EXPECT_EQ(debugLog(), "");
}

TEST_F(UsersTable, AFailedSaveIsAnErrorAndLeavesTheOldFileWhole)
{
    UsersAdd(account("anna"), "p");
    UsersSave(dir.folder());
    UsersSave(dir.folder()); // makes the backup, so the next save only writes the file
    const std::string before = dir.read("accounts.list");
    // Makes the next file much longer than the saved one, so that it runs into the size limit
    // below. Together with anna the table now holds 41 accounts.
    for (int i = 0; i < 40; ++i)
        UsersAdd(account("user" + std::to_string(i)), "p");

    using Undo = std::function<void()>;
    // fail() sets up the trouble and returns the function that ends it, so each case carries its
    // own clean-up.
    struct Case
    {
        const char *name;
        bool bindsRoot;             // false: the super-user writes regardless
        std::function<Undo()> fail; // makes writing fail; returns what puts things back
    };
    const std::array Cases{
        // A file size limit makes every write past it fail as on a full disk.
        Case{"a full disk", true,
             [&]
             {
                 rlimit old{};
                 getrlimit(RLIMIT_FSIZE, &old);
                 // By default SIGXFSZ ends the process. When it is ignored, a write past the limit
                 // fails with an error that the save can report.
                 const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
                 rlimit small = old;
                 // Lowers just the soft limit, which may be raised again up to the untouched hard
                 // limit. The 16 spare bytes let writing begin and then fail partway.
                 small.rlim_cur = before.size() + 16;
                 setrlimit(RLIMIT_FSIZE, &small);
                 // Copies the old values, since these locals are gone by the time the function is
                 // called.
                 return Undo(
                     [old, oldHandler]
                     {
                         setrlimit(RLIMIT_FSIZE, &old);
                         std::signal(SIGXFSZ, oldHandler);
                     });
             }},
        Case{"a read-only folder", false,
             [&]
             {
                 // Files in the folder can still be read, but none can be created, renamed or
                 // removed there.
                 std::filesystem::permissions(dir.folder(),
                                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
                 return Undo([&] { std::filesystem::permissions(dir.folder(), std::filesystem::perms::owner_all); });
             }},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        // Folder permissions do not stop the super-user, so the save would succeed and the case
        // would prove nothing.
        if (!c.bindsRoot && geteuid() == 0) continue;
        const Undo undo = c.fail();
        EXPECT_THROW(UsersSave(dir.folder()), std::runtime_error);
        // Undone before the checks, so that reading the file and cleaning up the folder work
        // normally. EXPECT_THROW does not leave the test on failure, so this line is still
        // reached.
        undo();
        EXPECT_EQ(dir.read("accounts.list"), before);
        EXPECT_EQ(UsersCount(), 41);
    }
}

TEST_F(UsersTable, AddRefusesATakenNameOnly)
{
    // The address and access time set here must be discarded, as a new account has not been used
    // yet.
    TUserData u = account("anna");
    u.addr = "10.1.1.1";
    u.lastaccess = 44000;
    ASSERT_TRUE(UsersAdd(u, "pw"));
    const TUserData added = UsersGet(0);
    EXPECT_EQ(added.addr, "0.0.0.0");
    EXPECT_EQ(added.lastaccess, 0.0);
    EXPECT_TRUE(added.pass.starts_with("$argon2id$"));

    // Another nick and password do not help: the name alone decides. "Anna" is accepted next
    // because case counts.
    EXPECT_FALSE(UsersAdd(account("anna", "other"), "other"));
    EXPECT_TRUE(UsersAdd(account("Anna"), "pw"));
    EXPECT_TRUE(UsersAdd(account(""), "pw")); // allowed, but can never log in
    EXPECT_EQ(UsersGetByLogin("", "pw").user, "");
    EXPECT_EQ(names(), (std::vector<std::string>{"anna", "Anna", ""}));
    EXPECT_EQ(UsersGetByLogin("anna", "pw").nick, "anna");
    EXPECT_EQ(UsersGetByLogin("Anna", "pw").nick, "Anna");
}

TEST_F(UsersTable, ModifyFollowsThePasswordAndRenameRules)
{
    UsersAdd(account("anna"), "a-pass");
    UsersAdd(account("bob"), "b-pass");

    // An empty new password keeps the old one; the record replaces the rest.
    UsersModify(0, account("anna", "Anna K."), "");
    EXPECT_EQ(UsersGetByLogin("anna", "a-pass").nick, "Anna K.");

    // A new password replaces the old one, also for a login answered from memory before.
    UsersModify(0, account("anna"), "new-pass");
    EXPECT_EQ(UsersGetByLogin("anna", "a-pass").user, "");
    EXPECT_EQ(UsersGetByLogin("anna", "new-pass").user, "anna");

    // The rows build on each other. The first is refused, so index 1 is still bob when the second
    // renames it to anna; after that, index 2 is just past the end of the two accounts.
    struct Case
    {
        const char *name;
        std::int32_t index;
        const char *user;
        const char *password;
        bool applied;
    };
    const std::array Cases{
        Case{"rename onto a name with the same password", 1, "anna", "new-pass", false},
        Case{"rename onto a name with another password", 1, "anna", "other", true},
        Case{"index out of range", 2, "carl", "x", false},
        Case{"negative index", -1, "carl", "x", false},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = names();
        // The case name goes in as the nick, which later tells the second anna from the first.
        UsersModify(c.index, account(c.user, c.name), c.password);
        // UsersModify is judged by its effect: an applied change shows up as a different list of
        // names.
        EXPECT_EQ(names() != before, c.applied);
    }
    // Two accounts named anna now: a login finds the one whose password matches.
    EXPECT_EQ(UsersGetByLogin("anna", "new-pass").nick, "anna");
    EXPECT_EQ(UsersGetByLogin("anna", "other").nick, "rename onto a name with another password");

    // Without a new password the other anna's hash differs, so the first anna may be modified.
    UsersModify(0, account("anna", "still first"), "");
    EXPECT_EQ(UsersGet(0).nick, "still first");
}

// The stored hash acts as the key and must match in full. A key one character longer or shorter
// fails, as does the right key under a name in another case.
TEST_F(UsersTable, KeysCompareExactly)
{
    UsersAdd(account("anna"), "pw");
    const std::string key = UsersGet(0).pass;
    EXPECT_EQ(UsersLogin("anna", key), 0);
    EXPECT_EQ(UsersLogin("Anna", key), -1);
    EXPECT_EQ(UsersLogin("anna", key + "x"), -1);
    EXPECT_EQ(UsersLogin("anna", key.substr(0, key.size() - 1)), -1);
    EXPECT_EQ(UsersLogin("anna", "pw"), -1); // a password is not a key
    EXPECT_EQ(UsersLogin("", key), -1);
    // An index outside the table gives a blank record, not an error.
    EXPECT_EQ(UsersGet(5).user, "");
    EXPECT_EQ(UsersGet(-1).pass, "");
}

TEST_F(UsersTable, TouchRecordsAccessOfTheKeyedAccountOnly)
{
    UsersAdd(account("anna"), "pw");
    const std::string key = UsersGet(0).pass;
    std::vector<std::string> lines;
    UsersList(lines, false);
    EXPECT_EQ(lines, (std::vector<std::string>{"0.0.0.0||anna||anna||-||"}));
    // Reads false after the listing above, so a later true must come from a touch.
    EXPECT_FALSE(UsersModified());

    UsersTouch("anna", "wrong key", "10.0.0.9", "/x", "/y/");
    EXPECT_EQ(UsersGet(0).addr, "0.0.0.0");
    EXPECT_FALSE(UsersModified());

    clock = 45001.25;
    UsersTouch("anna", key, "10.0.0.9", "/music/a b.mp3", "");
    // Empty arguments leave fields alone: the address and action from the call before must survive
    // this one.
    UsersTouch("anna", key, "", "", "/home/anna/Music/");
    const TUserData u = UsersGet(0);
    EXPECT_EQ(u.addr, "10.0.0.9");
    EXPECT_EQ(u.action, "/music/a b.mp3");
    EXPECT_EQ(u.curr, "/home/anna/Music/");
    EXPECT_EQ(u.lastaccess, 45001.25);
    EXPECT_TRUE(UsersModified());
    UsersList(lines, false);
    EXPECT_EQ(lines, (std::vector<std::string>{"10.0.0.9||anna||anna||" + DateTimeText(45001.25) + "||"}));
}

TEST_F(UsersTable, RequestTextCannotPlantKeysInTheFile)
{
    UsersAdd(account("anna"), "pw");
    UsersAdd(account("bob"), "pw");
    // Written as it is, this action would open another [user0] section with a password of the
    // sender's choice. The target is anna at index 0, although the text arrives through bob.
    UsersTouch("bob", UsersGet(1).pass, "", "/a\r\n[user0]\r\npass=planted\n", "");
    UsersSave(dir.folder());
    UsersLoad(dir.folder());
    ASSERT_EQ(UsersCount(), 2);
    EXPECT_EQ(UsersGetByLogin("anna", "planted").user, "");
    EXPECT_EQ(UsersGetByLogin("anna", "pw").user, "anna");
    EXPECT_EQ(UsersGet(1).action.find('\n'), std::string::npos);
}

TEST_F(UsersTable, SortOrdersByColumn)
{
    // U+1F600 is a surrogate pair in UTF-16 and so sorts before U+FFFD, unlike in UTF-8 byte order.
    const std::array users{"b", "\xef\xbf\xbd", "a", "B", "\xf0\x9f\x98\x80", "ab", "A"};
    // The same prefix on every nick makes the nick order equal to the name order, so columns 1 and
    // 2 expect the same result.
    for (const char *name : users)
        UsersAdd(account(name, std::string("nick ") + name), "pw");
    // Matched by index to the names above; 0.0 marks an account that is left untouched.
    const std::array access{45000.0, 0.0, 45002.0, 45001.0, 0.0, 45003.0, 45000.5};
    for (std::size_t i = 0; i < access.size(); ++i)
    {
        if (access[i] == 0.0) continue;
        clock = access[i];
        UsersTouch(users[i], UsersGet(static_cast<std::int32_t>(i)).pass, "10.0.0." + std::to_string(9 - i), "", "");
    }
    struct Case
    {
        std::int32_t column;
        std::vector<std::string> order;
    };
    // Column 3 puts the latest access first: 45003 for "ab" down to 45000 for "b". In the name
    // columns the emoji starts with the UTF-16 unit D83D, which is below FFFD.
    const std::array Cases{
        Case{2, {"A", "B", "a", "ab", "b", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"}},
        Case{1, {"A", "B", "a", "ab", "b", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"}},
        Case{3, {"ab", "a", "B", "A", "b"}}, // the two without access follow, in any order
        Case{0, {"\xef\xbf\xbd", "\xf0\x9f\x98\x80", "A", "ab", "B", "a", "b"}}, // "0.0.0.0" first
        Case{7, {}},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.column);
        std::vector<std::string> before = names();
        UsersSort(c.column);
        EXPECT_TRUE(UsersModified());
        std::vector<std::string> after = names();
        if (c.order.empty())
            EXPECT_EQ(after, before);
        else if (c.column == 0)
            EXPECT_EQ(std::vector<std::string>(after.begin() + 2, after.end()),
                      std::vector<std::string>(c.order.begin() + 2, c.order.end()));
        else
            EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + static_cast<long>(c.order.size())),
                      c.order);
    }
}

TEST_F(UsersTable, ResolvesRequestPathsThroughTheAliases)
{
    TUserData u = account("anna");
    // One folder lacks its closing slash and one has it; both must join to the rest of a path with
    // exactly one.
    u.virtualdir = "Music=/srv/Songs;Ärzte=/srv/Bands/;empty=;";
    UsersAdd(u, "pw");
    const std::string key = UsersGet(0).pass;
    struct Case
    {
        const char *request;
        const char *expected;
    };
    // The first part of the request must equal a whole alias, in any letter case, including "Ä"
    // and "ä". A ".." part is refused even where the path would stay inside the folder, as in
    // "/Music/a/../a/x.mp3". "..." and "..\x" are ordinary names, because just "/" divides the
    // parts.
    constexpr std::array Cases{
        Case{"/Music/Album/song.mp3", "/srv/Songs/Album/song.mp3"},
        Case{"/music", "/srv/Songs/"},
        Case{"/MUSIC/", "/srv/Songs/"},
        Case{"/Music/Live/Music/a.mp3", "/srv/Songs/Live/Music/a.mp3"},
        Case{"/Musicals/a.mp3", ""},
        Case{"/Photos/a.jpg", ""},
        Case{"/", ""},
        Case{"/Music/../../etc/passwd", ""},
        Case{"/Music/a/../a/x.mp3", ""},
        Case{"/Music/..", ""},
        Case{"/Music/.../x", "/srv/Songs/.../x"},
        Case{"/Music/..\\x", "/srv/Songs/..\\x"},
        Case{"/ärzte/live.ogg", "/srv/Bands/live.ogg"},
        Case{"/empty/a", ""}, // an alias without a folder maps to nothing, not to "/"
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(UsersResolvePath("anna", key, c.request), c.expected);
    }
    EXPECT_EQ(UsersResolvePath("anna", "not the key", "/Music/a.mp3"), "");
}

TEST_F(UsersTable, ListsVirtualDirectoriesOfTheKeyedAccount)
{
    TUserData u = account("anna");
    // The second entry has an '=' inside its path, so only the first '=' may divide alias and
    // folder. "tail" has none and is left out.
    u.virtualdir = "Music=/srv/Songs;My Photos=/srv/P=1/;tail";
    UsersAdd(u, "pw");
    // Starts with an old entry to show that the list is replaced, not added to. With a wrong key
    // it must come back empty, so no earlier account's folders remain.
    std::vector<std::string> lines{"stale"};
    UsersVirtualDirs("anna", UsersGet(0).pass, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"Music=/srv/Songs", "My Photos=/srv/P=1/"}));
    UsersVirtualDirs("anna", "wrong", lines);
    EXPECT_TRUE(lines.empty());
}

TEST_F(UsersTable, RemoveKeepsTheOrderOfTheOthers)
{
    for (const char *name : {"a", "b", "c"})
        UsersAdd(account(name), "pw");
    // With three accounts, 3 is the first index past the end.
    EXPECT_FALSE(UsersRemove(3));
    EXPECT_FALSE(UsersRemove(-1));
    std::vector<std::string> lines;
    // Listed before the removal, so that the change reported below can be put down to the removal
    // itself.
    UsersList(lines, false);
    EXPECT_TRUE(UsersRemove(0));
    EXPECT_TRUE(UsersModified());
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(UsersTable, HashesWithArgon2idAtInteractiveCost)
{
    // The prefix checked below depends on the cost, so the default is set first, whatever was in
    // force before.
    UsersSetDefaultHashCost();
    const std::string hash = UsersHashPassword("correct horse");
    // Argon2 counts m in KiB, so 65536 is 64 MiB; t is the number of passes and p the number of
    // lanes.
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << hash;
    EXPECT_NE(UsersHashPassword("correct horse"), hash); // a fresh salt every time
    EXPECT_TRUE(UsersPasswordMatches("correct horse", hash));
    EXPECT_FALSE(UsersPasswordMatches("correct horse ", hash));
    // A stored value that is not a hash matches nothing, not even the identical password. A
    // damaged hash likewise gives false instead of an error.
    EXPECT_FALSE(UsersPasswordMatches("correct horse", "correct horse"));
    EXPECT_FALSE(UsersPasswordMatches("x", "$argon2id$garbage"));
}
