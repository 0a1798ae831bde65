/*
 * Keeps one process-wide record of the settings values, the application folder and the data
 * folder, guarded by a single mutex. A table pairs each key of the settings file with the field it
 * fills, and both loading and saving walk that table. PrepareFolders sets the two folders before
 * it loads, because loading and saving find the MIME list through the stored data folder.
 * SettingsInit clears both folders again, so it has to run before PrepareFolders. Readers get
 * copies made under the lock, and the file mask checks and the MIME lookup work on the same
 * record.
 */
#include "config/u_data.h"

#include <chrono>
#include <filesystem>
#include <array>
#include <mutex>
#include <type_traits>
#include <variant>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <QStandardPaths>
#include <QString>

#include "config/u_file.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "config/u_mime.h"
#include "config/u_text.h"

namespace fs = std::filesystem;

namespace
{
    // Also the last part of the data folder's path, so a changed title makes the program look in
    // another folder for its files.
    constexpr const char *AppTitle = "Quillfen";
    constexpr const char *Section = "settings";

    // Every key of "Settings.List" in the order it is written, with the field it fills; the field's
    // type picks how it is read and written, and its default is the field's initial value.
    struct SettingKey
    {
        // Renaming a key makes the value stored under the old name unread, and the field then
        // falls back to its default.
        const char *key;
        std::variant<std::string TSettingsValues::*, bool TSettingsValues::*, std::int32_t TSettingsValues::*> field;
    };
    // The size must equal the number of entries. Too small does not compile, but too large does,
    // and leaves entries with a null key and a null member pointer for the load and save loops to
    // use.
    const std::array<SettingKey, 29> SettingKeys{{
        {"servername", &TSettingsValues::ServerName},
        {"logofile", &TSettingsValues::LogoFile},
        {"startonstartup", &TSettingsValues::StartOnStartup},
        {"startminimized", &TSettingsValues::MinimizeOnStart},
        {"port", &TSettingsValues::Port},
        {"sessiontimeout", &TSettingsValues::SessionTimeout},
        {"loglines", &TSettingsValues::LogLines},
        {"logfile", &TSettingsValues::LogFile},
        {"dontlog", &TSettingsValues::dontlog},
        {"disableupdatecheck", &TSettingsValues::disableupdatecheck},
        {"font_title", &TSettingsValues::Font_Title},
        {"font_header", &TSettingsValues::Font_Header},
        {"font_listing", &TSettingsValues::Font_Listing},
        {"font_body", &TSettingsValues::Font_Body},
        {"color_title", &TSettingsValues::Color_Title},
        {"color_header", &TSettingsValues::Color_Header},
        {"color_listing", &TSettingsValues::Color_Listing},
        {"color_body", &TSettingsValues::Color_Body},
        {"previewpictures", &TSettingsValues::previewpictures},
        {"thumbwidth", &TSettingsValues::thumbwidth},
        {"thumbheight", &TSettingsValues::thumbheight},
        {"background", &TSettingsValues::Background},
        {"style_button", &TSettingsValues::style_button},
        {"allowed_files", &TSettingsValues::allowedfiles},
        {"denied_files", &TSettingsValues::deniedfiles},
        {"https", &TSettingsValues::https},
        {"certfile", &TSettingsValues::certfile},
        {"keyfile", &TSettingsValues::keyfile},
        {"publicaddress", &TSettingsValues::publicaddress},
    }};

    struct TSettings
    {
        // Not re-entrant: a function that holds it must use the record's fields directly, since
        // calling a getter such as GetMainpath would lock the same mutex twice on one thread.
        std::mutex lock; // innermost but for the debug log's own leaf lock
        std::string AppFolder;
        std::string Mainpath;
        TSettingsValues values;
    };

    TSettings &settingsRecord()
    {
        // Built on first use, which the language makes thread-safe, so a getter called before
        // SettingsInit already finds the defaults.
        static TSettings settings; // lives for the whole process; SettingsInit resets it
        return settings;
    }

    // The copy is complete before the lock is released. Two calls in a row may straddle a change,
    // so values that must fit together come from SettingsGetAll.
    template <class T> T valueOf(T TSettingsValues::*field)
    {
        TSettings &s = settingsRecord();
        const std::scoped_lock lock{s.lock};
        return s.values.*field;
    }

    std::string withSlash(std::string folder)
    {
        // "/opt/app" becomes "/opt/app/", "/opt/app/" stays as it is, and an empty text becomes
        // "/".
        if (folder.empty() || folder.back() != '/') folder += '/';
        return folder;
    }

    // Moves a file, replacing the target; across file systems by copy and delete.
    void moveReplacing(const fs::path &from, const fs::path &to)
    {
        // The error code overloads report failure through ec instead of throwing, which lets a
        // failed rename fall through to the copy.
        std::error_code ec;
        fs::rename(from, to, ec);
        if (!ec) return;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        // The source goes only after a complete copy; if the copy fails it stays where it was.
        if (!ec) fs::remove(from, ec);
    }
} // namespace

void SettingsInit()
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    // The MIME list is one of these values, so it is reset along with the keyed settings.
    s.values = TSettingsValues{};
    s.AppFolder.clear();
    s.Mainpath.clear();
    SetDebugLogFolder({});
}

