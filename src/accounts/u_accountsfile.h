#pragma once
// The form of "accounts.list": each account's fourteen keys in their section "user" + index, the
// count in section "users", and the one lasting backup "accounts.list.old". Pure file work; the
// account table (u_users) decides when it runs and holds its lock meanwhile.

#include <string>
#include <vector>

#include "accounts/u_users.h"

class TIniFile;

// The accounts of the file in file order, each as written there: a "pass" value that is no password
// hash (written by hand) comes back as it is, for the table to hash. `lastaccess` is 0.
std::vector<TUserData> AccountsRead(const TIniFile &ini);
// Writes the count and every account's keys in their order; values lose their line breaks, so no
// value can plant keys of its own.
void AccountsWrite(TIniFile &ini, const std::vector<TUserData> &accounts);
// The one lasting backup: made from the file as it is while there is none, and made again from
// itself when it is readable by others or holds a password in the clear. It is always written
// owner-only with hashes only; a failure is written to the debug log.
void AccountsKeepBackup(const std::string &file, const std::string &backup);
