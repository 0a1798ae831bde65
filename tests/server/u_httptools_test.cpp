/*
 * Checks the functions that turn a request's path into a local path and decide whether that path
 * may be used. Decoding, slash cleanup and containment are tables run on plain strings, while the
 * MapDocument and RequestFolder tests build real folders, files and symbolic links in a LoadedCore
 * and register an account there. Mapping and permission are separate steps: a document goes
 * through DocumentToPath, MapDocument finds the local path, and InsideVirtualDirs judges the
 * result. Most refusals come back as an empty string or false, so the tables mix accepted and
 * refused cases.
 */
#include "server/u_httptools.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "support/loaded_core.h"

using namespace std::string_view_literals;

TEST(UrlDecode, DecodesPlusAndEscapesAndLeavesMalformedEscapes)
{
    struct Case
    {
        std::string_view text;
        std::string_view expected;
    };
    // A hex escape in a C++ literal runs on for as long as hex digits follow. "\xC3\xA4.txt" works
    // because the dot ends it; a name starting with a to f would have to be split into two
    // literals.
    constexpr std::array Cases{
        Case{"%41%42", "AB"},
        Case{"100%", "100%"},
        Case{"a+b", "a b"},
        Case{"a+b%41%41", "a bAA"},
        Case{"%25", "%"},
        Case{"%2541", "%41"}, // the decoded "%" is not read again
        Case{"%zz", "%zz"},
        Case{"%4", "%4"},
        Case{"x%41y%41z", "xAyAz"},
        Case{"%c3%a4.txt", "\xC3\xA4.txt"},
        Case{"%2e%2e/%2E%2E", "../.."},
        Case{"", ""},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UrlDecode(c.text), c.expected);
    }
}

TEST(UrlDecode, TurnsAnEncodedNulIntoAByte)
{
    // The length 3 is needed: built from the bare literal, the expected string would end at the
    // NUL and hold only "a".
    EXPECT_EQ(UrlDecode("a%00b"), std::string("a\0b", 3));
}

// A missing leading slash is added and each run of slashes becomes one, but a trailing slash
// survives: "//a///b//" gives "/a/b/".
TEST(DocumentToPath, StartsWithOneSlashAndCollapsesRuns)
{
    struct Case
    {
        std::string_view document;
        std::string_view expected;
    };
    constexpr std::array Cases{
        Case{"/", "/"},
        Case{"", "/"},
        Case{"/music/rock", "/music/rock"},
        Case{"music", "/music"},
        Case{"//a///b//", "/a/b/"},
        Case{"/a\\\\\\b", "/a\\\\\\b"}, // a backslash is an ordinary name character
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(DocumentToPath(c.document), c.expected);
    }
}

// The check works on the text of the path: these folders are not created here. ".." is folded
// first, so "/srv/share/a/../../share/b" may leave the folder on its way and still count as
// inside. A path that climbs above the root is refused, even where the file system would lead it
// back to the share, as with "/../srv/share/a".
TEST(InsideFolder, IsStrictAboutTraversalCaseAndForm)
{
    struct Case
    {
        std::string_view path;
        bool inside;
    };
    constexpr std::string_view Folder = "/srv/share";
    // The sv suffix on the last case carries the NUL into the view. Without it the text would end
    // at "/srv/share/a", which is inside, and the case would test something else. "/srv/share2" is
    // there because a bare prefix comparison would accept it: the match has to end at a whole
    // name.
    const std::array Cases{
        Case{"/srv/share", true},
        Case{"/srv/share/", true},
        Case{"/srv/share/a.txt", true},
        Case{"/srv/share/sub/../a.txt", true},
        Case{"/srv/share/./a.txt", true},
        Case{"/srv//share///a.txt", true},
        Case{"/srv/share/a/../../share/b", true},
        Case{"/srv/share/%2e%2e/x", true},    // a name, not a climb: nothing is decoded here
        Case{"/srv/share/..\\..\\etc", true}, // backslashes belong to the name
        Case{"/srv/share/..", false},
        Case{"/srv/share/../share2/a", false},
        Case{"/srv/share2/a", false},
        Case{"/srv/share2", false},
        Case{"/srv/shar", false},
        Case{"/srv", false},
        Case{"/srv/share/../../etc/passwd", false},
        Case{"/../srv/share/a", false},
        Case{"/srv/share/../../../../srv/share/a", false},
        Case{"/SRV/share/a", false},
        Case{"/srv/Share/a", false},
        Case{"srv/share/a", false},
        Case{"./srv/share/a", false},
        Case{"", false},
        Case{"/srv/share/a\0b"sv, false},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(InsideFolder(Folder, c.path), c.inside);
    }
}

