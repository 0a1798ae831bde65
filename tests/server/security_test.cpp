// The web side under attack: every attack that was tried against it, each with the answer it must get,
// run against the real server on 127.0.0.1 with the real handler, accounts and a temporary folder
// holding a share, a folder outside every share and symbolic links between them.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "support/loaded_core.h"
#include "config/u_log.h"
#include "config/u_mime.h"
#include "config/u_text.h"
#include "pages/u_sysfileicons.h"
#include "server/u_handler.h"
#include "server/u_httpserver.h"
#include "server/u_loginthrottle.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;

namespace
{
    constexpr std::string_view Secret = "TOP-SECRET-CONTENT";

    // One answer as received: status, headers (names lower-cased) and body.
    struct TAnswer
    {
        int status = 0;
        std::multimap<std::string, std::string> headers;
        std::string body;
        std::string raw;

        std::string Header(const std::string &name) const
        {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    // Sends the bytes on a new connection to 127.0.0.1 and reads until the server closes (bounded).
    TAnswer Exchange(const std::uint16_t port, const std::string &request)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string raw;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        {
            std::string_view left = request;
            while (!left.empty())
            {
                const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(n));
            }
            // One whole answer (the server may keep the connection for a next request).
            const bool headOnly = request.starts_with("HEAD ");
            char piece[65536];
            for (ssize_t n = ::recv(fd, piece, sizeof piece, 0); n > 0; n = ::recv(fd, piece, sizeof piece, 0))
            {
                raw.append(piece, static_cast<std::size_t>(n));
                const std::size_t end = raw.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                std::string head = raw.substr(0, end + 2);
                for (char &c : head)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t at = head.find("\r\ncontent-length:");
                if (at == std::string::npos) continue; // read until the server closes
                const std::size_t length = headOnly ? 0 : std::stoull(head.substr(at + 17));
                if (raw.size() >= end + 4 + length) break;
            }
            // Then the end of this side, and the server's close: it is done with the request (its
            // statistics and log lines) when this returns.
            ::shutdown(fd, SHUT_WR);
            for (ssize_t n = ::recv(fd, piece, sizeof piece, 0); n > 0; n = ::recv(fd, piece, sizeof piece, 0))
            {
            }
        }
        ::close(fd);

        TAnswer a;
        a.raw = raw;
        const std::size_t end = raw.find("\r\n\r\n");
        if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return a;
        a.status = std::atoi(raw.c_str() + 9);
        for (std::size_t pos = raw.find("\r\n") + 2; pos < end;)
        {
            const std::size_t lineEnd = raw.find("\r\n", pos);
            const std::string line = raw.substr(pos, lineEnd - pos);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char &c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            a.headers.emplace(name, value);
            pos = lineEnd + 2;
        }
        a.body = raw.substr(end + 4);
        return a;
    }

    std::string Get(const std::string &target, const std::string &extraHeaders = "")
    {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
    }

    std::string PostForm(const std::string &target, const std::string &form)
    {
        return "POST " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form;
    }

