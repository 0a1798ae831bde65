#include "config/u_data.h"

#include <chrono>
#include <filesystem>
#include <array>
#include <mutex>
#include <type_traits>
#include <variant>
#include <thread>
#include <unordered_set>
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
    constexpr const char *AppTitle = "Quillfen";
    constexpr const char *Section = "settings";

    // Every key of "Settings.List" in the order it is written, with the field it fills; the field's
    // type picks how it is read and written, and its default is the field's initial value.
    struct SettingKey
    {
        const char *key;
        std::variant<std::string TSettingsValues::*, bool TSettingsValues::*, std::int32_t TSettingsValues::*> field;
    };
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
        std::mutex lock; // innermost but for the debug log's own leaf lock
        std::string AppFolder;
        std::string Mainpath;
        TSettingsValues values;
    };

    TSettings &settingsRecord()
    {
        static TSettings settings; // lives for the whole process; SettingsInit resets it
        return settings;
    }

    template <class T> T valueOf(T TSettingsValues::*field)
    {
        TSettings &s = settingsRecord();
        const std::scoped_lock lock{s.lock};
        return s.values.*field;
    }

    std::string withSlash(std::string folder)
    {
        if (folder.empty() || folder.back() != '/') folder += '/';
        return folder;
    }

    // Moves a file, replacing the target; across file systems by copy and delete.
    void moveReplacing(const fs::path &from, const fs::path &to)
    {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (!ec) return;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::remove(from, ec);
    }

    bool onlyStars(const std::u32string &text, std::size_t from)
    {
        for (; from < text.size(); ++from)
            if (text[from] != U'*') return false;
        return true;
    }

    // Whole-text comparison with "*" and "?" in either text; stars try the shortest run first.
    // Positions already known not to match are remembered, so texts full of stars on both sides
    // cost polynomial, not exponential, time.
    class Matcher
    {
    public:
        Matcher(const std::u32string &a, const std::u32string &b)
            : m_a(a)
            , m_b(b)
        {
        }

        // Whether a[i..] matches b[j..]. The tries of a star are kept on an explicit stack rather than
        // the call stack, so a text of tens of thousands of stars cannot exhaust a thread's stack.
        bool From(std::size_t i, std::size_t j)
        {
            std::vector<Star> stars; // the open star tries, innermost last
            while (true)
            {
                // Plain characters up to a result or a star.
                bool result = false;
                bool atStar = false;
                while (true)
                {
                    if (i == m_a.size())
                        result = onlyStars(m_b, j);
                    else if (j == m_b.size())
                        result = onlyStars(m_a, i);
                    else if (m_a[i] == U'*' || m_b[j] == U'*')
                        atStar = true;
                    else if (m_a[i] != U'?' && m_b[j] != U'?' && m_a[i] != m_b[j])
                        result = false;
                    else
                    {
                        ++i;
                        ++j;
                        continue;
                    }
                    break;
                }
                if (atStar && !m_failed.contains(Key(i, j)))
                {
                    const bool inA = m_a[i] == U'*';
                    if (inA ? i + 1 == m_a.size() : j + 1 == m_b.size())
                        result = true; // a final star matches the rest
                    else
                    {
                        // The star matches nothing first: the run after it starts at the same place.
                        stars.push_back({i, j, inA ? j : i, inA});
                        if (inA)
                            ++i;
                        else
                            ++j;
                        continue;
                    }
                }
                // Hand the result to the open tries: a match ends them all; a failure tries the next
                // run length of the innermost star, and a star out of run lengths fails in turn.
                while (!stars.empty() && !result)
                {
                    Star &star = stars.back();
                    ++star.k;
                    if (star.k <= (star.inA ? m_b.size() : m_a.size())) break;
                    m_failed.insert(Key(star.i, star.j));
                    stars.pop_back();
                }
                if (stars.empty() || result) return result;
                const Star &star = stars.back();
                i = star.inA ? star.i + 1 : star.k;
                j = star.inA ? star.k : star.j + 1;
            }
        }

    private:
        struct Star
        {
            std::size_t i, j; // where the star stands (in a when inA, else in b)
            std::size_t k;    // the position tried in the other text
            bool inA;
        };
        static std::uint64_t Key(const std::size_t i, const std::size_t j)
        {
            return (static_cast<std::uint64_t>(i) << 32) | j;
        }

        const std::u32string &m_a;
        const std::u32string &m_b;
        std::unordered_set<std::uint64_t> m_failed;
    };

    std::u32string toWide(const std::string_view text, const bool caseFolding)
    {
        const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        std::u32string wide;
        for (const char32_t c : q.toUcs4())
        {
            char32_t folded = c;
            if (caseFolding)
            {
                if (c >= U'a' && c <= U'z')
                    folded = c - 32;
                else if (c == U'\u00E5' || c == U'\u00E4' || c == U'\u00F6' || c == U'\u00FC')
                    folded = c - 32;
            }
            wide.push_back(folded);
        }
        return wide;
    }
} // namespace

void SettingsInit()
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    s.values = TSettingsValues{};
    s.AppFolder.clear();
    s.Mainpath.clear();
    SetDebugLogFolder({});
}

void SettingsFree()
{
    SettingsInit();
}

void SetMainpath(const std::string &path)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    s.Mainpath = path;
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
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base.isEmpty() ? std::string(AppTitle) + "/" : withSlash(base.toStdString()) + AppTitle + "/";
}