TEST(InsideFolder, RefusesEveryPathForARelativeOrEmptyFolder)
{
    for (const std::string_view folder : {"share"sv, ""sv, "./share"sv, "/srv/\0x"sv})
    {
        SCOPED_TRACE(std::string(folder));
        EXPECT_FALSE(InsideFolder(folder, "/srv/share/a"));
        // As text "share/a" does lie below "share", so here a plain prefix match would say yes.
        // The refusal has to come from the paths not being absolute.
        EXPECT_FALSE(InsideFolder(folder, "share/a"));
    }
}

TEST(InsideVirtualDirs, AcceptsOnlyPathsBelowTheAccountsFolders)
{
    // Each entry is cut at its first "=", so "odd=/a=b/" names the folder "/a=b/" and "/a=b/c"
    // below is accepted. A cut at the last one would leave "b/", which is relative and holds
    // nothing.
    TUserData account;
    // The last entry has no ";" and is lost; an entry without "=" names no folder.
    account.virtualdir = "music=/home/anna/Music;photos=/data/Pictures/;broken;odd=/a=b/;last=/x";
    struct Case
    {
        std::string_view path;
        bool inside;
    };
    // "/x/y" would be inside if the unterminated last entry counted, and "/home/anna/music"
    // differs from the share only in case.
    constexpr std::array Cases{
        Case{"/home/anna/Music/a.mp3", true},
        Case{"/home/anna/Music/", true},
        Case{"/data/Pictures/2012/x.jpg", true},
        Case{"/a=b/c", true},
        Case{"/home/anna/Music2/a.mp3", false},
        Case{"/home/anna/music/a.mp3", false},
        Case{"/home/anna/Music/../.ssh/id_rsa", false},
        Case{"/x/y", false},
        Case{"/broken", false},
        Case{"broken", false},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(InsideVirtualDirs(account, c.path), c.inside);
    }
}

TEST(InsideVirtualDirs, IsFalseWithoutVirtualDirectories)
{
    // An account without shares must grant nothing, not everything: an empty list may not be taken
    // for the root.
    const TUserData account;
    EXPECT_FALSE(InsideVirtualDirs(account, "/"));
    EXPECT_FALSE(InsideVirtualDirs(account, "/home"));
}

TEST(MapDocument, ResolvesAliasesAndOnlyReports)
{
    const LoadedCore box{{.accounts = true}};
    const std::string music = box.makeFolder("Music") + "/";
    box.makeFolder("Music/rock");
    box.makeFile("Music/rock/a.mp3", 3);
    const TUserData account = addAccount("music=" + music + ";");

    // The alias is matched without regard to case, and the rest of the document is appended to its
    // folder. A folder comes back with a closing slash, a file without one; the root and an
    // unknown alias give "".
    EXPECT_EQ(MapDocument(account, "/MUSIC/rock", "127.0.0.1"), music + "rock/");
    EXPECT_EQ(MapDocument(account, "/music/rock/a.mp3", "127.0.0.1"), music + "rock/a.mp3");
    EXPECT_EQ(MapDocument(account, "/", "127.0.0.1"), "");
    EXPECT_EQ(MapDocument(account, "/nothere/x", "127.0.0.1"), "");
    // Path mapping changes nothing: the caller records the current folder.
    EXPECT_EQ(UsersGet(0).curr, "");
    EXPECT_EQ(UsersGet(0).addr, "0.0.0.0");

    const std::string log = box.debugLog();
    EXPECT_NE(log.find("127.0.0.1, Directory: " + music + "rock"), std::string::npos);
    EXPECT_NE(log.find("127.0.0.1, File: " + music + "rock/a.mp3"), std::string::npos);
}