void SettingsFree()
{
    // The record itself is not destroyed: getters called after this still work and return the
    // defaults.
    SettingsInit();
}

void SetMainpath(const std::string &path)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    s.Mainpath = path;
    // Done under the settings lock, so two concurrent calls cannot leave the stored path and the
    // debug log's folder pointing to different places.
    SetDebugLogFolder(path);
}

std::string GetMainpath()
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    return s.Mainpath;
}

void SetAppFolder(const std::string &path)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    s.AppFolder = path;
}

std::string GetAppFolder()
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    return s.AppFolder;
}

std::string DataFolderLocation()
{
    // With a base of "/home/u/.local/share" the result is "/home/u/.local/share/Quillfen/". If the
    // platform names no location, the result is "Quillfen/", relative to the working directory.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base.isEmpty() ? std::string(AppTitle) + "/" : withSlash(base.toStdString()) + AppTitle + "/";
}

void PrepareFolders(const std::string &programFile)
{
    // 1. The data folder, owner-only.
    const std::string mainpath = DataFolderLocation();
    std::error_code ec;
    // An existing folder is not an error here, and the mode is set again at each launch, also on a
    // folder made earlier.
    fs::create_directories(mainpath, ec);
    ::chmod(mainpath.c_str(), 0700);
    // Must precede the first DebugLog below, whose folder it sets, and SettingsLoad, which reads
    // the MIME list from this path.
    SetMainpath(mainpath);

    // 2. The application folder.
    std::string appFolder = fs::absolute(fs::path(programFile), ec).parent_path().string();
    // parent_path drops the separator: "/opt/app/quillfen" gives "/opt/app", and the names
    // appended below need "/opt/app/".
    appFolder = withSlash(appFolder);
    SetAppFolder(appFolder);

    // Temporary files of saves that a killed process never finished are of no use to anyone.
    RemoveStaleTemporaries(mainpath, {"Settings.List", "mimelisting.lst", "accounts.list", "accounts.list.old",
                                      "chatrooms.dat", "Quillfen.Stat", "WindowPositions.List", "shares.list"});
    RemoveStaleTemporaries(appFolder, {"WindowPositions.List"});

    // 3.
    DebugLog("-----> Quillfen launched.");
    DebugLog("Application folder: " + appFolder);
    DebugLog("Data folder: " + mainpath);

    // 4. An older settings file beside the program moves into the data folder.
    if (IsFile(appFolder + "Settings.List"))
    {
        // Replaces a settings file already in the data folder, and has to happen before step 6 so
        // that the moved file is the one loaded.
        moveReplacing(appFolder + "Settings.List", mainpath + "Settings.List");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    // 5. The shipped icon cache is copied once.
    if (!IsFolder(mainpath + "icon-cache"))
    {
        DebugLog("Icon-cache folder copied to " + mainpath + ".");
        // Without a shipped folder nothing is created, so the test is repeated at the next launch.
        if (IsFolder(appFolder + "icon-cache"))
            fs::copy(appFolder + "icon-cache", mainpath + "icon-cache",
                     fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
    }

    // 6.
    SettingsLoad(mainpath + "Settings.List");
}

void SettingsLoad(const std::string &fileName)
{
    TSettings &s = settingsRecord();
    // Held for the whole load, so other threads see either the old settings or the new ones, not a
    // mixture.
    const std::scoped_lock lock{s.lock};
    const TIniFile ini(fileName);
    // Supplies the fallback for missing keys. A reload therefore resets such a field to its
    // default instead of keeping the value in memory.
    const TSettingsValues defaults;
    TSettingsValues &v = s.values;
    for (const SettingKey &setting : SettingKeys)
    {
        // Calls the lambda with the member pointer the entry holds, and the field's type selects
        // the reader at compile time. A further type added to the variant would land in the
        // integer branch unless it gets its own.
        std::visit(
            [&](auto field)
            {
                using Value = std::remove_cvref_t<decltype(v.*field)>;
                if constexpr (std::is_same_v<Value, std::string>)
                    v.*field = ini.ReadString(Section, setting.key, defaults.*field);
                else if constexpr (std::is_same_v<Value, bool>)
                    v.*field = ini.ReadBool(Section, setting.key, defaults.*field);
                else
                    v.*field = ini.ReadInteger(Section, setting.key, defaults.*field);
            },
            setting.field);
    }
    // Comes from the data folder, whatever folder fileName is in.
    v.mimelist = MimeLoad(s.Mainpath);
}

void SettingsSave(const std::string &fileName)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    TIniFile ini(fileName);
    const TSettingsValues &v = s.values;
    for (const SettingKey &setting : SettingKeys)
    {
        std::visit(
            [&](auto field)
            {
                using Value = std::remove_cvref_t<decltype(v.*field)>;
                // v is const here, so the type must be stripped of const as well as the reference;
                // otherwise neither comparison would match and strings would reach the integer
                // branch.
                if constexpr (std::is_same_v<Value, std::string>)
                    ini.WriteString(Section, setting.key, v.*field);
                else if constexpr (std::is_same_v<Value, bool>)
                    ini.WriteBool(Section, setting.key, v.*field);
                else
                    ini.WriteInteger(Section, setting.key, v.*field);
            },
            setting.field);
    }
    // If this throws, the MIME list is not written and the lock is released on the way out.
    ini.UpdateFile();
    MimeSave(s.Mainpath, v.mimelist);
}

std::string SettingsServerName()
{
    return valueOf(&TSettingsValues::ServerName);
}
std::string SettingsLogoFile()
{
    return valueOf(&TSettingsValues::LogoFile);
}
bool SettingsStartOnStartup()
{
    return valueOf(&TSettingsValues::StartOnStartup);
}
bool SettingsMinimizeOnStart()
{
    return valueOf(&TSettingsValues::MinimizeOnStart);
}
std::int32_t SettingsPort()
{
    return valueOf(&TSettingsValues::Port);
}
// Idle limit in milliseconds. The status timer asks for it on every tick, so a new value applies
// from the next one.
std::int32_t SettingsSessionTimeout()
{
    return valueOf(&TSettingsValues::SessionTimeout);
}
std::int32_t SettingsLogLines()
{
    return valueOf(&TSettingsValues::LogLines);
}
// Read anew for each drained log line, as is SettingsLogLines, so a changed file name takes effect
// without a restart.
std::string SettingsLogFile()
{
    return valueOf(&TSettingsValues::LogFile);
}
bool SettingsDisableUpdateCheck()
{
    return valueOf(&TSettingsValues::disableupdatecheck);
}
std::string SettingsFontTitle()
{
    return valueOf(&TSettingsValues::Font_Title);
}
std::string SettingsFontHeader()
{
    return valueOf(&TSettingsValues::Font_Header);
}
std::string SettingsFontListing()
{
    return valueOf(&TSettingsValues::Font_Listing);
}
std::string SettingsFontBody()
{
    return valueOf(&TSettingsValues::Font_Body);
}
std::string SettingsColorTitle()
{
    return valueOf(&TSettingsValues::Color_Title);
}
std::string SettingsColorHeader()
{
    return valueOf(&TSettingsValues::Color_Header);
}
std::string SettingsColorListing()
{
    return valueOf(&TSettingsValues::Color_Listing);
}
std::string SettingsColorBody()
{
    return valueOf(&TSettingsValues::Color_Body);
}
std::string SettingsBackground()
{
    return valueOf(&TSettingsValues::Background);
}
bool SettingsPreviewPictures()
{
    return valueOf(&TSettingsValues::previewpictures);
}
std::int32_t SettingsThumbWidth()
{
    return valueOf(&TSettingsValues::thumbwidth);
}
std::int32_t SettingsThumbHeight()
{
    return valueOf(&TSettingsValues::thumbheight);
}
std::string SettingsStyleButton()
{
    return valueOf(&TSettingsValues::style_button);
}

bool SettingsHttps()
{
    return valueOf(&TSettingsValues::https);
}

std::string SettingsCertFile()
{
    return valueOf(&TSettingsValues::certfile);
}

std::string SettingsKeyFile()
{
    return valueOf(&TSettingsValues::keyfile);
}

std::string SettingsPublicAddress()
{
    return valueOf(&TSettingsValues::publicaddress);
}

TSettingsValues SettingsGetAll()
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    return s.values;
}

