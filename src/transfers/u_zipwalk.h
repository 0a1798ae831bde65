#pragma once
// The plan of a folder's ZIP archive, made before its first byte: the folder is walked once for what
// the archive holds (keeping only what the central directory needs: names, sizes, times, offsets),
// and the archive is laid out from it, so its exact length is known before it is sent. `ZipStream`
// (u_zipstream.h) sends it.

#include <cstdint>
#include <string>
#include <vector>

// What a walk may take in.
struct ZipRules
{
    // Real locations (symbolic links resolved, no trailing "/") an entry must lie in; an entry whose
    // real location lies in none of them (a link leaving the shares) is left out.
    std::vector<std::string> shares;
    // A real location never entered (the data folder); empty for none.
    std::string excluded;
    // The file masks of downloads, as mask-list texts: a file an allowed mask matches is taken, else
    // a file a denied mask matches is left out.
    std::string allowedFiles;
    std::string deniedFiles;
};

// One archive entry. A folder's name ends in "/". Names are kept in one pool (`ZipListing::names`).
struct ZipEntry
{
    std::uint64_t nameAt = 0;
    std::uint32_t nameSize = 0;
    std::uint32_t crc = 0; // filled in as the file streams
    std::uint64_t size = 0;
    std::uint64_t offset = 0; // of the local header
    std::int64_t modified = 0;
    bool folder = false;
    bool executable = false;
    bool utf8 = true; // the name is valid UTF-8 (flagged so)
};

// The plan of one archive: its entries in the order they are sent, and its exact size.
struct ZipListing
{
    std::string folder; // the walked folder, ending in "/"
    std::string names;  // every entry's name, one after the other
    std::vector<ZipEntry> entries;
    std::uint64_t files = 0;     // file entries
    std::uint64_t fileBytes = 0; // the files' bytes
    std::uint64_t size = 0;      // the archive's bytes
    std::uint64_t centralAt = 0; // offset of the central directory
    std::uint64_t centralSize = 0;
    bool rootInside = false; // the folder itself lies in the shares

    std::string Name(const ZipEntry &entry) const { return names.substr(entry.nameAt, entry.nameSize); }
};

// Walks `folder` (an existing folder, "/" at the end or not): every file and folder below it that a
// listing shows and a download would serve, in name order, folders before their content. Hidden names
// (a leading "."), files the masks refuse, files the process cannot read, folders it cannot open,
// anything that is neither a regular file nor a folder, links whose target leaves `rules.shares`,
// the excluded folder and a folder that holds itself through a link are left out; "." and ".." are
// never followed.
ZipListing ZipWalk(const std::string &folder, const ZipRules &rules);