    std::string PostUpload(const std::string &target, const std::string &fileName, const std::string &data)
    {
        const std::string boundary = "----qfsecurity";
        const std::string body =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"" + fileName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
        return "POST " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // A temporary home with the data folder, a share "pub" (sub-folders, hostile names, a symbolic
    // link "link" to outside/inner/, so that link/.. is outside/), an empty share "empty" and the
    // folder "outside/" that no account shares. Accounts: bob (every right; shares pub and empty),
    // anna (no rights; shares pub), dave (logged in and out again). The real server listens on a free
    // port of 127.0.0.1.
    class Security : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fs::create_directories(mainpath() + "icon-cache");
            fs::create_directories(pub() + "sub1");
            fs::create_directories(pub() + "sub2");
            fs::create_directories(m_root + "empty");
            fs::create_directories(out() + "inner");
            fs::create_directories(out() + "victimdir");
            fs::create_directory_symlink(out() + "inner", pub() + "link");
            TSettingsValues values = SettingsGetAll();
            values.mimelist = JoinList(MimeBuiltinTable());
            values.deniedfiles = "*.EXE;*.DLL";
            values.ServerName = "Quillfen";
            SettingsSetAll(values);
            IconCacheInit(
                [](const std::string &)
                {
                    QImage icon(16, 16, QImage::Format_ARGB32);
                    icon.fill(QColor(0, 0, 200));
                    return icon;
                });
            LoginThrottleClear();

            Write(mainpath() + "icon-cache/FolderExt.bmp", "BM-folder-icon");
            Write(mainpath() + "Settings.List", std::string(Secret));
            Write(out() + "secret.txt", std::string(Secret));
            Write(out() + "victim.txt", std::string(Secret));
            QImage picture(40, 30, QImage::Format_RGB32);
            picture.fill(QColor(10, 200, 10));
            ASSERT_TRUE(picture.save(QString::fromStdString(out() + "secret.bmp"), "BMP"));
            ASSERT_TRUE(picture.save(QString::fromStdString(pub() + "pic.bmp"), "BMP"));
            Write(pub() + "a.txt", "shared text");
            Write(pub() + "page.html", "<script>alert(location.search)</script>");
            Write(pub() + "pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
            Write(pub() + "data.qqzz", "raw bytes");
            Write(pub() + "f.exe.", "MZ");
            Write(pub() + "<img src=x onerror=alert(1)>.txt", "named");

            TUserData bob;
            bob.user = "bob";
            bob.nick = "Bobby";
            bob.virtualdir = "pub=" + pub() + ";empty=" + m_root + "empty/;";
            bob.allow_upload = bob.allow_makedirectory = bob.allow_deletefile = bob.allow_deletedirectory = true;
            ASSERT_TRUE(UsersAdd(bob, "secret"));
            TUserData anna;
            anna.user = "anna";
            anna.virtualdir = "pub=" + pub() + ";";
            ASSERT_TRUE(UsersAdd(anna, "pw-anna"));
            TUserData dave = anna;
            dave.user = "dave";
            ASSERT_TRUE(UsersAdd(dave, "pw-dave"));

            m_server.SetHandler([](const TRequest &request) { return HandleRequest(request); });
            ASSERT_TRUE(m_server.Start(0));
            m_port = m_server.Port();

            m_bob = Login("bob", "secret");
            m_anna = Login("anna", "pw-anna");
            m_dave = Login("dave", "pw-dave");
            ASSERT_NE(m_bob, 0);
            ASSERT_NE(m_anna, 0);
            ASSERT_NE(m_dave, 0);
            Send(PostForm("/", "username=Anonymous&CSessionId=" + std::to_string(m_dave)));
            takeLogLines();
        }

        void TearDown() override
        {
            m_server.Stop();
            LoginThrottleSetClock(nullptr);
            LoginThrottleClear();
            IconCacheFree();
        }

        std::string mainpath() const { return m_root + "data/Quillfen/"; }
        std::string pub() const { return m_root + "share/pub/"; }
        std::string out() const { return m_root + "outside/"; }

        static void Write(const std::string &path, const std::string &data)
        {
            std::ofstream(path, std::ios::binary) << data;
        }
        static std::string Read(const std::string &path)
        {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }

        TAnswer Send(const std::string &request) const { return Exchange(m_port, request); }

        std::int64_t Login(const std::string &user, const std::string &password) const
        {
            Send(PostForm("/", "username=" + user + "&password=" + password));
            for (const TUserSession &session : SessionsSnapshot())
                if (session.Username == user) return session.SessionId;
            return 0;
        }

        // The placeholders of the attack table: {ID} bob's session, {AID} anna's, {DEAD} dave's ended
        // one, {PUB} the share's folder, {OUT} the outside folder, {ROOT} the temporary home.
        std::string Fill(std::string text) const
        {
            const std::array<std::pair<std::string, std::string>, 6> values{{
                {"{ID}", std::to_string(m_bob)},
                {"{AID}", std::to_string(m_anna)},
                {"{DEAD}", std::to_string(m_dave)},
                {"{PUB}", pub()},
                {"{OUT}", out()},
                {"{ROOT}", m_root},
            }};
            for (const auto &[key, value] : values)
                for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                    text.replace(at, key.size(), value);
            return text;
        }

        LoadedCore m_core{AllTables}; // a data folder, HOME and XDG_DATA_HOME inside it, every table
        std::string m_root = m_core.root() + "/";
        THttpServer m_server;
        std::uint16_t m_port = 0;
        std::int64_t m_bob = 0;
        std::int64_t m_anna = 0;
        std::int64_t m_dave = 0;
    };

