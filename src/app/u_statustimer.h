#pragma once
// The status timer: the program's one-second upkeep on the GUI thread. It drains the event log queue
// into the log file and the log view, expires idle web sessions, refreshes the status display, saves
// the statistics every 30 minutes (and after each server start or stop), and tells the control panel
// through its signals when to show a line, refresh the status display and rebuild the lists.

#include <cstdint>
#include <functional>
#include <string>

#include <QObject>
#include <QString>
#include <QTimer>

class TStatusTimer : public QObject
{
    Q_OBJECT

public:
    static constexpr int Interval = 1000; // milliseconds between ticks

    // Created stopped, on the thread that owns the views (the GUI thread).
    explicit TStatusTimer(QObject *parent = nullptr);
    ~TStatusTimer() override;
    TStatusTimer(const TStatusTimer &) = delete;
    TStatusTimer &operator=(const TStatusTimer &) = delete;

    void Start(); // ticks every Interval ms from now on
    void Stop();
    bool IsActive() const;

    // One tick, in this order: log lines, session expiry, status display, periodic statistics save,
    // account list (when modified), transfer list (always), room list (when updated). An exception
    // ends the tick with the debug line "Application exception: " + message; the next tick runs
    // normally. A tick started while another is running (a listener that runs a modal loop) is skipped.
    // The signals are emitted on this thread and reach their listeners directly, so an exception a
    // listener raises ends the tick.
    void Tick();
    // The tick's first step alone: every queued event line to the log file, then to `logLine`. Shut-down
    // runs it once more, so the lines of the last second are not lost.
    void DrainLog();

    // Live web sessions after the last expiry run; 0 until the first tick.
    std::int32_t SessionsRunning() const { return m_sessionsRunning; }

    // Session expiry; defaults to SessionsExpire. Given the idle limit in ms, returns the sessions left.
    std::function<std::int32_t(std::int32_t limit)> expireSessions;
    // Whether the account list needs a rebuild; defaults to UsersModified.
    std::function<bool()> usersModified;
    // The clock for the periodic save (local date-time); defaults to DateTimeNow.
    std::function<double()> now;

signals:
    void logLine(const QString &text, double time); // one per queued line, oldest first, after the log file
    void statusDue();                               // the status display
    void accountsModified(); // only when UsersModified(); a listener rebuilds with UsersRows, which clears it
    void transfersDue();     // the transfer list, every tick
    void roomsUpdated();     // only when ChatRoomsUpdated() was true (reading it cleared the flag)

private:
    void runSteps();
    QTimer m_timer;
    std::int32_t m_sessionsRunning = 0;
    bool m_inTick = false;
};
