// A folder as one ZIP download, end to end: the request handler behind the real HTTP server on
// 127.0.0.1, real folders in a temporary home, and the archives read back by Python's zipfile,
// Info-ZIP's unzip, 7-Zip and libarchive's bsdtar.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "server/u_handler.h"
#include "server/u_httpserver.h"
#include "support/handler_call.h"
#include "support/loaded_core.h"
#include "support/running_server.h"
#include "support/scoped_env.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"
#include "transfers/u_zipstream.h"

#include "server/httpserver_client.h"

namespace fs = std::filesystem;

namespace
{
    constexpr std::int32_t SlowLimit = 20000; // bytes per second of the account "slow"

    struct Ran
    {
        // Stays -1 when the pipe cannot be opened and becomes -1 when a signal ends the command,
        // so a check for 0 fails in both cases.
        int status = -1;
        std::string output;
    };

    // Runs a shell command (its arguments quoted by the caller) and gives its exit status and output.
    Ran RunCommand(const std::string &command)
    {
        Ran ran;
        // The redirection is appended to the text and binds to its last command. It puts error
        // messages into `output`, where failing tests print them. In a pipeline such as "| wc -l"
        // it covers the last command alone, whose status is also the one returned.
        FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return ran;
        std::array<char, 4096> piece{};
        while (const std::size_t n = std::fread(piece.data(), 1, piece.size(), pipe))
            ran.output.append(piece.data(), n);
        const int status = ::pclose(pipe);
        // pclose() gives a wait status, not the exit code: a command that exits with 1 yields 256
        // on Linux. WEXITSTATUS has a meaning just for a command that exited by itself.
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return ran;
    }

    std::string Quote(const std::string &text)
    {
        std::string quoted = "'";
        // Inside single quotes the shell leaves everything but the quote alone, the line breaks of
        // a Python script included. A quote is written by closing the string, adding an escaped
        // one and opening it again: it's becomes 'it'\''s'.
        for (const char c : text)
            quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }

    std::vector<std::string> Lines(const std::string &text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size())
        {
            // A last line without a line break gives npos, and substr cuts the huge length to the
            // rest of the text. "a\nb\n" gives two lines, not three, because the loop ends once
            // `start` reaches the size.
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return lines;
    }

