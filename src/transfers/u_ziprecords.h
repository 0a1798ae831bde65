#pragma once
// The ZIP format's records as this program writes them: stored entries, each file's CRC-32 and sizes
// in a data descriptor after its bytes, the modification time as an MS-DOS time and (where it fits
// 32 bits) as a Unix time, and ZIP64 fields exactly where a size, an offset or the entry count needs
// them. The walk lays an archive out with their sizes; the stream writes them.

#include <cstdint>
#include <string>
#include <string_view>

#include "transfers/u_zipwalk.h"

namespace ziprecords
{
    // The largest value of a 16-bit field: a name must be shorter.
    inline constexpr std::uint64_t Max16 = 0xFFFF;

    // Places every entry and the central directory: offsets and the archive's size.
    void LayOut(ZipListing &listing);

    // An entry's local header, with its name and extra fields.
    void PutLocalHeader(std::string &out, const ZipEntry &entry, std::string_view name);
    // The data descriptor after a file's bytes, with its CRC-32 and sizes.
    void PutDescriptor(std::string &out, const ZipEntry &entry);
    // An entry's header in the central directory.
    void PutCentralHeader(std::string &out, const ZipEntry &entry, std::string_view name);
    // The end records after the central directory (the ZIP64 ones where they are needed).
    void PutEnd(std::string &out, const ZipListing &listing);
} // namespace ziprecords
