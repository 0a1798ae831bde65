// The multipart upload receiver, on real bodies spooled to files and a real shared folder.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "server/u_upload.h"
#include "share_fixture.h"
#include "support/handler_call.h"
#include "support/http_client.h"
#include "support/running_server.h"

namespace
{
    // Ends just inside the opening quote of the file name, so a body is built as Head, name, Tail,
    // content. The malformed bodies below reuse these pieces and stop early.
    const std::string Head = "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"";
    const std::string Tail = "\"\r\nContent-Type: application/octet-stream\r\n\r\n";

    // A browser's body for one file part.
    std::string multipartBody(const std::string &name, const std::string &content)
    {
        // The CR LF in front of "--XyZ--" belongs to the delimiter, not to the content: for
        // "hello" the receiver must report 5 bytes, not 7.
        return Head + name + Tail + content + "\r\n--XyZ--\r\n";
    }

    // Calls ReceiveUpload directly, without a server. A test chooses body and account, then checks
    // the result, `name`, the log lines and the folders. The spooled body lies in root(), beside
    // the share, so it does not turn up in the listings of share().
    class Upload : public ShareFixture
    {
    protected:
        // Posts `body` as the spooled request body; returns the receiver's result.
        std::int64_t post(const std::string &body, const TUserData &account)
        {
            const std::string path = root() + "body.tmp";
            writeFile(path, body);
            TRequest request = Request("/files/", {}, {}, "POST");
            request.bodyFile = path;
            request.bodySize = static_cast<std::int64_t>(body.size());
            // The third argument is the folder to save in, so a test redirects an upload by
            // changing the account's `curr`. The receiver fills in `name`, which keeps the value
            // of the last call and has to be read after post() has returned.
            return ReceiveUpload(request, account, account.curr, "127.0.0.1", name);
        }

        std::string name; // the file name the receiver found
    };
} // namespace

TEST_F(Upload, SavesExactlyTheBytesOfTheFilePart)
{
    struct Case
    {
        const char *label;
        std::string content;
    };
    // The body is read in 1 MiB pieces from the content's second byte: 1048573 bytes of content put
    // the closing delimiter across the edge of the first piece.
    std::string highBytes;
    for (int c = 0; c < 256; ++c)
        highBytes += static_cast<char>(c);
    // Content of 1048573 bytes fills offsets 0 to 1048572, so its delimiter starts at 1048573. The
    // first piece covers offsets 1 to 1048576: it ends after "\r\n--", and "XyZ" comes with the
    // second. The NUL case passes its length, 6, because a plain literal would end at the first
    // NUL.
    const std::vector<Case> cases{
        {"plain text", "hello"},
        {"CR LF pairs and a blank line", "line 1\r\nline 2\r\n\r\nline 4\r\n"},
        {"NUL bytes", std::string("a\0b\0\0c", 6)},
        {"every byte value", highBytes},
        {"a lone delimiter-like line", "\r\n--XyY\r\n--Xy"},
        {"delimiter across a read piece", std::string(1048573, 'x')},
        {"several pieces", std::string(2 * 1048576 + 7, '\x9c')},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        // All cases save under one name, so from the second case on the upload also replaces the
        // previous file. The listing below must still show a single entry.
        const std::int64_t result = post(multipartBody("a.bin", c.content), fullAccount());
        EXPECT_EQ(result, static_cast<std::int64_t>(c.content.size()));
        EXPECT_EQ(name, "a.bin");
        EXPECT_TRUE(readFile(share() + "a.bin") == c.content);
        EXPECT_EQ(names(share()), std::vector<std::string>{"a.bin"});
        const auto lines = takeLogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("127.0.0.1, bob> File a.bin received (", 0), 0u) << lines[0];
    }
}

TEST_F(Upload, QueuesTheReceivedLineAndWritesTheDebugLines)
{
    EXPECT_EQ(post(multipartBody("notes.txt", "hello"), fullAccount()), 5);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1, bob> File notes.txt received (5 Byte(s))."});
    const std::string debug = core.debugLog();
    std::size_t after = 0; // the lines come in this order
    for (const std::string_view line : {"boundary = \"--XyZ\"", "filename = \"notes.txt\"",
                                        "file size via parsing is 5 bytes", "debug: file saved (5)"})
    {
        // The search starts at the previous hit, so a line written too early is not found and the
        // order is checked too. After a miss `after` keeps its value, and the remaining lines are
        // still looked for from the last hit.
        const std::size_t at = debug.find(line, after);
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) after = at;
    }
}