    enum class Kind
    {
        Get,    // `target` as sent, `data` extra header lines
        Form,   // POST of the urlencoded `data` to `target`
        Upload, // POST of a multipart body to `target`: file name `name`, content "uploaded"
    };

    struct TAttack
    {
        const char *attack;
        Kind kind;
        std::string target;
        std::string data;
        int status;                                      // the expected status
        std::vector<std::string> contains;               // in the answer (headers and body)
        std::vector<std::string> absent;                 // nowhere in the answer
        std::vector<std::string> exist;                  // paths still (or now) there afterwards
        std::vector<std::string> missing;                // paths not there afterwards
        std::string before = {};                         // a GET sent first (e.g. to list another folder)
        std::map<std::string, std::string> headers = {}; // expected header values
    };

    const std::string LoginPage = "name=\"password\"";
    const std::string Absent = "(no such header)";
    const std::string SecretText(Secret);

    TEST_F(Security, EveryAttackGetsItsAnswer)
    {
        const std::vector<TAttack> Attacks{
            // --- Traversal through the download and listing route, raw, encoded and double-encoded. ---
            {"raw .. climbs out of the share",
             Kind::Get,
             "/pub/../../outside/secret.txt?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {SecretText},
             {},
             {}},
            {"encoded .. climbs out",
             Kind::Get,
             "/pub/%2e%2e/%2E%2E/outside/secret.txt?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {SecretText},
             {},
             {}},
            {"double-encoded .. is a plain name",
             Kind::Get,
             "/pub/%252e%252e/%252e%252e/outside/secret.txt?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {SecretText},
             {},
             {}},
            {"link/.. to a file beside the link's target",
             Kind::Get,
             "/pub/link/../secret.txt?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {SecretText},
             {},
             {}},
            {"link/.. with an encoded slash",
             Kind::Get,
             "/pub/link/..%2fsecret.txt?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {SecretText},
             {},
             {}},
            {"link/.. as a listing",
             Kind::Get,
             "/pub/link/..?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {"victim.txt"},
             {},
             {}},
            {"a . segment",
             Kind::Get,
             "/pub/./a.txt?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {"shared text"},
             {},
             {}},
            {"NUL in the document",
             Kind::Get,
             "/pub/a.txt%00.bmp?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {"shared text"},
             {},
             {}},
            {"a very long document",
             Kind::Get,
             "/pub/" + std::string(5000, 'x') + "?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {},
             {},
             {}},
            // --- The icon-cache route. ---
            {"icon-cache .. to the settings",
             Kind::Get,
             "/icon-cache/../Settings.List",
             "",
             200,
             {},
             {SecretText},
             {},
             {}},
            {"icon-cache encoded .. out of the data folder",
             Kind::Get,
             "/icon-cache/%2e%2e/%2e%2e/%2e%2e/outside/secret.txt",
             "",
             200,
             {},
             {SecretText},
             {},
             {}},
            {"icon-cache . segment", Kind::Get, "/icon-cache/./FolderExt.bmp", "", 200, {}, {"BM-folder-icon"}, {}, {}},
            // --- The preview route. ---
            {"preview through link/..",
             Kind::Get,
             "/QUILLFENPREVIEW{PUB}link/../secret.bmp?CSessionId={ID}",
             "",
             200,
             {"File not found"},
             {"image/bmp"},
             {},
             {}},
            {"preview with a lexical climb",
             Kind::Get,
             "/QUILLFENPREVIEW{PUB}../../outside/secret.bmp?CSessionId={ID}",
             "",
             200,
             {"File not found"},
             {"image/bmp"},
             {},
             {}},
            {"preview of a path outside",
             Kind::Get,
             "/QUILLFENPREVIEW{OUT}secret.bmp?CSessionId={ID}",
             "",
             200,
             {"File not found"},
             {"image/bmp"},
             {},
             {}},
            {"preview for a visitor",
             Kind::Get,
             "/QUILLFENPREVIEW{PUB}pic.bmp",
             "",
             200,
             {LoginPage},
             {"image/bmp"},
             {},
             {}},
            // --- DEL. ---
            {"DEL through link/..",
             Kind::Form,
             "/pub/",
             "act=DEL&filename={PUB}link/../victim.txt&CSessionId={ID}",
             200,
             {"Not allowed to delete"},
             {},
             {"{OUT}victim.txt"},
             {}},
            {"DEL through link/.. encoded",
             Kind::Form,
             "/pub/",
             "act=DEL&filename={PUB}link/%2e%2e/victim.txt&CSessionId={ID}",
             200,
             {"Not allowed to delete"},
             {},
             {"{OUT}victim.txt"},
             {}},
            {"DEL with a lexical climb",
             Kind::Form,
             "/pub/",
             "act=DEL&filename={PUB}..%2f..%2foutside%2fvictim.txt&CSessionId={ID}",
             200,
             {"Not allowed to delete"},
             {},
             {"{OUT}victim.txt"},
             {}},
            {"DEL of a path outside",
             Kind::Form,
             "/pub/",
             "act=DEL&filename={OUT}victim.txt&CSessionId={ID}",
             200,
             {"Not allowed to delete"},
             {},
             {"{OUT}victim.txt"},
             {}},
            {"DEL with NUL",
             Kind::Form,
             "/pub/",
             "act=DEL&filename={PUB}a.txt%00x&CSessionId={ID}",
             200,
             {"Not allowed to delete"},
             {},
             {"{PUB}a.txt"},
             {}},
            {"DEL with a relative path",
             Kind::Form,
             "/pub/",
             "act=DEL&filename=a.txt&CSessionId={ID}",
             200,
             {"Not allowed to delete"},
             {},
             {"{PUB}a.txt"},
             {}},
            // --- MKD. ---
            {"MKD through link/..",
             Kind::Form,
             "/pub/",
             "act=MKD&curr={PUB}link/&dir=../made&CSessionId={ID}",
             200,
             {"Not allowed to make"},
             {},
             {},
             {"{OUT}made"}},
            {"MKD with a climbing name",
             Kind::Form,
             "/pub/",
             "act=MKD&curr={PUB}&dir=../../outside/made2&CSessionId={ID}",
             200,
             {"Not allowed to make"},
             {},
             {},
             {"{OUT}made2"}},
            {"MKD with a . segment",
             Kind::Form,
             "/pub/",
             "act=MKD&curr={PUB}&dir=./dot&CSessionId={ID}",
             200,
             {"Not allowed to make"},
             {},
             {},
             {"{PUB}dot"}},
            // --- RMD. ---
            {"RMD through link/..",
             Kind::Form,
             "/pub/",
             "act=RMD&dir={PUB}link/../victimdir&CSessionId={ID}",
             200,
             {"Not allowed to remove"},
             {},
             {"{OUT}victimdir"},
             {}},
            {"RMD of a share's own folder",
             Kind::Form,
             "/pub/",
             "act=RMD&dir={ROOT}empty/&CSessionId={ID}",
             200,
             {"Not allowed to remove"},
             {},
             {"{ROOT}empty"},
             {}},
            {"RMD of a share's own folder without its slash",
             Kind::Form,
             "/pub/",
             "act=RMD&dir={ROOT}empty&CSessionId={ID}",
             200,
             {"Not allowed to remove"},
             {},
             {"{ROOT}empty"},
             {}},
            // --- Uploads. ---
            {"upload name that climbs",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "../../outside/up.txt",
             200,
             {},
             {},
             {"{PUB}up.txt"},
             {"{OUT}up.txt"}},
            {"upload name ..", Kind::Upload, "/pub/?CSessionId={ID}", "..", 200, {"Failed to upload"}, {}, {}, {}},
            {"upload name with NUL",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             std::string("nul\0.txt", 8),
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}nul"}},
            {"upload posted to a path outside",
             Kind::Upload,
             "/pub/link/../?CSessionId={ID}",
             "out1.txt",
             404,
             {},
             {},
             {"{PUB}out1.txt"},
             {"{OUT}out1.txt"}},
            {"upload goes to the folder it was posted to",
             Kind::Upload,
             "/pub/sub2/?CSessionId={ID}",
             "two.txt",
             200,
             {"two.txt"},
             {},
             {"{PUB}sub2/two.txt"},
             {"{PUB}sub1/two.txt"},
             "/pub/sub1/?CSessionId={ID}"},
            {"upload posted to another account's alias",
             Kind::Upload,
             "/nosuch/?CSessionId={ID}",
             "root.txt",
             200,
             {},
             {},
             {"{PUB}sub1/root.txt"},
             {},
             "/pub/sub1/?CSessionId={ID}"},
            {"upload of a denied type with a trailing dot",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "d.exe.",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}d.exe.", "{PUB}d.exe"}},
            {"upload of a denied type with a trailing blank",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "e.exe ",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}e.exe "}},
            {"upload of a denied type with a trailing tab",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "t.dll\t",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}t.dll\t"}},
            {"download of a denied type with a trailing dot",
             Kind::Get,
             "/pub/f.exe.?CSessionId={ID}",
             "",
             200,
             {"Not allowed to download"},
             {"MZ"},
             {},
             {}},
            // --- Sessions. ---
            {"a guessed small session", Kind::Get, "/pub/?CSessionId=1", "", 200, {LoginPage}, {"a.txt"}, {}, {}},
            {"the largest session number",
             Kind::Get,
             "/pub/?CSessionId=9223372036854775807",
             "",
             200,
             {LoginPage},
             {"a.txt"},
             {},
             {}},
            {"a session beyond 64 bits",
             Kind::Get,
             "/pub/?CSessionId=99999999999999999999999",
             "",
             200,
             {LoginPage},
             {"a.txt"},
             {},
             {}},
            {"a session that is not a number",
             Kind::Get,
             "/pub/?CSessionId={ID}ab",
             "",
             200,
             {LoginPage},
             {"a.txt"},
             {},
             {}},
            {"a session reused after logout",
             Kind::Get,
             "/pub/?CSessionId={DEAD}",
             "",
             200,
             {LoginPage},
             {"a.txt"},
             {},
             {}},
            // --- Actions without rights. ---
            {"DEL without the right",
             Kind::Form,
             "/pub/",
             "act=DEL&filename={PUB}a.txt&CSessionId={AID}",
             200,
             {"Not allowed to delete"},
             {},
             {"{PUB}a.txt"},
             {}},
            {"MKD without the right",
             Kind::Form,
             "/pub/",
             "act=MKD&curr={PUB}&dir=annas&CSessionId={AID}",
             200,
             {"Not allowed to make"},
             {},
             {},
             {"{PUB}annas"}},
            {"RMD without the right",
             Kind::Form,
             "/pub/",
             "act=RMD&dir={PUB}sub1&CSessionId={AID}",
             200,
             {"Not allowed to remove"},
             {},
             {"{PUB}sub1"},
             {}},
            {"upload without the right",
             Kind::Upload,
             "/pub/?CSessionId={AID}",
             "anna.txt",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}anna.txt"}},
            {"upload form without the right",
             Kind::Get,
             "/pub/?act=UPLOAD&CSessionId={AID}",
             "",
             200,
             {"a.txt"},
             {"multipart/form-data"},
             {},
             {}},
            {"DEL by a visitor",
             Kind::Form,
             "/pub/",
             "act=DEL&filename={PUB}a.txt",
             200,
             {LoginPage},
             {},
             {"{PUB}a.txt"},
             {}},
            {"upload by a visitor",
             Kind::Upload,
             "/pub/",
             "visitor.txt",
             200,
             {LoginPage},
             {},
             {},
             {"{PUB}visitor.txt"}},
            {"download by a visitor", Kind::Get, "/pub/a.txt", "", 200, {LoginPage}, {"shared text"}, {}, {}},
            // --- Oversized inputs. ---
            {"a huge user name",
             Kind::Form,
             "/",
             "username=" + std::string(20000, 'u') + "&password=x",
             200,
             {LoginPage},
             {},
             {},
             {}},
            {"a request head over 64 KiB",
             Kind::Get,
             "/",
             "X-Big: " + std::string(70000, 'b') + "\r\n",
             431,
             {},
             {},
             {},
             {}},
            {"a deep MKD",
             Kind::Form,
             "/pub/",
             "act=MKD&curr={PUB}&dir=" +
                 []
                 {
                     std::string deep;
                     for (int i = 0; i < 300; ++i)
                         deep += "d/";
                     return deep;
                 }() +
                 "&CSessionId={ID}",
             200,
             {},
             {},
             {},
             {}},
            // --- HTML and script in names and texts. ---
            {"a file name with markup is escaped in the listing",
             Kind::Get,
             "/pub/?CSessionId={ID}",
             "",
             200,
             {"&lt;img src=x onerror=alert(1)&gt;.txt"},
             {"<img src=x onerror"},
             {},
             {}},
            {"a user name with script",
             Kind::Form,
             "/",
             "username=%3Cscript%3Ealert(1)%3C%2Fscript%3E&password=x",
             200,
             {LoginPage},
             {"<script>alert(1)"},
             {},
             {}},
            {"a document with markup in the error page",
             Kind::Get,
             "/pub/%3Cscript%3Ex%3C%2Fscript%3E?CSessionId={ID}",
             "",
             404,
             {"&lt;script&gt;"},
             {"<script>x"},
             {},
             {}},
            {"settings cannot be set from the web",
             Kind::Form,
             "/",
             "servername=%3Cscript%3E&CSessionId={ID}",
             200,
             {"Quillfen"},
             {"<script>"},
             {},
             {}},
            // --- Header injection. ---
            {"CR LF in the document never makes a header",
             Kind::Get,
             "/pub/a.txt%0d%0aSet-Cookie:%20x=1?CSessionId={ID}",
             "",
             404,
             {},
             {},
             {},
             {},
             "",
             {{"set-cookie", Absent}}},
            // --- Served files cannot script the origin. ---
            {"an HTML file is sandboxed",
             Kind::Get,
             "/pub/page.html?CSessionId={ID}",
             "",
             200,
             {},
             {},
             {},
             {},
             "",
             {{"content-security-policy", "sandbox"},
              {"x-content-type-options", "nosniff"},
              {"content-type", "text/html"}}},
            {"an SVG file is sandboxed",
             Kind::Get,
             "/pub/pic.svg?CSessionId={ID}",
             "",
             200,
             {},
             {},
             {},
             {},
             "",
             {{"content-security-policy", "sandbox"}, {"x-content-type-options", "nosniff"}}},
            {"an unknown type is plain bytes",
             Kind::Get,
             "/pub/data.qqzz?CSessionId={ID}",
             "",
             200,
             {"raw bytes"},
             {},
             {},
             {},
             "",
             {{"content-type", "application/octet-stream"},
              {"content-security-policy", "sandbox"},
              {"x-content-type-options", "nosniff"}}},
            {"a preview is sandboxed",
             Kind::Get,
             "/QUILLFENPREVIEW{PUB}pic.bmp?CSessionId={ID}",
             "",
             200,
             {},
             {},
             {},
             {},
             "",
             {{"content-security-policy", "sandbox"}, {"x-content-type-options", "nosniff"}}},
        };

        for (const TAttack &a : Attacks)
        {
            SCOPED_TRACE(a.attack);
            LoginThrottleClear(); // the failed logins of some rows must not throttle the next ones
            if (!a.before.empty()) Send(Get(Fill(a.before)));
            const std::string target = Fill(a.target);
            const std::string data = Fill(a.data);
            std::string request;
            switch (a.kind)
            {
            case Kind::Get:
                request = Get(target, data);
                break;
            case Kind::Form:
                request = PostForm(target, data);
                break;
            case Kind::Upload:
                request = PostUpload(target, data, "uploaded");
                break;
            }
            const TAnswer answer = Send(request);
            EXPECT_EQ(answer.status, a.status);
            for (const std::string &text : a.contains)
                EXPECT_NE(answer.raw.find(text), std::string::npos) << "missing: " << text;
            for (const std::string &text : a.absent)
                EXPECT_EQ(answer.raw.find(text), std::string::npos) << "present: " << text;
            for (const auto &[name, value] : a.headers)
            {
                if (value == Absent)
                    EXPECT_EQ(answer.headers.count(name), 0u) << name;
                else
                    EXPECT_EQ(answer.Header(name).substr(0, value.size()), value) << name;
            }
            for (const std::string &path : a.exist)
                EXPECT_TRUE(fs::exists(fs::symlink_status(Fill(path)))) << Fill(path);
            for (const std::string &path : a.missing)
                EXPECT_FALSE(fs::exists(fs::symlink_status(Fill(path)))) << Fill(path);
            takeLogLines();
        }
        // Nothing outside the shares was created, changed or removed.
        EXPECT_EQ(Read(out() + "victim.txt"), SecretText);
        std::vector<std::string> outside;
        for (const auto &entry : fs::recursive_directory_iterator(out()))
            outside.push_back(entry.path().lexically_relative(out()).string());
        std::ranges::sort(outside);
        EXPECT_EQ(outside, (std::vector<std::string>{"inner", "secret.bmp", "secret.txt", "victim.txt", "victimdir"}));
        EXPECT_EQ(SettingsServerName(), "Quillfen");
    }

