// The web side under attack: every attack that was tried against it, each with the answer it must get,
// run against the real server on 127.0.0.1 with the real handler, accounts and a temporary folder
// holding a share, a folder outside every share and symbolic links between them.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sodium.h>

#include <jpeglib.h>

#include <QColor>
#include <QImage>

#include "accounts/u_sharelinks.h"
#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_mime.h"
#include "config/u_text.h"
#include "pages/u_jpegthumb.h"
#include "pages/u_sysfileicons.h"
#include "pages/u_thumbcache.h"
#include "server/u_handler.h"
#include "server/u_httpserver.h"
#include "server/u_loginthrottle.h"
#include "server/u_resumable.h"
#include "transfers/u_filestream.h"
#include "support/handler_call.h"
#include "support/http_client.h"
#include "support/loaded_core.h"
#include "support/running_server.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;

namespace
{
    // The marker text of the files that must stay unreachable. The fixture writes it into files in
    // the data folder, in the outside folder and under a hidden name in the share, so one search
    // of an answer for this text shows whether any of them leaked.
    constexpr std::string_view Secret = "TOP-SECRET-CONTENT";

    // A temporary home with the data folder, a share "pub" (sub-folders, hostile names, a symbolic
    // link "link" to outside/inner/, so that link/.. is outside/), an empty share "empty" and the
    // folder "outside/" that no account shares. Accounts: bob (every right; shares pub and empty),
    // anna (no rights; shares pub), dave (logged in and out again). The real server listens on a free
    // port of 127.0.0.1.
    class Security : public ::testing::Test
    {
    protected:
        // Builds the whole world of a test in a fixed order: folders and links, settings, files,
        // accounts, then the server, then the logins that need both. A failed ASSERT leaves this
        // method at once, and the test framework then skips the test body, so no test runs against
        // a half-built share.
        void SetUp() override
        {
            fs::create_directories(mainpath() + "icon-cache");
            fs::create_directories(pub() + "sub1");
            fs::create_directories(pub() + "sub2");
            // This folder is shared by bob as a whole and holds nothing, so a remove request for
            // it could succeed on the disk. The rows that try to remove it, with and without the
            // closing slash, therefore prove that a share's own folder is refused by rule and not
            // because it is full.
            fs::create_directories(m_root + "empty");
            fs::create_directories(out() + "inner");
            fs::create_directories(out() + "victimdir");
            // The operating system follows the link before it applies the two dots, so
            // pub/link/../victim.txt means outside/victim.txt on the disk. Cleaning the same path
            // as text gives pub/victim.txt, which lies in the share. The link/.. rows rest on this
            // difference between the two readings.
            fs::create_directory_symlink(out() + "inner", pub() + "link");
            // The current values are read first and three fields are changed, so the other
            // settings keep what the loaded core gave them. The denied patterns are in capitals
            // while the files written below end in lower-case .exe, so the rows on denied types
            // also need a match that ignores case.
            TSettingsValues values = SettingsGetAll();
            values.mimelist = JoinList(MimeBuiltinTable());
            values.deniedfiles = "*.EXE;*.DLL";
            values.ServerName = "Quillfen";
            SettingsSetAll(values);
            // The icon source is replaced by one that ignores its argument and hands back the same
            // plain blue image of 16 by 16 pixels, so the icons do not depend on the desktop the
            // tests run on. TearDown frees the cache again.
            IconCacheInit(
                [](const std::string &)
                {
                    QImage icon(16, 16, QImage::Format_ARGB32);
                    icon.fill(QColor(0, 0, 200));
                    return icon;
                });
            LoginThrottleClear();

            writeFile(mainpath() + "icon-cache/FolderExt.bmp", "BM-folder-icon");
            writeFile(mainpath() + "Settings.List", std::string(Secret));
            // The two text files outside play different parts: secret.txt is what the reading rows
            // try to fetch, victim.txt is what the deleting rows aim at. The content of victim.txt
            // is compared again after the whole table, so a change to it would show as well as its
            // loss.
            writeFile(out() + "secret.txt", std::string(Secret));
            writeFile(out() + "victim.txt", std::string(Secret));
            QImage picture(40, 30, QImage::Format_RGB32);
            picture.fill(QColor(10, 200, 10));
            // The same picture is saved outside and inside the share. The inside copy shows that a
            // preview of this format can be made, so a refusal for the outside copy is due to
            // where it lies and not to the picture.
            ASSERT_TRUE(picture.save(QString::fromStdString(out() + "secret.bmp"), "BMP"));
            ASSERT_TRUE(picture.save(QString::fromStdString(pub() + "pic.bmp"), "BMP"));
            writeFile(pub() + "a.txt", "shared text");
            writeFile(pub() + "page.html", "<script>alert(location.search)</script>");
            writeFile(pub() + "pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
            writeFile(pub() + "data.qqzz", "raw bytes");
            writeFile(pub() + "f.exe.", "MZ");
            writeFile(pub() + "<img src=x onerror=alert(1)>.txt", "named");
            // Its content tells the uploads apart: "the original" is what the fixture wrote,
            // "uploaded" is what the upload rows send. Which of the two texts stands in the share
            // or in the trash afterwards shows whether the file was replaced and whether the old
            // one was kept.
            writeFile(pub() + "old.txt", "the original");
            writeFile(pub() + ".hidden-notes.txt", "HIDDEN-NOTES");
            // Six files are made directly on the disk, past the upload rules, because an upload of
            // such a name is refused. The download rows then ask for them by their percent-coded
            // names, for example y.exe%E2%80%8B for the ending U+200B, and must be refused by the
            // type in front of the ending.
            for (const char *ending : {"\u200b", "\u00a0", "\u3000", "\u2028", "\ufeff", "\u2060"})
                writeFile(pub() + "y.exe" + ending, "MZ");
            writeFile(mainpath() + "key.pem", std::string(Secret));
            writeFile(mainpath() + "accounts.list", std::string(Secret));
            ASSERT_TRUE(picture.save(QString::fromStdString(mainpath() + "shot.bmp"), "BMP"));
            // A second way into the data folder, this time by a link inside a share. The account
            // bob, who shares no folder that contains the data folder, can name it as pub/state/,
            // so a check that looked at the text of the path alone would let him through.
            fs::create_directory_symlink(mainpath(), pub() + "state");

            TUserData bob;
            bob.user = "bob";
            bob.nick = "Bobby";
            // Shares are written as alias=folder pairs, each closed by a semicolon. The alias is
            // the first part of an address: /pub/a.txt is looked up as a.txt in the folder behind
            // pub.
            bob.virtualdir = "pub=" + pub() + ";empty=" + m_root + "empty/;";
            // The right to make share links is left at its default here, and the row "share:
            // without the right" relies on that: it uses bob's session and expects a refusal.
            bob.allow_upload = bob.allow_makedirectory = bob.allow_deletefile = bob.allow_deletedirectory = true;
            ASSERT_TRUE(UsersAdd(bob, "secret"));
            TUserData anna;
            anna.user = "anna";
            anna.virtualdir = "pub=" + pub() + ";";
            ASSERT_TRUE(UsersAdd(anna, "pw-anna"));
            // Copies of anna start with her share of pub and her lack of rights, so each account
            // below states just what sets it apart. A right given to anna would pass to dave,
            // carl, hal and sue too and would change what their rows prove.
            TUserData dave = anna;
            dave.user = "dave";
            ASSERT_TRUE(UsersAdd(dave, "pw-dave"));
            TUserData carl = anna; // may upload, may not delete
            carl.user = "carl";
            carl.allow_upload = true;
            ASSERT_TRUE(UsersAdd(carl, "pw-carl"));
            TUserData hal = anna; // shares the home (which holds the data folder), the data folder and a folder in it
            hal.user = "hal";
            // Three shares reach the data folder in three ways: from above through the home,
            // exactly, and from a folder within it. The rows with {HID} ask through each of them,
            // because a check for equality alone would miss the first and the third.
            hal.virtualdir = "home=" + m_root + ";state=" + mainpath() + ";icons=" + mainpath() + "icon-cache/;";
            ASSERT_TRUE(UsersAdd(hal, "pw-hal"));
            TUserData sue = anna; // may make share links of pub
            sue.user = "sue";
            sue.allow_share = true;
            ASSERT_TRUE(UsersAdd(sue, "pw-sue"));
            writeFile(pub() + ".hidden.txt", std::string(Secret));
            writeFile(pub() + "run.exe", "MZ");
            // The link is made before the server listens and for the folder pub as a whole. Its
            // token fills {TOK} in the table, where addresses of the form /s/{TOK}/... are asked
            // for without a session.
            m_link = SharesAdd(pub(), "", 0, "", 0, "http://127.0.0.1").token; // the owner's link to pub

            m_server.server().SetBodyTarget(ResumableBodyTarget);
            // The body target is set before the start so that it is in place for the first
            // request. The macro around the call matters: a failed assertion inside a helper ends
            // that helper alone, and the macro passes the failure on so that SetUp stops too.
            ASSERT_NO_FATAL_FAILURE(m_server.start(HandleRequest));
            m_port = m_server.port();

            // The logins come after the accounts exist and the server runs. Each returns the
            // number of the new session, and 0 stands for a login that failed, which the
            // assertions below turn into a stop before a test could use a session that does not
            // exist.
            m_bob = Login("bob", "secret");
            m_anna = Login("anna", "pw-anna");
            m_dave = Login("dave", "pw-dave");
            m_carl = Login("carl", "pw-carl");
            m_hal = Login("hal", "pw-hal");
            m_sue = Login("sue", "pw-sue");
            ASSERT_NE(m_sue, 0);
            ASSERT_NE(m_carl, 0);
            ASSERT_NE(m_hal, 0);
            ASSERT_NE(m_bob, 0);
            ASSERT_NE(m_anna, 0);
            ASSERT_NE(m_dave, 0);
            // The reserved user name Anonymous together with a session number ends that session.
            // The number stays in m_dave on purpose: it was valid once, which makes it a stronger
            // probe than an invented number in the rows on ended sessions.
            Send(FormRequest("/", "username=Anonymous&CSessionId=" + std::to_string(m_dave)));
            // Takes out the log lines of the logins and the logout above, so that a test which
            // reads the lines later sees those it caused itself.
            takeLogLines();
        }

        // The server is stopped before the state its handler uses is reset or freed. The clock
        // comes next, because some tests install one that reads a local variable of the test body,
        // and that variable no longer exists here. The throttle is emptied last, for the next
        // test.
        void TearDown() override
        {
            m_server.server().Stop();
            LoginThrottleSetClock(nullptr);
            LoginThrottleClear();
            IconCacheFree();
        }

        // The three folder helpers return a path with a closing slash, so callers append a name
        // directly. The shares and the table rely on the same form, for instance
        // {PUB}link/../victim.txt, which would run two names together without it.
        std::string mainpath() const { return m_root + "data/Quillfen/"; }
        std::string pub() const { return m_root + "share/pub/"; }
        std::string out() const { return m_root + "outside/"; }

        // Sends one complete request to the running server and waits for its answer. The default
        // wait suits requests that are answered promptly; the preview test passes a longer one
        // because its decodings queue.
        Response Send(const std::string &request, const std::chrono::seconds timeout = std::chrono::seconds(10)) const
        {
            return Exchange(m_port, request, timeout);
        }

        // The placeholders of the attack table: {ID} bob's session, {AID} anna's, {DEAD} dave's ended
        // one, {PUB} the share's folder, {OUT} the outside folder, {ROOT} the temporary home.
        std::string Fill(std::string text) const
        {
            // The size must equal the number of pairs exactly. A larger size would add pairs with
            // an empty key, and since a search for an empty text succeeds at the position where it
            // starts, the loop below would never end. {CID}, {HID} and {SID} are the sessions of
            // carl, hal and sue.
            const std::array<std::pair<std::string, std::string>, 12> values{{
                {"{ID}", std::to_string(m_bob)},
                {"{AID}", std::to_string(m_anna)},
                {"{CID}", std::to_string(m_carl)},
                {"{HID}", std::to_string(m_hal)},
                {"{DEAD}", std::to_string(m_dave)},
                {"{PUB}", pub()},
                {"{OUT}", out()},
                {"{MAIN}", mainpath()},
                {"{TRASH}", m_root + "data/Trash/files/"},
                {"{ROOT}", m_root},
                {"{SID}", std::to_string(m_sue)},
                {"{TOK}", m_link},
            }};
            // After each replacement the search goes on behind the inserted value, so a value that
            // held its own key could not be expanded again and again. The keys keep their braces,
            // which is why {ID} is not found inside {AID} or {HID}.
            for (const auto &[key, value] : values)
                for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                    text.replace(at, key.size(), value);
            return text;
        }

        LoadedCore m_core{AllTables}; // a data folder, HOME and XDG_DATA_HOME inside it, every table
        // This member reads m_core, so it has to be declared after it: members are initialised in
        // the order of their declaration. The server comes later still and is therefore destroyed
        // before the data folder it works on.
        std::string m_root = m_core.root() + "/";
        RunningServer m_server;
        std::uint16_t m_port = 0;
        // Session numbers are 64-bit and stay 0 until the login in SetUp has succeeded. They go
        // into addresses and forms as decimal text in the field CSessionId.
        std::int64_t m_bob = 0;
        std::int64_t m_anna = 0;
        std::int64_t m_dave = 0;
        std::int64_t m_carl = 0;
        std::int64_t m_hal = 0;
        std::int64_t m_sue = 0;
        std::string m_link; // the token of the owner's link to pub
    };

