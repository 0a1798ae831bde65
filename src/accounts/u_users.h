#pragma once
// The account table (TUser) of account records (TUserData), loaded from and saved to "accounts.list"
// in the data folder (its form in u_accountsfile, password hashing in u_passwords), with the
// verification cache of logins and the resolution of a request path through an account's virtual
// directories.
//
// Every operation may be called from any thread; each takes the table's lock and hands out copies.
// The session table may call UsersSetModified while holding its own lock (session lock first);
// no operation here takes the session lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accounts/u_passwords.h"

// One account. `pass` holds an Argon2id password hash ("$argon2id$v=19$m=..."), never a password;
// it never leaves the process (not logged, not shown, not sent).
struct TUserData
{
    std::string user;                 // "user": login name, compared exactly (letter case counts)
    std::string pass;                 // "pass": the password hash; also the account key of a logged-in browser
    std::string nick;                 // "nick": display name
    std::string addr;                 // "addr": client address of the latest request; "0.0.0.0" for a new account
    std::string curr;                 // "curr": local folder last listed, ending in "/"
    std::string action;               // "acti": decoded request path of the latest request
    std::string virtualdir;           // "virt": virtual directories in list text form, e.g. "music=/home/anna/Music/;"
    std::string filecontrol;          // "file": kept with the account, written back unchanged
    bool allow_upload = false;        // "allowupload"
    bool allow_makedirectory = false; // "allowmakedir"
    bool allow_deletefile = false;    // "allowdel"
    bool allow_deletedirectory = false; // "allowremdir"
    std::int32_t uploadspeed = 0;       // "uploadspeed": bytes per second, 0 for none
    std::int32_t downloadspeed = 0;     // "downloadspeed": bytes per second, 0 for none
    bool allow_share = false;           // "allowshare": may make share links
    double lastaccess = 0;              // not stored: date-time of the latest request, 0 until then
};

void UsersInit(); // empty table
void UsersFree();

// Replaces the table from folder + "accounts.list" (restoring "accounts.list.old" first when the
// file is missing and the backup exists). Passwords in the clear in the file become hashes and the
// file is saved at once (owner-only): up to two while loading, more by a worker thread, so the caller
// goes on meanwhile (UsersWaitForHashing waits for it). Until its hash is made, an account with a
// password in the clear is hashed by the first login or save that needs it.
// False (and an empty table) when there is no file. Sets the modified flag.
bool UsersLoad(const std::string &folder);
// Waits until the passwords in the clear of the last load are hashed and saved.
void UsersWaitForHashing();
// Writes the table to folder + "accounts.list", never with a password in the clear. While there is no backup
// "accounts.list.old", it is first made from the file as it is, with every password in the clear replaced by its hash,
// mode 0600; a backup that is readable by others or holds a password in the clear is made again the same way from
// itself. A clean backup lasts. Always true; throws std::runtime_error when the file cannot be written (the old file
// stays whole).
bool UsersSave(const std::string &folder);

std::int32_t UsersCount();
// Index of the first account whose `user` equals the name and whose `pass` equals the key; else -1.
std::int32_t UsersLogin(const std::string &user, const std::string &key);
// A copy of the account at the index; out of range: a record whose `user` and `pass` are empty.
TUserData UsersGet(std::int32_t index);
// A copy of the first account whose `user` equals the name and whose password matches; else a
// record whose `user` and `pass` are empty. A check that succeeded before for the same account,
// hash and password is answered from memory (no password is kept in the clear). An unknown user name
// costs one verification against a fixed dummy hash, as a wrong password costs; an empty one costs none.
TUserData UsersGetByLogin(const std::string &user, const std::string &password);
// The same, telling a check that did not run because the login queue was full (u_passwords): then
// `busy` is true and the account empty. A check answered from memory never waits in the queue.
struct TLoginCheck
{
    TUserData account;
    bool busy = false;
};
TLoginCheck UsersCheckLogin(const std::string &user, const std::string &password);
// Replaces the account at the index by the record unless refused (silently); an empty new password
// keeps the current one.
void UsersModify(std::int32_t index, const TUserData &record, const std::string &newPassword);
// Records access information of a logged-in account (empty texts leave their field) and the time.
void UsersTouch(const std::string &user, const std::string &key, const std::string &address,
                const std::string &document, const std::string &folder);
// Appends a copy of the record with a hash of the password; false when the user name is taken.
bool UsersAdd(const TUserData &record, const std::string &password);
bool UsersRemove(std::int32_t index); // false for an index out of range
// Lines for the control panel: addr "||" nick "||" user "||" last access (or "-") "||"; with
// namesOnly just the user names. Clears the modified flag.
void UsersList(std::vector<std::string> &lines, bool namesOnly);
// One account as the control panel's account list shows it.
struct TUserRow
{
    std::string addr;
    std::string nick;
    std::string user;
    double lastaccess = 0;
};
// A copy of every account's listed fields in table order. Clears the modified flag, as UsersList does.
std::vector<TUserRow> UsersRows();
// The last-access column: the date-time text of `lastaccess` from 1.0 (a day after the zero date)
// on, else "-" (an account not used since start-up).
std::string UsersLastAccessText(double lastaccess);
// 0: addr, 1: nick, 2: user (UTF-16 code-unit order), 3: lastaccess (latest first); others keep the
// order. Sets the modified flag.
void UsersSort(std::int32_t column);
bool UsersModified();
void UsersSetModified();
// The account's virtual directory entries, one "alias=path" line each; empty when not found.
void UsersVirtualDirs(const std::string &user, const std::string &key, std::vector<std::string> &lines);
// The local path for a request path such as "/Music/Album/song.mp3"; empty for an unknown account
// or alias, an alias without a folder, and any ".." segment.
std::string UsersResolvePath(const std::string &user, const std::string &key, const std::string &requestPath);

// Test seam: the clock gives the local date-time for UsersTouch (nullptr: the real clock).
void UsersSetClock(std::function<double()> now);
