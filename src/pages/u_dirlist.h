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

// The listing page a share link's visitor sees: the listing table of `localFolder` without the
// back-to-root row and without action cells or previews, linked below `folderPath` (the link's
// address, "/s/" + token + the path below it) with no session; sub-folders are linked with a
// trailing "/". The ".." row shows only below the link's `top` folder. `heading` follows
// "Directory Listing of ".
std::string createhtmlsharefolder(const std::string &title, const std::string &heading, const std::string &folderPath,
                                  const std::string &localFolder, bool top, const std::string &iconPrefix);