TEST(RequestFolder, IsTheExistingFolderTheDocumentNamesInsideTheSharesOnly)
{
    const LoadedCore box{{.accounts = true}};
    const std::string music = box.makeFolder("Music") + "/";
    box.makeFolder("Music/rock");
    box.makeFile("Music/a.mp3", 3);
    box.makeFolder("outside");
    std::filesystem::create_directory_symlink(box.inRoot("outside"), music + "link");
    // Two shares that must not work: "empty" has no folder behind its name, and "data" points at
    // the program's own data folder.
    const TUserData account = addAccount("music=" + music + ";empty=;data=" + box.folder() + ";");
    struct Case
    {
        std::string_view document;
        std::string expected; // "" names no folder
    };
    // Dot segments are refused outright, even where they would stay inside: "/music/rock/.." would
    // lead to the share itself and "/music/./rock" to an existing folder, yet both give "".
    // "/music/a.mp3" exists but is a file, and "/data" is refused although a share names it.
    const std::vector<Case> cases{
        {"/music/rock", music + "rock/"},
        {"/MUSIC/rock/", music + "rock/"},
        {"/music", music},
        {"/music/link", music + "link/"}, // a link inside a share is the owner's choice
        {"/", ""},
        {"/unknown/rock", ""},
        {"/music/nosuch", ""},
        {"/music/a.mp3", ""},
        {"/music/rock/..", ""},
        {"/music/link/..", ""},
        {"/music/./rock", ""},
        {"/empty", ""},
        {"/data", ""},
        {"/data/icon-cache", ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.document));
        EXPECT_EQ(RequestFolder(account, DocumentToPath(c.document)), c.expected);
    }
}

TEST(MapDocument, NoDocumentReachesAFileBesideTheVirtualDirectory)
{
    const LoadedCore box{{.accounts = true}};
    const std::string music = box.makeFolder("Music") + "/";
    box.makeFile("Music/in.txt", 3);
    const std::string secret = box.makeFile("secret.txt", 3);
    TUserData account = addAccount("music=" + music + ";");
    for (const std::string_view document :
         {"/music/../secret.txt"sv, "/music/../../etc/passwd"sv, "/music/%2e%2e/secret.txt"sv,
          "/music/..%2fsecret.txt"sv, "/music//..//secret.txt"sv, "/music/./../secret.txt"sv})
    {
        SCOPED_TRACE(std::string(document));
        const std::string local = MapDocument(account, DocumentToPath(document), "127.0.0.1");
        std::error_code ec;
        // The secret counts as reached only if the document maps to something, the account may use
        // that path, and both names lead to the same file on disk. Comparing files instead of text
        // catches any other spelling of the path. With the error code, a path that does not exist
        // gives false instead of throwing.
        const bool reachesSecret =
            !local.empty() && InsideVirtualDirs(account, local) && std::filesystem::equivalent(local, secret, ec);
        EXPECT_FALSE(reachesSecret) << local;
    }
    EXPECT_FALSE(InsideVirtualDirs(account, music + "../secret.txt"));
    // A mapping that answered "" to everything would pass the loop above; this shows that an
    // ordinary file still gets through.
    EXPECT_TRUE(InsideVirtualDirs(account, MapDocument(account, "/music/in.txt", "127.0.0.1")));
}

TEST(InsideVirtualDirs, NeverReachesTheDataFolderWhateverTheSharesSay)
{
    const LoadedCore box{{.accounts = true}};
    const std::string home = box.root() + "/";
    const std::string data = box.folder();
    box.makeFolder("pub");
    // By its text, a path below pub/state lies in the shares "home" and "pub". It can be refused
    // only if symbolic links are resolved before the comparison with the data folder.
    std::filesystem::create_directory_symlink(data, home + "pub/state");
    // Shares that contain the data folder, are the data folder, or lie inside it.
    const TUserData account =
        addAccount("home=" + home + ";data=" + data + ";icons=" + data + "icon-cache/;pub=" + home + "pub/;");
    struct Case
    {
        std::string path;
        bool inside;
    };
    // The share "home" covers every path here, so each false comes from the data folder's rule
    // overriding the shares. The rule also holds for names this test never creates, such as
    // "new/upload.txt", and for the folder written without its closing slash.
    const std::vector<Case> cases{
        {home + "pub/a.txt", true},
        {home + "home/notes.txt", true},
        {data, false},
        {data + "key.pem", false},
        {data + "accounts.list", false},
        {data + "debug.log", false},
        {data + "icon-cache/FolderExt.bmp", false},
        {data + "new/upload.txt", false},
        {home + "data/Quillfen", false},
        {home + "pub/state/accounts.list", false}, // through a symbolic link
        {home + "pub/state/", false},
        {home + "data/", true}, // the data folder's parent holds more than the program's files
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(InsideVirtualDirs(account, c.path), c.inside);
    }
}
