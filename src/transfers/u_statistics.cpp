/*
 * Keeps one process-wide record of connection, byte and session counts and of the server's online
 * time, and carries it over restarts in a text file of key=value lines. StatsInit creates the
 * record and StatsFree destroys it; functions that need it go through record(), which throws
 * outside that span. They hold the record's mutex for their whole run, so connection threads can
 * count while another thread reads or saves. StatsServerState turns starts and stops into finished
 * spans of online time, which StatsOnlinePercent relates to the time since measuring began.
 */
#include "transfers/u_statistics.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <QString>

#include "config/u_clock.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    struct StatisticsRecord
    {
        // Guards values. It is not recursive, so a function that holds it must not call another
        // one that takes it.
        std::mutex lock;
        TStatistics values;
    };
    // Creating and destroying the record happens outside its lock, because the lock lives inside
    // it. No other thread may use the statistics while StatsInit or StatsFree runs.
    std::optional<StatisticsRecord> g_stats; // exists from StatsInit to StatsFree

    ClockSeam<double> g_clock{DateTimeNow}; // the local date-time

    double now()
    {
        return g_clock.now();
    }

    StatisticsRecord &record()
    {
        if (!g_stats) throw std::logic_error("The statistics are used outside their life.");
        return *g_stats;
    }

    // One counter, read under the record's lock.
    std::int64_t readCounter(std::int64_t TStatistics::*counter)
    {
        auto &r = record();
        const std::scoped_lock lock{r.lock};
        return r.values.*counter;
    }

    // "/data" and "/data/" give the same path. An empty folder gives the bare file name, which the
    // system resolves against the working directory.
    std::string fileIn(const std::string &folder)
    {
        if (folder.empty() || folder.back() == '/') return folder + StatsFileName;
        return folder + "/" + StatsFileName;
    }

    // The locale's decimal separator (LC_NUMERIC), as one text.
    std::string decimalSeparator()
    {
        // The result is copied into a string because a later localeconv or setlocale call may
        // overwrite the C library's storage.
        const char *point = std::localeconv()->decimal_point;
        return (point && *point) ? point : ".";
    }

    // The values of "key=value" lines; CR, LF and CR LF all end lines.
    std::vector<std::pair<std::string, std::string>> readPairs(std::string_view data)
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        while (!data.empty())
        {
            // Only the first "=" splits a line, so a value may contain more of them, and nothing
            // is trimmed. Lines without "=" are skipped, which also covers empty lines.
            const std::size_t end = data.find_first_of("\r\n");
            const std::string_view line = data.substr(0, end);
            if (const std::size_t eq = line.find('='); eq != std::string_view::npos)
                pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
            if (end == std::string_view::npos) break;
            // CR LF goes as one line end: in "a=1\r\nb=2" the end is found at 3 and five
            // characters are removed, leaving "b=2".
            data.remove_prefix(end + (data.substr(end).starts_with("\r\n") ? 2 : 1));
        }
        return pairs;
    }

    // The value of the first line with that key (letter case ignored); nullopt when none has it.
    std::optional<std::string> lookUp(const std::vector<std::pair<std::string, std::string>> &pairs,
                                      std::string_view key)
    {
        for (const auto &[name, value] : pairs)
            if (SameTextAscii(name, key)) return value;
        return std::nullopt;
    }

    // Skips one leading "+" that stands before a digit, as the decimal and floating-point readers allow.
    const char *skipPlus(const char *first, const char *last)
    {
        // std::from_chars refuses a leading plus. Asking for a digit behind it keeps "+-5"
        // invalid, since the plus then stays in the text.
        return (last - first >= 2 && first[0] == '+' && first[1] >= '0' && first[1] <= '9') ? first + 1 : first;
    }

    // The whole text has to be a number that fits the field's type, so "12x", an empty text and a
    // value beyond 32 bits for a 32-bit field all fail. On failure out keeps its old value.
    template <class Integer> bool toInteger(const std::string &text, Integer &out)
    {
        const char *last = text.data() + text.size();
        const char *first = skipPlus(text.data(), last);
        Integer value{};
        const auto [end, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || end != last || first == last) return false;
        out = value;
        return true;
    }

    // A floating-point text with the locale's decimal separator (a point is taken too).
    bool toFloat(std::string text, double &out)
    {
        const std::string separator = decimalSeparator();
        // std::from_chars knows only the point, whatever the locale, so the separator is replaced
        // first: with a comma locale "2,5" is read as 2.5. Replacing every occurrence lets no
        // malformed text through, because a second point stops the conversion before the end.
        if (separator != ".")
            for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, at + 1))
                text.replace(at, separator.size(), ".");
        const char *last = text.data() + text.size();
        const char *first = skipPlus(text.data(), last);
        double value = 0;
        const auto [end, ec] = std::from_chars(first, last, value);
        // std::from_chars accepts "inf" and "nan"; the finite test keeps them out of the record,
        // where they would spoil every later sum.
        if (ec != std::errc() || end != last || first == last || !std::isfinite(value)) return false;
        out = value;
        return true;
    }

    // Adds a finished span of online time; a negative span (its end not known yet) adds nothing.
    void addOnline(TStatistics &v, const double span)
    {
        if (span > 0) v.totalonline += span;
    }
} // namespace