    // Chooses how the loop of the table test turns target and data into a request. The meaning of
    // data changes with the kind, so a row with the wrong kind still compiles but sends something
    // else.
    enum class Kind
    {
        Get,    // `target` as sent, `data` extra header lines
        Form,   // POST of the urlencoded `data` to `target`
        Upload, // POST of a multipart body to `target`: file name `name`, content "uploaded"
        // Used where the request builders cannot make the request: other methods than GET and
        // POST, or header lines of the resumable upload. The target of such a row stays empty,
        // because the request line is part of the data.
        Raw,    // `data` is the whole request
    };

    // One row of the table: what is sent and what must hold afterwards. Rows fill it by position,
    // so a new field belongs at the end and needs a default, or the values of the existing rows
    // move into the wrong fields. Most rows leave out the last three fields for this reason.
    struct TAttack
    {
        const char *attack;
        Kind kind;
        std::string target;
        // For an upload this is the file name sent in the multipart body. As a std::string it may
        // contain a NUL: one row passes "nul", a NUL and ".txt" with the explicit length 8, where
        // a plain literal would end after three characters.
        std::string data;
        int status;                                       // the expected status
        std::vector<std::string> contains;                // in the answer (headers and body)
        std::vector<std::string> absent;                  // nowhere in the answer
        std::vector<std::string> exist;                   // paths still (or now) there afterwards
        // Checked after the answer, because a page that says no proves little by itself. A refused
        // upload must also leave no file behind, neither in the folder it aimed at nor in the one
        // listed just before.
        std::vector<std::string> missing;                 // paths not there afterwards
        // The listing is fetched with the same session as the upload that follows. If the server
        // remembered the folder listed last and saved into it, a file posted to a bad address
        // would turn up in sub1, which these rows list under missing.
        std::string before = {};                          // a GET sent first (e.g. to list another folder)
        // Names are given in lower case. A value needs to match just the start of what was sent,
        // and the special value Absent asks for the header to be missing altogether.
        std::map<std::string, std::string> headers = {};  // expected header values
        std::map<std::string, std::string> contents = {}; // files and their content afterwards
    };

    // The password field of the login form serves as the sign that the visitor was sent to log in.
    // The login page comes with status 200, as do the pages behind it, so the status cannot tell
    // the two apart.
    const std::string LoginPage = "name=\"password\"";
    // A stand-alone text is needed for a missing header because an empty expected value would
    // match any header: the comparison looks at as many characters as the expected value has, and
    // that would be none.
    const std::string Absent = "(no such header)";
    const std::string SecretText(Secret);

