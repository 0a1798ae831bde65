// The whole request handler with a logged-in account whose shares lie in a temporary folder, and a
// sentinel folder beside it: no request ever opens, makes, changes or removes anything in the
// sentinel folder or in the folder that holds both, and every queued line is one line.
//
// An input is lines: the method, the request target (split and its query read as the connection
// does), then urlencoded body fields one per line up to an empty line; whatever follows that empty
// line is a spooled body (an upload). The account's session identifier is added unless the input
// names one itself, and every "~~" stands for the local folder of the shares (with its final "/"),
// so that inputs can name the local paths the file actions take.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <QColor>
#include <QImage>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_mime.h"
#include "config/u_text.h"
#include "fuzz_support.h"
#include "pages/u_sysfileicons.h"
#include "server/u_handler.h"
#include "server/u_loginthrottle.h"
#include "server/u_requesttarget.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;

namespace
{
    const FuzzFolder &Root()
    {
        static const FuzzFolder folder("qf-fuzz-handler");
        return folder;
    }
    std::string Sandbox()
    {
        return Root().path() + "sandbox/";
    }
    std::string Sentinel()
    {
        return Root().path() + "sentinel/";
    }
    std::string Mainpath()
    {
        return Sandbox() + "data/Quillfen/";
    }
    std::string Share()
    {
        return Sandbox() + "share/";
    }

    std::int64_t g_session = 0;

    // The shared folders as every request finds them: files, a subfolder, a picture and a link
    // that stays inside the share.
    void ResetShare()
    {
        std::error_code ec;
        fs::remove_all(Share(), ec);
        fs::remove_all(Sandbox() + "data/Trash", ec);
        fs::create_directories(Share() + "music/sub/deep");
        fs::create_directories(Share() + "music/empty");
        fs::create_directories(Share() + "pub");
        FuzzWrite(Share() + "music/a.txt", "line one\r\nline two");
        FuzzWrite(Share() + "music/page.html", "<script>alert(1)</script>");
        FuzzWrite(Share() + "music/sub/b.mp3", "not really music");
        FuzzWrite(Share() + "music/sub/deep/c.exe", "MZ");
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(QColor(10, 120, 200));
        picture.save(QString::fromStdString(Share() + "music/pic.bmp"), "BMP");
        fs::create_directory_symlink(Share() + "music/sub/deep", Share() + "music/link", ec);
    }

    void Drain()
    {
        std::string text;
        double time = 0;
        while (LogQueueGet(text, time))
            FuzzCheck(text.find_first_of("\r\n") == std::string::npos, "a queued line is one line");
    }

    TReply Call(TRequest request)
    {
        TReply reply = HandleRequest(request);
        if (reply.stream)
        {
            std::array<char, 4096> piece{};
            while (reply.stream->Read(piece.data(), piece.size()) != 0)
            {
            }
            reply.stream.reset();
        }
        return reply;
    }

    // A live session of bob, logging in again when an input ended the last one.
    void EnsureSession()
    {
        if (g_session != 0 && SessionUser(g_session) == "bob") return;
        LoginThrottleClear(); // fuzzed wrong passwords from the same address must not lock bob out
        TRequest login;
        login.peer = "127.0.0.1";
        login.method = "POST";
        login.target = login.document = "/";
        login.params = {{"username", "bob"}, {"password", "secret"}};
        Call(login);
        g_session = 0;
        for (const TUserSession &session : SessionsSnapshot())
            if (session.Username == "bob") g_session = session.SessionId;
        FuzzCheck(g_session != 0, "the account logs in");
    }
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fs::create_directories(Mainpath() + "icon-cache");
    fs::create_directories(Sandbox() + "home");
    fs::create_directories(Sentinel() + "inner");
    FuzzWrite(Sentinel() + "secret.txt", "TOP-SECRET-CONTENT");
    FuzzWrite(Sentinel() + "secret.jpg", "TOP-SECRET-CONTENT");
    FuzzWrite(Sentinel() + "inner/deeper.txt", "TOP-SECRET-CONTENT");
    FuzzWrite(Mainpath() + "icon-cache/FolderExt.bmp", "BM-folder-icon");
    ::setenv("HOME", (Sandbox() + "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (Sandbox() + "data").c_str(), 1);

    SettingsInit();
    SetMainpath(Mainpath());
    TSettingsValues values = SettingsGetAll();
    values.mimelist = JoinList(MimeBuiltinTable());
    SettingsSetAll(values);
    LogQueueInit();
    UsersInit();
    UsersSetHashCost(1, 8192);
    SessionsInit();
    ChatRoomsInit();
    StatsInit();
    TransfersInit();
    IconCacheInit(
        [](const std::string &)
        {
            QImage icon(16, 16, QImage::Format_ARGB32);
            icon.fill(QColor(200, 0, 0));
            return icon;
        });

    TUserData bob;
    bob.user = "bob";
    bob.nick = "Bobby";
    bob.virtualdir = "music=" + Share() + "music/;pub=" + Share() + "pub/;";
    bob.allow_upload = bob.allow_makedirectory = bob.allow_deletefile = bob.allow_deletedirectory = true;
    if (!UsersAdd(bob, "secret")) std::abort();
    ResetShare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static FuzzWatch watch{Root().path(), Sentinel(), Sentinel() + "inner"};
    static const auto sentinel = FuzzListing(Sentinel());

    ResetShare();
    EnsureSession();
    Drain();
    (void)watch.touched();

    std::string expanded(reinterpret_cast<const char *>(data), size);
    for (std::size_t mark = expanded.find("~~"); mark != std::string::npos; mark = expanded.find("~~", mark))
    {
        expanded.replace(mark, 2, Share());
        mark += Share().size();
    }
    const std::string_view text(expanded);
    std::size_t at = 0;
    auto nextLine = [&](std::string_view &line)
    {
        if (at > text.size()) return false;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };

    TRequest request;
    request.peer = "127.0.0.1";
    std::string_view line;
    request.method = nextLine(line) ? std::string(line) : "GET";
    request.target = nextLine(line) ? std::string(line) : "/";
    std::string query;
    if (!SplitTarget(request.target, request.document, query)) return 0;
    while (nextLine(line) && !line.empty())
        AppendParams(line, request.params);
    AppendParams(query, request.params);
    if (!request.HasParam("CSessionId")) request.params.emplace_back("CSessionId", std::to_string(g_session));
    if (at < text.size())
    {
        request.bodyFile = Sandbox() + "spool";
        FuzzWrite(request.bodyFile, text.substr(at));
        request.bodySize = static_cast<std::int64_t>(text.size() - at);
    }

    const TReply reply = Call(request);
    FuzzCheck(reply.status >= 200 && reply.status < 600, "the reply has a status");
    for (const auto &[name, value] : reply.headers)
        FuzzCheck(value.find_first_of("\r\n") == std::string::npos, "a header value is one line");
    Drain();

    const std::string touched = watch.touched();
    if (!touched.empty()) std::fprintf(stderr, "touched outside the temporary folder: %s\n", touched.c_str());
    FuzzCheck(touched.empty(), "nothing beside the temporary folder is opened, made or removed");
    FuzzCheck(FuzzListing(Sentinel()) == sentinel, "the sentinel folder is unchanged");
    std::error_code ec;
    fs::remove(Sandbox() + "spool", ec);
    return 0;
}
