/*
 * Keeps window places, column widths and single integers in one ini file. Every reader and writer
 * goes through filePath(), which picks the file on its first call and caches the path under g_lock
 * until resetFileChoice() drops it. Readers pass a fallback for each missing key, taken from the
 * live widget or the caller; writers load the file anew, set their keys and finish with
 * UpdateFile().
 */
#include "ui/u_positions.h"

#include <QHeaderView>

#include <mutex>
#include <optional>

#include <unistd.h>

#include <QWidget>

#include "config/u_data.h"
#include "config/u_ini.h"

namespace positions
{
    namespace
    {
        constexpr const char *FileName = "WindowPositions.List";
        constexpr const char *BuildMark = "CMakeCache.txt"; // the program lies in the top of a build folder

        // Only the GUI thread reads and writes window positions; the lock keeps a stray caller sound.
        std::mutex g_lock;
        // Empty means not decided yet.
        std::optional<std::string> g_path;
    } // namespace

    std::string filePath()
    {
        const std::lock_guard guard(g_lock);
        if (!g_path)
        {
            // An installed program never writes beside itself (a run as root would leave a file the
            // package manager cannot remove); a program in its build folder keeps its own places.
            const std::string appFolder = GetAppFolder();
            // GetAppFolder() and GetMainpath() are joined to the names without a separator, so
            // both must already end in one.
            const bool buildFolder = !appFolder.empty() && ::access((appFolder + BuildMark).c_str(), F_OK) == 0 &&
                                     ::access(appFolder.c_str(), W_OK) == 0;
            g_path = (buildFolder ? appFolder : GetMainpath()) + FileName;
        }
        // The caller gets a copy made under the lock, so a later resetFileChoice() cannot pull the
        // string away.
        return *g_path;
    }

    void resetFileChoice()
    {
        const std::lock_guard guard(g_lock);
        g_path.reset();
    }

    void restore(QWidget &window, const std::string &section, const TPlaceKeys &keys)
    {
        const TIniFile ini(filePath());
        const int left = ini.ReadInteger(section, keys.left, window.x());
        const int top = ini.ReadInteger(section, keys.top, window.y());
        const int width = ini.ReadInteger(section, keys.width, window.width());
        const int height = ini.ReadInteger(section, keys.height, window.height());
        // move() and x()/y() both count the window frame while resize() and width()/height() leave
        // it out, so saving and restoring do not shift the window.
        window.move(left, top);
        window.resize(width, height);
    }

    void save(const QWidget &window, const std::string &section, bool evenMaximized, const TPlaceKeys &keys)
    {
        // The size and place of a maximised window would replace the normal ones, so those saved
        // earlier stay.
        if (window.isMaximized() && !evenMaximized) return;
        TIniFile ini(filePath());
        ini.WriteInteger(section, keys.left, window.x());
        ini.WriteInteger(section, keys.top, window.y());
        ini.WriteInteger(section, keys.height, window.height());
        ini.WriteInteger(section, keys.width, window.width());
        ini.UpdateFile();
    }

    void restoreColumns(QHeaderView &header, const std::string &section, const std::string &prefix)
    {
        const TIniFile ini(filePath());
        // The loop follows the header's present columns, so keys of columns it lacks are ignored.
        // With prefix "hc1s", column 2 reads "hc1s2w".
        for (int c = 0; c < header.count(); ++c)
            header.resizeSection(c, ini.ReadInteger(section, prefix + std::to_string(c) + "w", header.sectionSize(c)));
    }

    void saveColumns(const QHeaderView &header, const std::string &section, const std::string &prefix)
    {
        TIniFile ini(filePath());
        // The index is the logical one, so a column the user dragged elsewhere keeps its key.
        for (int c = 0; c < header.count(); ++c)
            ini.WriteInteger(section, prefix + std::to_string(c) + "w", header.sectionSize(c));
        ini.UpdateFile();
    }

    int readInteger(const std::string &section, const std::string &key, const int defaultValue)
    {
        return TIniFile(filePath()).ReadInteger(section, key, defaultValue);
    }

    void writeInteger(const std::string &section, const std::string &key, const int value)
    {
        TIniFile ini(filePath());
        ini.WriteInteger(section, key, value);
        ini.UpdateFile();
    }
} // namespace positions