std::string StatsFloatText(const double value)
{
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.15G", value); // the locale's decimal separator
    std::string text = buffer.data();
    // "1E-05" and "1E+20" are written "1E-5" and "1E20".
    if (const std::size_t e = text.find('E'); e != std::string::npos)
    {
        std::string mantissa = text.substr(0, e);
        std::string_view exponent = std::string_view(text).substr(e + 1);
        std::string sign;
        if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-'))
        {
            if (exponent.front() == '-') sign = "-";
            exponent.remove_prefix(1);
        }
        // At least one digit is left, so an exponent of zeros would still be written as "0".
        while (exponent.size() > 1 && exponent.front() == '0')
            exponent.remove_prefix(1);
        text = mantissa + "E" + sign + std::string(exponent);
    }
    return text;
}

void StatsInit()
{
    // A fresh record also puts the run counters at zero, which StatsReset leaves alone. It must
    // exist before the call below, which reaches it through record().
    g_stats.emplace();
    StatsReset(true);
}

void StatsFree()
{
    g_stats.reset();
}

void StatsReset(const bool includingOnline)
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    // One reading of the clock serves both date-times, so the reset and the start of the online
    // measurement are exactly equal.
    const double t = now();
    auto &v = r.values;
    v.connections = 0;
    v.sessions = 0;
    v.bytesread = 0;
    v.byteswritten = 0;
    v.reset = t;
    if (includingOnline)
    {
        v.totalonline = 0;
        v.onlinestarted = t;
        // With started at zero a running server no longer counts as online; StatsServerState(true)
        // has to follow to open a new span.
        v.started = 0;
    }
}

bool StatsLoad(const std::string &folder)
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    std::string data;
    // The file is read with the lock held, so counting threads wait until the load is over and
    // cannot add to a counter that is about to be replaced.
    if (!ReadWholeFile(fileIn(folder), data)) return false;
    const std::string text = DecodeText(data);
    const auto pairs = readPairs(text);
    auto &v = r.values;
    // Each value is stored right after its conversion; the first missing key or bad value ends the
    // load, so the values before it stay loaded and the later ones keep what they held.
    const auto integer = [&pairs](std::string_view key, auto &field)
    {
        const auto text = lookUp(pairs, key);
        return text && toInteger(*text, field);
    };
    const auto floating = [&pairs](std::string_view key, double &field)
    {
        const auto text = lookUp(pairs, key);
        return text && toFloat(*text, field);
    };
    // The && chain fixes the order in which fields are filled. The order of lines in the file does
    // not matter, because each key is looked up among all pairs.
    return integer("connections", v.connections) && integer("sessions", v.sessions) &&
           integer("bytesread", v.bytesread) && integer("byteswritten", v.byteswritten) && floating("reset", v.reset) &&
           floating("started", v.started) && floating("totalonline", v.totalonline) &&
           floating("onlinestarted", v.onlinestarted) && floating("lastsaved", v.lastsaved);
}

