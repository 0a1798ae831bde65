/*
 * Checks how settings get their defaults, load, save and steer the program: the settings file, the
 * extension table stored beside it, the masks that filter files and log entries, and the folder
 * work at start-up. Tests on the fixture share one global set of settings, which they change by
 * fetching it with SettingsGetAll, editing the copy and handing it to SettingsSetAll. The
 * wildcard, mask list and table tests call functions that take their input as arguments. The
 * start-up test runs the full order itself: SettingsInit, PrepareFolders, then SettingsFree.
 */
#include "config/u_data.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <pthread.h>

#include <gtest/gtest.h>

#include <QStandardPaths>

#include "config/u_ini.h"
#include "config/u_mime.h"
#include "config/u_text.h"
#include "support/loaded_core.h"
#include "support/temp_dir.h"

namespace
{
    class Settings : public ::testing::Test
    {
    protected:
        // The fixture's tests do not call SettingsInit, so they depend on this member for usable
        // settings as well as for the folder. The test framework builds a new fixture object for
        // each test.
        LoadedCore m_dir;
    };
} // namespace

TEST_F(Settings, FirstStartGivesDefaultsAndTheFirstSaveWritesEveryKey)
{
    // The file does not exist yet. Loading must then fall back to defaults without creating it,
    // which the check before the save confirms.
    SettingsLoad(m_dir.file("Settings.List"));
    EXPECT_EQ(SettingsServerName(), "Quillfen");
    EXPECT_EQ(SettingsPort(), 80);
    EXPECT_EQ(SettingsSessionTimeout(), 120000);
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("Settings.List")));
    // With no mimelisting.lst in the folder, lookups use the built-in table.
    EXPECT_EQ(SettingsMimeType(".htm"), "text/html");

    SettingsSave(m_dir.file("Settings.List"));
    // The design's 25 keys with their defaults in the design's order, then the three HTTPS keys.
    const std::string expected = "[settings]\n"
                                 "servername=Quillfen\n"
                                 "logofile=\n"
                                 "startonstartup=0\n"
                                 "startminimized=0\n"
                                 "port=80\n"
                                 "sessiontimeout=120000\n"
                                 "loglines=0\n"
                                 "logfile=\n"
                                 "dontlog=*.bmp;*.gif;*.jpg\n"
                                 "disableupdatecheck=0\n"
                                 "font_title=<font face=\"Verdana\" size=5 color=#ffffff>\n"
                                 "font_header=<font face=\"Verdana\" size=3 color=#000000>\n"
                                 "font_listing=<font face=\"Verdana\" size=1 color=#000000>\n"
                                 "font_body=<font face=\"Verdana\" size=2 color=#000000>\n"
                                 "color_title=#000000\n"
                                 "color_header=#cccccc\n"
                                 "color_listing=#ffffff\n"
                                 "color_body=#ffffff\n"
                                 "previewpictures=0\n"
                                 "thumbwidth=180\n"
                                 "thumbheight=180\n"
                                 "background=#efefef\n"
                                 "style_button=color:#050; font: bold 84% Verdana,sans-serif; background-color:#fed; "
                                 "border:1px solid; border-color: #696 #363 #363 #696;\n"
                                 "allowed_files=\n"
                                 "denied_files=*.EXE;*.DLL\n"
                                 "https=0\n"
                                 "certfile=\n"
                                 "keyfile=\n"
                                 "publicaddress=\n";
    // The whole text is compared, so a new key, another order or a changed default has to be
    // entered in the expected text too.
    EXPECT_EQ(m_dir.read("Settings.List"), expected);
    // Saving the settings also writes the extension table into the same folder.
    EXPECT_TRUE(std::filesystem::exists(m_dir.file("mimelisting.lst")));
}