    TEST_F(Security, InjectedLineBreaksNeverMakeALogLine)
    {
        Send(PostForm("/", "username=x%0d%0a01.01.2026 10:00:00> 10.0.0.9, admin> File /x deleted.&password=y"));
        Send(Get("/pub/x%0d%0aforged-debug-line?CSessionId=" + std::to_string(m_bob)));
        for (const std::string &line : takeLogLines())
        {
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            EXPECT_FALSE(line.starts_with("01.01.2026")) << line;
        }
        const std::string debug = Read(mainpath() + "debug.log");
        EXPECT_EQ(debug.find("\nforged-debug-line"), std::string::npos);
        EXPECT_NE(debug.find("/pub/x^^forged-debug-line"), std::string::npos);
        EXPECT_EQ(debug.find("\n01.01.2026 10:00:00> 10.0.0.9"), std::string::npos);
    }

    TEST_F(Security, AFloodOfAnonymousRequestsNeverErasesTheRecordOfDeletions)
    {
        for (int i = 0; i < 10; ++i)
            Write(pub() + "del" + std::to_string(i) + ".txt", "x");
        TRequest visitor;
        visitor.peer = "10.0.0.7";
        visitor.method = "GET";
        visitor.target = visitor.document = "/";
        for (int round = 0; round < 10; ++round)
        {
            for (int i = 0; i < 500; ++i)
                HandleRequest(visitor);
            const TAnswer answer = Send(PostForm("/pub/", "act=DEL&filename=" + pub() + "del" + std::to_string(round) +
                                                              ".txt&CSessionId=" + std::to_string(m_bob)));
            ASSERT_EQ(answer.status, 200);
        }
        int deletions = 0;
        for (const std::string &line : takeLogLines())
            deletions += (line.starts_with("127.0.0.1, bob> File ") && line.ends_with(" deleted.")) ? 1 : 0;
        EXPECT_EQ(deletions, 10);
    }

