#include "app/u_statustimer.h"

#include <cmath>
#include <exception>

#include "accounts/u_sharelinks.h"
#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "server/u_resumable.h"
#include "transfers/u_statistics.h"

namespace
{
    constexpr double SaveEveryMinutes = 30.0;
    constexpr double MinutesPerDay = 24.0 * 60.0;

    // Clears a flag when the scope ends, also by an exception.
    struct FlagGuard
    {
        bool &flag;
        ~FlagGuard() { flag = false; }
    };
} // namespace

TStatusTimer::TStatusTimer(QObject *parent)
    : QObject(parent)
    , expireSessions([](const std::int32_t limit) { return SessionsExpire(limit); })
    , usersModified([] { return UsersModified(); })
    , now([] { return DateTimeNow(); })
{
    m_timer.setInterval(Interval);
    // A tick that takes longer than the interval delays the next one: the timer fires on this
    // thread's event loop, never concurrently with itself.
    connect(&m_timer, &QTimer::timeout, this, &TStatusTimer::Tick);
}

TStatusTimer::~TStatusTimer() = default;

void TStatusTimer::Start()
{
    m_timer.start();
}

void TStatusTimer::Stop()
{
    m_timer.stop();
}

bool TStatusTimer::IsActive() const
{
    return m_timer.isActive();
}

void TStatusTimer::Tick()
{
    // A listener that runs a modal loop lets the timer fire again inside this tick; ticks never overlap.
    if (m_inTick) return;
    m_inTick = true;
    const FlagGuard guard{m_inTick};
    try
    {
        runSteps();
    }
    catch (...)
    {
        DebugLogException(std::current_exception());
    }
}

void TStatusTimer::DrainLog()
{
    // Every queued event line goes to the log file with the time it was queued, then to the view.
    std::string text;
    double time = 0;
    while (LogQueueGet(text, time))
    {
        LogFileAppend(SettingsLogFile(), SettingsLogLines(), text, time);
        emit logLine(QString::fromStdString(text), time);
    }
}

void TStatusTimer::runSteps()
{
    // 1. Log lines.
    DrainLog();

    // 2. Idle sessions end; their users leave the active chat users.
    if (expireSessions) m_sessionsRunning = expireSessions(SettingsSessionTimeout());
    // Expired and used-up share links leave the table (and "shares.list").
    SharesExpire();

    // Resumable uploads: expiry and their transfer rows.
    ResumableTick();

    // 3. Status display.
    emit statusDue();

    // 4. Periodic save; a server start or stop sets lastsaved to 0, so the next tick saves.
    const double current = now ? now() : DateTimeNow();
    if (std::fabs(current - StatsLastSaved()) * MinutesPerDay > SaveEveryMinutes) StatsSave(GetMainpath());

    // 5. Account list, only when the table changed (the rebuild clears the flag).
    if (usersModified && usersModified()) emit accountsModified();

    // 6. Transfer list, every tick.
    emit transfersDue();

    // 7. Room list, only when the room table changed (reading the flag clears it).
    if (ChatRoomsUpdated()) emit roomsUpdated();
}
