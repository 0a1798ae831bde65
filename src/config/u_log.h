#pragma once
// The debug log ("debug.log" in the data folder), the event log file writer and the queue of event
// lines between producer threads and the status timer.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// The data folder the debug log writes to; SetMainpath keeps it equal to the settings' data folder.
// Empty (before start-up) writes nothing.
void SetDebugLogFolder(const std::string &mainpath);
// Appends "date-time text> text\r\n" to the data folder's "debug.log", rotating it into "debug.old"
// past 2 MiB. Callable from any thread, also while holding other locks.
void DebugLog(const std::string &text);
// While one lives on a thread, that thread's debug lines wait and go out together when it ends:
// one look at the file and one write, each line with the time it was logged and in its order. For
// short work that logs several lines (a page made in memory); nested ones add to the outer one.
class DebugLogBatch
{
public:
    DebugLogBatch();
    ~DebugLogBatch();
    DebugLogBatch(const DebugLogBatch &) = delete;
    DebugLogBatch &operator=(const DebugLogBatch &) = delete;

private:
    bool m_outer = false;
};
// The last-resort report of an error that nothing else handled: "Application exception: " + message.
void DebugLogException(const std::exception_ptr &error);

// Appends "date-time text of `time`> text\r\n" to `path`, first moving the file to path + ".old" when
// `maximum` > 0 and the file is larger than `maximum`. Nothing happens for an empty path or text.
void LogFileAppend(const std::string &path, std::int32_t maximum, const std::string &text, double time);

// The text as one line: every control character, each Unicode line or paragraph separator and every
// format character (bidirectional controls such as U+202E, zero-width characters, U+FEFF) is written
// as "^". Every debug and event line goes through it, so no inserted text can begin a line or make
// one read backwards.
std::string LogText(const std::string &text);

// A session identifier as the debug log writes it: its first 4 digits and "…", so whoever reads the
// log cannot take the session over.
std::string SessionIdText(std::int64_t id);
std::string SessionIdText(std::string_view id);

void LogQueueInit();
void LogQueueFree();
void LogQueueClear();
// Queues the text (as LogText makes it) with the current time. The queue holds up to 65,536 lines;
// past that the oldest line goes and is counted.
void LogQueueAdd(const std::string &text);
// Takes the oldest line; false with an empty text and time 0 when the queue is empty. After lines
// were lost to a full queue, the next line taken is "N log lines dropped." (stamped with the time of
// the latest loss), before the lines that were kept.
bool LogQueueGet(std::string &text, double &time);
