/*
 * Builds the records that surround the files of an uncompressed ZIP archive and works out its
 * exact size before any byte is written. LayOut comes first: it gives each entry its offset,
 * places the central directory and sums the total. The Put functions then append the bytes in
 * archive order: local header, file data and descriptor for each file, then the central headers
 * and the end records. The size helpers and the Put functions describe the same bytes twice, so a
 * change to one needs the same change in the other, or offsets and total go wrong.
 */
#include "transfers/u_ziprecords.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>

#include <sys/stat.h>

namespace ziprecords
{
    namespace
    {
        // In a 32-bit field this value means that the real number stands in a ZIP64 field. A
        // number equal to it therefore needs ZIP64 too, which is why the tests use >=.
        constexpr std::uint64_t Max32 = 0xFFFFFFFF;
        // The fixed part of a local header, without name and extra fields; it must equal the bytes
        // PutLocalHeader writes before the name.
        constexpr std::uint64_t LocalHeader = 30;
        constexpr std::uint64_t CentralHeader = 46;
        constexpr std::uint64_t TimeExtra = 9;        // 0x5455: id, size, flags, modification time
        constexpr std::uint64_t LocalZip64Extra = 20; // 0x0001 with both sizes
        constexpr std::uint64_t Descriptor = 16;      // signature, CRC, two 4-byte sizes
        constexpr std::uint64_t Zip64Descriptor = 24; // signature, CRC, two 8-byte sizes
        constexpr std::uint64_t Zip64End = 56 + 20;   // the ZIP64 end record and its locator
        constexpr std::uint64_t End = 22;
        constexpr std::uint16_t MadeBy = (3 << 8) | 63; // made on Unix, by ZIP format version 6.3
        constexpr std::uint16_t FlagDescriptor = 1 << 3;
        constexpr std::uint16_t FlagUtf8 = 1 << 11;

        bool zip64Sizes(const ZipEntry &entry)
        {
            return entry.size >= Max32;
        }
        bool zip64Offset(const ZipEntry &entry)
        {
            // Meaningful only after LayOut has set the offset.
            return entry.offset >= Max32;
        }
        bool hasTime(const ZipEntry &entry)
        {
            // The extra time field holds a signed 32-bit number of seconds. A time outside that
            // range gets no such field and is shown by the MS-DOS form alone.
            return entry.modified >= std::numeric_limits<std::int32_t>::min() &&
                   entry.modified <= std::numeric_limits<std::int32_t>::max();
        }
        std::uint16_t versionNeeded(const ZipEntry &entry)
        {
            // Version 4.5 is the first with ZIP64. Local and central header both ask here, so they
            // name the same version.
            return (zip64Sizes(entry) || zip64Offset(entry)) ? 45 : 20;
        }
        std::uint16_t flags(const ZipEntry &entry)
        {
            // A folder has no data and so no descriptor, and its flag must stay clear, or a reader
            // would look for one.
            return static_cast<std::uint16_t>((entry.folder ? 0 : FlagDescriptor) | (entry.utf8 ? FlagUtf8 : 0));
        }
        std::uint64_t localExtra(const ZipEntry &entry)
        {
            return (hasTime(entry) ? TimeExtra : 0) + (zip64Sizes(entry) ? LocalZip64Extra : 0);
        }
        std::uint64_t descriptor(const ZipEntry &entry)
        {
            if (entry.folder) return 0;
            return zip64Sizes(entry) ? Zip64Descriptor : Descriptor;
        }
        std::uint64_t centralZip64Fields(const ZipEntry &entry)
        {
            return (zip64Sizes(entry) ? 2 : 0) + (zip64Offset(entry) ? 1 : 0);
        }
        std::uint64_t centralExtra(const ZipEntry &entry)
        {
            const std::uint64_t fields = centralZip64Fields(entry);
            // The ZIP64 field has 4 bytes of id and length and 8 for each number: both sizes and
            // the offset make 28 bytes, or 37 together with the time.
            return (hasTime(entry) ? TimeExtra : 0) + (fields > 0 ? 4 + 8 * fields : 0);
        }
        bool zip64End(const ZipListing &listing)
        {
            // LayOut and PutEnd share this test, so the bytes counted are the bytes written. It
            // needs centralAt and centralSize already set.
            return listing.entries.size() >= Max16 || listing.centralSize >= Max32 || listing.centralAt >= Max32;
        }