    // Runs all rows against one fixture, in the order of the table, and stops at no failed row, so
    // a single run shows every wrong answer. After the rows it looks at the outside folder and the
    // server name as a whole, which also catches damage no single row asked about.
    TEST_F(Security, EveryAttackGetsItsAnswer)
    {
        // The creation of a resumable upload: the file name and the folder travel base64-coded.
        const auto tusCreate = [](const std::string &session, const std::string &name, const std::string &folder)
        {
            // Base64 lets a name with any bytes travel in a header line. The result for "x.txt" is
            // "eC50eHQ=": five bytes become eight characters with one for padding.
            const auto coded = [](const std::string &text)
            {
                // The length that libsodium reports includes the closing NUL it writes, so the
                // string is made one character longer than the text it will hold, 9 for "x.txt".
                // The last character is dropped further down.
                std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
                sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(text.data()),
                                  text.size(), sodium_base64_VARIANT_ORIGINAL);
                // Without this the closing NUL would stay part of the string and end up in the
                // middle of the header line.
                out.pop_back();
                return out;
            };
            // The session stays a placeholder and is filled in by the loop later. The name and the
            // folder cannot be: once they are coded, a {PUB} inside them is no longer visible to
            // Fill. The rows therefore pass pub() or out() themselves.
            return "POST /.uploads?CSessionId=" + session +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\nUpload-Length: 8\r\n"
                   "Upload-Metadata: filename " +
                   coded(name) + ",curr " + coded(folder) + "\r\nContent-Length: 0\r\n\r\n";
        };
        // Rows depend on earlier ones. The upload of two.txt into sub2 must come before the upload
        // onto the name sub2, which expects that file to be untouched. Carl's refused replacement
        // of old.txt needs the trash still empty of it, bob's fills it, and the resumable row near
        // the end then finds "uploaded" in old.txt. Moving, removing or inserting a row can break
        // one further down.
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
            // An upload is saved only into the folder its address names, never into the one listed last.
            {"upload posted to a path outside",
             Kind::Upload,
             "/pub/link/../?CSessionId={ID}",
             "out1.txt",
             200,
             {"Failed to upload out1.txt."},
             {},
             {},
             {"{PUB}out1.txt", "{OUT}out1.txt", "{PUB}sub1/out1.txt"},
             "/pub/sub1/?CSessionId={ID}"},
            {"upload posted to a missing folder",
             Kind::Upload,
             "/pub/nosuch/?CSessionId={ID}",
             "nr1.txt",
             200,
             {"Failed to upload nr1.txt."},
             {},
             {},
             {"{PUB}nosuch", "{PUB}nr1.txt", "{PUB}sub1/nr1.txt"},
             "/pub/sub1/?CSessionId={ID}"},
            {"upload posted to an encoded ..",
             Kind::Upload,
             "/pub/%2e%2e/?CSessionId={ID}",
             "nr2.txt",
             200,
             {"Failed to upload nr2.txt."},
             {},
             {},
             {"{PUB}nr2.txt", "{PUB}sub1/nr2.txt", "{ROOT}share/nr2.txt"},
             "/pub/sub1/?CSessionId={ID}"},
            {"upload posted to the root",
             Kind::Upload,
             "/?CSessionId={ID}",
             "nr3.txt",
             200,
             {"Failed to upload nr3.txt."},
             {},
             {},
             {"{PUB}nr3.txt", "{PUB}sub1/nr3.txt"},
             "/pub/sub1/?CSessionId={ID}"},
            {"upload posted to a file's address",
             Kind::Upload,
             "/pub/a.txt?CSessionId={ID}",
             "nr4.txt",
             200,
             {"Failed to upload nr4.txt."},
             {},
             {},
             {"{PUB}nr4.txt", "{PUB}sub1/nr4.txt"},
             "/pub/sub1/?CSessionId={ID}"},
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
            {"upload posted to an unknown alias",
             Kind::Upload,
             "/nosuch/?CSessionId={ID}",
             "root.txt",
             200,
             {"Failed to upload root.txt."},
             {},
             {},
             {"{PUB}sub1/root.txt", "{PUB}root.txt"},
             "/pub/sub1/?CSessionId={ID}"},
            // --- Replacing a file loses it: only with the delete right, and the old one goes to the trash. ---
            {"upload replacing a file without the delete right",
             Kind::Upload,
             "/pub/?CSessionId={CID}",
             "old.txt",
             200,
             {"Failed to upload old.txt."},
             {},
             {},
             {"{TRASH}old.txt"},
             "",
             {},
             {{"{PUB}old.txt", "the original"}}},
            {"upload of a new name without the delete right",
             Kind::Upload,
             "/pub/?CSessionId={CID}",
             "carls.txt",
             200,
             {"carls.txt"},
             {"Failed to upload"},
             {},
             {},
             "",
             {},
             {{"{PUB}carls.txt", "uploaded"}}},
            {"upload replacing a file with the delete right keeps the old one in the trash",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "old.txt",
             200,
             {"old.txt"},
             {"Failed to upload"},
             {},
             {},
             "",
             {},
             {{"{PUB}old.txt", "uploaded"}, {"{TRASH}old.txt", "the original"}}},
            {"upload onto a folder's name",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "sub2",
             200,
             {"Failed to upload sub2."},
             {},
             {"{PUB}sub2/two.txt"},
             {"{TRASH}sub2"}},
            // --- Names that end in characters a browser or file manager drops or does not show. ---
            {"upload of a denied type with a zero-width space",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "x.exe\u200b",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}x.exe\u200b"}},
            {"upload of a denied type with a no-break space",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "x.exe\u00a0",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}x.exe\u00a0"}},
            {"upload of a denied type with an ideographic space",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "x.exe\u3000",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}x.exe\u3000"}},
            {"upload of a denied type with a line separator",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "x.exe\u2028",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}x.exe\u2028"}},
            {"upload of a denied type with a byte order mark",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "x.exe\ufeff",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}x.exe\ufeff"}},
            {"upload of a denied type with a word joiner",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "x.exe\u2060",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}x.exe\u2060"}},
            {"upload of a denied type in full-width letters",
             Kind::Upload,
             "/pub/?CSessionId={ID}",
             "x.\uff25\uff38\uff25",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{PUB}x.\uff25\uff38\uff25"}},
            {"download of a denied type with a zero-width space",
             Kind::Get,
             "/pub/y.exe%E2%80%8B?CSessionId={ID}",
             "",
             200,
             {"Not allowed to download"},
             {"MZ"},
             {},
             {}},
            {"download of a denied type with a no-break space",
             Kind::Get,
             "/pub/y.exe%C2%A0?CSessionId={ID}",
             "",
             200,
             {"Not allowed to download"},
             {"MZ"},
             {},
             {}},
            {"download of a denied type with an ideographic space",
             Kind::Get,
             "/pub/y.exe%E3%80%80?CSessionId={ID}",
             "",
             200,
             {"Not allowed to download"},
             {"MZ"},
             {},
             {}},
            {"download of a denied type with a line separator",
             Kind::Get,
             "/pub/y.exe%E2%80%A8?CSessionId={ID}",
             "",
             200,
             {"Not allowed to download"},
             {"MZ"},
             {},
             {}},
            {"download of a denied type with a byte order mark",
             Kind::Get,
             "/pub/y.exe%EF%BB%BF?CSessionId={ID}",
             "",
             200,
             {"Not allowed to download"},
             {"MZ"},
             {},
             {}},
            {"download of a denied type with a word joiner",
             Kind::Get,
             "/pub/y.exe%E2%81%A0?CSessionId={ID}",
             "",
             200,
             {"Not allowed to download"},
             {"MZ"},
             {},
             {}},
            // --- The data folder, whatever the shares say. ---
            {"the data folder through a share that contains it",
             Kind::Get,
             "/home/data/Quillfen/key.pem?CSessionId={HID}",
             "",
             404,
             {"File not found"},
             {SecretText},
             {},
             {}},
            {"the accounts through a share that contains the data folder",
             Kind::Get,
             "/home/data/Quillfen/accounts.list?CSessionId={HID}",
             "",
             404,
             {"File not found"},
             {SecretText},
             {},
             {}},
            {"the debug log through a share that contains the data folder",
             Kind::Get,
             "/home/data/Quillfen/debug.log?CSessionId={HID}",
             "",
             404,
             {"File not found"},
             {"GET, request"},
             {},
             {}},
            {"the data folder's listing through a share that contains it",
             Kind::Get,
             "/home/data/Quillfen/?CSessionId={HID}",
             "",
             404,
             {"File not found"},
             {"key.pem"},
             {},
             {}},
            {"a share that is the data folder",
             Kind::Get,
             "/state/key.pem?CSessionId={HID}",
             "",
             404,
             {"File not found"},
             {SecretText},
             {},
             {}},
            {"a share inside the data folder",
             Kind::Get,
             "/icons/FolderExt.bmp?CSessionId={HID}",
             "",
             404,
             {"File not found"},
             {"BM-folder-icon"},
             {},
             {}},
            {"a link to the data folder inside a share",
             Kind::Get,
             "/pub/state/key.pem?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {SecretText},
             {},
             {}},
            {"a link to the data folder listed",
             Kind::Get,
             "/pub/state/?CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {"key.pem"},
             {},
             {}},
            {"a preview inside the data folder",
             Kind::Get,
             "/QUILLFENPREVIEW{MAIN}shot.bmp?CSessionId={HID}",
             "",
             200,
             {"File not found"},
             {"image/bmp"},
             {},
             {}},
            {"DEL inside the data folder",
             Kind::Form,
             "/pub/",
             "act=DEL&filename={PUB}state/key.pem&CSessionId={ID}",
             200,
             {"Not allowed to delete"},
             {},
             {"{MAIN}key.pem"},
             {}},
            {"upload into the data folder",
             Kind::Upload,
             "/pub/state/?CSessionId={ID}",
             "planted.txt",
             200,
             {"Failed to upload"},
             {},
             {},
             {"{MAIN}planted.txt"}},
            {"MKD inside the data folder",
             Kind::Form,
             "/pub/",
             "act=MKD&curr={PUB}state/&dir=made&CSessionId={ID}",
             200,
             {"Not allowed to make"},
             {},
             {},
             {"{MAIN}made"}},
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
                     // Builds the folder name "d/d/d/..." with 300 levels, 600 characters long.
                     // The row asks for nothing but an answer with status 200: what matters is
                     // that the server copes with such a depth, not whether the folders are made.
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
            // --- Pages cannot be shown in another site's frame. ---
            {"a listing cannot be framed",
             Kind::Get,
             "/pub/?CSessionId={ID}",
             "",
             200,
             {},
             {},
             {},
             {},
             "",
             {{"x-frame-options", "DENY"}, {"content-security-policy", "frame-ancestors 'none'"}}},
            {"the login page cannot be framed",
             Kind::Get,
             "/",
             "",
             200,
             {},
             {},
             {},
             {},
             "",
             {{"x-frame-options", "DENY"}, {"content-security-policy", "frame-ancestors 'none'"}}},
            {"an error page cannot be framed",
             Kind::Get,
             "/pub/nosuch.txt?CSessionId={ID}",
             "",
             404,
             {},
             {},
             {},
             {},
             "",
             {{"x-frame-options", "DENY"}, {"content-security-policy", "frame-ancestors 'none'"}}},
            {"an empty user name is a failed login",
             Kind::Form,
             "/",
             "username=&password=secret",
             200,
             {LoginPage},
             {"Browse"},
             {},
             {}},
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
            // --- Share links: every path under a link stays inside its folder; links are made only of shares. ---
            {"share link: raw .. climbs out",
             Kind::Get,
             "/s/{TOK}/../outside/secret.txt",
             "",
             404,
             {"This link is not valid."},
             {SecretText},
             {},
             {}},
            {"share link: encoded .. climbs out",
             Kind::Get,
             "/s/{TOK}/%2e%2e/outside/secret.txt",
             "",
             404,
             {"This link is not valid."},
             {SecretText},
             {},
             {}},
            {"share link: link/.. beside the link's target",
             Kind::Get,
             "/s/{TOK}/link/../secret.txt",
             "",
             404,
             {"This link is not valid."},
             {SecretText},
             {},
             {}},
            {"share link: a symbolic link out as a listing",
             Kind::Get,
             "/s/{TOK}/link/",
             "",
             404,
             {"This link is not valid."},
             {},
             {},
             {}},
            {"share link: a symbolic link into the data folder",
             Kind::Get,
             "/s/{TOK}/state/key.pem",
             "",
             404,
             {"This link is not valid."},
             {SecretText},
             {},
             {}},
            {"share link: a hidden name",
             Kind::Get,
             "/s/{TOK}/.hidden.txt",
             "",
             404,
             {"This link is not valid."},
             {SecretText},
             {},
             {}},
            {"share link: a denied name",
             Kind::Get,
             "/s/{TOK}/run.exe",
             "",
             404,
             {"This link is not valid."},
             {"MZ"},
             {},
             {}},
            {"share link: an unknown token",
             Kind::Get,
             "/s/AAAAAAAAAAAAAAAAAAAAAA/a.txt",
             "",
             404,
             {"This link is not valid."},
             {"shared text"},
             {},
             {}},
            {"share link: a served page is sandboxed",
             Kind::Get,
             "/s/{TOK}/page.html",
             "",
             200,
             {},
             {},
             {},
             {},
             "",
             {{"content-security-policy", "sandbox"}, {"x-content-type-options", "nosniff"}}},
            {"share link: a visitor's page cannot be framed",
             Kind::Get,
             "/s/{TOK}/",
             "",
             200,
             {"a.txt"},
             {"CSessionId"},
             {},
             {},
             "",
             {{"x-frame-options", "DENY"}, {"content-security-policy", "frame-ancestors 'none'"}}},
            {"share: without the right",
             Kind::Form,
             "/pub/",
             "act=MKSHARE&filename={PUB}a.txt&CSessionId={ID}",
             200,
             {"Not allowed to share "},
             {"/s/"},
             {},
             {}},
            {"share: a symbolic link out of the shares",
             Kind::Form,
             "/pub/",
             "act=MKSHARE&filename={PUB}link&CSessionId={SID}",
             200,
             {"Not allowed to share "},
             {"/s/"},
             {},
             {}},
            {"share: link/.. beside the link's target",
             Kind::Form,
             "/pub/",
             "act=SHARE&filename={PUB}link/../secret.txt&CSessionId={SID}",
             200,
             {"Not allowed to share "},
             {"Create Link"},
             {},
             {}},
            {"share: the data folder through a link",
             Kind::Form,
             "/pub/",
             "act=MKSHARE&filename={PUB}state/key.pem&CSessionId={SID}",
             200,
             {"Not allowed to share "},
             {"/s/"},
             {},
             {}},
            {"share: a path outside the shares",
             Kind::Form,
             "/pub/",
             "act=MKSHARE&filename={OUT}secret.txt&CSessionId={SID}",
             200,
             {"Not allowed to share "},
             {"/s/"},
             {},
             {}},
            {"a ZIP of the share leaves out links leaving it, the data folder, hidden and denied files",
             Kind::Get,
             "/pub/?act=ZIP&CSessionId={ID}",
             "",
             200,
             {"shared text", "sub1/"},
             {SecretText, "link/", "state/", "HIDDEN-NOTES", ".hidden-notes.txt", "f.exe.", "y.exe"},
             {},
             {},
             "",
             {{"content-type", "application/zip"}, {"content-security-policy", "sandbox"}}},
            {"a ZIP through a link leaving the share",
             Kind::Get,
             "/pub/link?act=ZIP&CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {"application/zip"},
             {},
             {}},
            {"a ZIP through link/..",
             Kind::Get,
             "/pub/link/..?act=ZIP&CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {"victim.txt", SecretText},
             {},
             {}},
            {"a ZIP with .. in the address",
             Kind::Get,
             "/pub/sub1/../../outside?act=ZIP&CSessionId={ID}",
             "",
             404,
             {"File not found"},
             {"victim.txt", SecretText},
             {},
             {}},
            {"a ZIP of the home that holds the data folder",
             Kind::Get,
             "/home/?act=ZIP&CSessionId={HID}",
             "",
             200,
             {"share/pub/a.txt"},
             {"data/Quillfen/", "Settings.List", "key.pem", "accounts.list", "pub/state/"},
             {},
             {}},
            {"a ZIP without a session",
             Kind::Get,
             "/pub/?act=ZIP",
             "",
             200,
             {LoginPage},
             {"shared text", "application/zip"},
             {},
             {}},
            // --- The resumable upload route keeps the upload receiver's rules. ---
            {"resumable upload into a folder outside",
             Kind::Raw,
             "",
             tusCreate("{ID}", "x.txt", out()),
             403,
             {"Not allowed to upload x.txt"},
             {"Location"},
             {},
             {"{MAIN}uploads"}},
            {"resumable upload through link/..",
             Kind::Raw,
             "",
             tusCreate("{ID}", "x.txt", pub() + "link/../"),
             403,
             {},
             {"Location"},
             {},
             {"{MAIN}uploads"}},
            {"resumable upload into the data folder",
             Kind::Raw,
             "",
             tusCreate("{HID}", "x.txt", mainpath()),
             403,
             {},
             {"Location"},
             {},
             {"{MAIN}uploads"}},
            {"resumable upload of a denied name",
             Kind::Raw,
             "",
             tusCreate("{ID}", "f.exe", pub()),
             403,
             {},
             {"Location"},
             {},
             {"{MAIN}uploads"}},
            {"resumable upload without the upload right",
             Kind::Raw,
             "",
             tusCreate("{AID}", "x.txt", pub()),
             403,
             {},
             {"Location"},
             {},
             {"{MAIN}uploads"}},
            {"resumable upload of an ended session",
             Kind::Raw,
             "",
             tusCreate("{DEAD}", "x.txt", pub()),
             403,
             {},
             {"Location"},
             {},
             {"{MAIN}uploads"}},
            {"resumable upload replacing without the delete right",
             Kind::Raw,
             "",
             tusCreate("{CID}", "old.txt", pub()),
             403,
             {},
             {"Location"},
             {},
             {"{MAIN}uploads"},
             "",
             {},
             {{"{PUB}old.txt", "uploaded"}}},
            {"resumable id that climbs",
             Kind::Raw,
             "",
             "DELETE /.uploads/..%2f..%2fSettings.List?CSessionId={ID} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Tus-Resumable: 1.0.0\r\n\r\n",
             404,
             {},
             {SecretText},
             {"{MAIN}Settings.List"},
             {}},
            {"resumable part for an id the server never made",
             Kind::Raw,
             "",
             "PATCH /.uploads/00000000000000000000000000000000?CSessionId={ID} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Tus-Resumable: 1.0.0\r\nContent-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
             "Content-Length: 5\r\n\r\nhello",
             404,
             {},
             {},
             {},
             {"{MAIN}uploads"}},
        };

