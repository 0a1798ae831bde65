/*
 * Turns a "Range" header value into the bytes to send and writes the text that reports them. The
 * header is first split into wanted ranges without looking at the file's size; a sole range is
 * then fitted to that size. Trouble in the first stage gives Whole, in the second Unsatisfiable,
 * so bad syntax gives Whole even for an empty file.
 */
#include "http/u_range.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "config/u_text.h"

namespace
{
    constexpr std::int64_t Largest = std::numeric_limits<std::int64_t>::max();

    std::string_view trimBlanks(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        return text;
    }

    // A run of decimal digits (at least one, nothing else); saturates at the largest 64-bit value.
    std::optional<std::int64_t> digits(const std::string_view text)
    {
        if (text.empty()) return std::nullopt;
        std::int64_t value = 0;
        for (const char c : text)
        {
            if (c < '0' || c > '9') return std::nullopt;
            const int digit = c - '0';
            // Tests before multiplying, as signed overflow is undefined. With 922337203685477580
            // so far, a 7 still fits exactly and an 8 saturates; once saturated, the value stays
            // there whatever digits follow.
            value = (value > (Largest - digit) / 10) ? Largest : value * 10 + digit;
        }
        return value;
    }

    // One range as written: a first byte and an optional last one, or a suffix length.
    struct WantedBytes
    {
        // Empty marks the suffix form, the only one in which `suffix` counts.
        std::optional<std::int64_t> first;
        std::optional<std::int64_t> last;
        std::int64_t suffix = 0;
    };

    std::optional<WantedBytes> parseWanted(const std::string_view text)
    {
        // Cuts at the first dash; a second one lands in the right part, where digits() refuses it,
        // so "1-2-3" and "--5" both fail.
        const std::size_t dash = text.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        const std::string_view left = text.substr(0, dash);
        const std::string_view right = text.substr(dash + 1);
        WantedBytes wanted;
        if (left.empty())
        {
            const auto suffix = digits(right);
            if (!suffix) return std::nullopt;
            wanted.suffix = *suffix;
            return wanted;
        }
        wanted.first = digits(left);
        if (!wanted.first) return std::nullopt;
        if (!right.empty())
        {
            wanted.last = digits(right);
            if (!wanted.last || *wanted.last < *wanted.first) return std::nullopt;
        }
        return wanted;
    }
} // namespace

RangeAnswer ParseRange(std::string_view header, const std::int64_t size)
{
    const RangeAnswer whole;
    header = trimBlanks(header);
    const std::size_t equals = header.find('=');
    if (equals == std::string_view::npos || !SameTextAscii(header.substr(0, equals), "bytes")) return whole;

    // The list may hold empty elements ("a-b, ,"); only the ranges count.
    std::vector<WantedBytes> wantedList;
    std::string_view rest = header.substr(equals + 1);
    for (;;)
    {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trimBlanks(rest.substr(0, comma));
        if (!item.empty())
        {
            const auto wanted = parseWanted(item);
            // One malformed item discards the whole header, even when the others are good.
            if (!wanted) return whole;
            wantedList.push_back(*wanted);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (wantedList.size() != 1) return whole;

    const WantedBytes &wanted = wantedList.front();
    RangeAnswer answer;
    // Set first so that each early return below reports an unsatisfiable range; `first` and `last`
    // then keep their defaults and Length() is 0.
    answer.kind = RangeAnswer::Kind::Unsatisfiable;
    if (size <= 0) return answer;
    if (!wanted.first)
    {
        if (wanted.suffix == 0) return answer;
        // For 1000 bytes, a suffix of 300 gives 700 to 999; one of 5000 is cut to the size and
        // gives 0 to 999.
        answer.first = size - std::min(wanted.suffix, size);
        answer.last = size - 1;
    }
    else
    {
        if (*wanted.first >= size) return answer;
        answer.first = *wanted.first;
        // An open end means the last byte, and an end past the file is cut: 900-5000 of 1000 bytes
        // gives 900 to 999.
        answer.last = std::min(wanted.last.value_or(size - 1), size - 1);
    }
    answer.kind = RangeAnswer::Kind::Part;
    return answer;
}

std::string ContentRange(const RangeAnswer &answer, const std::int64_t size)
{
    if (answer.kind == RangeAnswer::Kind::Part)
        return "bytes " + std::to_string(answer.first) + "-" + std::to_string(answer.last) + "/" + std::to_string(size);
    return "bytes */" + std::to_string(size);
}
