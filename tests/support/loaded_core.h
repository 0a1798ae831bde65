#pragma once
// The second rung: a data folder (data_folder.h) with the settings at their defaults, the data folder
// set, an empty event log queue and the chosen tables alive. Everything is freed in reverse order and
// the quick password hashing is undone when the test ends, whether it passed or not.

#include <string>
#include <vector>

#include "accounts/u_sharelinks.h"
#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "support/data_folder.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

// The tables a LoadedCore brings up, in this order (and frees in the other).
struct CoreTables
{
    bool accounts = false; // with Argon2id at its lowest cost: hashing stays real but quick
    bool chat = false;
    bool sessions = false;
    bool statistics = false;
    bool transfers = false;
    bool shares = false; // the share links, read from the data folder ("shares.list")
};
inline constexpr CoreTables AllTables{true, true, true, true, true, true};

class LoadedCore : public DataFolder
{
public:
    explicit LoadedCore(const CoreTables tables = {})
        : m_tables(tables)
    {
        SettingsInit();
        SetMainpath(folder());
        LogQueueInit();
        if (m_tables.accounts)
        {
            UsersInit();
            UsersSetHashCost(1, 8192);
        }
        if (m_tables.chat) ChatRoomsInit();
        if (m_tables.sessions) SessionsInit();
        if (m_tables.statistics) StatsInit();
        if (m_tables.transfers) TransfersInit();
        if (m_tables.shares)
        {
            SharesInit();
            SharesLoad(folder());
        }
    }
    ~LoadedCore()
    {
        if (m_tables.shares) SharesFree();
        if (m_tables.transfers) TransfersFree();
        if (m_tables.statistics) StatsFree();
        if (m_tables.sessions) SessionsFree();
        if (m_tables.chat) ChatRoomsFree();
        if (m_tables.accounts)
        {
            UsersSetDefaultHashCost();
            UsersFree();
        }
        LogQueueFree();
        SettingsFree();
        SetMainpath(""); // the debug log does not outlive the folder
    }

private:
    CoreTables m_tables;
};

// The event log lines queued so far, oldest first; the queue is left empty.
inline std::vector<std::string> takeLogLines()
{
    std::vector<std::string> lines;
    std::string text;
    double time = 0;
    while (LogQueueGet(text, time))
        lines.push_back(text);
    return lines;
}

// Adds an account "anna" (password "secret") with the given virtual directories and rights to the
// loaded account table and returns its copy (with the account key in `pass`, as the request handler
// holds it).
inline TUserData addAccount(const std::string &virtualdir, bool upload = false, bool makedir = false,
                            bool delfile = false, bool deldir = false)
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