TEST_F(Upload, KeepsOnlyTheLastSegmentOfAClientPath)
{
    struct Case
    {
        std::string_view sent, saved;
    };
    // Backslash, slash and colon all end a segment: "c:evil.txt" holds no slash, yet must be saved
    // as "evil.txt". In the two names with "..", the climb out of the folder is cut off with the
    // rest of the path.
    constexpr std::array cases{
        Case{"C:\\Users\\me\\a.txt", "a.txt"}, Case{"../../outside.txt", "outside.txt"}, Case{"sub/dir/b.txt", "b.txt"},
        Case{"c:evil.txt", "evil.txt"},        Case{"..\\..\\up.txt", "up.txt"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.sent);
        EXPECT_GT(post(multipartBody(std::string(c.sent), "data"), fullAccount()), 0);
        EXPECT_EQ(name, c.saved);
        EXPECT_EQ(readFile(share() + std::string(c.saved)), "data");
        EXPECT_EQ(names(share()), std::vector<std::string>{std::string(c.saved)});
        std::filesystem::remove(share() + std::string(c.saved));
        takeLogLines();
    }
    EXPECT_EQ(names(root()), (std::vector<std::string>{"body.tmp", "data", "home", "share"}));
}

TEST_F(Upload, RefusesWhatMayNotBeUploaded)
{
    TUserData noRight = fullAccount();
    noRight.allow_upload = false;
    TUserData elsewhere = fullAccount(); // looking at a folder outside its virtual directories
    elsewhere.curr = root();
    TUserData noFolder = fullAccount(); // posted to an address that names no folder
    noFolder.curr.clear();
    struct Case
    {
        const char *label;
        std::string fileName;
        TUserData account;
    };
    // "." and ".." contain no separator, so cutting off a path leaves them as they are and they
    // have to be refused as names. An empty name is what a browser sends when no file was chosen.
    const std::vector<Case> cases{
        {"a denied mask", "setup.exe", fullAccount()},
        {"a denied mask in capitals", "SETUP.EXE", fullAccount()},
        {"no upload right", "a.txt", noRight},
        {"no file chosen", "", fullAccount()},
        {"a parent folder", "..", fullAccount()},
        {"the folder itself", ".", fullAccount()},
        {"a folder outside the virtual directories", "a.txt", elsewhere},
        {"no folder to save in", "a.txt", noFolder},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(post(multipartBody(c.fileName, "MZ"), c.account), -1);
        // The name is reported although the upload is refused: the receiver finds it in the body
        // first and decides afterwards, which is also how the log line can quote it. For the empty
        // name that line ends in a blank.
        EXPECT_EQ(name, c.fileName);
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1, bob> Not allowed to upload " + c.fileName});
        EXPECT_TRUE(names(share()).empty());
        EXPECT_EQ(names(root()), (std::vector<std::string>{"body.tmp", "data", "home", "share"}));
    }
}

TEST_F(Upload, AllowedMasksComeBeforeDeniedMasks)
{
    // Reads all settings, changes one and writes them back, so the denied masks stay in force. The
    // same "setup.exe" is refused in the test above; here it passes because an allowed mask
    // matches it.
    TSettingsValues settings = SettingsGetAll();
    settings.allowedfiles = "*.exe";
    SettingsSetAll(settings);
    EXPECT_EQ(post(multipartBody("setup.exe", "MZ"), fullAccount()), 2);
    EXPECT_EQ(readFile(share() + "setup.exe"), "MZ");
}