        for (const TAttack &a : Attacks)
        {
            // Puts the name of the row into each failure message of this round. The checks below
            // share their source lines between all rows, so without it a failure could not be
            // traced to its row.
            SCOPED_TRACE(a.attack);
            LoginThrottleClear(); // the failed logins of some rows must not throttle the next ones
            // The answer to this request is dropped; it is sent for what the server might remember
            // from it. Its address holds placeholders too and so passes through Fill like the
            // rest.
            if (!a.before.empty()) Send(GetRequest(Fill(a.before)));
            // The rows are filled in here and not in the table because both fields may hold
            // placeholders of any kind. The expected texts in contains and absent are used as they
            // stand, so a placeholder written there would be searched for literally.
            const std::string target = Fill(a.target);
            const std::string data = Fill(a.data);
            std::string request;
            switch (a.kind)
            {
            case Kind::Get:
                // The data of a GET row goes in as extra header lines, which must bring their own
                // line end. The row with the header of 70000 characters uses this to pass the
                // limit of 64 KiB for a request head; the others leave it empty.
                request = GetRequest(target, data);
                break;
            case Kind::Form:
                request = FormRequest(target, data);
                break;
            case Kind::Upload:
                // The content is the same for each upload row, and the rows that compare files
                // afterwards expect exactly this text. A change here has to be made in their
                // contents as well.
                request = UploadRequest(target, data, "uploaded");
                break;
            case Kind::Raw:
                request = data;
                break;
            }
            const Response answer = Send(request);
            // The status alone says little in many rows: refusals of deletes, uploads and new
            // folders come as ordinary pages with 200. The texts and the state of the disk below
            // carry the proof there.
            EXPECT_EQ(answer.status, a.status);
            // The search covers the raw answer, headers included. That is why a row can look for
            // "image/bmp" or "Location" among the absent texts to show that no picture was served
            // and no upload was created.
            for (const std::string &text : a.contains)
                EXPECT_NE(answer.raw.find(text), std::string::npos) << "missing: " << text;
            for (const std::string &text : a.absent)
                EXPECT_EQ(answer.raw.find(text), std::string::npos) << "present: " << text;
            // Expected values are compared with the start of the header, so "text/html" accepts a
            // charset behind it and "sandbox" accepts further directives. A header that must not
            // exist is checked by its count, since comparing prefixes cannot show that something
            // is missing.
            for (const auto &[name, value] : a.headers)
            {
                if (value == Absent)
                    EXPECT_EQ(answer.headers.count(name), 0u) << name;
                else
                    EXPECT_EQ(answer.header(name).substr(0, value.size()), value) << name;
            }
            // The state is read without following a link at the end of the path. A symbolic link
            // whose target is gone still counts as present here, so a link left in place is not
            // mistaken for a removed file and a planted one is not overlooked.
            for (const std::string &path : a.exist)
                EXPECT_TRUE(fs::exists(fs::symlink_status(Fill(path)))) << Fill(path);
            for (const std::string &path : a.missing)
                EXPECT_FALSE(fs::exists(fs::symlink_status(Fill(path)))) << Fill(path);
            // Compares whole files, which tells a file that was kept from one that was replaced
            // under the same name. For bob's upload of old.txt the share must hold "uploaded" and
            // the trash "the original".
            for (const auto &[path, content] : a.contents)
                EXPECT_EQ(readFile(Fill(path)), content) << Fill(path);
            takeLogLines();
        }
        // Nothing outside the shares was created, changed or removed.
        EXPECT_EQ(readFile(out() + "victim.txt"), SecretText);
        // Collects the names below the outside folder relative to it, folders included. The
        // iterator does not enter linked folders by default, so the walk stays inside outside/.
        std::vector<std::string> outside;
        for (const auto &entry : fs::recursive_directory_iterator(out()))
            outside.push_back(entry.path().lexically_relative(out()).string());
        // A folder is read in no defined order, so the names are sorted before they are compared
        // with a list in sorted order. The comparison is for equality: a file too many fails it
        // just as a missing one does.
        std::ranges::sort(outside);
        EXPECT_EQ(outside, (std::vector<std::string>{"inner", "secret.bmp", "secret.txt", "victim.txt", "victimdir"}));
        // One row posted a field named servername with a session that is logged in. The name set
        // by the fixture must have survived that.
        EXPECT_EQ(SettingsServerName(), "Quillfen");
    }