    // The names of the archive as Python's zipfile reads them from the central directory, after it
    // checked every entry's CRC ("ok").
    std::vector<std::string> PythonNames(const std::string &archive, const bool thorough = true)
    {
        // testzip() reads the entries' content and returns the name of the first bad one, or None.
        // Without `thorough` that is skipped and "ok" is printed unchecked. The verdict comes
        // first and the names after it, which is the order in which the code below takes them
        // apart.
        const Ran ran = RunCommand("python3 -c " +
                                   Quote(std::string("import sys, zipfile\n"
                                                     "z = zipfile.ZipFile(sys.argv[1])\n") +
                                         (thorough ? "bad = z.testzip()\n" : "bad = None\n") +
                                         "print('ok' if bad is None else 'bad ' + bad)\n"
                                         "for i in z.infolist(): print(i.filename)\n") +
                                   " " + Quote(archive));
        EXPECT_EQ(ran.status, 0) << ran.output;
        std::vector<std::string> lines = Lines(ran.output);
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) return {};
        EXPECT_EQ(lines.front(), "ok");
        lines.erase(lines.begin());
        return lines;
    }

    // Every unpacker's own test of the whole archive (`thorough`: each reads every byte; otherwise
    // only 7-Zip does, and the others read the archive's structure).
    void ExpectUnpackersAccept(const std::string &archive, const bool thorough = true)
    {
        for (const std::string &command :
             {(thorough ? "unzip -tqq " : "unzip -lqq ") + Quote(archive), "7z t -bd " + Quote(archive),
              "bsdtar -tf " + Quote(archive) + " > /dev/null"})
        {
            const Ran ran = RunCommand(command);
            EXPECT_EQ(ran.status, 0) << command << "\n" << ran.output.substr(0, 2000);
        }
    }

    std::string Pattern(const std::size_t size, const int seed)
    {
        std::string data(size, '\0');
        // i / 251 moves the sequence on by one after each 251 bytes, so the data does not simply
        // repeat after 256 and a misplaced block is noticed. The seed makes files of equal size
        // differ: byte 251 with seed 1 is (1757 + 1 + 1) % 256 = 223.
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 7 + i / 251 + static_cast<std::size_t>(seed)) % 256);
        return data;
    }

    void SetTime(const std::string &path, const std::int64_t seconds)
    {
        const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // Root reads every file whatever its mode: while this lives, the calling thread (and every thread
    // it starts) obeys the files' modes, as the program run by an ordinary user does.
    class ObeyFileModes
    {
    public:
        ObeyFileModes()
        {
            if (::geteuid() != 0) return;
            if (::syscall(SYS_capget, &m_header, m_saved.data()) != 0) return;
            auto dropped = m_saved;
            // Capabilities are bits in 32-bit words: cap / 32 picks the word and cap % 32 the bit.
            // Just the effective set is changed; the permitted set keeps both, and without that
            // the destructor could not get them back.
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
                dropped[static_cast<std::size_t>(cap / 32)].effective &= ~(1u << (cap % 32));
            m_dropped = ::syscall(SYS_capset, &m_header, dropped.data()) == 0;
        }
        ~ObeyFileModes()
        {
            // Has to run in the thread that built the object, because capabilities belong to a
            // thread and pid 0 in the header means the calling one.
            if (m_dropped) ::syscall(SYS_capset, &m_header, m_saved.data());
        }
        ObeyFileModes(const ObeyFileModes &) = delete;
        ObeyFileModes &operator=(const ObeyFileModes &) = delete;

    private:
        // Version 3 of the interface describes the capabilities in two 32-bit elements, so m_saved
        // must have two; with a single one the kernel would write past it.
        __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
        std::array<__user_cap_data_struct, 2> m_saved{};
        bool m_dropped = false;
    };

    // A temporary home with a share "pub" ("share/pub/") and a folder "outside/" that no account
    // shares; accounts "fast" (no limit) and "slow" (SlowLimit), both sharing pub. The real server runs
    // the request handler (through `wrap` when a test sets it) on a free port of 127.0.0.1.
    class ZipDownloads : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fs::create_directories(pub());
            fs::create_directories(out());
            for (const auto &[user, limit] : {std::pair{"fast", 0}, std::pair{"slow", SlowLimit}})
            {
                TUserData account;
                account.user = user;
                account.nick = user;
                account.virtualdir = "pub=" + pub() + ";";
                account.downloadspeed = limit;
                ASSERT_TRUE(UsersAdd(account, "pw"));
            }
            m_fast = Login("fast", "pw");
            m_slow = Login("slow", "pw");
            ASSERT_NE(m_fast, 0);
            ASSERT_NE(m_slow, 0);
        }

        // Kept out of SetUp() because some tests must prepare first, such as dropping capabilities
        // that the server's threads then inherit, and one calls the handler without any server.
        void StartServer()
        {
            m_server.start(
                [this](const TRequest &request)
                {
                    // When the handler returns, the archive's length is fixed in the headers but
                    // its bytes are not yet sent. A change made by `wrap` at this point therefore
                    // meets an archive that is already announced. `wrap` is looked up per request,
                    // so a test can set or clear it while the server runs.
                    TReply reply = HandleRequest(request);
                    if (wrap) wrap();
                    return reply;
                });
        }

        std::string root() const { return m_root; }
        std::string pub() const { return m_root + "share/pub/"; }
        std::string out() const { return m_root + "outside/"; }
        std::string archive() const { return m_root + "got.zip"; }

        std::string Target(const std::string &document, const std::int64_t session) const
        {
            return document + "?act=ZIP&CSessionId=" + std::to_string(session);
        }

        // The answer to GET `document` + "?act=ZIP" for `session`; its body is kept in archive().
        Response Fetch(const std::string &document, const std::int64_t session)
        {
            const Response r =
                Exchange(m_server.port(), "GET " + Target(document, session) +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            // The temporary stream closes at the end of the statement, so the file is complete
            // before another program reads it. A further call overwrites it.
            std::ofstream(archive(), std::ios::binary) << r.body;
            return r;
        }

        LoadedCore m_core{AllTables};
        // Initialised from m_core and therefore declared after it. m_server stands last so that it
        // is destroyed first, while `wrap` and the core still exist.
        std::string m_root = m_core.root() + "/";
        std::int64_t m_fast = 0;
        std::int64_t m_slow = 0;
        std::function<void()> wrap; // runs after the handler answered, before the body is sent
        RunningServer m_server;
    };

    TEST_F(ZipDownloads, NamesBytesAndTimesReadBackByEveryUnpacker)
    {
        // The sign in a POSIX TZ string is reversed: -3 puts local time ahead of UTC, not behind
        // it.
        const ScopedEnv zone("TZ", "QFT-3");  // local time three hours east of UTC
        const std::int64_t when = 1700000001; // an odd second: only the extended timestamp keeps it
        const std::map<std::string, std::string> files{
            {"a.txt", "plain text\r\n"},
            {"Größe ü.txt", Pattern(3000, 1)},
            {"日本/深い/ファイル.bin", Pattern(70000, 2)},
            {"nested/b/c/d.dat", Pattern(1, 3)},
            {"nested/empty.txt", ""},
        };
        for (const auto &[name, data] : files)
        {
            writeFile(pub() + "Docs/" + name, data);
            SetTime(pub() + "Docs/" + name, when);
        }
        fs::create_directories(pub() + "Docs/empty folder");
        // Set after all entries exist, because creating something in a folder changes the folder's
        // modification time. The check further down expects a single time for the whole archive,
        // folders included.
        for (const char *folder : {"日本/深い", "日本", "nested/b/c", "nested/b", "nested", "empty folder"})
            SetTime(pub() + "Docs/" + folder, when);
        ASSERT_NO_FATAL_FAILURE(StartServer());

        const std::int64_t before = StatsBytesWritten();
        const Response r = Fetch("/pub/Docs", m_fast);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/zip");
        EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"Docs.zip\"; filename*=UTF-8''Docs.zip");
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");

        // Names are relative to the zipped folder and come in byte order: "G" before "a", and the
        // Japanese names last, since their UTF-8 bytes lie above ASCII. A folder has its own entry
        // ending in "/", placed before its content. Python decodes a name as UTF-8 when the
        // entry's flag says so, and equality covers that flag too.
        const std::vector<std::string> expected{
            "Größe ü.txt", "a.txt",       "empty folder/",         "nested/",
            "nested/b/",   "nested/b/c/", "nested/b/c/d.dat",      "nested/empty.txt",
            "日本/",       "日本/深い/",  "日本/深い/ファイル.bin"};
        EXPECT_EQ(PythonNames(archive()), expected);
        ExpectUnpackersAccept(archive());

        // Python reads the local MS-DOS time of every entry.
        const Ran times =
            RunCommand("python3 -c " +
                       Quote("import sys, zipfile\n"
                             "print(set(i.date_time for i in zipfile.ZipFile(sys.argv[1]).infolist()))\n") +
                       " " + Quote(archive()));
        EXPECT_EQ(times.output, "{(2023, 11, 15, 1, 13, 20)}\n"); // 22:13:21 UTC, three hours later, even seconds

        // bsdtar restores names, bytes and the exact second from the extended timestamp.
        const std::string unpacked = root() + "unpacked/";
        fs::create_directories(unpacked);
        const Ran x = RunCommand("bsdtar -xf " + Quote(archive()) + " -C " + Quote(unpacked));
        ASSERT_EQ(x.status, 0) << x.output;
        for (const auto &[name, data] : files)
        {
            EXPECT_EQ(readFile(unpacked + name), data) << name;
            struct stat info
            {
            };
            ASSERT_EQ(::stat((unpacked + name).c_str(), &info), 0) << name;
            EXPECT_EQ(info.st_mtime, when) << name;
        }
        EXPECT_TRUE(fs::is_directory(unpacked + "empty folder"));

        // Served whole: one line, the archive's bytes counted, no row left.
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1, fast> Served /pub/Docs as ZIP (5 files, " +
                                                           SizeText(static_cast<std::int64_t>(r.body.size())) + ")."});
        // The log line counts 5 files although the archive has 11 entries, since the 6 folders are
        // left out. The byte counter takes the whole archive, headers included.
        EXPECT_EQ(StatsBytesWritten() - before, static_cast<std::int64_t>(r.body.size()));
        EXPECT_TRUE(TransferData().empty());
    }

    TEST_F(ZipDownloads, EntriesAreWhatAListingShowsAndADownloadServes)
    {
        TSettingsValues values = SettingsGetAll();
        values.deniedfiles = "*.EXE;*.DLL";
        SettingsSetAll(values);
        // The word "outside" stands in these files but in no entry name, so finding it in a
        // response proves that content has leaked. The search works because contents are stored in
        // the archive uncompressed.
        writeFile(out() + "secret.txt", "outside");
        fs::create_directories(out() + "inner");
        writeFile(out() + "inner/deep.txt", "outside");
        writeFile(pub() + "kept/inside.txt", "in");
        struct Case
        {
            const char *what;
            std::function<void(const std::string &)> make; // given the folder to zip, ending in "/"
            std::vector<std::string> entries;              // what it adds to the archive
        };
        // A link is judged by its target. One that leaves the share, dangles or leads back to the
        // folder itself adds nothing; one that stays inside the share adds its content under the
        // link's own name. Following the loop would not end, and opening a pipe that has no writer
        // would block. The denied masks have to match lower case as well, and "lib.dll." despite
        // its trailing dot.
        const std::vector<Case> cases{
            {"a plain file", [](const std::string &f) { writeFile(f + "shown.txt", "x"); }, {"shown.txt"}},
            {"a hidden file", [](const std::string &f) { writeFile(f + ".hidden", "x"); }, {}},
            {"a hidden folder", [](const std::string &f) { writeFile(f + ".git/config", "x"); }, {}},
            {"a denied file", [](const std::string &f) { writeFile(f + "tool.exe", "MZ"); }, {}},
            {"a denied name with a trailing dot", [](const std::string &f) { writeFile(f + "lib.dll.", "MZ"); }, {}},
            {"an unreadable file",
             [](const std::string &f)
             {
                 writeFile(f + "locked.txt", "x");
                 fs::permissions(f + "locked.txt", fs::perms::none);
             },
             {}},
            {"a link to a file outside",
             [this](const std::string &f) { fs::create_symlink(out() + "secret.txt", f + "out.txt"); },
             {}},
            {"a link to a folder outside",
             [this](const std::string &f) { fs::create_directory_symlink(out() + "inner", f + "outdir"); },
             {}},
            {"a link to the data folder",
             [this](const std::string &f) { fs::create_directory_symlink(m_core.folder(), f + "state"); },
             {}},
            {"a dangling link", [](const std::string &f) { fs::create_symlink(f + "nothing", f + "dangling"); }, {}},
            {"a link to a folder inside the share",
             [this](const std::string &f) { fs::create_directory_symlink(pub() + "kept", f + "kept link"); },
             {"kept link/", "kept link/inside.txt"}},
            {"a link to the folder itself",
             [](const std::string &f) { fs::create_directory_symlink(f, f + "loop"); },
             {}},
            {"a named pipe", [](const std::string &f) { ::mkfifo((f + "pipe").c_str(), 0600); }, {}},
        };
        const ObeyFileModes modes; // before the server starts, so that its threads obey them too
        ASSERT_NO_FATAL_FAILURE(StartServer());
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.what);
            const std::string folder = pub() + "case/";
            // Removes the links themselves and not what they point to, so "outside/" and "kept/"
            // survive from case to case.
            fs::remove_all(folder);
            fs::create_directories(folder);
            c.make(folder);
            const Response r = Fetch("/pub/case", m_fast);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
            const Ran names = RunCommand("unzip -Z1 " + Quote(archive()));
            // For an archive without entries unzip returns 1 and prints a warning instead of
            // names, so the line below compares an empty list in place of that text. The answer
            // itself still has status 200.
            EXPECT_EQ(c.entries.empty() ? 1 : 0, names.status) << names.output; // an empty archive is a warning
            EXPECT_EQ(c.entries.empty() ? std::vector<std::string>{} : Lines(names.output), c.entries);
            EXPECT_EQ(r.body.find("outside"), std::string::npos);
            takeLogLines();
        }
    }

    TEST_F(ZipDownloads, AFolderOutsideTheSharesOrWithoutASessionIsNeverArchived)
    {
        writeFile(out() + "secret.txt", "outside");
        fs::create_directory_symlink(out(), pub() + "away");
        writeFile(pub() + "here/a.txt", "in");
        ASSERT_NO_FATAL_FAILURE(StartServer());
        struct Case
        {
            const char *what;
            std::string target;
            int status;
            std::string contains;
        };
        const std::string id = std::to_string(m_fast);
        // The addresses are written out because Target() would put a valid session into all of
        // them. Without one the answer is the login page, recognised by its password field, with
        // status 200 and not an error. The ".." case would end in "pub/", which is shared, and is
        // refused all the same. In the last case the blank line followed by "in" is the file's
        // content right after the head.
        const std::vector<Case> cases{
            {"no session", "/pub/here?act=ZIP", 200, "name=\"password\""},
            {"an unknown session", "/pub/here?act=ZIP&CSessionId=12345", 200, "name=\"password\""},
            {"a link leaving the share", "/pub/away?act=ZIP&CSessionId=" + id, 404, "File not found /pub/away"},
            {"a missing folder", "/pub/nothing?act=ZIP&CSessionId=" + id, 404, "File not found /pub/nothing"},
            {"a .. segment", "/pub/here/..?act=ZIP&CSessionId=" + id, 404, "File not found"},
            {"the root lists the shares", "/?act=ZIP&CSessionId=" + id, 200, "Directory Listing of /"},
            {"a file is downloaded", "/pub/here/a.txt?act=ZIP&CSessionId=" + id, 200, "\r\n\r\nin"},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.what);
            const Response r = Exchange(
                m_server.port(), "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(r.status, c.status);
            EXPECT_NE(r.raw.find(c.contains), std::string::npos) << r.raw.substr(0, 600);
            EXPECT_NE(r.header("content-type"), "application/zip");
            EXPECT_EQ(r.raw.find("outside"), std::string::npos);
        }
    }

    TEST_F(ZipDownloads, AFileThatChangesWhileTheArchiveIsSentEndsTheConnectionEarly)
    {
        struct Case
        {
            const char *what;
            std::function<void(const std::string &)> change;
            std::string debug;
        };
        // Growth ends the transfer just as shrinking does, although the announced number of bytes
        // could still be read from the longer file.
        const std::vector<Case> cases{
            {"grows", [](const std::string &f) { std::ofstream(f, std::ios::app) << "more"; }, " changed size."},
            {"shrinks", [](const std::string &f) { fs::resize_file(f, 10); }, " changed size."},
            {"vanishes", [](const std::string &f) { fs::remove(f); }, " vanished."},
        };
        ASSERT_NO_FATAL_FAILURE(StartServer());
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.what);
            // Both files are made anew, because the previous case altered or removed b.bin. That
            // one comes second in the archive, so a.bin is already sent when the change is
            // noticed.
            fs::remove_all(pub() + "moving");
            writeFile(pub() + "moving/a.bin", Pattern(100000, 1));
            writeFile(pub() + "moving/b.bin", Pattern(100000, 2));
            const std::string changed = pub() + "moving/b.bin";
            wrap = [&] { c.change(changed); }; // after the walk, before the first byte
            const std::int64_t before = StatsBytesWritten();
            Client client(m_server.port());
            ASSERT_TRUE(client.send("GET " + Target("/pub/moving", m_fast) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            const std::string raw = client.readAll(); // ends when the server closes the kept-alive connection
            // The lambda holds references to variables of this pass, so it must be dropped before
            // they go out of scope.
            wrap = nullptr;
            const Response r = ParseResponse(raw);
            EXPECT_EQ(r.status, 200);
            // The status and length went out before the change was noticed, so the short body is
            // how the client learns of the failure.
            EXPECT_LT(r.body.size(), std::stoull(r.header("content-length")));
            EXPECT_GT(r.body.size(), 100000u) << "the first file went out whole";
            EXPECT_EQ(takeLogLines(), std::vector<std::string>{}) << "no served line";
            EXPECT_EQ(StatsBytesWritten(), before);
            EXPECT_NE(readFile(m_core.folder() + "debug.log").find(changed + c.debug), std::string::npos);
            EXPECT_TRUE(TransferData().empty());
        }
    }

    TEST_F(ZipDownloads, TheTransferRowShowsTheArchiveAndTheLimitPacesEveryPiece)
    {
        writeFile(pub() + "Slow Folder/a.bin", Pattern(50000, 1));
        // Uses no server and plays its part here: set the pause, ask for the piece size, read
        // until 0 comes back, then release the stream.
        TReply reply = Call("/pub/Slow Folder", {{"act", "ZIP"}, {"CSessionId", std::to_string(m_slow)}});
        ASSERT_TRUE(reply.stream);
        EXPECT_EQ(HeaderOf(reply, "Content-Disposition"),
                  "attachment; filename=\"Slow Folder.zip\"; filename*=UTF-8''Slow%20Folder.zip");
        std::vector<std::int64_t> pauses;
        reply.stream->SetPause([&](std::chrono::milliseconds span) { pauses.push_back(span.count()); });
        const std::size_t piece = reply.stream->PreferredPiece();
        EXPECT_EQ(piece, LimitedPiece(SlowLimit));
        std::string body;
        std::string chunk(piece, '\0');
        while (const std::size_t n = reply.stream->Read(chunk.data(), chunk.size()))
        {
            // Appended before the row is compared, because `pos` has to count the bytes handed out
            // so far with this piece included. The row must be there after the last piece too.
            body.append(chunk.data(), n);
            const std::vector<Tcustomtransferdata> rows = TransferData();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].username, "slow");
            EXPECT_EQ(rows[0].filename, "Slow Folder.zip");
            EXPECT_EQ(rows[0].pos, static_cast<std::int64_t>(body.size()));
            EXPECT_EQ(rows[0].size, reply.stream->Size());
        }
        EXPECT_EQ(static_cast<std::int64_t>(body.size()), reply.stream->Size());
        // Every piece waited its share of the limit, through the server's pause (never a sleep of its own).
        std::int64_t waited = 0;
        for (const std::int64_t p : pauses)
            waited += p;
        // 50000 bytes of content alone need 50000 * 1000 / 20000 = 2500 ms, and the archive's own
        // records add a little. The 50 ms taken off leave some slack.
        EXPECT_GE(waited, static_cast<std::int64_t>(body.size()) * 1000 / SlowLimit - 50);
        // One long wait would satisfy the sum above; this asks for as many pauses as there are
        // full pieces.
        EXPECT_GE(pauses.size(), body.size() / piece);
        reply.stream.reset();
        EXPECT_TRUE(TransferData().empty());
        EXPECT_EQ(takeLogLines(),
                  std::vector<std::string>{"127.0.0.1, slow> Served /pub/Slow Folder as ZIP (1 files, " +
                                           SizeText(static_cast<std::int64_t>(body.size())) + ")."});
    }

    TEST_F(ZipDownloads, SixtySixThousandEntriesNeedTheZip64End)
    {
        // More than 65535, the largest count that the 16-bit field of the classic end record can
        // hold. Empty files are enough, since the number of entries decides and not their size.
        constexpr int Count = 66000;
        fs::create_directories(pub() + "many");
        for (int i = 0; i < Count; ++i)
        {
            const int fd = ::open((pub() + "many/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        ASSERT_NO_FATAL_FAILURE(StartServer());
        const Response r = Fetch("/pub/many", m_fast);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        EXPECT_NE(r.body.find(std::string("PK\x06\x06", 4)), std::string::npos) << "the ZIP64 end record";
        EXPECT_EQ(PythonNames(archive()).size(), static_cast<std::size_t>(Count));
        ExpectUnpackersAccept(archive());
        const Ran listed = RunCommand("bsdtar -tf " + Quote(archive()) + " | wc -l");
        EXPECT_EQ(listed.output, std::to_string(Count) + "\n");
    }

    // Streams the body of the answer into `path`, leaving holes where it is all zeros: an archive of a
    // sparse file takes no room on disk.
    std::int64_t FetchSparse(const std::uint16_t port, const std::string &target, const std::string &path,
                             std::string &head)
    {
        Client client(port, std::chrono::seconds(60));
        if (!client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return -1;
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        std::int64_t body = 0;
        bool inBody = false;
        std::string pending;
        for (std::string piece = client.readSome(1 << 20); !piece.empty(); piece = client.readSome(1 << 20))
        {
            if (!inBody)
            {
                // The blank line may be split between two pieces, so they are collected until it
                // is found. What follows it begins the body and may be empty; it then counts as a
                // run of zeros of length 0 and changes nothing.
                pending += piece;
                const std::size_t end = pending.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                head = pending.substr(0, end + 4);
                piece = pending.substr(end + 4);
                inBody = true;
            }
            static const std::string zeros(1 << 20, '\0');
            // Seeking forward without writing leaves a hole that reads back as zeros. A piece with
            // any other byte in it is written in full. The size test keeps memcmp within `zeros`.
            if (piece.size() <= zeros.size() && std::memcmp(piece.data(), zeros.data(), piece.size()) == 0)
                ::lseek(fd, static_cast<off_t>(piece.size()), SEEK_CUR);
            else if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                break;
            body += static_cast<std::int64_t>(piece.size());
        }
        // A seek alone does not lengthen a file, so a hole at the very end would be lost without
        // this. If the file could not be opened, this call fails as well and the result is -1.
        if (::ftruncate(fd, static_cast<off_t>(body)) != 0) body = -1;
        ::close(fd);
        return body;
    }

    TEST_F(ZipDownloads, AFileAboveFourGibibytesNeedsZip64SizesAndOffsets)
    {
        // 4294971392 bytes, 4097 more than the 4294967295 that a 32-bit size field can hold.
        constexpr std::int64_t Big = (std::int64_t{1} << 32) + 4096;
        struct statvfs room
        {
        };
        ASSERT_EQ(::statvfs(root().c_str(), &room), 0);
        if (static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize) < (256 << 20))
            GTEST_SKIP() << "less than 256 MiB free";
        fs::create_directories(pub() + "big");
        {
            const int fd = ::open((pub() + "big/huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(Big)), 0); // sparse: no room taken
            ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(Big - 3)), 3);
            ::close(fd);
        }
        writeFile(pub() + "big/tail.txt", "after four gibibytes"); // its header lies past 4 GiB
        ASSERT_NO_FATAL_FAILURE(StartServer());
        std::string head;
        const std::int64_t got = FetchSparse(m_server.port(), Target("/pub/big", m_fast), archive(), head);
        const Response r = ParseResponse(head);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-length"), std::to_string(got));
        EXPECT_GT(got, Big);
        // Python and Info-ZIP read the ZIP64 records; 7-Zip checks every byte's CRC.
        EXPECT_EQ(PythonNames(archive(), false), (std::vector<std::string>{"huge.bin", "tail.txt"}));
        ExpectUnpackersAccept(archive(), false);
        // Reads the entry whose offset does not fit into 32 bits, so a wrong offset shows up as
        // missing or foreign content. -O writes the entry to standard output, where RunCommand()
        // collects it.
        const Ran tail = RunCommand("bsdtar -xOf " + Quote(archive()) + " tail.txt");
        EXPECT_EQ(tail.output, "after four gibibytes");
    }
} // namespace
