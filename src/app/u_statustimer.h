#pragma once
// The status timer: the program's one-second upkeep on the GUI thread. It drains the event log queue
// into the log file and the log view, expires idle web sessions, refreshes the status display, saves
// the statistics every 30 minutes (and after each server start or stop), and rebuilds the account,
// transfer and room lists through hooks that the control panel fills.

#include <cstdint>
#include <functional>
#include <string>

#include <QTimer>

class TStatusTimer
{
public:
    static constexpr int Interval = 1000; // milliseconds between ticks

    TStatusTimer(); // created stopped, on the thread that owns the views (the GUI thread)
    ~TStatusTimer();
    TStatusTimer(const TStatusTimer &) = delete;
    TStatusTimer &operator=(const TStatusTimer &) = delete;

    void Start(); // ticks every Interval ms from now on
    void Stop();
    bool IsActive() const;

    // One tick, in this order: log lines, session expiry, status display, periodic statistics save,
    // account list (when modified), transfer list (always), room list (when updated). An exception
    // ends the tick with the debug line "Application exception: " + message; the next tick runs
    // normally. A tick started while another is running (a hook that runs a modal loop) is skipped.
    void Tick();

    // Live web sessions after the last expiry run; 0 until the first tick.
    std::int32_t SessionsRunning() const { return m_sessionsRunning; }

    // Hooks filled by the control panel; an empty hook is skipped.
    std::function<void(const std::string &text, double time)> onLogLine; // one per queued line, oldest first
    std::function<void()> onStatus;                                      // status display
    std::function<void()> onAccounts;  // account list; runs only when UsersModified(), and must clear it (UsersList)
    std::function<void()> onTransfers; // transfer list, every tick
    std::function<void()> onRooms;     // room list; runs only when ChatRoomsUpdated() was true

    // Session expiry; defaults to SessionsExpire. Given the idle limit in ms, returns the sessions left.
    std::function<std::int32_t(std::int32_t limit)> expireSessions;
    // Whether the account list needs a rebuild; defaults to UsersModified.
    std::function<bool()> usersModified;
    // The clock for the periodic save (local date-time); defaults to DateTimeNow.
    std::function<double()> now;

private:
    void runSteps();
    QTimer m_timer;
    std::int32_t m_sessionsRunning = 0;
    bool m_inTick = false;
};