TEST_F(Upload, AnswersEachMalformedBodyWithItsLine)
{
    struct Case
    {
        const char *label;
        std::string body;
        std::string fileName; // what the receiver found before it stopped
        std::string line;
    };
    const std::string contentStart = "127.0.0.1, bob> Failed to locate content start";
    // The receiver looks for the delimiter line with its header, the closing quote of the name,
    // the blank line and the closing delimiter, in that order, and the log line tells which step
    // failed. The name is known once its quote is found, so the cases that fail later expect
    // "a.txt". In the last case the delimiter line of 70000 bytes exceeds 65536, and the search
    // already ends at the first step.
    const std::vector<Case> cases{
        {"no Content-Disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nabc\r\n--XyZ--\r\n", "",
         "127.0.0.1, bob> Failed to retrieve boundary string."},
        {"an empty body", "", "", "127.0.0.1, bob> Failed to retrieve boundary string."},
        {"a text field only", "--XyZ\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\nUPLOAD\r\n--XyZ--\r\n", "",
         "127.0.0.1, bob> Failed to locate end of file name."},
        {"no end quote", Head + "a.txt", "", "127.0.0.1, bob> Failed to locate end of file name."},
        {"no blank line", Head + "a.txt\"\r\nContent-Type: text/plain\r\nabc\r\n--XyZ--\r\n", "a.txt",
         "127.0.0.1, bob> Failed to locate content start"},
        {"no closing delimiter", Head + "a.txt" + Tail + "abc\r\n", "a.txt",
         "127.0.0.1, bob> Failed to locate content end"},
        {"a delimiter without its CR LF", Head + "a.txt" + Tail + "a--XyZ--\r\n", "a.txt",
         "127.0.0.1, bob> Failed to locate content end"},
        {"no delimiter line before the header", "Content-Disposition: form-data; filename=\"a.txt" + Tail + "abc\r\n",
         "a.txt", "127.0.0.1, bob> Failed to locate content end"},
        {"a delimiter line longer than 64 KiB",
         std::string(70'000, '-') + "\r\n" + Head.substr(Head.find("Content")) + "a.txt" + Tail + "abc\r\n--XyZ--\r\n",
         "", "127.0.0.1, bob> Failed to retrieve boundary string."},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(post(c.body, fullAccount()), -1);
        // `name` carries over from case to case. The last case expects it empty after others have
        // left "a.txt" in it, so the receiver has to clear it even when it fails early.
        EXPECT_EQ(name, c.fileName);
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{c.line});
        EXPECT_TRUE(names(share()).empty());
    }
}

TEST_F(Upload, AMissingBodyFindsNoBoundary)
{
    // Bypasses post(), which would create the body file. A missing body is answered like an empty
    // one, and the different peer shows that the line quotes the address passed in.
    TRequest request;
    request.bodyFile = root() + "missing.tmp";
    EXPECT_EQ(ReceiveUpload(request, fullAccount(), share(), "10.0.0.2", name), -1);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"10.0.0.2, bob> Failed to retrieve boundary string."});
}

