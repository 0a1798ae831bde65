#pragma once
// Recently made picture previews, kept in memory so that a listing shown again costs no decoding.
// An entry is found only for the same path, file size, modification time and box, so a changed
// picture or a changed box is always made afresh. The cache is bounded by the bytes it holds and
// drops the least recently used previews first; it guards itself with its own lock (a leaf).

#include <cstdint>
#include <functional>
#include <string>

struct ThumbKey
{
    std::string path;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0; // the file's modification time in nanoseconds since 1970
    std::int32_t width = 0;      // the box
    std::int32_t height = 0;

    bool operator==(const ThumbKey &) const = default;
};

// The default bound of the bytes held.
constexpr std::size_t ThumbCacheDefaultLimit = std::size_t{32} << 20;

// The preview for `key`: the kept copy, or else what `make` returns (empty on failure), which is
// kept when it is not empty and fits the bound. Two requests for the same missing preview may both
// make it; neither waits for the other.
std::string ThumbCacheGet(const ThumbKey &key, const std::function<std::string()> &make);

// How many previews `make` has produced since start-up (every decoding, kept or not).
std::uint64_t ThumbCacheMade();
// The bytes held and the number of previews kept.
std::size_t ThumbCacheBytes();
std::size_t ThumbCacheCount();
// Empties the cache and sets its bound (bytes of preview data; 0 keeps nothing).
void ThumbCacheReset(std::size_t limit = ThumbCacheDefaultLimit);
