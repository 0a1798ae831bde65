#pragma once
// The directory listing page: toolbar by rights, heading and the listing table of a folder or,
// at the root, of the account's virtual directories.

#include <cstdint>
#include <string>

struct TUserData;

// The complete listing page. `localFolder` is the disk folder the document maps to ("/"-terminated
// or not); empty for the root. `iconPrefix` is the icon address space, normally "/icon-cache/".
std::string createhtmlbrowse(const TUserData &user, std::int64_t sessionId, const std::string &document,
                             const std::string &localFolder, const std::string &iconPrefix);

// The listing block alone, from its opening marker comment to its closing one. `folderPath` is the
// request folder ending in "/", `localFolder` the disk folder ending in "/" (empty for the root).
std::string createhtmlfolder(const TUserData &user, std::int64_t sessionId, const std::string &folderPath,
                             const std::string &localFolder, const std::string &iconPrefix);
