#pragma once
// Recently made picture previews, kept in memory so that a listing shown again costs no decoding.
// An entry is found only for the same path, file size, modification time and box, so a changed
// picture or a changed box is always made afresh. The cache is bounded by the bytes it holds and
// drops the least recently used previews first; it guards itself with its own lock (a leaf). It also
// bounds the memory that making previews takes: one decoding per picture, a few at once.

#include <chrono>
#include <cstddef>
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

// What a preview request gets: the preview (empty when it could not be made), or `busy` when every
// decoding slot stayed taken for the whole wait, so nothing was made.
struct ThumbResult
{
    std::string bytes;
    bool busy = false;
};

// How long a request waits for a decoding slot before it is answered as busy.
inline constexpr std::chrono::milliseconds ThumbDecodeWait{20000};

// The preview for `key`: the kept copy, or else what `make` returns (empty on failure), which is
// kept when it is not empty and fits the bound. Requests for the same missing preview share one
// call of `make`: the later ones wait for the first. At most as many `make` calls run at once as the
// machine has cores, and at most two; the others wait up to ThumbDecodeWait for a slot, then give up
// as busy.
ThumbResult ThumbCacheMake(const ThumbKey &key, const std::function<std::string()> &make);
// Makes the preview for `key` later, on one of the cache's own threads (as many as decodings may run
// at once, made when first needed), through ThumbCacheMake: a listing hands over its pictures so that
// their previews are being made while the browser still reads the page. Nothing is queued for a
// preview that is kept, being made or already waiting, nor beyond ThumbAheadLimit waiting ones; the
// oldest wait first.
void ThumbCacheAhead(const ThumbKey &key, std::function<std::string()> make);
inline constexpr std::size_t ThumbAheadLimit = 100;
// Test seam: how many previews wait to be made ahead.
std::size_t ThumbCacheAheadWaiting();
// The same, with a busy answer given as an empty preview.
std::string ThumbCacheGet(const ThumbKey &key, const std::function<std::string()> &make);
// Test seam: how many decodings run at once (at least 1) and how long a request waits for one.
void ThumbCacheSetDecodes(std::size_t atOnce, std::chrono::milliseconds wait);

// How many previews `make` has produced since start-up (every decoding, kept or not).
std::uint64_t ThumbCacheMade();
// The bytes held and the number of previews kept.
std::size_t ThumbCacheBytes();
std::size_t ThumbCacheCount();
// Empties the cache and sets its bound (bytes of preview data; 0 keeps nothing).
void ThumbCacheReset(std::size_t limit = ThumbCacheDefaultLimit);
