#pragma once
// The upload receiver's and the file actions' world: a loaded core (support/loaded_core.h) and a
// shared folder "share/" beside the data folder, shared by one account with every right.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "support/loaded_core.h"

class ShareFixture : public ::testing::Test
{
protected:
    ShareFixture() { std::filesystem::create_directories(share()); }

    // The temporary folder, with a trailing "/".
    std::string root() const { return core.root() + "/"; }
    std::string share() const { return root() + "share/"; } // the account's one virtual directory

    // An account whose virtual directory is the share, looking at the share, with every right.
    TUserData fullAccount() const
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

    // The names in a folder, sorted.
    static std::vector<std::string> names(const std::string &folder)
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    LoadedCore core;
};