bool StatsSave(const std::string &folder)
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    const auto &v = r.values;
    const double t = now();
    std::string text;
    text += "connections=" + std::to_string(v.connections) + "\r\n";
    text += "sessions=" + std::to_string(v.sessions) + "\r\n";
    text += "bytesread=" + std::to_string(v.bytesread) + "\r\n";
    text += "byteswritten=" + std::to_string(v.byteswritten) + "\r\n";
    text += "reset=" + StatsFloatText(v.reset) + "\r\n";
    text += "started=" + StatsFloatText(v.started) + "\r\n";
    text += "totalonline=" + StatsFloatText(v.totalonline) + "\r\n";
    text += "onlinestarted=" + StatsFloatText(v.onlinestarted) + "\r\n";
    // The file gets the time of this save, while the record takes it over only after the write has
    // succeeded. A failed save therefore leaves lastsaved as it was.
    text += "lastsaved=" + StatsFloatText(t) + "\r\n";
    try
    {
        WriteFileAtomic(fileIn(folder), text); // the old file stays whole on failure
    }
    catch (const std::exception &)
    {
        DebugLog("Exception on saving statistics file.");
        return false;
    }
    r.values.lastsaved = t;
    return true;
}

void StatsAddConnection()
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    ++r.values.runconnections;
    ++r.values.connections;
}

void StatsAddBytesWritten(const std::int64_t bytes)
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    // Both totals move under one lock, so a snapshot cannot show a piece in one and not in the
    // other.
    r.values.runbyteswritten += bytes;
    r.values.byteswritten += bytes;
}

void StatsAddBytesRead(const std::int64_t bytes)
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    r.values.runbytesread += bytes;
    r.values.bytesread += bytes;
}

void StatsAddSession()
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    ++r.values.sessions;
}

void StatsServerState(const bool running)
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    const double t = now();
    auto &v = r.values;
    if (running)
    {
        // A loaded file can bring a zero here; the measurement then begins with this start, and
        // online time from before it is dropped.
        if (v.onlinestarted == 0)
        {
            v.onlinestarted = t;
            v.totalonline = 0;
        }
        if (v.started != 0)
        {
            // A run still going at the last save (the program ended without a stop) is credited up
            // to that save.
            addOnline(v, v.lastsaved - v.started);
            v.lastsaved = 0;
        }
        v.started = t;
    }
    else
    {
        // A stop without a preceding start finds zero here and changes no total. Otherwise a run
        // from 100 to 100.25 adds a quarter of a day.
        if (v.started > 0)
        {
            addOnline(v, t - v.started);
            v.lastsaved = 0;
        }
        v.started = 0;
    }
}

double StatsOnlinePercent()
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    const double t = now();
    const auto &v = r.values;
    if (v.started == 0 || v.onlinestarted == 0 || v.totalonline == 0) return 0;
    const bool allPositive = v.started > 0 && v.onlinestarted > 0 && v.totalonline > 0;
    // The current run is not in totalonline yet, so it is added here. With 2 days finished, a
    // start at 108, measuring since 100 and now 110, that is 4 days of 10, or 40 percent.
    const double online = allPositive ? v.totalonline + (t - v.started) : v.totalonline;
    const double span = t - v.onlinestarted;
    const double share = span != 0 ? online / span * 100 : 0;
    // The clock may stand exactly at the start of the measurement, which leaves no span to divide
    // by.
    if (span == 0 || !std::isfinite(share))
    {
        DebugLog(allPositive ? "Exception on calculating online percentage (1)."
                             : "Exception on calculating online percentage (2).");
        return 0;
    }
    return share;
}

std::int64_t StatsRunConnections()
{
    return readCounter(&TStatistics::runconnections);
}
std::int64_t StatsConnections()
{
    return readCounter(&TStatistics::connections);
}
std::int64_t StatsRunBytesRead()
{
    return readCounter(&TStatistics::runbytesread);
}
std::int64_t StatsBytesRead()
{
    return readCounter(&TStatistics::bytesread);
}
std::int64_t StatsRunBytesWritten()
{
    return readCounter(&TStatistics::runbyteswritten);
}
std::int64_t StatsBytesWritten()
{
    return readCounter(&TStatistics::byteswritten);
}
double StatsOnlineStarted()
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    return r.values.onlinestarted;
}

double StatsLastSaved()
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    return r.values.lastsaved;
}

// Copies the record under a single lock, so the values belong to one moment; separate read calls
// may have counting in between.
TStatistics StatsSnapshot()
{
    auto &r = record();
    const std::scoped_lock lock{r.lock};
    return r.values;
}

// Needs no record, so a test can set the clock before StatsInit, which already reads it.
void StatsSetClock(std::function<double()> now)
{
    g_clock.set(std::move(now));
}
