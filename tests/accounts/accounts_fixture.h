#pragma once
// A data folder in a temporary directory with the settings, account, chat and session tables alive.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "support/temp_dir.h"

class AccountsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("HOME", dir.folder().c_str(), 1);
        setenv("XDG_DATA_HOME", dir.folder().c_str(), 1);
        SettingsInit();
        SetMainpath(dir.folder());
        UsersInit();
        ChatRoomsInit();
        SessionsInit();
        // Argon2id at its lowest cost keeps the many hashes of a test quick; one test checks the
        // real cost.
        UsersSetHashCost(1, 8192);
        UsersSetClock([this] { return clock; });
        SessionsSetClock([this] { return clock; });
        // The monotonic time follows the wall clock unless a test sets `ticks` on its own.
        SessionsSetTicks(
            [this] { return ticks ? *ticks : std::chrono::nanoseconds(std::llround((clock - 45000.0) * 86400e9)); });
    }

    void TearDown() override
    {
        SessionsSetClock(nullptr);
        SessionsSetTicks(nullptr);
        SessionsSetDraw(nullptr);
        UsersSetClock(nullptr);
        UsersSetDefaultHashCost();
        SessionsFree();
        ChatRoomsFree();
        UsersFree();
        SetMainpath("");
    }

    // Days since 30 December 1899, local time; 45000 is in March 2023.
    static double seconds(const double s) { return s / 86400.0; }

    std::string debugLog() const { return dir.read("debug.log"); }

    TempDir dir;
    double clock = 45000.5;
    std::optional<std::chrono::nanoseconds> ticks;
};