TEST_F(Settings, BadValuesGiveDefaultsAndOthersLoad)
{
    // Section names ignore case, since saving writes "[settings]". Text that is no number gives
    // the default port, any non-zero switch such as 2 means on, and 0x51 and $51 are both
    // hexadecimal: 5 * 16 + 1 = 81. Surrounding quotes are dropped.
    m_dir.write("Settings.List", "[Settings]\nport=abc\nstartonstartup=2\nthumbwidth=0x51\nthumbheight=$51\n"
                                 "servername=\"My Server\"\nsessiontimeout=-5\ndenied_files=\n");
    SettingsLoad(m_dir.file("Settings.List"));
    EXPECT_EQ(SettingsPort(), 80);
    EXPECT_TRUE(SettingsStartOnStartup());
    EXPECT_EQ(SettingsThumbWidth(), 81);
    EXPECT_EQ(SettingsThumbHeight(), 81);
    EXPECT_EQ(SettingsServerName(), "My Server");
    // A negative number is still a number, so it is kept and not replaced by the default.
    EXPECT_EQ(SettingsSessionTimeout(), -5);
    // A key that is present but empty stays empty; the default masks apply only when the key is
    // absent.
    EXPECT_EQ(SettingsGetAll().deniedfiles, "");
}

TEST_F(Settings, GarbledFilesGiveDefaults)
{
    // The length is given because the text starts with a NUL byte, which would otherwise end it at
    // once.
    m_dir.write("Settings.List", std::string("\0\xff\xfe garbage [[[ ==\n\x01\x02", 20));
    // A UTF-16 mark and half a character decode to nothing. The file exists all the same, so its
    // empty table replaces the built-in one and .htm has no type.
    m_dir.write("mimelisting.lst", std::string("\xff\xfe\x00", 3));
    SettingsLoad(m_dir.file("Settings.List"));
    EXPECT_EQ(SettingsPort(), 80);
    EXPECT_EQ(SettingsMimeType(".htm"), "");
}

TEST(WildcardMatch, ComparesWholeTextsWithStarsAndQuestionMarksOnEitherSide)
{
    struct Case
    {
        std::string_view a, b;
        bool expected;
    };
    // Stars and question marks may stand in either text, and the match covers the whole text:
    // "setup?.exe" does not find a name behind "/share/". A question mark takes one character, not
    // one byte, so it matches the two bytes of "\xc3\xa5". Ignoring case works beyond ASCII too.
    constexpr std::array Cases{
        Case{"SETUP?.EXE", "setup1.exe", true},
        Case{"SETUP?.EXE", "setup12.exe", false},
        Case{"*", "/share/any/path.txt", true},
        Case{"*.txt", "a.txt.bak", false},
        Case{"*.txt", "a.txt", true},
        Case{"setup?.exe", "/share/setup1.exe", false},
        Case{"/share/setup1.exe", "*.EXE", true},
        Case{"", "", true},
        Case{"", "**", true},
        Case{"a", "", false},
        Case{"*a*b", "xxaxxb", true},
        Case{"*a*b", "xxaxxbc", false},
        Case{"\xc3\xa5*", "\xc3\x85ngstr\xc3\xb6m", true},
        Case{"?", "\xc3\xa5", true},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(std::string(c.a) + " <> " + std::string(c.b));
        EXPECT_EQ(WildcardMatch(c.a, c.b, true), c.expected);
        // Swapping the arguments must not change the answer.
        EXPECT_EQ(WildcardMatch(c.b, c.a, true), c.expected);
    }
    EXPECT_FALSE(WildcardMatch("A", "a", false));
}

TEST(WildcardMatch, StarsOnBothSidesStayFast)
{
    // One text must end in y and the other in z, so there is no match to find. A matcher that
    // tried each split for each star would take exponential time, and the test would seem to hang.
    const std::string many(300, '*');
    EXPECT_FALSE(WildcardMatch(many + "x" + many + "y", std::string(300, 'a') + "*z", true));
}