TEST_F(Upload, ReplacesAFileOfTheSameNameAndAnEmptyFileIsASuccess)
{
    struct Case
    {
        const char *label;
        std::string old, content;
    };
    // The first content is shorter than the file it replaces, so writing over the old bytes
    // without truncating would leave a visible tail. The second has no bytes at all, yet must not
    // be taken for a failed upload.
    const std::vector<Case> cases{
        {"a shorter file", "the old content, longer than the new", "new"},
        {"an empty file", "old", ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        writeFile(share() + "a.txt", c.old);
        // Compared with 0 and not with the size, because the handlers below take a result above 0
        // as success. An empty file therefore cannot return its size and has to return something
        // positive.
        EXPECT_GT(post(multipartBody("a.txt", c.content), fullAccount()), 0);
        EXPECT_EQ(name, "a.txt");
        EXPECT_EQ(readFile(share() + "a.txt"), c.content);
        EXPECT_EQ(names(share()), std::vector<std::string>{"a.txt"}); // no temporary file is left
        const std::string size = std::to_string(c.content.size());
        EXPECT_EQ(takeLogLines(),
                  std::vector<std::string>{"127.0.0.1, bob> File a.txt received (" + size + " Byte(s))."});
        EXPECT_NE(core.debugLog().find("file size via parsing is " + size + " bytes"), std::string::npos);
    }
}

TEST_F(Upload, ReplacesAFileOnlyWithTheDeleteRightAndPutsTheOldOneInTheTrash)
{
    TUserData noDelete = fullAccount();
    noDelete.allow_deletefile = false;
    const std::string trash = root() + "data/Trash/files/";
    struct Case
    {
        const char *label;
        TUserData account;
        bool replaced;
    };
    const std::vector<Case> cases{
        {"an account that may delete files", fullAccount(), true},
        {"an account that may not", noDelete, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        // Without this the second case would find "the original" that the first one moved to the
        // trash. It expects an empty string there, which relies on readFile() returning that for a
        // missing file.
        std::filesystem::remove_all(root() + "data/Trash");
        writeFile(share() + "a.txt", "the original");
        const std::int64_t result = post(multipartBody("a.txt", "replacement"), c.account);
        EXPECT_EQ(result > 0, c.replaced);
        EXPECT_EQ(readFile(share() + "a.txt"), c.replaced ? "replacement" : "the original");
        EXPECT_EQ(names(share()), std::vector<std::string>{"a.txt"}); // no temporary file is left
        // The replaced file can be restored like a deleted one.
        EXPECT_EQ(readFile(trash + "a.txt"), c.replaced ? "the original" : "");
        EXPECT_EQ(takeLogLines(),
                  std::vector<std::string>{c.replaced ? "127.0.0.1, bob> File a.txt received (11 Byte(s))."
                                                      : "127.0.0.1, bob> Not allowed to upload a.txt"});
    }
    // A new name needs no delete right.
    EXPECT_EQ(post(multipartBody("b.txt", "new"), noDelete), 3);
    EXPECT_EQ(readFile(share() + "b.txt"), "new");
}

TEST_F(Upload, AFailedSaveLeavesNoFileBehind)
{
    std::filesystem::create_directory(share() + "sub");
    writeFile(share() + "sub/keep.txt", "kept");
    TUserData gone = fullAccount(); // its current folder was removed after it was listed
    // The path lies inside the share and merely does not exist, so the permission check lets it
    // pass and the failure comes from saving. That is why the expected line speaks of an exception
    // and not of a refused upload.
    gone.curr = share() + "gone/";
    struct Case
    {
        const char *label;
        std::string fileName;
        TUserData account;
    };
    const std::vector<Case> cases{
        {"the name of a folder", "sub", fullAccount()},
        {"a current folder that no longer exists", "a.txt", gone},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(post(multipartBody(c.fileName, "data"), c.account), -1);
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1, bob> Exception on saving " + c.fileName});
        EXPECT_EQ(names(share()), std::vector<std::string>{"sub"});
        EXPECT_EQ(readFile(share() + "sub/keep.txt"), "kept");
    }
}

TEST_F(Upload, AReadOnlyFolderKeepsItsFile)
{
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    writeFile(share() + "a.txt", "old");
    // Takes the write permission from the folder, not from the file. a.txt could still be
    // overwritten in place, so the expected failure shows that replacing it needs a new entry in
    // the folder.
    std::filesystem::permissions(share(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(post(multipartBody("a.txt", "new"), fullAccount()), -1);
    // Restored before the checks, so that the folder can be cleaned up whatever the expectations
    // find.
    std::filesystem::permissions(share(), std::filesystem::perms::owner_all);
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1, bob> Exception on saving a.txt"});
    EXPECT_EQ(readFile(share() + "a.txt"), "old");
    EXPECT_EQ(names(share()), std::vector<std::string>{"a.txt"});
}

TEST_F(Upload, ReceivesABrowsersPostThroughTheHttpServer)
{
    // Declared before the server, because the handler keeps a reference to it and locals are
    // destroyed in reverse order.
    const TUserData account = fullAccount();
    RunningServer server;
    ASSERT_NO_FATAL_FAILURE(server.start(
        [&account](const TRequest &request)
        {
            std::string fileName;
            const std::int64_t result = ReceiveUpload(request, account, account.curr, request.peer, fileName);
            return TReply::Text(200, result > 0 ? "saved " + fileName : "failed " + fileName);
        }));
    struct Case
    {
        const char *label;
        std::size_t size;
    };
    // A browser announces the body's length; bodies larger than a urlencoded form may be are normal.
    constexpr std::array cases{Case{"a small file", 1000}, Case{"a file of a few MiB", 3 * 1024 * 1024 + 5}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        std::string content(c.size, '\0');
        // The step of 7 passes through all 256 byte values before it repeats. A CR (13) is
        // followed by 20 and not by LF, so the content cannot contain the start of a delimiter.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 % 256);
        const std::string body = multipartBody("photo.raw", content);
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        client.send("POST /files/?CSessionId=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
        client.send(body);
        const std::string answer = client.readAll();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("saved photo.raw"), std::string::npos);
        EXPECT_TRUE(readFile(share() + "photo.raw") == content);
        EXPECT_EQ(names(share()), std::vector<std::string>{"photo.raw"});
        std::filesystem::remove(share() + "photo.raw");
        takeLogLines();
    }
}

namespace
{
    // The receiver behind the server's body target hook, as the program runs it: bob's posted form
    // goes straight to a hidden temporary file in the folder it was posted to.
    class FormUpload : public ::testing::Test
    {
    protected:
        // The address posted to carries the session's id, so the account and its session must
        // exist before the first request. The hook is set before the server starts, so that it
        // already applies to that request.
        void SetUp() override
        {
            std::filesystem::create_directories(share());
            TSettingsValues values = SettingsGetAll();
            values.deniedfiles = "*.EXE";
            SettingsSetAll(values);
            m_account.user = "bob";
            m_account.virtualdir = "files=" + share() + ";";
            m_account.curr = share();
            m_account.allow_upload = true;
            ASSERT_TRUE(UsersAdd(m_account, "secret"));
            m_session = SessionOpen("bob");
            m_server.server().SetBodyTarget(UploadBodyTarget);
            ASSERT_NO_FATAL_FAILURE(m_server.start(
                [this](const TRequest &request)
                {
                    std::string fileName;
                    const std::int64_t result =
                        ReceiveUpload(request, m_account, m_account.curr, request.peer, fileName);
                    // Tells apart a body written through the target while it came from one spooled
                    // to a file first. With the word in the answer, a test fails when an upload
                    // succeeds by the wrong way.
                    const bool direct = request.bodyTarget && request.bodyFile.empty();
                    return TReply::Text(200, std::string(direct ? "direct " : "spooled ") +
                                                 (result > 0 ? "saved " : "failed ") + fileName);
                }));
        }

        std::string share() const { return m_core.root() + "/share/"; }
        static std::vector<std::string> namesIn(const std::string &folder)
        {
            std::vector<std::string> names;
            for (const auto &entry : std::filesystem::directory_iterator(folder))
                names.push_back(entry.path().filename().string());
            // directory_iterator gives entries in no fixed order, so they are sorted to be
            // comparable. It also returns names with a leading dot, which lets the tests see the
            // hidden temporary file.
            std::sort(names.begin(), names.end());
            return names;
        }

        // The request head of a posted body of `size` bytes.
        std::string head(const std::size_t size) const
        {
            return "POST /files/?CSessionId=" + std::to_string(m_session) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                   "Content-Length: " +
                   std::to_string(size) + "\r\n\r\n";
        }

        // Waits (at most 5 s) until the folder holds exactly `expected`; the names it holds then.
        std::vector<std::string> settled(const std::vector<std::string> &expected) const
        {
            std::vector<std::string> now;
            // The server may still be renaming or removing the file when the client has its answer
            // or has hung up, so a single look could come too early. After the last try the
            // listing is returned as it is, for the caller's comparison to report.
            for (int i = 0; i < 500; ++i)
            {
                now = namesIn(share());
                if (now == expected) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return now;
        }

        // Built first and destroyed last. The server stands at the end, so it is gone before the
        // account and the core that its handler uses.
        LoadedCore m_core{AllTables};
        TUserData m_account;
        std::int64_t m_session = 0;
        RunningServer m_server;
    };

} // namespace

TEST_F(FormUpload, TheFileGrowsUnderAHiddenNameAndTakesItsOwnOnlyWhenComplete)
{
    struct Case
    {
        const char *label;
        std::string before; // a text field before the file part
        std::size_t size;
    };
    // A head longer than the target keeps in memory goes to the file with the rest and is copied out.
    const std::vector<Case> cases{
        {"a small file", "", 1000},
        {"a file of a few MiB", "", 3 * 1024 * 1024 + 5},
        {"a long text field before the file",
         "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + std::string(300 * 1024, 'n') + "\r\n",
         4096},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        std::string content(c.size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 % 256);
        // Nine bytes replace nine (2 + 5 + 2), so the size stays that of the case. Just the last
        // letter differs from the real delimiter, which catches a search that stops at a partial
        // match.
        content.replace(10, 9, "\r\n--XyY\r\n"); // delimiter-like bytes in the content
        const std::string body = c.before + multipartBody("photo.raw", content);
        // Keeps back the last content.size() / 2 bytes. With 1000 bytes of content these are 500:
        // 489 of content and the 11 of "\r\n--XyZ--\r\n". What is sent first holds the complete
        // head and some content but no closing delimiter, so the upload cannot finish yet.
        const std::size_t half = body.size() - content.size() / 2;
        Client client(m_server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(head(body.size())));
        // The multipart head in two pieces, then half of the content.
        ASSERT_TRUE(client.send(body.substr(0, 20)));
        // The first 20 bytes end inside the header's name, after "Content-Dispo". The pause gives
        // the server time to read them on their own, so that the head has to be put together from
        // two reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(client.send(body.substr(20, half - 20)));
        std::vector<std::string> during;
        // The hidden file must be seen before the rest is sent: once the body is complete, the
        // file takes its final name.
        for (int i = 0; i < 500; ++i)
        {
            during = namesIn(share());
            if (!during.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(during.size(), 1u);
        EXPECT_EQ(during[0].rfind(".quillfen-upload-", 0), 0u) << during[0];
        ASSERT_TRUE(client.send(body.substr(half)));
        const Response answer = ParseResponse(ReadAnswer(client));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "direct saved photo.raw");
        EXPECT_EQ(settled({"photo.raw"}), std::vector<std::string>{"photo.raw"});
        EXPECT_TRUE(readFile(share() + "photo.raw") == content);
        std::filesystem::remove(share() + "photo.raw");
        takeLogLines();
    }
}

TEST_F(FormUpload, AnUploadThatIsNotSavedLeavesNothingInTheFolder)
{
    struct Case
    {
        const char *label;
        std::string body;
        bool cut; // the client breaks off after half of the body
    };
    const std::vector<Case> cases{
        {"the client breaks off", multipartBody("photo.raw", std::string(2 * 1024 * 1024, 'x')), true},
        {"a name the masks refuse", multipartBody("setup.exe", "MZ"), false},
        {"a part without a name", multipartBody("", "data"), false},
        {"no delimiter after the content", Head + "photo.raw" + Tail + std::string(100000, 'y'), false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        {
            // The inner block destroys the client before the folder is checked. For the case that
            // is cut, closing the connection is what breaks the upload off.
            Client client(m_server.port());
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send(head(c.body.size())));
            ASSERT_TRUE(client.send(std::string_view(c.body).substr(0, c.cut ? c.body.size() / 2 : c.body.size())));
            if (!c.cut)
            {
                const Response answer = ParseResponse(ReadAnswer(client));
                EXPECT_EQ(answer.body.rfind("direct failed", 0), 0u) << answer.body;
            }
            else
            {
                // Without this wait, the empty folder at the end could also mean that the server
                // had not begun to write.
                for (int i = 0; i < 500 && namesIn(share()).empty(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                EXPECT_EQ(namesIn(share()).size(), 1u); // the hidden file while it comes
            }
        }
        EXPECT_EQ(settled({}), std::vector<std::string>{});
        takeLogLines();
    }
}

TEST_F(FormUpload, TheFirstDelimiterAfterTheContentsStartEndsIt)
{
    // Searched as the file comes, across the pieces it is written in, as the receiver searches a
    // spooled body.
    std::string content(9 * 1024 * 1024, 'a');
    // The delimiter takes 7 bytes from offset 5242877, so 3 of them lie before the 5 MiB mark and
    // 4 behind it. Overwriting 7 bytes keeps the content at 9 MiB.
    const std::size_t cut = 5 * 1024 * 1024 - 3;
    content.replace(cut, 7, "\r\n--XyZ");
    // The body now holds two delimiters. The earlier one counts, although plain letters follow it
    // instead of "--" or a line end, so the saved file is 5242877 bytes long.
    const std::string body = multipartBody("photo.raw", content);
    Client client(m_server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(head(body.size())));
    ASSERT_TRUE(client.send(body));
    const Response answer = ParseResponse(ReadAnswer(client));
    EXPECT_EQ(answer.body, "direct saved photo.raw");
    EXPECT_EQ(settled({"photo.raw"}), std::vector<std::string>{"photo.raw"});
    EXPECT_TRUE(readFile(share() + "photo.raw") == content.substr(0, cut));
}