    TEST_F(Security, TenFailedLoginsFromOneAddressStopTheChecksForFiveMinutes)
    {
        auto now = std::chrono::steady_clock::now();
        LoginThrottleSetClock([&now] { return now; });
        for (int i = 0; i < 10; ++i)
        {
            const TAnswer answer = Send(PostForm("/", "username=bob&password=guess" + std::to_string(i)));
            EXPECT_NE(answer.body.find(LoginPage), std::string::npos);
            now += std::chrono::seconds(20);
        }
        const std::uint64_t verifications = UsersVerifications();
        takeLogLines();
        // The right password from the same address is not even checked.
        TAnswer answer = Send(PostForm("/", "username=bob&password=secret"));
        EXPECT_NE(answer.body.find(LoginPage), std::string::npos);
        EXPECT_EQ(answer.body.find("Browse"), std::string::npos);
        EXPECT_EQ(UsersVerifications(), verifications);
        EXPECT_NE(Read(mainpath() + "debug.log").find("> Too many failed logins from 127.0.0.1\r\n"),
                  std::string::npos);
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1> Login page served."});

        // A login from elsewhere is not affected, and neither is a session that is already open.
        TRequest elsewhere;
        elsewhere.peer = "10.0.0.2";
        elsewhere.method = "POST";
        elsewhere.target = elsewhere.document = "/";
        elsewhere.params = {{"username", "anna"}, {"password", "pw-anna"}};
        EXPECT_NE(HandleRequest(elsewhere).body.find("href=\"/pub?CSessionId="), std::string::npos);
        EXPECT_NE(Send(Get("/pub/?CSessionId=" + std::to_string(m_bob))).body.find("a.txt"), std::string::npos);

        // Once the first failure is five minutes old, the address may try again.
        now += std::chrono::seconds(5 * 60 - 200);
        answer = Send(PostForm("/", "username=bob&password=secret"));
        EXPECT_NE(answer.body.find("href=\"/pub?CSessionId="), std::string::npos);
    }

    TEST_F(Security, AnUnknownUserCostsAsMuchAsAWrongPassword)
    {
        struct Case
        {
            const char *user;
            const char *password;
        };
        for (const Case &c : {Case{"nobody", "x"}, Case{"bob", "wrong"}, Case{"Bob", "secret"}})
        {
            SCOPED_TRACE(c.user);
            const std::uint64_t before = UsersVerifications();
            Send(PostForm("/", std::string("username=") + c.user + "&password=" + c.password));
            EXPECT_EQ(UsersVerifications() - before, 1u);
        }
    }

    TEST_F(Security, NoPasswordInTheClearReachesTheBackup)
    {
        Write(mainpath() + "accounts.list", "[users]\nusers=1\n[user0]\nuser=hand\npass=plain-pass\n");
        ASSERT_TRUE(UsersLoad(mainpath()));
        ASSERT_TRUE(UsersSave(mainpath()));
        EXPECT_EQ(Read(mainpath() + "accounts.list.old").find("plain-pass"), std::string::npos);
        EXPECT_EQ(fs::status(mainpath() + "accounts.list.old").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(Read(mainpath() + "debug.log").find("plain-pass"), std::string::npos);
    }
} // namespace