TEST(WildcardMatch, AnUploadNameOfTensOfThousandsOfStarsIsMatchedWithoutExhaustingTheStack)
{
    // A name as long as an upload's name may be, checked on a thread with a small stack.
    const std::string stars(20000, '*');
    // Ten thousand pairs give 20000 bytes, as long as the row of stars, but with a letter to place
    // after each star.
    std::string alternating;
    for (int i = 0; i < 10000; ++i)
        alternating += "*a";
    // Carries the inputs and results through the thread's single pointer argument. It lives on
    // this stack, so the thread must be joined before the test returns and before the results are
    // read.
    struct Work
    {
        const std::string &stars;
        const std::string &alternating;
        bool results[4];
    } work{stars, alternating, {}};
    // A lambda without captures converts to the plain function pointer that pthread_create takes.
    auto check = [](void *arg) -> void *
    {
        auto &w = *static_cast<Work *>(arg);
        // The stars can match nothing at all, which leaves "x.exe" to meet *.EXE. The other three
        // pairs end in different letters: t and e, a and l, a and e.
        w.results[0] = WildcardMatch("*.EXE", w.stars + "x.exe", true);
        w.results[1] = WildcardMatch("*.EXE", w.alternating + ".txt", true);
        w.results[2] = WildcardMatch("*.DLL", w.alternating, true);
        w.results[3] = WildcardMatch(w.alternating, "aaa.exe", true);
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 512 KiB shared by 20000 stars is about 26 bytes each, too little for a matcher that calls
    // itself once per star.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t checker;
    ASSERT_EQ(pthread_create(&checker, &attr, check, &work), 0);
    pthread_join(checker, nullptr);
    pthread_attr_destroy(&attr);
    const bool *results = work.results;
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_FALSE(results[2]);
    EXPECT_FALSE(results[3]);
}

TEST(MaskList, SplitsByTheMaskListRule)
{
    struct Case
    {
        std::string_view text;
        std::vector<std::string> expected;
    };
    // Both semicolons and blanks separate masks. A semicolon at the very end adds an empty mask,
    // but a blank after it prevents that: "*.gif;" gives two entries and "*.gif; " one. Inside
    // quotes separators are plain text, and a doubled quote stands for one.
    const std::array Cases{
        Case{"*.exe; *.dll", {"*.exe", "*.dll"}},
        Case{"*.bmp;*.gif;", {"*.bmp", "*.gif", ""}},
        Case{"*.bmp;*.gif; ", {"*.bmp", "*.gif"}},
        Case{"*.bmp ;", {"*.bmp", ""}},
        Case{";", {"", ""}},
        Case{"*.exe *.dll", {"*.exe", "*.dll"}},
        Case{"", {}},
        Case{"  \t", {}},
        Case{"a;;b", {"a", "", "b"}},
        Case{"\"my file;x.txt\";\"say \"\"hi\"\"\"", {"my file;x.txt", "say \"hi\""}},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MaskList(c.text), c.expected);
    }
}

TEST_F(Settings, FileFilterLetsAllowedMasksWin)
{
    struct Case
    {
        const char *allowed, *denied, *path;
        bool expected;
    };
    // A hit in the allowed list settles the matter, even if a denied mask fits as well. Without a
    // hit the denied list decides, and a path that meets neither list passes.
    constexpr std::array Cases{
        Case{"", "*.EXE;*.DLL", "/share/setup.exe", false},
        Case{"", "*.EXE;*.DLL", "/share/a.txt", true},
        Case{"*.exe", "*.EXE;*.DLL", "/share/setup.exe", true},
        Case{"*.exe", "*.EXE;*.DLL", "/share/x.dll", false},
        Case{"", "", "/share/x.dll", true},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.path);
        TSettingsValues v = SettingsGetAll();
        v.allowedfiles = c.allowed;
        v.deniedfiles = c.denied;
        SettingsSetAll(v);
        EXPECT_EQ(SettingsFileAllowed(c.path), c.expected);
    }
    // The filter logs the mask and path it compares. This line can come only from the fourth case,
    // where x.dll missed the allowed mask and was then tried against the first denied one.
    EXPECT_NE(m_dir.read("debug.log").find("> debug: *.EXE <> /share/x.dll\r\n"), std::string::npos);
}

TEST_F(Settings, DontLogMatchesTheMasks)
{
    // No masks are set here; the default list holds *.jpg, and case is ignored.
    EXPECT_TRUE(SettingsDontLog("/pics/A.JPG"));
    EXPECT_FALSE(SettingsDontLog("/pics/a.png"));
}

TEST_F(Settings, MimeLookupFollowsTheTable)
{
    TSettingsValues v = SettingsGetAll();
    v.mimelist = JoinList(MimeBuiltinTable());
    SettingsSetAll(v);
    EXPECT_EQ(SettingsMimeType(".JPG"), "image/jpeg");
    EXPECT_EQ(SettingsMimeType(".avi"), "video/x-msvideo");
    EXPECT_EQ(SettingsMimeType(".nosuchext"), "");
    EXPECT_EQ(SettingsMimeType(""), "");

    // Extensions are compared without regard to case and the first entry wins, so the second .TXT
    // entry is never reached. An entry without an equals sign does no harm to the lookup.
    v.mimelist = ".txt=text/plain;.TXT=text/x-other;noequals;";
    SettingsSetAll(v);
    EXPECT_EQ(SettingsMimeType(".txt"), "text/plain");
    EXPECT_EQ(SettingsMimeType(".TXT"), "text/plain");
}

