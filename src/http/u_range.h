#pragma once
// Byte ranges of a download ("Range: bytes=a-b", "bytes=a-", "bytes=-n") and their answer headers.

#include <cstdint>
#include <string>
#include <string_view>

struct RangeAnswer
{
    enum class Kind
    {
        Whole,         // no usable range: the whole file with status 200
        Part,          // one satisfiable range: status 206 with `first` to `last`
        Unsatisfiable, // one range that lies wholly past the end: status 416
    };
    Kind kind = Kind::Whole;
    std::int64_t first = 0; // the first byte sent (Part only)
    std::int64_t last = -1; // the last byte sent, inclusive (Part only)

    std::int64_t Length() const { return last - first + 1; }
};

// The answer to a "Range" header value for a file of `size` bytes. Only the "bytes" unit (any
// letter case) counts. A header that is empty, malformed (a first byte past the last, signs,
// garbage) or names several ranges gives Whole; a single range is cut at the file's end and is
// Unsatisfiable when it starts at or past the end (a suffix of 0 bytes, or any range of an empty
// file). Numbers too large for 64 bits count as the largest value.
RangeAnswer ParseRange(std::string_view header, std::int64_t size);

// "bytes first-last/size" for a part, "bytes */size" for an unsatisfiable range.
std::string ContentRange(const RangeAnswer &answer, std::int64_t size);
