#pragma once
// The first rung of the test fixtures: a temporary folder that is the test's whole world. HOME is
// "<root>/home", XDG_DATA_HOME is "<root>/data" (both put back afterwards), and the data folder
// "<root>/data/Quillfen/" exists with its "icon-cache" folder, as start-up prepares it, so the data
// folder, the debug log and the trash stay inside it.
// Nothing of the program is loaded yet (see loaded_core.h).

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `data` to `path`, creating the folders on the way.
inline void writeFile(const std::filesystem::path &path, const std::string &data)
{
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream(path, std::ios::binary) << data;
}

class DataFolder
{
public:
    DataFolder()
    {
        std::filesystem::create_directories(m_dir.file("home"));
        std::filesystem::create_directories(folder() + "icon-cache");
    }
    DataFolder(const DataFolder &) = delete;
    DataFolder &operator=(const DataFolder &) = delete;

    // The temporary folder, without a trailing "/".
    std::string root() const { return m_dir.path().string(); }
    // `relative` below the temporary folder.
    std::string inRoot(const std::string &relative) const { return m_dir.file(relative); }
    // Makes `relative` below the temporary folder a file of `bytes` bytes repeating `fill`, creating
    // the folders on the way; returns its path.
    std::string makeFile(const std::string &relative, const std::size_t bytes = 0, const std::string &fill = "x") const
    {
        std::string data(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i)
            data[i] = fill[i % fill.size()];
        writeFile(inRoot(relative), data);
        return inRoot(relative);
    }
    // Makes `relative` below the temporary folder a folder; returns its path without a trailing "/".
    std::string makeFolder(const std::string &relative) const
    {
        std::filesystem::create_directories(inRoot(relative));
        return inRoot(relative);
    }

    // The data folder, with a trailing "/" as the program writes folders.
    std::string folder() const { return m_dir.folder() + "data/Quillfen/"; }
    std::filesystem::path path() const { return m_dir.path() / "data" / "Quillfen"; } // no trailing "/"
    std::string file(const std::string &name) const { return folder() + name; }
    std::string read(const std::string &name) const { return readFile(file(name)); }
    void write(const std::string &name, const std::string &data) const { writeFile(file(name), data); }
    std::string debugLog() const { return read("debug.log"); }

private:
    TempDir m_dir;
    ScopedEnv m_home{"HOME", m_dir.file("home")};
    ScopedEnv m_dataHome{"XDG_DATA_HOME", m_dir.file("data")};
};
