#pragma once
// The share-link table: links to one file or folder for people without an account, kept in
// "shares.list" in the data folder (owner-only, replaced atomically, written at every change).
// One process-wide table with its own leaf lock (it calls only the debug log under it); it hands out
// copies. Password checks run Argon2id outside the lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct TShareLink
{
    std::string token;             // 22 characters of A-Z a-z 0-9 - _ (128 random bits)
    std::string path;              // full local path of the shared file or folder (a folder ends in "/")
    std::string user;              // the account that made it; empty when the owner made it in the panel
    std::int64_t created = 0;      // seconds since the epoch
    std::int64_t expires = 0;      // seconds since the epoch; 0 = never
    std::string passwordHash;      // Argon2id hash; empty = no password
    std::int32_t maxDownloads = 0; // 0 = no limit
    std::int32_t downloads = 0;
    std::string address; // the whole link as handed out ("https://host:port/s/" + token)
};

void SharesInit(); // empty table
void SharesFree();
// Replaces the table from folder + "shares.list" (a missing file is an empty table); expired and
// used-up links are dropped (and the file rewritten when any was). The table keeps `folder` as the
// place of its later saves (until then: the data folder).
bool SharesLoad(const std::string &folder);
bool SharesSave(const std::string &folder);

// Makes a link and saves the table; gives the new link (token and address filled in). `expiresDays`
// 0 (or less) = never; `password` empty = none (stored only as a hash); `maxDownloads` 0 (or less) =
// no limit; `baseAddress` is scheme + "://" + host[:port], the token's path is appended to it.
TShareLink SharesAdd(const std::string &path, const std::string &user, std::int32_t expiresDays,
                     const std::string &password, std::int32_t maxDownloads, const std::string &baseAddress);
// Removes a link and saves the table; false when no such link.
bool SharesRevoke(const std::string &token);
// A copy of every link, in the order they were made.
std::vector<TShareLink> SharesList();
std::int32_t SharesCount();
// The link with this token when it is valid now (known, not expired, not used up).
std::optional<TShareLink> SharesFind(const std::string &token);
// Whether `password` is the password of the valid link `token` (true for a valid link without one;
// false for an unknown, expired or used-up link).
bool SharesCheckPassword(const std::string &token, const std::string &password);
// Counts one download of the link and saves the table.
void SharesCountDownload(const std::string &token);
// Drops expired and used-up links (saving when any was dropped); gives how many. For the status timer.
int SharesExpire();

// Whether `text` has the form of a token (22 characters of A-Z a-z 0-9 - _).
bool SharesIsToken(const std::string &text);
// The token's first 6 characters: all that logs and transfer rows ever show of it.
std::string SharesShortToken(const std::string &token);

// Test seam: the time in seconds since the epoch (nullptr: the real clock).
void SharesSetClock(std::function<std::int64_t()> now);
