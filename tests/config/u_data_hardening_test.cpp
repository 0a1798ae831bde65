// File masks against names that other systems save differently, and start-up's clean-up of the
// temporary files that killed saves leave behind.

#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/u_data.h"
#include "config/u_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace
{
    // Each test starts with fresh settings whose main path is a temporary folder, so settings are
    // initialised before the path is set and freed again in TearDown.
    class Masks : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            SettingsInit();
            SetMainpath(m_dir.folder());
        }
        void TearDown() override { SettingsFree(); }

        // Reads the whole set, changes the two mask lists and puts the set back, so the other
        // settings keep their values.
        static void SetMasks(const std::string &allowed, const std::string &denied)
        {
            TSettingsValues values = SettingsGetAll();
            values.allowedfiles = allowed;
            values.deniedfiles = denied;
            SettingsSetAll(values);
        }

        // A member outlives TearDown, so the settings are freed while the folder object still
        // exists.
        TempDir m_dir;
    };

    TEST_F(Masks, TrailingDotsBlanksAndControlCharactersDoNotPassADeniedMask)
    {
        // With no allowed masks, the denied list alone decides each case.
        SetMasks("", "*.EXE;*.DLL");
        struct Case
        {
            std::string path;
            bool allowed;
        };
        const std::array Cases{
            Case{"/share/d.exe.", false},
            Case{"/share/e.exe ", false},
            Case{"/share/f.exe\t", false},
            Case{"/share/g.exe. . \r\n", false},
            Case{std::string("/share/h.dll\x7f", 13), false},
            Case{"/share/setup.exe", false},
            Case{"/share/a.txt", true},
            Case{"/share/a.exe.txt", true},
            Case{"/share/notes.", true},
            // Unicode white space and format characters a name may end in, and compatibility forms.
            Case{"/share/x.exe\u200b", false},
            Case{"/share/x.exe\u00a0", false},
            Case{"/share/x.exe\u3000", false},
            Case{"/share/x.exe\u2028", false},
            Case{"/share/x.exe\ufeff", false},
            Case{"/share/x.exe\u2060", false},
            Case{"/share/x.exe\u200e\u202e .", false},
            Case{"/share/x.\uff45\uff58\uff45", false},
            Case{"/share/x.dl\u217c", false}, // a small roman numeral fifty reads as "l"
            Case{"/share/x.exe\u200bx", true},
            Case{"/share/\u00e4rzte.txt\u00a0", true},
        };
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(SettingsFileAllowed(c.path), c.allowed);
        }
        EXPECT_EQ(MaskedName("/share/d.exe. \t"), "/share/d.exe");
        EXPECT_EQ(MaskedName("/share/x"), "/share/x");
        EXPECT_EQ(MaskedName("/share/x.exe\u200b\u00a0"), "/share/x.exe");
        EXPECT_EQ(MaskedName("/share/\u00e4.txt"), "/share/\u00e4.txt");
    }

    TEST_F(Masks, AllowedMasksStillWinOverTrimmedNames)
    {
        // The denied "*" matches whatever is left over, so "a.txt." passes only because its
        // trimmed form meets *.txt.
        SetMasks("*.txt", "*");
        EXPECT_TRUE(SettingsFileAllowed("/share/a.txt."));
        EXPECT_FALSE(SettingsFileAllowed("/share/a.exe."));
    }

    TEST(StaleTemporaries, StartUpRemovesWhatKilledSavesLeftAndNothingElse)
    {
        TempDir home;
        // Start-up finds the data folder through this variable, so it must be set before
        // PrepareFolders runs.
        const ScopedEnv dataHome{"XDG_DATA_HOME", home.folder() + "data"};
        const std::string data = "data/Quillfen/";
        std::filesystem::create_directories(home.file(data));
        std::filesystem::create_directories(home.file("app"));
        // Each name is that of a saved file, then a dot and six letters or digits. A backup such
        // as accounts.list.old counts as a saved file too.
        const std::array stale{"accounts.list.Ab12Cd",       "accounts.list.old.zZ09aa", "Settings.List.XXXXXX",
                               "chatrooms.dat.q1w2e3",       "Quillfen.Stat.000000",     "mimelisting.lst.abcdef",
                               "WindowPositions.List.Qwerty"};
        // Near misses: no suffix, an unknown file name, five or seven characters instead of six,
        // or a hyphen among them.
        const std::array kept{"accounts.list",        "accounts.list.old",   "Settings.List",
                              "notes.txt.Ab12Cd",     "accounts.list.Ab12C", "accounts.list.Ab12Cde",
                              "accounts.list.Ab-2Cd", "debug.log",           "debug.old"};
        for (const char *name : stale)
            home.write(data + name, "half");
        for (const char *name : kept)
            home.write(data + name, "[users]\nusers=0\n");
        // "folder" has six letters, so this name fits the pattern; it must survive because it is a
        // directory.
        std::filesystem::create_directories(home.file(data + "chatrooms.dat.folder"));
        home.write("app/WindowPositions.List.a1b2c3", "half");
        // The suffix fits here as well, but the program's own name is not among the saved files.
        home.write("app/quillfen.Ab12Cd", "program's neighbour");

        // PrepareFolders needs initialised settings. The checks below look at the disk alone, so
        // the settings can be freed first.
        SettingsInit();
        PrepareFolders(home.file("app/quillfen"));
        SettingsFree();

        for (const char *name : stale)
            EXPECT_FALSE(std::filesystem::exists(home.file(data + name))) << name;
        for (const char *name : kept)
            EXPECT_TRUE(std::filesystem::exists(home.file(data + name))) << name;
        EXPECT_TRUE(std::filesystem::is_directory(home.file(data + "chatrooms.dat.folder")));
        EXPECT_FALSE(std::filesystem::exists(home.file("app/WindowPositions.List.a1b2c3")));
        EXPECT_TRUE(std::filesystem::exists(home.file("app/quillfen.Ab12Cd")));
    }

    TEST(StaleTemporaries, AnInterruptedAtomicWriteIsRecognised)
    {
        // The names the atomic writer makes are the names the clean-up removes.
        TempDir dir;
        dir.write("accounts.list.A1b2C3", "x");
        dir.write("accounts.list", "kept");
        // The result is the number of files removed; accounts.list itself has no suffix and is not
        // counted.
        EXPECT_EQ(RemoveStaleTemporaries(dir.folder(), {"accounts.list"}), 1);
        WriteFileAtomic(dir.file("accounts.list"), "new");
        // A write that finishes leaves no temporary file behind, hence zero.
        EXPECT_EQ(RemoveStaleTemporaries(dir.folder(), {"accounts.list"}), 0);
        EXPECT_EQ(dir.read("accounts.list"), "new");
    }
} // namespace
