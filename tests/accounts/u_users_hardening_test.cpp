// The account table against an attacker: no password in the clear in the backup, and no user name
// told apart by the time a failed login takes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_ini.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace
{
    // Builds the table afresh around a private folder for each test. SetUp brings up settings,
    // main path and users in that order and TearDown undoes them in reverse. The folder outlives
    // TearDown, because gtest calls TearDown before it destroys the fixture and its m_dir member.
    class UsersHardening : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            SettingsInit();
            SetMainpath(m_dir.folder());
            UsersInit();
            // The hash cost is set through a free function, not kept in the fixture, so TearDown
            // has to put the default back for later tests.
            UsersSetHashCost(1, 8192);
        }
        void TearDown() override
        {
            UsersSetDefaultHashCost();
            UsersFree();
            SetMainpath("");
            SettingsFree();
        }

        std::string file() const { return m_dir.file("accounts.list"); }
        std::string backup() const { return m_dir.file("accounts.list.old"); }

        // Masking with perms::all drops the set-uid, set-gid and sticky bits. For a missing file,
        // status() gives perms::unknown, which masks to 0777, so a comparison with owner read and
        // write fails as it should.
        static fs::perms Mode(const std::string &path) { return fs::status(path).permissions() & fs::perms::all; }

        void WriteHandWritten() const
        {
            m_dir.write("accounts.list", "[users]\nusers=2\n[user0]\nuser=anna\npass=hunter2\nnick=Anna\n"
                                         "[user1]\nuser=bob\npass=correct horse\n");
            // Mode 0644 is set explicitly so that the starting point does not depend on the umask.
            // The owner-only checks later would prove nothing if the file had begun as 0600.
            fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
        }

        TempDir m_dir;
    };

    TEST_F(UsersHardening, TheBackupHoldsHashesOnlyAndIsOwnerOnly)
    {
        WriteHandWritten();
        ASSERT_TRUE(UsersLoad(m_dir.folder()));
        ASSERT_TRUE(UsersSave(m_dir.folder()));

        const std::string saved = m_dir.read("accounts.list.old");
        EXPECT_EQ(saved.find("hunter2"), std::string::npos);
        EXPECT_EQ(saved.find("correct horse"), std::string::npos);
        EXPECT_EQ(Mode(backup()), fs::perms::owner_read | fs::perms::owner_write);
        // Reads the backup with the ini reader alone, without the table, to show that it is a
        // complete account file and not just text with the passwords cut out.
        const TIniFile ini(backup());
        EXPECT_EQ(ini.ReadInteger("users", "users", 0), 2);
        EXPECT_TRUE(UsersIsPasswordHash(ini.ReadString("user0", "pass", "")));
        EXPECT_EQ(ini.ReadString("user1", "user", ""), "bob");

        // The backup alone brings the accounts back, with their passwords.
        fs::remove(file());
        // With accounts.list gone, this load can draw on nothing but the backup. The logins that
        // follow show that its hashes belong to the original passwords.
        ASSERT_TRUE(UsersLoad(m_dir.folder()));
        EXPECT_EQ(UsersGetByLogin("anna", "hunter2").nick, "Anna");
        EXPECT_EQ(UsersGetByLogin("bob", "correct horse").user, "bob");
    }

    TEST_F(UsersHardening, AnOldBackupWithPlainPasswordsIsReplacedAndACleanOneLasts)
    {
        WriteHandWritten();
        // copy_file throws if the target exists, so this step relies on no save having made a
        // backup yet.
        fs::copy_file(file(), backup()); // what an earlier version left: a copy of the hand-written file
        ASSERT_TRUE(UsersLoad(m_dir.folder()));
        ASSERT_TRUE(UsersSave(m_dir.folder()));
        EXPECT_EQ(m_dir.read("accounts.list.old").find("hunter2"), std::string::npos);
        EXPECT_EQ(Mode(backup()), fs::perms::owner_read | fs::perms::owner_write);

        // A clean backup is the one lasting backup: later saves leave it.
        const std::string lasting = m_dir.read("accounts.list.old");
        // Adding carl makes the table differ from the lasting backup. Without a change, a backup
        // wrongly made again could hold the same text and go unnoticed.
        TUserData carl;
        carl.user = "carl";
        ASSERT_TRUE(UsersAdd(carl, "pw"));
        ASSERT_TRUE(UsersSave(m_dir.folder()));
        EXPECT_EQ(m_dir.read("accounts.list.old"), lasting);
        // Shows that the last save did write, so the unchanged backup is not the result of a save
        // that did nothing.
        EXPECT_NE(m_dir.read("accounts.list").find("carl"), std::string::npos);
    }

    // Counts password verifications instead of measuring time, which would vary with the load of
    // the machine. Equal counts for an unknown name and a wrong password mean equal hashing work.
    TEST_F(UsersHardening, AnUnknownUserCostsOneVerificationLikeAWrongPassword)
    {
        TUserData anna;
        anna.user = "anna";
        ASSERT_TRUE(UsersAdd(anna, "right"));
        struct Case
        {
            const char *user;
            const char *password;
            std::uint64_t verifications;
        };
        // The order of the rows matters: the first "anna"/"right" pays for a verification and the
        // next one finds it remembered. "Anna" counts as an unknown name, since names compare by
        // exact case, and still costs one.
        const Case Cases[]{
            {"nobody", "guess", 1}, {"anna", "wrong", 1}, {"Anna", "right", 1}, {"nobody", "again", 1},
            {"anna", "right", 1},   {"anna", "right", 0}, // the second success is answered from memory
            {"", "x", 0},                                 // an empty name is never checked
        };
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(std::string(c.user) + "/" + c.password);
            const std::uint64_t before = UsersVerifications();
            // The returned account is left unused, because just the change in the counter is of
            // interest here.
            UsersGetByLogin(c.user, c.password);
            EXPECT_EQ(UsersVerifications() - before, c.verifications);
        }
    }
    // No UsersSave is called here: loading alone has to hash the passwords, rewrite the file and
    // tighten its mode. Counts of 1, 2 and 9 cover both sides of the point where the worker thread
    // takes over.
    TEST_F(UsersHardening, PasswordsInTheClearAreHashedAndSavedAtStartOwnerOnly)
    {
        struct Case
        {
            const char *label;
            int accounts; // more than two are hashed by a worker thread while loading goes on
        };
        for (const Case c : {Case{"one account", 1}, Case{"two accounts", 2}, Case{"many accounts", 9}})
        {
            SCOPED_TRACE(c.label);
            std::string text = "[users]\nusers=" + std::to_string(c.accounts) + "\n";
            for (int i = 0; i < c.accounts; ++i)
                text += "[user" + std::to_string(i) + "]\nuser=u" + std::to_string(i) + "\npass=plain-" +
                        std::to_string(i) + "\nnick=N" + std::to_string(i) + "\n";
            m_dir.write("accounts.list", text);
            // Set again in every round, since the round before left the file owner-only.
            fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
            ASSERT_TRUE(UsersLoad(m_dir.folder()));
            // Each account logs in with its password at once, hashed or not yet.
            for (int i = c.accounts - 1; i >= 0; --i)
                EXPECT_EQ(UsersGetByLogin("u" + std::to_string(i), "plain-" + std::to_string(i)).nick,
                          "N" + std::to_string(i));
            // The worker may still be hashing after the logins have succeeded. Reading the file
            // before it ends could show the state before its save.
            UsersWaitForHashing();
            // Saved without waiting for a stop: no password in the clear stays on disk.
            const std::string saved = m_dir.read("accounts.list");
            // Every password starts with "plain-" and no other value does, so one search covers
            // all accounts.
            EXPECT_EQ(saved.find("plain-"), std::string::npos);
            EXPECT_EQ(Mode(file()), fs::perms::owner_read | fs::perms::owner_write);
            const TIniFile ini(file());
            for (int i = 0; i < c.accounts; ++i)
            {
                EXPECT_TRUE(UsersIsPasswordHash(ini.ReadString("user" + std::to_string(i), "pass", "")));
                // Hashes are salted, so equal strings mean that the table and the file share one
                // hash, not two made from the same password.
                EXPECT_EQ(UsersGet(i).pass, ini.ReadString("user" + std::to_string(i), "pass", ""));
            }
            EXPECT_EQ(m_dir.read("debug.log").find("plain-"), std::string::npos);
            // Lets the next round start without a backup. A missing file is no error for remove().
            fs::remove(backup());
        }
    }

    // Six accounts are enough for the worker thread, so the change and the save below can overlap
    // with its hashing.
    TEST_F(UsersHardening, ASaveOrAChangeRightAfterLoadingWritesNoPasswordInTheClear)
    {
        std::string text = "[users]\nusers=6\n";
        for (int i = 0; i < 6; ++i)
            text += "[user" + std::to_string(i) + "]\nuser=u" + std::to_string(i) + "\npass=plain-" +
                    std::to_string(i) + "\n";
        m_dir.write("accounts.list", text);
        ASSERT_TRUE(UsersLoad(m_dir.folder()));
        TUserData changed = UsersGet(5);
        changed.nick = "Five";
        UsersModify(5, changed, ""); // keeps the password it had in the file
        ASSERT_TRUE(UsersSave(m_dir.folder()));
        EXPECT_EQ(m_dir.read("accounts.list").find("plain-"), std::string::npos);
        EXPECT_EQ(UsersGetByLogin("u5", "plain-5").nick, "Five");
        UsersWaitForHashing();
        // Looks a second time because the worker may write after the explicit save, and that later
        // write must not bring a password back.
        EXPECT_EQ(m_dir.read("accounts.list").find("plain-"), std::string::npos);
    }

    // Starts 40 threads against 2 running and 32 waiting places, which leaves 6 to be refused.
    TEST(LoginChecks, AtMostTwoRunAndThirtyTwoWaitTheRestAreTurnedAwayAtOnce)
    {
        std::mutex lock;
        std::condition_variable changed;
        int holding = 0, refused = 0, mostAtOnce = 0, granted = 0;
        bool release = false;
        std::vector<std::thread> checks;
        for (int i = 0; i < 40; ++i)
            checks.emplace_back(
                [&]
                {
                    // Taken before the mutex, since a thread waiting here with the mutex held
                    // would block all the others. Being declared first, the slot is also given
                    // back last, after the guard has unlocked.
                    const TLoginCheckSlot slot;
                    std::unique_lock guard{lock};
                    if (!slot.granted())
                    {
                        ++refused;
                        changed.notify_all();
                        return;
                    }
                    ++granted;
                    mostAtOnce = std::max(mostAtOnce, ++holding);
                    changed.notify_all();
                    changed.wait(guard, [&] { return release; });
                    // Counted down before the slot is released, so a successor cannot push the
                    // count above the real number of holders.
                    --holding;
                });
        {
            // The first two hold their places until released: 32 wait, 6 are turned away.
            std::unique_lock guard{lock};
            // An EXPECT, not an ASSERT: returning early would destroy joinable threads, which ends
            // the process. On a timeout the test still releases and joins them.
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20),
                                         [&] { return holding == LoginChecksAtOnce && refused == 6; }));
            // Stays true, so threads granted a place later pass their wait at once and the queue
            // drains.
            release = true;
        }
        changed.notify_all();
        for (std::thread &t : checks)
            t.join();
        EXPECT_EQ(refused, 40 - LoginChecksAtOnce - LoginChecksWaiting);
        EXPECT_EQ(granted, LoginChecksAtOnce + LoginChecksWaiting);
        EXPECT_LE(mostAtOnce, LoginChecksAtOnce);
    }
} // namespace
