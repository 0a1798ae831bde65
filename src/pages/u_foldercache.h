#pragma once
// The entries of a listed folder and the cache of recently listed folders: each is watched with
// inotify and the pending events are read before every use, so a listing always shows the changes
// made before its request.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One listed name with what its row shows. The folder is read once: the type, size and time of
// each entry come from that one look, not from a second one per row.
struct FolderEntry
{
    std::string name;
    bool found = false;     // false: nothing could be read at the entry's path
    std::int64_t size = -1; // -1 when not found
    std::int64_t modified = 0;
    bool folder = false;
    // A regular file with one name, in this folder: every change to its row is an event on the
    // folder. Other entries (folders, links, the up link) are looked up again on each listing.
    bool steady = false;
};
using FolderEntries = std::vector<FolderEntry>;

// Fills the entry from one look at `path` (nothing found for an empty path or one with a NUL).
void LookUpEntry(const std::string &path, FolderEntry &entry);

// Sorts by the default locale's comparison ignoring case, equal names by their bytes.
void SortEntries(FolderEntries &entries);

// The visible entries of the folder and its up link "..", sorted; from the cache when the folder is
// unchanged since it was last read. `fresh` tells that they were just read.
std::shared_ptr<const FolderEntries> FolderCacheEntries(const std::string &folder, bool &fresh);