    // Sends line breaks by two routes, a user name and an address, and follows them into both
    // logs. The user name is shaped like a complete entry with date and address, so a break that
    // got through would leave a line that looks genuine.
    TEST_F(Security, InjectedLineBreaksNeverMakeALogLine)
    {
        Send(FormRequest("/", "username=x%0d%0a01.01.2026 10:00:00> 10.0.0.9, admin> File /x deleted.&password=y"));
        Send(GetRequest("/pub/x%0d%0aforged-debug-line?CSessionId=" + std::to_string(m_bob)));
        for (const std::string &line : takeLogLines())
        {
            // Two checks are needed: no entry may contain a break, and no entry may begin with the
            // forged date, which would be the trace of an entry that had been split at the break.
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            EXPECT_FALSE(line.starts_with("01.01.2026")) << line;
        }
        const std::string debug = readFile(mainpath() + "debug.log");
        EXPECT_EQ(debug.find("\nforged-debug-line"), std::string::npos);
        // Shows that the request did reach the log, so that the search for a forged line above
        // does not succeed merely because nothing was written. CR and LF are replaced one by one,
        // hence the two carets.
        EXPECT_NE(debug.find("/pub/x^^forged-debug-line"), std::string::npos);
        EXPECT_EQ(debug.find("\n01.01.2026 10:00:00> 10.0.0.9"), std::string::npos);
    }

    // Mixes 5000 requests of a visitor with ten deletions by bob and expects to find all ten in
    // the log lines afterwards. A log with one common limit for its entries would push the early
    // deletions out.
    TEST_F(Security, AFloodOfAnonymousRequestsNeverErasesTheRecordOfDeletions)
    {
        for (int i = 0; i < 10; ++i)
            writeFile(pub() + "del" + std::to_string(i) + ".txt", "x");
        // This request carries its own client address, whereas requests sent over the socket come
        // from 127.0.0.1. The lines of the visitor and of bob can therefore not be confused when
        // they are counted.
        const TRequest visitor = Request("/", {}, {}, "GET", "10.0.0.7");
        for (int round = 0; round < 10; ++round)
        {
            for (int i = 0; i < 500; ++i)
                Call(visitor);
            // One deletion follows each block of 500 requests: del0.txt after the first block,
            // del9.txt after the tenth. The oldest deletion thus has 4500 anonymous requests after
            // it and is the first that a limit would lose.
            const Response answer =
                Send(FormRequest("/pub/", "act=DEL&filename=" + pub() + "del" + std::to_string(round) +
                                              ".txt&CSessionId=" + std::to_string(m_bob)));
            ASSERT_EQ(answer.status, 200);
        }
        // The count must be exactly ten: fewer means that a record was lost, more that one was
        // written twice. Both ends of the line are compared, so other lines about bob's files do
        // not count.
        int deletions = 0;
        for (const std::string &line : takeLogLines())
            deletions += (line.starts_with("127.0.0.1, bob> File ") && line.ends_with(" deleted.")) ? 1 : 0;
        EXPECT_EQ(deletions, 10);
    }

