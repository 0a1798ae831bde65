#pragma once
// A data folder in a temporary directory with the settings, account, chat and session tables alive.

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "support/loaded_core.h"

class AccountsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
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
    }

    // Days since 30 December 1899, local time; 45000 is in March 2023.
    static double seconds(const double s) { return s / 86400.0; }

    std::string debugLog() const { return dir.debugLog(); }

    // The data folder, with the account, chat and session tables (one test checks the real hash cost).
    LoadedCore dir{{.accounts = true, .chat = true, .sessions = true}};
    double clock = 45000.5;
    std::optional<std::chrono::nanoseconds> ticks;
};
