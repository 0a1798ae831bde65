/*
 * Converts between Unix seconds, date-times and their texts, and offers small helpers for ";"
 * lists, sizes, letter case and slashes in paths. A date-time is a count of days since 30 December
 * 1899 in local time, with the time of day as its fraction. The zone is applied only in
 * DateTimeFromUnix and UnixFromDateTime; the text functions work on local values as they stand.
 * Results are returned as new values and no state is kept here, but dates depend on the process's
 * time zone and locale.
 */
#include "config/u_text.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace
{
    // Days from 30 December 1899 to 1 January 1970.
    constexpr double UnixEpochDays = 25569.0;
    constexpr std::int64_t MsPerDay = 86400000;

    // The broken-down local time of a date-time (the fraction is the time of day).
    std::tm brokenDown(const double dateTime)
    {
        // Rounding to whole milliseconds first keeps a fraction that lies a hair below a full
        // second from losing that second.
        const auto ms = static_cast<std::int64_t>(std::llround((dateTime - UnixEpochDays) * MsPerDay));
        std::int64_t seconds = ms / 1000;
        // Division rounds toward zero, so times before 1970 need a step down: -1500 ms gives -1,
        // then -2 seconds.
        if (ms % 1000 < 0) --seconds;
        const auto t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        gmtime_r(&t, &tm); // the date-time already is local: no zone conversion here
        return tm;
    }

    std::string formatTime(const char *format, const std::tm &tm)
    {
        char buffer[256];
        // strftime returns 0 when the result does not fit the buffer, which gives an empty text.
        const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
        return std::string(buffer, n);
    }

    // UTF-8 pairs C3 xx: small å ä ö ü are C3 A5/A4/B6/BC, their capitals 0x20 lower.
    bool isFoldableSmall(const unsigned char c)
    {
        return c == 0xA5 || c == 0xA4 || c == 0xB6 || c == 0xBC;
    }
    bool isFoldableCapital(const unsigned char c)
    {
        return c == 0x85 || c == 0x84 || c == 0x96 || c == 0x9C;
    }
} // namespace

std::vector<std::string> SplitList(const std::string_view text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    // The ";" ends an item rather than separating two: "a;b;" gives "a" and "b", but "a;b" gives
    // only "a". JoinList writes the matching form, and the round trip holds as long as no item
    // contains ";" itself.
    for (std::size_t pos = text.find(';'); pos != std::string_view::npos; pos = text.find(';', start))
    {
        items.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return items;
}

std::string JoinList(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
    {
        text += item;
        text += ';';
    }
    return text;
}

std::string SizeText(const std::int64_t bytes)
{
    struct Unit
    {
        std::int64_t size;
        const char *format;
    };
    // Largest unit first, since the first one that fits at least once is used: 1536 fails the
    // first two and becomes "1.50 KB". Sizes below 1024, negative ones included, stay in bytes.
    static constexpr Unit Units[] = {{1073741824, "%.2f GB"}, {1048576, "%.2f MB"}, {1024, "%.2f KB"}};
    for (const Unit &unit : Units)
    {
        if (bytes / unit.size > 0)
        {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, unit.format, static_cast<double>(bytes) / unit.size);
            return buffer;
        }
    }
    return std::to_string(bytes) + " Byte(s)";
}

double DateTimeFromUnix(const std::int64_t unixSeconds)
{
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The local wall-clock time, counted as if it were UTC.
    const std::int64_t local = static_cast<std::int64_t>(timegm(&tm));
    // In a zone two hours ahead of UTC, 0 becomes 02:00 on 1 January 1970, which is 25569 + 7200 /
    // 86400.
    return UnixEpochDays + static_cast<double>(local) / 86400.0;
}

std::int64_t UnixFromDateTime(const double dateTime)
{
    std::tm tm = brokenDown(dateTime);
    // brokenDown leaves this at 0, meaning standard time, which would put summer dates an hour
    // off; -1 lets mktime decide from the zone's rules.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

double DateTimeNow()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::int64_t seconds = ms / 1000;
    const double base = DateTimeFromUnix(seconds);
    return base + static_cast<double>(ms % 1000) / MsPerDay;
}

std::string DateTimeText(const double dateTime)
{
    const std::tm tm = brokenDown(dateTime);
    std::string text = formatTime("%x", tm);
    // A time within the first second after midnight shows as the date alone, a form
    // ParseDateTimeText also reads.
    if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) text += ' ' + formatTime("%X", tm);
    return text;
}

bool ParseDateTimeText(const std::string_view text, double &dateTime)
{
    const std::string copy(text);
    for (const char *format : {"%x %X", "%x"})
    {
        std::tm tm{};
        const char *end = strptime(copy.c_str(), format, &tm);
        // The format must use up the whole text. When neither does, `dateTime` keeps its old
        // value; a date alone gives midnight.
        if (end == nullptr || *end != '\0') continue;
        const std::int64_t local = static_cast<std::int64_t>(timegm(&tm));
        dateTime = UnixEpochDays + static_cast<double>(local) / 86400.0;
        return true;
    }
    return false;
}

std::int64_t TickCount()
{
    // The steady clock does not jump when the system time is set, so differences between two calls
    // are usable as durations, but a single value is no date.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::string UpperCaseFold(const std::string_view text)
{
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(result[i]);
        if (c >= 'a' && c <= 'z')
            result[i] = static_cast<char>(c - 32);
        else if (c == 0xC3 && i + 1 < result.size() && isFoldableSmall(static_cast<unsigned char>(result[i + 1])))
            result[++i] -= 0x20;
    }
    return result;
}

std::string LowerCaseFold(const std::string_view text)
{
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(result[i]);
        if (c >= 'A' && c <= 'Z')
            result[i] = static_cast<char>(c + 32);
        else if (c == 0xC3 && i + 1 < result.size() && isFoldableCapital(static_cast<unsigned char>(result[i + 1])))
            result[++i] += 0x20;
    }
    return result;
}

bool SameTextAscii(const std::string_view a, const std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        // Bytes from 0x80 up must be identical, so "å" and "Å" differ here.
        if (x != y) return false;
    }
    return true;
}

std::string CollapseSlashes(const std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        // Compares with what was already written, so a run of any length leaves one slash:
        // "//a///b" becomes "/a/b".
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

std::string AddTrailingSlash(const std::string_view text)
{
    std::string out(text);
    if (out.empty() || out.back() != '/') out += '/';
    return out;
}

std::string RemoveTrailingSlash(const std::string_view text)
{
    std::string out(text);
    // Takes off one slash at most: "a//" becomes "a/", and "/" becomes empty.
    if (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string ParentPath(const std::string_view text)
{
    const std::size_t slash = text.rfind('/');
    // A name without a slash comes back unchanged and "/" gives "/", so a caller climbing upward
    // must stop once the result equals its input. A trailing slash counts as a level: "/a/" gives
    // "/a".
    if (slash == std::string_view::npos) return std::string(text);
    if (slash == 0) return "/";
    return std::string(text.substr(0, slash));
}
