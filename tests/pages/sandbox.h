#pragma once
// A temporary folder that holds the data folder (HOME and XDG_DATA_HOME point into it) with fresh
// settings and an empty account table, for the page and path-mapping tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "accounts/u_users.h"
#include "config/u_data.h"

class Sandbox
{
public:
    Sandbox()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfen-pages-XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        ::setenv("HOME", m_root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root + "/share").c_str(), 1);
        std::filesystem::create_directories(m_root + "/data/icon-cache");
        SettingsInit();
        SetMainpath(m_root + "/data/");
        UsersInit();
        UsersSetHashCost(1, 8192);
    }
    ~Sandbox()
    {
        UsersSetDefaultHashCost();
        UsersFree();
        SettingsFree();
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // The sandbox folder, without a trailing "/".
    const std::string &root() const { return m_root; }
    std::string dataFolder() const { return m_root + "/data/"; }

    // Writes `bytes` bytes into root + "/" + relative, creating the folders on the way.
    std::string file(const std::string &relative, std::size_t bytes = 0, const std::string &fill = "x") const
    {
        const std::string path = m_root + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < bytes; ++i)
            out << fill[i % fill.size()];
        return path;
    }
    std::string folder(const std::string &relative) const
    {
        const std::string path = m_root + "/" + relative;
        std::filesystem::create_directories(path);
        return path;
    }
    std::string readFile(const std::string &path) const
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Adds an account with the given virtual directories and rights and returns its copy (with the
    // account key in `pass`, as the request handler holds it).
    TUserData account(const std::string &virtualdir, bool upload = false, bool makedir = false, bool delfile = false,
                      bool deldir = false) const
    {
        TUserData record;
        record.user = "anna";
        record.addr = "0.0.0.0";
        record.virtualdir = virtualdir;
        record.allow_upload = upload;
        record.allow_makedirectory = makedir;
        record.allow_deletefile = delfile;
        record.allow_deletedirectory = deldir;
        UsersAdd(record, "secret");
        return UsersGet(UsersCount() - 1);
    }

private:
    std::string m_root;
};