// Replaces every value, the MIME list included, but neither folder. Start from SettingsGetAll to
// change a few fields, since those left unset in a fresh object would revert to defaults. Only
// memory changes until SettingsSave runs.
void SettingsSetAll(const TSettingsValues &values)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    s.values = values;
}

bool SettingsFileAllowed(const std::string &path)
{
    // Browsers on other systems drop trailing dots and blanks when saving, so "d.exe." must meet "*.EXE".
    const std::string name = MaskedName(path);
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    // Allowed masks are tried first and win. With "setup.exe" allowed and "*.exe" denied,
    // "setup.exe" passes here, "other.exe" is refused by the second loop, and "notes.txt" matches
    // neither and passes at the end.
    for (const std::string &mask : MaskList(s.values.allowedfiles))
    {
        // Shows the full path as given, while the match uses the shortened name, so the two can
        // differ in the log.
        DebugLog("debug: " + mask + " <> " + path);
        if (WildcardMatch(mask, name, true)) return true;
    }
    for (const std::string &mask : MaskList(s.values.deniedfiles))
    {
        DebugLog("debug: " + mask + " <> " + path);
        if (WildcardMatch(mask, name, true)) return false;
    }
    // An allowed list alone refuses nothing; refusal takes a matching denied mask.
    return true;
}

bool SettingsDontLog(const std::string &path)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    // Matches the path unchanged, unlike SettingsFileAllowed, which reduces it with MaskedName
    // first.
    for (const std::string &mask : MaskList(s.values.dontlog))
        if (WildcardMatch(mask, path, true)) return true;
    return false;
}

std::string SettingsMimeType(const std::string &extension)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    // Looked up under the lock because SettingsLoad or SettingsSetAll may replace the list from
    // another thread.
    return MimeLookup(s.values.mimelist, extension);
}
