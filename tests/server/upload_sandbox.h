#pragma once
// A sandbox for the upload receiver and the file actions: a temporary folder that is also HOME and
// XDG_DATA_HOME (so the data folder, the debug log and the trash stay inside it), a shared folder
// "share/" in it, the settings and the event log queue for the test's run.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "http/u_request.h"

class Sandbox : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qf-actions-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_root = pattern + "/";
        std::filesystem::create_directories(m_root + "home");
        std::filesystem::create_directories(m_root + "data/Quillfen");
        std::filesystem::create_directories(share());
        ::setenv("HOME", (m_root + "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root + "data").c_str(), 1);
        SettingsInit();
        SetMainpath(m_root + "data/Quillfen/");
        LogQueueInit();
    }

    void TearDown() override
    {
        LogQueueFree();
        SettingsFree();
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    std::string root() const { return m_root; }
    std::string share() const { return m_root + "share/"; } // the account's one virtual directory

    // An account whose virtual directory is the share, looking at the share, with every right.
    TUserData Account() const
    {
        TUserData account;
        account.user = "bob";
        account.nick = "Bob";
        account.virtualdir = "files=" + share() + ";";
        account.curr = share();
        account.allow_upload = true;
        account.allow_makedirectory = true;
        account.allow_deletefile = true;
        account.allow_deletedirectory = true;
        return account;
    }

    static void Write(const std::string &path, const std::string &data)
    {
        std::ofstream(path, std::ios::binary) << data;
    }

    static std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The names in a folder, sorted.
    static std::vector<std::string> Names(const std::string &folder)
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The event lines queued so far, oldest first; the queue is emptied.
    static std::vector<std::string> Queued()
    {
        std::vector<std::string> lines;
        std::string text;
        double time = 0;
        while (LogQueueGet(text, time))
            lines.push_back(text);
        return lines;
    }

    std::string DebugText() const { return Read(m_root + "data/Quillfen/debug.log"); }

private:
    std::string m_root;
};