void PrepareFolders(const std::string &programFile)
{
    // 1. The data folder, owner-only.
    const std::string mainpath = DataFolderLocation();
    std::error_code ec;
    fs::create_directories(mainpath, ec);
    ::chmod(mainpath.c_str(), 0700);
    SetMainpath(mainpath);

    // 2. The application folder.
    std::string appFolder = fs::absolute(fs::path(programFile), ec).parent_path().string();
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
        moveReplacing(appFolder + "Settings.List", mainpath + "Settings.List");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    // 5. The shipped icon cache is copied once.
    if (!IsFolder(mainpath + "icon-cache"))
    {
        DebugLog("Icon-cache folder copied to " + mainpath + ".");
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
    const std::scoped_lock lock{s.lock};
    const TIniFile ini(fileName);
    const TSettingsValues defaults;
    TSettingsValues &v = s.values;
    for (const SettingKey &setting : SettingKeys)
    {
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
                if constexpr (std::is_same_v<Value, std::string>)
                    ini.WriteString(Section, setting.key, v.*field);
                else if constexpr (std::is_same_v<Value, bool>)
                    ini.WriteBool(Section, setting.key, v.*field);
                else
                    ini.WriteInteger(Section, setting.key, v.*field);
            },
            setting.field);
    }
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
std::int32_t SettingsSessionTimeout()
{
    return valueOf(&TSettingsValues::SessionTimeout);
}
std::int32_t SettingsLogLines()
{
    return valueOf(&TSettingsValues::LogLines);
}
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

void SettingsSetAll(const TSettingsValues &values)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    s.values = values;
}

std::vector<std::string> MaskList(const std::string_view text)
{
    auto isBlank = [](const char c) { return c >= 1 && c <= 32; };
    std::vector<std::string> masks;
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i >= text.size()) return masks;
    while (true)
    {
        std::string mask;
        if (i < text.size() && text[i] == '"')
        {
            ++i;
            while (i < text.size())
            {
                if (text[i] == '"')
                {
                    if (i + 1 < text.size() && text[i + 1] == '"')
                    {
                        mask += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                mask += text[i++];
            }
        }
        else
        {
            while (i < text.size() && text[i] != ';' && !isBlank(text[i]))
                mask += text[i++];
        }
        masks.push_back(std::move(mask));
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i < text.size() && text[i] == ';')
        {
            ++i;
            // Only a ";" that is the text's very last character adds an empty mask; blanks behind a
            // ";" are passed over with it.
            if (i >= text.size())
            {
                masks.emplace_back();
                break;
            }
            while (i < text.size() && isBlank(text[i]))
                ++i;
            if (i >= text.size()) break;
            continue;
        }
        if (i >= text.size()) break;
    }
    return masks;
}

bool WildcardMatch(const std::string_view a, const std::string_view b, const bool caseFolding)
{
    const std::u32string wideA = toWide(a, caseFolding);
    const std::u32string wideB = toWide(b, caseFolding);
    return Matcher(wideA, wideB).From(0, 0);
}

std::string MaskedName(const std::string &path)
{
    // Compatibility forms fold to their plain letters ("ＥＸＥ" is "EXE"), and what a browser or
    // file manager drops or does not show at the end of a name (dots, blanks, Unicode white space
    // such as U+00A0 and U+3000, format characters such as U+200B, U+2060 and U+FEFF, controls)
    // is taken off, so "x.exe" followed by any of them still meets "*.EXE".
    const QString name =
        QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())).normalized(QString::NormalizationForm_KC);
    qsizetype end = name.size();
    while (end > 0)
    {
        qsizetype at = end - 1;
        char32_t code = name.at(at).unicode();
        if (name.at(at).isLowSurrogate() && at > 0 && name.at(at - 1).isHighSurrogate())
        {
            --at;
            code = QChar::surrogateToUcs4(name.at(at), name.at(end - 1));
        }
        const QChar::Category category = QChar::category(code);
        const bool dropped = code == '.' || QChar::isSpace(code) || category == QChar::Other_Format ||
                             category == QChar::Other_Control || category == QChar::Separator_Line ||
                             category == QChar::Separator_Paragraph;
        if (!dropped) break;
        end = at;
    }
    return name.left(end).toStdString();
}

bool SettingsFileAllowed(const std::string &path)
{
    // Browsers on other systems drop trailing dots and blanks when saving, so "d.exe." must meet "*.EXE".
    const std::string name = MaskedName(path);
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    for (const std::string &mask : MaskList(s.values.allowedfiles))
    {
        DebugLog("debug: " + mask + " <> " + path);
        if (WildcardMatch(mask, name, true)) return true;
    }
    for (const std::string &mask : MaskList(s.values.deniedfiles))
    {
        DebugLog("debug: " + mask + " <> " + path);
        if (WildcardMatch(mask, name, true)) return false;
    }
    return true;
}

bool SettingsDontLog(const std::string &path)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    for (const std::string &mask : MaskList(s.values.dontlog))
        if (WildcardMatch(mask, path, true)) return true;
    return false;
}

std::string SettingsMimeType(const std::string &extension)
{
    TSettings &s = settingsRecord();
    const std::scoped_lock lock{s.lock};
    return MimeLookup(s.values.mimelist, extension);
}