        // Low byte first, as ZIP requires; the wider forms build on it. The signature 0x04034b50
        // thus goes out as 50 4B 03 04.
        void put16(std::string &out, const std::uint64_t value)
        {
            out += static_cast<char>(value & 0xFF);
            out += static_cast<char>((value >> 8) & 0xFF);
        }
        void put32(std::string &out, const std::uint64_t value)
        {
            put16(out, value & 0xFFFF);
            put16(out, (value >> 16) & 0xFFFF);
        }
        void put64(std::string &out, const std::uint64_t value)
        {
            put32(out, value & 0xFFFFFFFF);
            put32(out, value >> 32);
        }

        // The modification time as an MS-DOS date and time in local time, held to the years the form has.
        std::pair<std::uint16_t, std::uint16_t> dosTime(const std::int64_t modified)
        {
            const auto seconds = static_cast<std::time_t>(modified);
            std::tm local{};
            // The form counts years from 1980 and tm_year from 1900. Earlier times, and those that
            // cannot be converted, become 1 January 1980, 00:00.
            if (::localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) return {(1 << 5) | 1, 0};
            // Seven bits hold years up to 2107; anything later becomes 31 December 2107, 23:59:58.
            if (local.tm_year > 207)
                return {static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31), (23 << 11) | (59 << 5) | 29};
            const auto date =
                static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
            // Seconds are stored in steps of two, and a leap second of 60 is held to 59. For
            // 10:30:20 this gives 20480 + 960 + 10 = 21450.
            const auto time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                                         (std::min(local.tm_sec, 59) / 2));
            return {date, time};
        }

        void putTimeExtra(std::string &out, const ZipEntry &entry)
        {
            if (!hasTime(entry)) return;
            put16(out, 0x5455);
            // One flag byte and four bytes of time; with the id and this length that makes the 9
            // bytes of TimeExtra.
            put16(out, 5);
            out += '\x01'; // the modification time follows
            put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(entry.modified)));
        }
    } // namespace

    void PutLocalHeader(std::string &out, const ZipEntry &entry, const std::string_view name)
    {
        const auto [date, time] = dosTime(entry.modified);
        put32(out, 0x04034b50);
        put16(out, versionNeeded(entry));
        put16(out, flags(entry));
        put16(out, 0); // stored
        put16(out, time);
        put16(out, date);
        put32(out, 0); // the CRC follows the data in its descriptor
        // Stored data has equal packed and unpacked sizes, so one value fills both fields. For a
        // large file both hold the marker that sends the reader to the ZIP64 field below.
        const std::uint64_t size = zip64Sizes(entry) ? Max32 : entry.size;
        put32(out, size);
        put32(out, size);
        put16(out, name.size());
        put16(out, localExtra(entry));
        out += name;
        putTimeExtra(out, entry);
        if (zip64Sizes(entry))
        {
            put16(out, 0x0001);
            put16(out, 16);
            put64(out, entry.size);
            put64(out, entry.size);
        }
    }

    // To be called after the file's data, when the CRC is known, and not for a folder, for which
    // LayOut reserves no room.
    void PutDescriptor(std::string &out, const ZipEntry &entry)
    {
        put32(out, 0x08074b50);
        put32(out, entry.crc);
        // The width must follow the same test as the local header, since a reader expects 8-byte
        // sizes exactly when that header has a ZIP64 field.
        if (zip64Sizes(entry))
        {
            put64(out, entry.size);
            put64(out, entry.size);
        }
        else
        {
            put32(out, entry.size);
            put32(out, entry.size);
        }
    }

    void PutCentralHeader(std::string &out, const ZipEntry &entry, const std::string_view name)
    {
        const auto [date, time] = dosTime(entry.modified);
        put32(out, 0x02014b50);
        put16(out, MadeBy);
        put16(out, versionNeeded(entry));
        put16(out, flags(entry));
        put16(out, 0);
        put16(out, time);
        put16(out, date);
        put32(out, entry.crc);
        const std::uint64_t size = zip64Sizes(entry) ? Max32 : entry.size;
        put32(out, size);
        put32(out, size);
        put16(out, name.size());
        put16(out, centralExtra(entry));
        put16(out, 0); // no comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        // The Unix mode goes into the upper 16 bits, where readers look because MadeBy names Unix;
        // 0x10 is the MS-DOS directory bit for the others.
        const std::uint32_t mode = entry.folder ? (S_IFDIR | 0755) : (S_IFREG | (entry.executable ? 0755 : 0644));
        put32(out, (static_cast<std::uint64_t>(mode) << 16) | (entry.folder ? 0x10 : 0));
        put32(out, zip64Offset(entry) ? Max32 : entry.offset);
        out += name;
        putTimeExtra(out, entry);
        if (const std::uint64_t fields = centralZip64Fields(entry); fields > 0)
        {
            put16(out, 0x0001);
            put16(out, 8 * fields);
            // The order is fixed, sizes before offset, and only numbers whose 32-bit field holds
            // the marker may appear. A small file beyond 4 GiB thus has just the offset, 8 bytes.
            if (zip64Sizes(entry))
            {
                put64(out, entry.size);
                put64(out, entry.size);
            }
            if (zip64Offset(entry)) put64(out, entry.offset);
        }
    }

    void PutEnd(std::string &out, const ZipListing &listing)
    {
        const std::uint64_t count = listing.entries.size();
        if (zip64End(listing))
        {
            // The ZIP64 end record directly follows the central directory, and the locator has to
            // give its position so that readers can find it from the archive's end.
            const std::uint64_t recordAt = listing.centralAt + listing.centralSize;
            put32(out, 0x06064b50);
            put64(out, 44); // the record's size after this field
            put16(out, MadeBy);
            put16(out, 45);
            put32(out, 0);
            put32(out, 0);
            put64(out, count);
            put64(out, count);
            put64(out, listing.centralSize);
            put64(out, listing.centralAt);
            put32(out, 0x07064b50); // the locator
            put32(out, 0);
            put64(out, recordAt);
            put32(out, 1);
        }
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        // A number too large for its field is capped to the marker value, and the reader takes the
        // real one from the ZIP64 record above.
        put16(out, std::min(count, Max16));
        put16(out, std::min(count, Max16));
        put32(out, std::min(listing.centralSize, Max32));
        put32(out, std::min(listing.centralAt, Max32));
        put16(out, 0); // no comment
    }

    // Places every entry and the central directory: offsets and the archive's size.
    void LayOut(ZipListing &listing)
    {
        std::uint64_t at = 0;
        for (ZipEntry &entry : listing.entries)
        {
            entry.offset = at;
            // A file of 100 bytes with a 5-byte name and a time takes 30 + 5 + 9 + 100 + 16 = 160
            // bytes, so the next entry starts 160 further on.
            at += LocalHeader + entry.nameSize + localExtra(entry) + entry.size + descriptor(entry);
        }
        listing.centralAt = at;
        std::uint64_t central = 0;
        // A second pass, because the length of a central header depends on the entry's offset.
        for (const ZipEntry &entry : listing.entries)
            central += CentralHeader + entry.nameSize + centralExtra(entry);
        listing.centralSize = central;
        // The directory's place and size are stored before this line because zip64End reads them.
        // The one file above gives 160 + 60 + 22 = 242 bytes.
        listing.size = at + central + (zip64End(listing) ? Zip64End : 0) + End;
    }
} // namespace ziprecords
