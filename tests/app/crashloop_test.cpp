// Killed while saving: a driver saves accounts, statistics, settings and chat rooms over and over and
// is killed at random moments; every state file must afterwards hold one whole version (the one it
// held before or one written since), and the program must start cleanly on what is left.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "crashloop_state.h"
#include "support/data_folder.h"
#include "support/temp_dir.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
    // Both markers are negative while the versions written start at 1, so `version >= 0` means a
    // whole version was read, and neither marker can pass as one written by a run.
    constexpr std::int64_t Missing = -1; // the file does not exist yet
    constexpr std::int64_t Broken = -2;  // the file exists but holds no whole version

    // The version each state file holds, read with the program's own loaders.
    struct TVersions
    {
        // The order of these four fields is the order in which the driver saves the files;
        // ReadVersions fills them by position.
        std::int64_t accounts = Missing;
        std::int64_t stats = Missing;
        std::int64_t settings = Missing;
        std::int64_t rooms = Missing;
    };

    // The inverse of crashloop::Nick: "Version 17" gives 17, while "Version " without digits or
    // any other text gives Broken.
    std::int64_t VersionOfNick(const std::string &nick)
    {
        // Nick(0) is "Version 0"; without its last character it is the prefix "Version ", which so
        // follows any change made to Nick.
        const std::string prefix = crashloop::Nick(0).substr(0, crashloop::Nick(0).size() - 1);
        if (nick.rfind(prefix, 0) != 0 || nick.size() == prefix.size()) return Broken;
        const std::string digits = nick.substr(prefix.size());
        // std::stoll would read "12abc" as 12 and accept a sign or leading blanks, so text that is
        // not all digits is turned away first.
        if (digits.find_first_not_of("0123456789") != std::string::npos) return Broken;
        return std::stoll(digits);
    }

    // Takes the version from account 0 and holds all twenty accounts to it, so a file mixing two
    // versions is Broken.
    std::int64_t AccountsVersion(const std::string &folder)
    {
        if (!fs::exists(folder + "accounts.list")) return Missing;
        UsersInit();
        std::int64_t version = Broken;
        if (UsersLoad(folder) && UsersCount() == crashloop::Accounts)
        {
            // An unreadable nick makes this Broken, and nothing in the loop sets another value, so
            // one bad account settles the result whatever the later ones hold.
            version = VersionOfNick(UsersGet(0).nick);
            for (int i = 0; i < crashloop::Accounts; ++i)
                if (UsersGet(i).user != "user" + std::to_string(i) || UsersGet(i).nick != crashloop::Nick(version) ||
                    !UsersIsPasswordHash(UsersGet(i).pass))
                    version = Broken;
        }
        UsersFree();
        return version;
    }

    // The counter is the version because Apply adds connections until it reaches k. There is no
    // second value to compare it with, so here wholeness rests on what StatsLoad reports.
    std::int64_t StatsVersion(const std::string &folder)
    {
        if (!fs::exists(folder + "Quillfen.Stat")) return Missing;
        StatsInit();
        const std::int64_t version = StatsLoad(folder) ? StatsConnections() : Broken;
        StatsFree();
        return version;
    }

    // The server name gives the version and the long mask list confirms it.
    std::int64_t SettingsVersion(const std::string &folder)
    {
        if (!fs::exists(folder + "Settings.List")) return Missing;
        SettingsInit();
        SetMainpath(folder);
        SettingsLoad(folder + "Settings.List");
        std::int64_t version = VersionOfNick(SettingsServerName());
        // For version 7 the masks run from "*.v7x0;" to "*.v7x199;", so a list cut short or taken
        // from another version differs. A name that gave no version is Broken already and needs no
        // comparison.
        if (version >= 0 && SettingsGetAll().allowedfiles != crashloop::Masks(version)) version = Broken;
        SettingsFree();
        return version;
    }

    std::int64_t RoomsVersion(const std::string &folder)
    {
        if (!fs::exists(folder + "chatrooms.dat")) return Missing;
        SettingsInit();
        // ChatRoomsLoad takes no folder, so the main path must be set before it is called.
        SetMainpath(folder);
        ChatRoomsInit();
        ChatRoomsLoad();
        std::vector<std::string> lines;
        ChatRoomsList(lines, "|");
        std::int64_t version = Broken;
        if (lines.size() == crashloop::Rooms)
        {
            // Each line is cut at the separator passed to ChatRoomsList, leaving the room's name.
            // The size check above guarantees that lines[0] exists.
            const std::string first = lines[0].substr(0, lines[0].find('|'));
            const std::string marker = " of ";
            const auto at = first.find(marker);
            // In "Room 0 of Version 7" the marker is found at 6 and is 4 long, so the text from 10
            // on, "Version 7", goes to VersionOfNick.
            if (at != std::string::npos) version = VersionOfNick(first.substr(at + marker.size()));
            // Each expected name must be found at its own index, so the order counts too. Broken
            // is negative and ends the loop at the first mismatch.
            for (int i = 0; version >= 0 && i < crashloop::Rooms; ++i)
                if (ChatRoomIndex(crashloop::Room(version, i)) != i) version = Broken;
        }
        ChatRoomsFree();
        SettingsFree();
        return version;
    }

    // A braced list is evaluated from left to right, so the four loaders run one after another.
    // They must not overlap: each sets up and frees the program's state in this process, and the
    // last two both use the settings.
    TVersions ReadVersions(const std::string &folder)
    {
        return {AccountsVersion(folder), StatsVersion(folder), SettingsVersion(folder), RoomsVersion(folder)};
    }

    std::string Text(const TVersions &v)
    {
        return "accounts " + std::to_string(v.accounts) + ", statistics " + std::to_string(v.stats) + ", settings " +
               std::to_string(v.settings) + ", rooms " + std::to_string(v.rooms);
    }

    // The temporary files that killed saves left behind (the state file's name, a dot and six characters).
    int TemporaryFiles(const std::string &folder)
    {
        int count = 0;
        for (const auto &entry : fs::directory_iterator(folder))
        {
            const std::string name = entry.path().filename().string();
            // A name counts when exactly six characters follow the prefix: "accounts.list." has
            // 14, so the whole name has 20. Names ending in "old" are left out.
            for (const char *state : {"accounts.list.", "Quillfen.Stat.", "Settings.List.", "chatrooms.dat."})
                if (name.rfind(state, 0) == 0 && name.size() == std::string(state).size() + 6 &&
                    name.substr(name.size() - 3) != "old")
                    ++count;
        }
        return count;
    }

    // A child process with its standard output on a pipe and everything else of the test's own.
    class TChild
    {
    public:
        // args[0] must be a path, as posix_spawn does not search PATH. An empty `env` passes on
        // the test's environment, and an empty `output` leaves standard error where the test's
        // goes. A failure shows only through started().
        TChild(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &output)
        {
            int fds[2];
            // Both ends close when the child executes its program; the duplicate made on
            // descriptor 1 does not inherit the flag and stays open as its standard output.
            if (::pipe2(fds, O_CLOEXEC) != 0) return;
            m_out = fds[0];
            std::vector<char *> argv;
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char *> envp;
            for (const auto &e : env)
                envp.push_back(const_cast<char *>(e.c_str()));
            envp.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            if (!output.empty())
                posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0)
                m_pid = -1;
            // The write end is closed here as well, once the child has its own: otherwise the pipe
            // would never reach its end when the child dies, and waitReady would sit out its whole
            // timeout.
            posix_spawn_file_actions_destroy(&actions);
            ::close(fds[1]);
        }
        // A failed ASSERT leaves the test early, so a child still running is killed and reaped
        // here. After a successful stop() m_pid is -1 and no signal is sent.
        ~TChild()
        {
            if (m_pid > 0)
            {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
            if (m_out >= 0) ::close(m_out);
        }
        TChild(const TChild &) = delete;
        TChild &operator=(const TChild &) = delete;

        bool started() const { return m_pid > 0; }

        // True once the child wrote "ready" within `timeout`.
        bool waitReady(const std::chrono::milliseconds timeout)
        {
            // Collected over several reads, since a pipe may deliver "rea" and "dy" separately.
            std::string seen;
            const auto end = std::chrono::steady_clock::now() + timeout;
            while (seen.find("ready") == std::string::npos)
            {
                // Worked out anew each round, so the timeout bounds the whole wait. It is tested
                // before poll, for which a negative time means waiting without end.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                pollfd p{m_out, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
                char buffer[64];
                const ssize_t n = ::read(m_out, buffer, sizeof buffer);
                // Zero is the end of the pipe: the child closed its output or died before it was
                // ready.
                if (n <= 0) return false;
                seen.append(buffer, static_cast<std::size_t>(n));
            }
            return true;
        }

        // Sends `signal` and waits (bounded) for the end: the exit status, 128 + the signal, or -1.
        int stop(const int signal, const std::chrono::milliseconds timeout)
        {
            ::kill(m_pid, signal);
            // Only for a started child: with m_pid at -1, kill would address every process the
            // user may signal.
            const auto end = std::chrono::steady_clock::now() + timeout;
            while (std::chrono::steady_clock::now() < end)
            {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                {
                    // Once reaped, the number may be given to another process, so it is forgotten
                    // before the destructor could signal it.
                    m_pid = -1;
                    // An exit with 0 gives 0; death by SIGKILL (9) gives 137.
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                std::this_thread::sleep_for(10ms);
            }
            // m_pid is kept, so the destructor still kills a child that outlasted the wait.
            return -1;
        }

        bool running() const
        {
            // With WNOHANG, waitpid returns 0 while the child exists and has not ended.
            int status = 0;
            return m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == 0;
        }

    private:
        pid_t m_pid = -1;
        int m_out = -1;
    };

    // Each round starts the driver one version above the newest on disk, kills it after a random
    // pause and compares the four files with the round before. Afterwards the real program runs
    // once on what is left and must keep the same versions.
    TEST(CrashLoop, StateFilesStayWholeThroughKillsDuringSavesAndTheProgramStartsCleanOnThem)
    {
        LogQueueInit();
        TempDir dir;
        // The closing slash is needed, as file names are appended directly. The folder lies under
        // the XDG_DATA_HOME given to the program below.
        const std::string folder = dir.folder() + "data/Quillfen/";
        fs::create_directories(folder);

        const unsigned seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> pause(0, 40);

        TVersions last = ReadVersions(folder);
        std::int64_t newest = 0;
        int kills = 0;
        int cut = 0;       // kills that found the files at different versions or left a temporary file
        int leftovers = 0; // temporary files left by the kills
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Thirty kills, and on until some run got through a whole round of saves (the room file is
        // saved last: on a busy machine the first thirty kills may all come before it).
        while ((kills < 30 || last.rooms == Missing) && std::chrono::steady_clock::now() < deadline)
        {
            // Starting above everything on disk tells old from new: with 17 as the newest, this
            // run writes from 18 on, and a file at 17 or less was not replaced by it.
            const std::int64_t first = newest + 1;
            TChild driver({QF_CRASHLOOP_DRIVER, folder, std::to_string(first)}, {}, "");
            ASSERT_TRUE(driver.started());
            ASSERT_TRUE(driver.waitReady(20s)) << "the driver did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            // Also shows that the driver was still saving: had it ended by itself, the status
            // would be another one.
            ASSERT_EQ(driver.stop(SIGKILL, 10s), 128 + SIGKILL);
            ++kills;

            const TVersions now = ReadVersions(folder);
            SCOPED_TRACE("after kill " + std::to_string(kills) + ": " + Text(now) + "; before: " + Text(last));
            // Each file holds the version it held before or one written by this run, whole.
            for (const auto [after, before] :
                 {std::pair{now.accounts, last.accounts}, std::pair{now.stats, last.stats},
                  std::pair{now.settings, last.settings}, std::pair{now.rooms, last.rooms}})
            {
                ASSERT_NE(after, Broken);
                // A file that existed and is now gone fails too: -1 is neither the old version nor
                // at least `first`.
                ASSERT_TRUE(after == before || after >= first);
            }
            // A kill in the middle of round k leaves the files saved before it at k and the rest at k - 1.
            auto effective = [&](const std::int64_t v) { return v >= first ? v : first - 1; };
            // Files this run did not reach count as first - 1, however old they are. With `first`
            // 18, rooms left at 16 by an earlier kill count as 17; a kill while the settings are
            // saved then gives 18, 18, 17, 17.
            const std::int64_t a = effective(now.accounts), s = effective(now.stats), g = effective(now.settings),
                               r = effective(now.rooms);
            // Follows the order of the saves: no file may be ahead of one saved before it, and the
            // first and last differ by one at most.
            EXPECT_TRUE(a >= s && s >= g && g >= r && r >= a - 1);

            const int temporary = TemporaryFiles(folder);
            // Leftovers pile up over the kills, so only a rise in their number points to this one.
            if (temporary > leftovers || a != r) ++cut;
            leftovers = temporary;
            // The maximum of all four, since a cut round leaves the accounts ahead of the rooms
            // and the next run must not reuse their version. Missing files, at -1, leave it at 0.
            newest = std::max({newest, now.accounts, now.stats, now.settings, now.rooms});
            last = now;
        }
        std::printf("crash loop: %d kills, %d cut a round of saves, %d temporary files left, newest version %lld\n",
                    kills, cut, leftovers, static_cast<long long>(newest));
        // Fewer than the thirty aimed for, because the deadline may end the loop first on a slow
        // machine.
        EXPECT_GE(kills, 10);
        EXPECT_GT(newest, 0) << "no save ever completed before a kill";
        ASSERT_NE(last.accounts, Missing);
        // The rooms are saved last, so their file proves that one whole round was completed.
        ASSERT_NE(last.rooms, Missing);

        // The program starts on what the kills left, runs, and shuts down cleanly, saving it whole again.
        fs::create_directories(dir.file("bin"));
        fs::create_directories(dir.file("runtime"));
        // The XDG rules want the runtime folder open to its owner alone.
        fs::permissions(dir.file("runtime"), fs::perms::owner_all);
        fs::copy_file(QF_PROGRAM, dir.file("bin/quillfen"));
        // Replaces the whole environment, so the program's folders lie in the temporary one; Qt's
        // offscreen platform needs no display.
        const std::vector<std::string> env = {
            "HOME=" + dir.folder(),
            "XDG_DATA_HOME=" + dir.folder() + "data",
            "XDG_CONFIG_HOME=" + dir.folder() + "config",
            "XDG_RUNTIME_DIR=" + dir.file("runtime"),
            "QT_QPA_PLATFORM=offscreen",
            "TMPDIR=" + dir.folder(),
            "PATH=/usr/bin:/bin",
        };
        {
            TChild program({dir.file("bin/quillfen")}, env, dir.file("output.txt"));
            ASSERT_TRUE(program.started());
            // Time to load the files, so that a crash while starting is seen by running() below.
            std::this_thread::sleep_for(2s);
            ASSERT_TRUE(program.running()) << dir.read("output.txt");
            // Death by the signal itself would give 143 and a hang -1, so 0 means the program
            // handled SIGTERM and ended in order.
            EXPECT_EQ(program.stop(SIGTERM, 30s), 0) << dir.read("output.txt");
        }
        const TVersions after = ReadVersions(folder);
        SCOPED_TRACE("after the program's run: " + Text(after) + "; before: " + Text(last));
        EXPECT_EQ(after.accounts, last.accounts);
        EXPECT_EQ(after.settings, last.settings);
        EXPECT_EQ(after.rooms, last.rooms);
        // A missing statistics file may come back with a count of 0; an existing one must keep its
        // count.
        EXPECT_TRUE(after.stats == last.stats || (last.stats == Missing && after.stats == 0));
        // The exit status alone would not show an exception that was caught and only logged.
        const std::string debug = readFile(folder + "debug.log");
        EXPECT_EQ(debug.find("Exception"), std::string::npos) << debug;
        LogQueueFree();
    }
} // namespace