    // Walks one address through ten failures, the refusal of the right password, and the way back
    // in. Time is moved by hand, so the five minutes pass without waiting.
    TEST_F(Security, TenFailedLoginsFromOneAddressStopTheChecksForFiveMinutes)
    {
        // The clock function holds a reference to this variable, so adding to it moves the time
        // the throttle sees. Starting at the real time keeps the values plausible next to anything
        // recorded earlier.
        auto now = std::chrono::steady_clock::now();
        LoginThrottleSetClock([&now] { return now; });
        for (int i = 0; i < 10; ++i)
        {
            // Every attempt up to the tenth still gets the plain login page. With 20 seconds
            // between them the first failure is 200 seconds old when the loop ends, well inside
            // the five minutes, so all ten count together.
            const Response answer = Send(FormRequest("/", "username=bob&password=guess" + std::to_string(i)));
            EXPECT_NE(answer.body.find(LoginPage), std::string::npos);
            now += std::chrono::seconds(20);
        }
        // Taken after the failures, so the next comparison covers the refused attempt alone. Log
        // lines are cleared at the same point for the same reason.
        const std::uint64_t verifications = UsersVerifications();
        takeLogLines();
        // The right password from the same address is not even checked.
        Response answer = Send(FormRequest("/", "username=bob&password=secret"));
        EXPECT_NE(answer.body.find(LoginPage), std::string::npos);
        EXPECT_EQ(answer.body.find("Browse"), std::string::npos);
        // The login page alone could also be the answer to a failed check. The unchanged counter
        // shows that the password was not looked at, so guessing on gains nothing and costs the
        // server no hashing.
        EXPECT_EQ(UsersVerifications(), verifications);
        EXPECT_NE(readFile(mainpath() + "debug.log").find("> Too many failed logins from 127.0.0.1\r\n"),
                  std::string::npos);
        // The list is compared as a whole: a refused attempt leaves a single line here and no line
        // about trying to log in. The reason for the refusal stands in the debug log, which was
        // checked just before.
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1> Login page served."});

        // A login from elsewhere is not affected, and neither is a session that is already open.
        const TReply elsewhere = Call("/", {{"username", "anna"}, {"password", "pw-anna"}}, {}, "POST", "10.0.0.2");
        // A link that carries a session number shows that the login went through. The request
        // comes from another address, so the refusal is tied to the address and not to the server
        // as a whole.
        EXPECT_NE(elsewhere.body.find("href=\"/pub?CSessionId="), std::string::npos);
        EXPECT_NE(Send(GetRequest("/pub/?CSessionId=" + std::to_string(m_bob))).body.find("a.txt"), std::string::npos);

        // Once the first failure is five minutes old, the address may try again.
        now += std::chrono::seconds(5 * 60 - 200);
        // The loop moved the clock by 200 seconds and the step above by 5 * 60 - 200 = 100, so the
        // first failure is now exactly 300 seconds old and drops out of the count. The same form
        // that was refused before must succeed.
        answer = Send(FormRequest("/", "username=bob&password=secret"));
        EXPECT_NE(answer.body.find("href=\"/pub?CSessionId="), std::string::npos);
    }

    // An answer that came sooner for an unknown name would tell which accounts exist. Time is hard
    // to measure reliably, so the test counts password verifications instead and expects exactly
    // one in each case.
    TEST_F(Security, AnUnknownUserCostsAsMuchAsAWrongPassword)
    {
        struct Case
        {
            const char *user;
            const char *password;
        };
        // The third case has bob's right password under a name that differs in its capital letter.
        // Three failures stay well below the ten at which the throttle would skip the check and
        // spoil the count.
        for (const Case &c : {Case{"nobody", "x"}, Case{"bob", "wrong"}, Case{"Bob", "secret"}})
        {
            SCOPED_TRACE(c.user);
            // The counter runs on through all tests in the process, and SetUp has already logged
            // accounts in, so the difference before and after the request is compared and not the
            // total.
            const std::uint64_t before = UsersVerifications();
            Send(FormRequest("/", std::string("username=") + c.user + "&password=" + c.password));
            EXPECT_EQ(UsersVerifications() - before, 1u);
        }
    }