TEST(MimeTable, BuiltInTableHasSmallLettersAndEachExtensionOnce)
{
    const auto &table = MimeBuiltinTable();
    EXPECT_GT(table.size(), 300u);
    std::set<std::string> seen;
    for (const std::string &entry : table)
    {
        SCOPED_TRACE(entry);
        ASSERT_EQ(entry.front(), '.');
        EXPECT_EQ(entry, LowerCaseFold(entry));
        // insert reports false for an extension already seen. A second entry could never be found,
        // because lookup stops at the first.
        EXPECT_TRUE(seen.insert(entry.substr(0, entry.find('='))).second);
    }
}

TEST(MimeTable, FileReplacesTheBuiltInTableAndKeepsOddLines)
{
    TempDir dir;
    // The lines end in CR LF, LF and a lone CR. Each becomes one entry followed by a semicolon,
    // including the blank line and the one without an equals sign.
    dir.write("mimelisting.lst", ".mp4=video/mp4\r\n\r\nnoequals\n.a=x=y\r");
    const std::string list = MimeLoad(dir.folder());
    EXPECT_EQ(list, ".mp4=video/mp4;;noequals;.a=x=y;");
    EXPECT_EQ(MimeLookup(list, ".htm"), "");
    // The entry is split at its first equals sign, so the type keeps the second.
    EXPECT_EQ(MimeLookup(list, ".A"), "x=y");

    // Semicolons separate entries in the list, so a type that contains one is written as two
    // lines.
    MimeSave(dir.folder(), list + ".b=type;with;");
    EXPECT_EQ(dir.read("mimelisting.lst"), ".mp4=video/mp4\r\n\r\nnoequals\r\n.a=x=y\r\n.b=type\r\nwith\r\n");

    // An existing empty file means an empty table, not the built-in one.
    dir.write("mimelisting.lst", "");
    EXPECT_EQ(MimeLoad(dir.folder()), "");
    // Two bytes of mark and six characters of two bytes each make 14. The text is UTF-16, little
    // end first.
    dir.write("mimelisting.lst", std::string("\xff\xfe.\0j\0=\0x\0\r\0\n\0", 14));
    EXPECT_EQ(MimeLoad(dir.folder()), ".j=x;");
}

TEST(PrepareFolders, MovesAnOldSettingsFileAndCopiesTheIconCache)
{
    const DataFolder home;
    std::filesystem::remove_all(home.folder()); // start-up makes it
    writeFile(home.inRoot("app/icon-cache/FolderExt.bmp"), "BM");
    writeFile(home.inRoot("app/Settings.List"), "[settings]\nport=8123\n");
    SettingsInit();
    PrepareFolders(home.inRoot("app/quillfen"));
    const std::string mainpath = home.folder();
    EXPECT_EQ(GetMainpath(), mainpath);
    EXPECT_EQ(GetAppFolder(), home.inRoot("app/"));
    // The port shows that the moved file was also loaded, not just put in its new place.
    EXPECT_EQ(SettingsPort(), 8123);
    EXPECT_FALSE(std::filesystem::exists(home.inRoot("app/Settings.List")));
    EXPECT_EQ(home.read("icon-cache/FolderExt.bmp"), "BM");
    // The folder holds user data, so its owner alone may enter it.
    EXPECT_EQ(std::filesystem::status(mainpath).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    const std::string debug = home.debugLog();
    EXPECT_NE(debug.find("> -----> Quillfen launched.\r\n"), std::string::npos);
    EXPECT_NE(debug.find("> Application folder: " + home.inRoot("app/") + "\r\n"), std::string::npos);
    EXPECT_NE(debug.find("> Data folder: " + mainpath + "\r\n"), std::string::npos);
    EXPECT_NE(debug.find("> Icon-cache folder copied to " + mainpath + ".\r\n"), std::string::npos);
    SettingsFree();
    // The main path is global; clearing it keeps later tests from using this test's folder.
    SetMainpath("");
}
