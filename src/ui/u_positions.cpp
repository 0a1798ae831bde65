#include "ui/u_positions.h"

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

        // Only the GUI thread reads and writes window positions; the lock keeps a stray caller sound.
        std::mutex g_lock;
        std::optional<std::string> g_path;
    } // namespace

    std::string filePath()
    {
        const std::lock_guard guard(g_lock);
        if (!g_path)
        {
            const std::string appFolder = GetAppFolder();
            const bool writable = !appFolder.empty() && ::access(appFolder.c_str(), W_OK) == 0;
            g_path = (writable ? appFolder : GetMainpath()) + FileName;
        }
        return *g_path;
    }

    void resetFileChoice()
    {
        const std::lock_guard guard(g_lock);
        g_path.reset();
    }

    void restore(QWidget &window, const std::string &section)
    {
        const TIniFile ini(filePath());
        const int left = ini.ReadInteger(section, "Left", window.x());
        const int top = ini.ReadInteger(section, "Top", window.y());
        const int width = ini.ReadInteger(section, "Width", window.width());
        const int height = ini.ReadInteger(section, "Height", window.height());
        window.move(left, top);
        window.resize(width, height);
    }

    void save(const QWidget &window, const std::string &section, bool evenMaximized)
    {
        if (window.isMaximized() && !evenMaximized) return;
        TIniFile ini(filePath());
        ini.WriteInteger(section, "Left", window.x());
        ini.WriteInteger(section, "Top", window.y());
        ini.WriteInteger(section, "Height", window.height());
        ini.WriteInteger(section, "Width", window.width());
        ini.UpdateFile();
    }
} // namespace positions
