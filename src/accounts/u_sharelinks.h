#pragma once
// The share-link table: links to one file or folder for people without an account, kept in
// "shares.list" in the data folder (owner-only, replaced atomically, written at every change).
// One process-wide table with its own leaf lock; it hands out copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TShareLink
{
    std::string token;          // at least 22 characters of A-Z a-z 0-9 - _ (128 random bits)
    std::string path;           // full local path of the shared file or folder (a folder ends in "/")
    std::string user;           // the account that made it; empty when the owner made it in the panel
    std::int64_t created = 0;   // seconds since the epoch
    std::int64_t expires = 0;   // seconds since the epoch; 0 = never
    std::string passwordHash;   // Argon2id hash; empty = no password
    std::int32_t maxDownloads = 0; // 0 = no limit
    std::int32_t downloads = 0;
    std::string address;        // the whole link as handed out ("https://host:port/s/" + token)
};

void SharesInit(); // empty table
void SharesFree();
// Replaces the table from folder + "shares.list" (a missing file is an empty table); expired and
// used-up links are dropped (and the file rewritten when any was).
bool SharesLoad(const std::string &folder);
bool SharesSave(const std::string &folder);

// Makes a link and saves the table; gives the new link (token and address filled in). `expiresDays`
// 0 = never; `password` empty = none (stored only as a hash); `baseAddress` is scheme + "://" +
// host[:port], the token's path is appended to it.
TShareLink SharesAdd(const std::string &path, const std::string &user, std::int32_t expiresDays,
                     const std::string &password, std::int32_t maxDownloads, const std::string &baseAddress);
// Removes a link and saves the table; false when no such link.
bool SharesRevoke(const std::string &token);
// A copy of every link, in the order they were made.
std::vector<TShareLink> SharesList();
// The link with this token when it is valid now (known, not expired, not used up).
std::optional<TShareLink> SharesFind(const std::string &token);
// Whether `password` is the link's password (true for a link without one).
bool SharesCheckPassword(const std::string &token, const std::string &password);
// Counts one download of the link and saves the table.
void SharesCountDownload(const std::string &token);
// Drops expired and used-up links (saving when any was dropped); gives how many. For the status timer.
int SharesExpire();