    // Starts from an accounts file with a readable password, as if written by hand, loads it and
    // saves it again. Saving leaves a backup beside the new file, and the readable password must
    // not live on in that copy or in the debug log.
    TEST_F(Security, NoPasswordInTheClearReachesTheBackup)
    {
        writeFile(mainpath() + "accounts.list", "[users]\nusers=1\n[user0]\nuser=hand\npass=plain-pass\n");
        ASSERT_TRUE(UsersLoad(mainpath()));
        ASSERT_TRUE(UsersSave(mainpath()));
        // The mask leaves the nine permission bits, of which only reading and writing by the owner
        // may be set. The check on permissions below also fails when there is no backup at all,
        // since a missing file has no such bits to report, so this search cannot pass on an absent
        // file unnoticed.
        EXPECT_EQ(readFile(mainpath() + "accounts.list.old").find("plain-pass"), std::string::npos);
        EXPECT_EQ(fs::status(mainpath() + "accounts.list.old").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(readFile(mainpath() + "debug.log").find("plain-pass"), std::string::npos);
    }
    // Lets session numbers reach the server both in an address and in a form, then searches the
    // debug log for them in full. Whoever can read the log must not be able to take over a session
    // with what it says.
    TEST_F(Security, TheDebugLogNeverHoldsALiveSessionIdentifier)
    {
        Send(GetRequest("/pub/?CSessionId=" + std::to_string(m_bob)));
        Send(FormRequest("/", "username=Anonymous&CSessionId=" + std::to_string(m_anna)));
        const std::string debug = readFile(mainpath() + "debug.log");
        // Numbers of sessions that were not used in this test are searched for as well, because
        // the logins in SetUp may also leave traces. Dave's ended session is held to the same
        // rule.
        for (const std::int64_t id : {m_bob, m_anna, m_carl, m_hal, m_dave})
        {
            SCOPED_TRACE(id);
            EXPECT_EQ(debug.find(std::to_string(id)), std::string::npos);
        }
        // Enough of an identifier to tell sessions apart in a trace.
        for (const std::int64_t id : {m_bob, m_anna})
            EXPECT_NE(debug.find("CSessionId=" + std::to_string(id).substr(0, 4) + "\u2026^"), std::string::npos);
        // Four leading digits and an ellipsis are what a session number shrinks to: 1234567890
        // would appear as 1234 followed by the ellipsis. The address form above and this field
        // form are checked apart because the text around the number differs.
        EXPECT_NE(debug.find("127.0.0.1, CSessionId: " + std::to_string(m_bob).substr(0, 4) + "\u2026\r\n"),
                  std::string::npos);
    }

    // Takes characters that are invisible or change the direction of text through a login and
    // through LogText directly. Left as they are, they could make evil...txt.exe look like a
    // harmless name to someone reading the log.
    TEST_F(Security, CharactersThatHideOrTurnTextReachTheLogsAsCarets)
    {
        struct Case
        {
            const char *label;
            std::string character;
        };
        const std::vector<Case> cases{
            {"right-to-left override", "\u202e"},  {"left-to-right isolate", "\u2066"},
            {"pop directional isolate", "\u2069"}, {"zero-width space", "\u200b"},
            {"byte order mark", "\ufeff"},         {"next line", "\u0085"},
            {"line separator", "\u2028"},          {"soft hyphen", "\u00ad"},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.label);
            // Empties the lines first so that the line at index 0 below belongs to this login. The
            // login itself leaves more than one line, so the rest would otherwise be found in the
            // next round.
            takeLogLines();
            // These failures all count against 10.0.0.5. The eight cases stay below the limit of
            // ten; after the tenth failure the address would be refused without the line checked
            // below, so a longer list of cases needs more than one address.
            Call("/", {{"username", "evil" + c.character + "txt.exe"}, {"password", "x"}}, {}, "POST", "10.0.0.5");
            const std::vector<std::string> lines = takeLogLines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], "10.0.0.5> Trying to log in as evil^txt.exe..");
            // One character gives one caret, although it takes two or three bytes in UTF-8: U+0085
            // has two, U+202E has three. Replacing byte by byte would give "a^^b" or "a^^^b" and
            // fail here.
            EXPECT_EQ(LogText("a" + c.character + "b"), "a^b");
        }
        // Letters of every script stay as they are.
        EXPECT_EQ(LogText("\u05e9\u05dc\u05d5\u05dd \u00e4\u00df \u65e5\u672c"),
                  "\u05e9\u05dc\u05d5\u05dd \u00e4\u00df \u65e5\u672c");
        // The checks above look at the log lines and at the function; this one reads the debug log
        // on disk, which the same logins wrote to.
        const std::string debug = readFile(mainpath() + "debug.log");
        EXPECT_EQ(debug.find("\u202e"), std::string::npos);
    }

    // An empty name needs no verification because no account is looked for, but it must not become
    // a free way to knock. Ten such attempts therefore shut the address out just as ten wrong
    // passwords do.
    TEST_F(Security, AnEmptyUserNameCostsNoCheckAndCountsAsAFailure)
    {
        const std::uint64_t before = UsersVerifications();
        for (int i = 0; i < 10; ++i)
            Send(FormRequest("/", "username=&password=guess" + std::to_string(i)));
        // No case of the loop may have raised the counter. This sets the empty name apart from an
        // unknown one, which costs one verification.
        EXPECT_EQ(UsersVerifications(), before);
        // Ten of them throttle the address like ten wrong passwords.
        EXPECT_TRUE(LoginThrottled("127.0.0.1"));
        // The refusal is tested through the server too, with a password that is right. It shows
        // that failures of the two kinds share one count for an address.
        const Response answer = Send(FormRequest("/", "username=bob&password=secret"));
        EXPECT_EQ(answer.body.find("Browse"), std::string::npos);
    }

    // Feeds the throttle directly, without requests, to look at its bookkeeping: entries that
    // still count must not be dropped to save room, and expired ones must not pile up.
    TEST_F(Security, TheThrottleKeepsManyAddressesAndSweepsOutThoseWhoseFailuresExpired)
    {
        auto now = std::chrono::steady_clock::now();
        // With the time in the test's hands the failures age in two steps, four and two minutes.
        // The list is emptied after the clock is set, so the sizes below count from zero.
        LoginThrottleSetClock([&now] { return now; });
        LoginThrottleClear();
        constexpr int Addresses = 30000;
        for (int i = 0; i < Addresses; ++i)
            LoginFailed("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                        std::to_string(i % 256));
        EXPECT_EQ(LoginThrottleAddresses(), static_cast<std::size_t>(Addresses));
        // Live failures are kept, whatever their number.
        now += std::chrono::minutes(4);
        // Four minutes is less than the five after which a failure expires, so the 30000 entries
        // still count and the new one comes on top: 30001.
        LoginFailed("10.200.0.1");
        EXPECT_EQ(LoginThrottleAddresses(), static_cast<std::size_t>(Addresses + 1));
        // Ten failures at the same moment fill the count of one address. It is the one that has to
        // survive the sweep with its count intact.
        for (int i = 0; i < 10; ++i)
            LoginFailed("10.200.0.2");
        EXPECT_TRUE(LoginThrottled("10.200.0.2"));
        // Once they expire, the next failure sweeps them out; the newer ones stay.
        now += std::chrono::minutes(2);
        LoginFailed("10.200.0.3");
        EXPECT_EQ(LoginThrottleAddresses(), 3u);
        EXPECT_TRUE(LoginThrottled("10.200.0.2"));
        EXPECT_FALSE(LoginThrottled("10.0.0.1"));
    }

    // Starts 60 slow password checks at once and measures how long a page takes for a browser that
    // is already logged in. The checks must be limited in number and kept off the path of ordinary
    // requests, or the page would wait behind them.
    TEST_F(Security, AFloodOfLoginsFromManyAddressesNeverStallsALoggedInBrowser)
    {
        // Every verification takes 300 ms; 60 wrong passwords from 60 addresses arrive at once.
        UsersSetVerificationDelay(300);
        // Covers the whole flood, whereas the clock started further down covers the listing alone.
        // The two have different limits, 30 seconds and 2.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> flood;
        // Raised by up to 60 threads at the same time, hence atomic. It is read after they have
        // been joined.
        std::atomic<int> answered{0};
        for (int i = 0; i < 60; ++i)
            flood.emplace_back(
                [i, &answered]
                {
                    // Each thread uses its own address, so none comes near ten failures and the
                    // throttle does not answer in place of the limit on checks. The number is
                    // captured by value because the loop goes on while the thread starts.
                    const TReply reply = Call("/", {{"username", "bob"}, {"password", "wrong" + std::to_string(i)}}, {},
                                              "POST", "10.1.0." + std::to_string(i));
                    if (reply.body.find("name=\"password\"") != std::string::npos) ++answered;
                });
        // Gives the threads time to arrive and fill the queue. The wait is shorter than one check
        // of 300 ms, so the first checks are still running when the listing is asked for, which is
        // the moment that matters.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // A browser that is logged in is answered from the cache at once.
        const auto before = std::chrono::steady_clock::now();
        const Response listing = Send(GetRequest("/pub/?CSessionId=" + std::to_string(m_bob)));
        const auto waited = std::chrono::steady_clock::now() - before;
        for (std::thread &t : flood)
            t.join();
        // The delay applies to the whole process and must be off again before other tests log in.
        // It is reset after the join, so that it holds for the entire flood.
        UsersSetVerificationDelay(0);
        EXPECT_NE(listing.body.find("a.txt"), std::string::npos);
        EXPECT_LT(waited, std::chrono::seconds(2));
        // Both outcomes lead back to the login page, the wrong password and the busy notice, so
        // every request of the flood must have counted itself. One that got no answer would be
        // missing here.
        EXPECT_EQ(answered.load(), 60);
        // At most 2 checks ran at once and 32 waited: the rest were answered at once, unchecked.
        const std::string debug = readFile(mainpath() + "debug.log");
        // Counts how often the notice stands in the debug log. The fixture has a data folder of
        // its own, so notices of other tests cannot be in this file.
        std::size_t busy = 0;
        for (std::size_t at = debug.find("Server busy, try again."); at != std::string::npos;
             at = debug.find("Server busy, try again.", at + 1))
            ++busy;
        // With 2 running and 32 waiting, 34 of the 60 are checked and at least 26 must be turned
        // away. The second bound makes sure that some passwords were really checked: a server that
        // refused everything would also have been quick.
        EXPECT_GE(busy, 60u - 2 - 32);
        EXPECT_LT(busy, 60u);
        // The flood was answered within the queue's bound: 34 checks, 2 at a time.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }

    // Writes a w x h colour JPEG (progressive when asked) with some detail in it, row by row.
    void WriteJpeg(const std::string &path, const int width, const int height, const bool progressive)
    {
        std::FILE *file = std::fopen(path.c_str(), "wb");
        // In a helper this assertion ends the helper and not the test. The callers wrap the call
        // in ASSERT_NO_FATAL_FAILURE, so that they do not go on with a photo that was not written.
        ASSERT_NE(file, nullptr);
        jpeg_compress_struct info{};
        jpeg_error_mgr error{};
        // The error handler has to be in place before the compressor is created, since creating it
        // can already report an error. The standard handler ends the process on a fatal error,
        // which is acceptable for a helper that writes its own known picture.
        info.err = jpeg_std_error(&error);
        jpeg_create_compress(&info);
        jpeg_stdio_dest(&info, file);
        info.image_width = static_cast<JDIMENSION>(width);
        info.image_height = static_cast<JDIMENSION>(height);
        info.input_components = 3;
        info.in_color_space = JCS_RGB;
        // The defaults depend on the colour space and must follow it. The quality and the
        // progressive script come after them, because the defaults would overwrite both.
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, 80, TRUE);
        if (progressive) jpeg_simple_progression(&info);
        jpeg_start_compress(&info, TRUE);
        // One row of three bytes per pixel is reused for the whole picture. For 8000 pixels that
        // is 24000 bytes, where the full picture of 8000 by 6000 would need 144 million.
        std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
        while (info.next_scanline < info.image_height)
        {
            // The library moves next_scanline on with each row it takes, so it serves both as the
            // row number and as the condition of the loop.
            const unsigned y = info.next_scanline;
            for (int x = 0; x < width; ++x)
            {
                // The three patterns change from pixel to pixel, so the file holds real detail for
                // its scans. For x = 5 and y = 3 the bytes are 6, 11 and 3; the casts let larger
                // values wrap at 256.
                row[static_cast<std::size_t>(x) * 3] = static_cast<unsigned char>(x ^ y);
                row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<unsigned char>((x * 7 + y * 3) >> 2);
                row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<unsigned char>(y);
            }
            JSAMPROW line = row.data();
            jpeg_write_scanlines(&info, &line, 1);
        }
        // Finishing writes what is still buffered and the end marker, so it has to come before the
        // compressor is destroyed. The library does not close the file it was given, which is left
        // to the last line.
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        std::fclose(file);
    }

    // The process's peak resident memory in bytes since the last ResetPeakMemory.
    std::int64_t PeakMemory()
    {
        // The kernel reports the peak in a line such as "VmHWM:   123456 kB". The six characters
        // of the label are skipped, the number is read up to the blank before the unit and turned
        // from kibibytes into bytes. Without such a line the result is -1.
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6) * 1024;
        return -1;
    }

    void ResetPeakMemory()
    {
        // Writing 5 to this file makes Linux set the peak back to the memory in use right now. The
        // stream is a temporary, so it is flushed and closed at the end of the statement and the
        // reset has taken place when the function returns.
        std::ofstream("/proc/self/clear_refs") << "5";
    }

