// The crash loop's driver: saves accounts, statistics, settings and chat rooms (in the order of the
// program's shut-down) into the data folder FOLDER, version after version from FIRST on, until it is
// killed. It writes "ready" on its standard output before the first save, and ends by itself after a
// minute should nobody kill it.

#include <cstdio>
#include <string>

#include <unistd.h>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "crashloop_state.h"
#include "transfers/u_statistics.h"

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    ::alarm(60);
    const std::string folder = argv[1];
    const std::int64_t first = std::stoll(argv[2]);
    LogQueueInit();
    SettingsInit();
    SetMainpath(folder);
    UsersInit();
    UsersSetHashCost(1, 8192);
    ChatRoomsInit();
    StatsInit();
    for (int i = 0; i < crashloop::Accounts; ++i)
    {
        TUserData account;
        account.user = "user" + std::to_string(i);
        account.virtualdir = "music=" + folder + ";";
        if (!UsersAdd(account, "password " + std::to_string(i))) return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (std::int64_t k = first;; ++k)
    {
        crashloop::Apply(k);
        UsersSave(folder);
        StatsSave(folder);
        SettingsSave(folder + "Settings.List");
        ChatRoomsSave();
    }
}
