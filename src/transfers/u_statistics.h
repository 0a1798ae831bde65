#pragma once
// The running statistics: connections and bytes for this run and since the last reset, the share of
// time the server has been online, and their file "Quillfen.Stat" in the data folder.

#include <cstdint>
#include <functional>
#include <string>

// A copy of every value of the statistics record, for the status display.
struct TStatistics
{
    std::int64_t runconnections = 0; // since the program started; never reset, never saved
    std::int64_t runbytesread = 0;
    std::int64_t runbyteswritten = 0;
    std::int64_t connections = 0; // since the last reset
    std::int32_t sessions = 0;
    std::int64_t bytesread = 0;
    std::int64_t byteswritten = 0;
    double reset = 0;         // date-time of the last reset
    double started = 0;       // date-time of the last server start; 0 while stopped
    double totalonline = 0;   // days online in finished server runs
    double onlinestarted = 0; // date-time the online measurement began
    double lastsaved = 0;     // date-time of the last save; 0 forces a save at the next status tick
};

// The statistics file's name inside the data folder.
inline constexpr const char *StatsFileName = "Quillfen.Stat";

// The record's life: StatsInit at start-up (resets everything, the online share included),
// StatsFree at shut-down after the last save. Every operation takes the record's lock.
void StatsInit();
void StatsFree();

// Counters, reset date-time := now; with `includingOnline` also totalonline := 0,
// onlinestarted := now, started := 0. The run counters are never touched.
void StatsReset(bool includingOnline);

// `folder` is the data folder ("/" is appended when missing).
// Load: false when the file is missing (nothing changes) or when a key is missing or its value does
// not convert (values read before it stay loaded). Save: writes the nine lines atomically; false and
// the debug line "Exception on saving statistics file." on failure.
bool StatsLoad(const std::string &folder);
bool StatsSave(const std::string &folder);

// Counting, from the connection threads.
void StatsAddConnection();                     // runconnections and connections + 1
void StatsAddBytesWritten(std::int64_t bytes); // runbyteswritten and byteswritten + n
void StatsAddBytesRead(std::int64_t bytes);    // runbytesread and bytesread + n (received bytes)
void StatsAddSession();                        // sessions + 1

// Online bookkeeping at server start (true) and stop (false) and after the reset commands. A span
// that would be negative (a reset right after a start or stop, before the next save) adds nothing.
void StatsServerState(bool running);

// Share of time online since onlinestarted, in percent; 0 while the server is stopped, and 0 with a
// debug line when it cannot be computed.
double StatsOnlinePercent();

// Read operations, each under the lock.
std::int64_t StatsRunConnections();
std::int64_t StatsConnections();
std::int64_t StatsRunBytesRead();
std::int64_t StatsBytesRead();
std::int64_t StatsRunBytesWritten();
std::int64_t StatsBytesWritten();
double StatsOnlineStarted();
double StatsLastSaved();
TStatistics StatsSnapshot(); // every value at once

// The general floating-point form of the file: shortest text with at most 15 significant digits,
// the locale's decimal separator, exponent form only for very small or large magnitudes (2.5, 0, 1E-20).
std::string StatsFloatText(double value);

// Test seam: the clock used for "now" (local date-time). An empty function restores the system clock.
void StatsSetClock(std::function<double()> now);