#if defined(__SANITIZE_ADDRESS__)
    constexpr bool Sanitized = true; // the sanitizer keeps freed memory in quarantine: peaks say nothing
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The test for the feature sits in an #if of its own because a compiler that does not know
    // __has_feature could not even parse the call, also behind a defined() in the same line.
    constexpr bool Sanitized = true;
#else
    constexpr bool Sanitized = false;
#endif
#else
    constexpr bool Sanitized = false;
#endif

    TEST_F(Security, SixteenParallelPreviewsOfALargeProgressivePhotoStayUnderHalfAGibibyte)
    {
        // 8000 x 6000: libjpeg holds about 140 MiB of coefficients while decoding such a photo.
        const std::string photo = pub() + "photo.jpg";
        // At 8000 by 6000 with colour stored at half the width and height there are 1.5 values for
        // each pixel of two bytes each, 144 million bytes. Two decodings at once need about 275
        // MiB and fit below the limit, four would need about 549 and would not.
        ASSERT_NO_FATAL_FAILURE(WriteJpeg(photo, 8000, 6000, true));
        // The copies have the same content under seven other names, so each has to be decoded for
        // itself. Together with the original that makes eight pictures for sixteen requests.
        for (int i = 1; i <= 7; ++i)
            fs::copy_file(photo, pub() + "photo" + std::to_string(i) + ".jpg");
        // The counter is read before the requests start, since it may already hold decodings of
        // earlier tests. The peak is reset after the photo was written, because compressing a
        // progressive picture also keeps its coefficients in memory.
        const std::uint64_t made = ThumbCacheMade();
        ResetPeakMemory();
        // Memory is the point here: on a busy machine the eight decodings, two at a time, may take
        // longer than a request usually waits for its turn, so this test waits longer.
        ThumbCacheSetDecodes(std::min(std::thread::hardware_concurrency(), 2u), std::chrono::seconds(50));
        // Puts the usual waiting time back when the test ends, also when an assertion leaves it
        // early. The setting belongs to the process, and a later test would otherwise run with the
        // longer wait.
        const struct RestoreWait
        {
            ~RestoreWait() { ThumbCacheSetDecodes(std::min(std::thread::hardware_concurrency(), 2u), ThumbDecodeWait); }
        } restore;
        // Nine requests for one photo and one for each of seven copies, all at once.
        std::vector<int> statuses(16, 0);
        std::vector<std::thread> requests;
        for (int i = 0; i < 16; ++i)
            requests.emplace_back(
                [&, i]
                {
                    // Numbers 0 to 8 ask for photo.jpg; 9 becomes photo1.jpg and 15 becomes
                    // photo7.jpg. The client waits up to 60 seconds, longer than the 50 a decoding
                    // may wait for its turn, so that the server's own answer arrives first.
                    const std::string name = i < 9 ? "photo.jpg" : "photo" + std::to_string(i - 8) + ".jpg";
                    // Decodings wait their turn: a request may take a while.
                    statuses[static_cast<std::size_t>(i)] =
                        Send(GetRequest("/QUILLFENPREVIEW" + pub() + name + "?CSessionId=" + std::to_string(m_bob)),
                             std::chrono::seconds(60))
                            .status;
                });
        for (std::thread &t : requests)
            t.join();
        // Read as soon as the requests are done, before anything else can raise it. The shift by
        // 20 bits turns bytes into MiB for the test report.
        const std::int64_t peak = PeakMemory();
        RecordProperty("peak_mib", static_cast<int>(peak >> 20));
        // A plain build must have served each request. Under the sanitizer decoding is so much
        // slower that a request may run out of its waiting time, and the answer 503 is accepted
        // there as well.
        for (const int status : statuses)
            EXPECT_TRUE(status == 200 || (Sanitized && status == 503)) << status;
        // The nine requests for one photo shared one decoding.
        EXPECT_LE(ThumbCacheMade() - made, 8u);
        if (!Sanitized)
        {
            EXPECT_LT(peak, std::int64_t{512} << 20);
        }
    }

    // Builds damaging JPEG files from one small progressive picture and checks both the function
    // that makes the thumbnail and the route that serves it. Both have to agree on what is
    // refused.
    TEST_F(Security, APreviewIsRefusedForTooManyScansOrTooMuchMemory)
    {
        // The source picture lies beside the shares; just the variants made from it are written
        // into pub, where the preview route may read them.
        const std::string base = m_root + "small.jpg";
        ASSERT_NO_FATAL_FAILURE(WriteJpeg(base, 64, 48, true));
        const std::string bytes = readFile(base);
        // The last scan runs from the last SOS marker to EOI; copies of it make a file of many scans.
        const std::size_t lastScan = bytes.rfind("\xFF\xDA");
        const std::size_t end = bytes.rfind("\xFF\xD9");
        ASSERT_NE(lastScan, std::string::npos);
        // Makes sure that the end marker found is truly the last two bytes. The slices below rest
        // on it: the text up to this point is the picture without its end, and from the last scan
        // to this point is one complete scan.
        ASSERT_EQ(end, bytes.size() - 2);
        const auto withScans = [&](const int copies)
        {
            // The file is taken without its end marker, the scan is appended as often as asked and
            // the marker is put back. Zero copies would give the original file again; 10000 give a
            // small file that costs a decoder a pass over the picture for each scan.
            std::string file = bytes.substr(0, end);
            for (int i = 0; i < copies; ++i)
                file += bytes.substr(lastScan, end - lastScan);
            return file + "\xFF\xD9";
        };
        // A header that claims 20000 x 20000: about 1.2 GB of coefficients.
        std::string huge = bytes;
        // FF C2 opens the frame header of a progressive picture. After the marker come two bytes
        // of length and one of precision, then the height at offsets 5 and 6 and the width at 7
        // and 8.
        const std::size_t frame = huge.find("\xFF\xC2");
        ASSERT_NE(frame, std::string::npos);
        // Sizes are stored with the high byte first. 20000 is 78 * 256 + 32, so the high bytes
        // become 78 and the low ones 32. The picture data stays that of 64 by 48 pixels, so the
        // file is tiny and the claim in its header is all that asks for the memory.
        huge[frame + 5] = huge[frame + 7] = static_cast<char>(20000 >> 8);
        huge[frame + 6] = huge[frame + 8] = static_cast<char>(20000 & 0xFF);
        struct Case
        {
            const char *label;
            std::string file;
            bool made;
        };
        // The two cases at 900 and 1100 hold the limit on scans from both sides: one that was too
        // strict would fail the first and one that was too loose the second. The case of the huge
        // header has few scans and so tests the memory limit by itself.
        const std::vector<Case> cases{
            {"an ordinary progressive file", bytes, true},      {"900 more scans", withScans(900), true},
            {"1100 more scans", withScans(1100), false},        {"10000 more scans", withScans(10000), false},
            {"a decoding past the memory budget", huge, false},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.label);
            const std::string path = pub() + "scans.jpg";
            // The variants follow each other under the same path. A preview kept from the case
            // before and served again for the new content would show up here, since the expected
            // result changes from made to refused.
            writeFile(path, c.file);
            // The function reports a refusal by an empty result and makes no difference between
            // the two reasons. The route below turns it into a page with a message, and the
            // absence of that message stands for a preview that was made.
            EXPECT_EQ(!JpegThumbnail(path, 180, 180).empty(), c.made);
            const Response answer =
                Send(GetRequest("/QUILLFENPREVIEW" + path + "?CSessionId=" + std::to_string(m_bob)));
            EXPECT_EQ(answer.body.find("Exception on creating preview") == std::string::npos, c.made);
            fs::remove(path);
        }
    }

} // namespace
