#pragma once
// The state that the crash loop's driver saves over and over: version k of every state file is a
// function of k alone, so a file read back after a kill names the version it holds, and anything but
// one whole version is caught.

#include <cstdint>
#include <string>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "transfers/u_statistics.h"

namespace crashloop
{
    constexpr int Accounts = 20;
    constexpr int Rooms = 12;

    inline std::string Nick(const std::int64_t k)
    {
        return "Version " + std::to_string(k);
    }

    // A long text, so that a save takes long enough to be cut in the middle.
    inline std::string Masks(const std::int64_t k)
    {
        std::string masks;
        for (int i = 0; i < 200; ++i)
            masks += "*.v" + std::to_string(k) + "x" + std::to_string(i) + ";";
        return masks;
    }

    inline std::string Room(const std::int64_t k, const int i)
    {
        return "Room " + std::to_string(i) + " of " + Nick(k);
    }

    // The accounts "user0".."user19" must exist. Version k: every nick, the server name, the allowed
    // masks and the room names say k, and the connection counter is k.
    inline void Apply(const std::int64_t k)
    {
        for (int i = 0; i < Accounts; ++i)
        {
            TUserData account = UsersGet(i);
            account.nick = Nick(k);
            UsersModify(i, account, "");
        }
        TSettingsValues values = SettingsGetAll();
        values.ServerName = Nick(k);
        values.allowedfiles = Masks(k);
        SettingsSetAll(values);
        ChatRoomsClear();
        for (int i = 0; i < Rooms; ++i)
            ChatRoomAdd(Room(k, i));
        while (StatsConnections() < k)
            StatsAddConnection();
    }
} // namespace crashloop
