/*
 * Runs TIniFile and WriteFileAtomic against real files in a temporary folder that each test makes
 * for itself. The reading tests load a prepared file and query it. The writing tests change the
 * loaded copy, call UpdateFile, and then compare the bytes on disk or load the file again.
 */
#include "config/u_ini.h"
#include "config/u_file.h"

#include <array>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

TEST(IniFile, ReadsByTheFileRules)
{
    TempDir dir;
    dir.write("a.ini", "\xEF\xBB\xBF; comment\r\n[Settings]\r\n Port = $51 \r\nhex=0x51\r\nbad=abc\r\n"
                       "flag=2\r\nzero=0\r\nq=\"quoted value\"\r\ns='single'\r\nhalf=\"half\r\n"
                       "neg=-12\r\nbig=99999999999\r\nffff=$FFFFFFFF\r\n[other]\r\nport=1\r\n");
    const TIniFile ini(dir.file("a.ini"));
    struct Case
    {
        const char *key;
        std::int32_t expected;
    };
    // Names match in any letter case. $51 and 0x51 are both hexadecimal, 5 * 16 + 1 = 81.
    // $FFFFFFFF fills all 32 bits and reads as -1, while 99999999999 does not fit and gives the
    // default 7, as text that is no number does.
    constexpr std::array Cases{Case{"port", 81}, Case{"HEX", 81}, Case{"bad", 7},  Case{"missing", 7},
                               Case{"neg", -12}, Case{"big", 7},  Case{"ffff", -1}};
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ini.ReadInteger("SETTINGS", c.key, 7), c.expected);
    }
    EXPECT_TRUE(ini.ReadBool("settings", "flag", false));
    EXPECT_FALSE(ini.ReadBool("settings", "zero", true));
    // Text that is no number gives the default; the default is true here so that the result
    // differs from that of a zero.
    EXPECT_TRUE(ini.ReadBool("settings", "bad", true));
    EXPECT_EQ(ini.ReadString("settings", "q", ""), "quoted value");
    EXPECT_EQ(ini.ReadString("settings", "s", ""), "single");
    // Quotes come off as a pair, so a lone opening quote stays part of the value.
    EXPECT_EQ(ini.ReadString("settings", "half", ""), "\"half");
    EXPECT_EQ(ini.ReadInteger("other", "port", 0), 1);
    EXPECT_EQ(ini.ReadString("nosection", "port", "def"), "def");
}

TEST(IniFile, MissingFileIsEmpty)
{
    TempDir dir;
    const TIniFile ini(dir.file("none.ini"));
    EXPECT_FALSE(ini.SectionExists("settings"));
    EXPECT_EQ(ini.ReadInteger("settings", "port", 80), 80);
}

TEST(IniFile, WritingUpdatesKeysInPlaceAndKeepsOtherLines)
{
    TempDir dir;
    dir.write("a.ini", "# kept comment\n[main]\nTop=1\n\nunknown line\nleft=2\n\n[Second]\nx=1\n");
    TIniFile ini(dir.file("a.ini"));
    ini.WriteInteger("MAIN", "top", 10);
    ini.WriteInteger("main", "width", 30);
    ini.WriteString("third", "k", "v");
    ini.UpdateFile();
    // The new key width goes after the last key of its section, before the blank line. Top keeps
    // its spelling although it was written as top, and a section that did not exist is added at
    // the end.
    EXPECT_EQ(dir.read("a.ini"),
              "# kept comment\n[main]\nTop=10\n\nunknown line\nleft=2\nwidth=30\n\n[Second]\nx=1\n[third]\nk=v\n");
    EXPECT_EQ(TIniFile(dir.file("a.ini")).ReadInteger("Main", "WIDTH", 0), 30);
}

TEST(IniFile, AWrittenFileReadsBackWhateverBytesBeginIt)
{
    // After the UTF-8 mark, stray bytes that look like another mark stay text of the first line; the
    // file written keeps them and still reads back as written. A plain file is written without a mark.
    struct Case
    {
        const char *what;
        std::string bytes;
        bool marked;
    };
    // The first text holds a NUL, so its length of 11 is given; without it the string would end
    // after "[a".
    const std::array Cases{
        Case{"UTF-16 mark after the UTF-8 one", std::string("\xEF\xBB\xBF\xFF\xFE[a\0]\r\n", 11), true},
        Case{"big-endian UTF-16 mark after it", "\xEF\xBB\xBF\xFE\xFFx=1\r\n", true},
        Case{"a second UTF-8 mark", "\xEF\xBB\xBF\xEF\xBB\xBFx=1\r\n", true},
        Case{"plain", "x=1\r\n", false},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("a.ini", c.bytes);
        TIniFile ini(dir.file("a.ini"));
        ini.WriteInteger("numbers", "n", -12345);
        ini.UpdateFile();
        const std::string written = dir.read("a.ini");
        EXPECT_EQ(written.starts_with("\xEF\xBB\xBF"), c.marked);
        const TIniFile again(dir.file("a.ini"));
        EXPECT_EQ(again.ReadInteger("numbers", "n", 0), -12345);
        EXPECT_EQ(again.Sections(), ini.Sections());
    }
}

TEST(IniFile, ErasesSections)
{
    TempDir dir;
    dir.write("a.ini", "[a]\nx=1\n[b]\ny=2\n[c]\nz=3\n");
    TIniFile ini(dir.file("a.ini"));
    ini.EraseSection("B");
    ini.UpdateFile();
    EXPECT_EQ(dir.read("a.ini"), "[a]\nx=1\n[c]\nz=3\n");
    EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"a", "c"}));
}

TEST(IniFile, FailedWriteThrowsAndLeavesTheOldFileWhole)
{
    // Root is not bound by the permission bits, so the write would succeed and the test would
    // fail.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    dir.write("a.ini", "[a]\nx=1\n");
    TIniFile ini(dir.file("a.ini"));
    ini.WriteInteger("a", "x", 2);
    // Without write permission on the folder no file can be created or renamed in it. The mode of
    // a.ini itself is not changed.
    chmod(dir.folder().c_str(), 0500);
    EXPECT_THROW(ini.UpdateFile(), std::runtime_error);
    chmod(dir.folder().c_str(), 0700);
    EXPECT_EQ(dir.read("a.ini"), "[a]\nx=1\n");
    // One entry means that the failed write left no temporary file beside a.ini.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.folder()), {}), 1);
}

TEST(WriteFileAtomic, CreatesOwnerOnlyFiles)
{
    TempDir dir;
    WriteFileAtomic(dir.file("state"), "data");
    struct stat st
    {
    };
    ASSERT_EQ(stat(dir.file("state").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.read("state"), "data");
}
