/*
 * Runs queued jobs on threads that are made on demand and kept until the pool stops. Posting
 * queues a job and wakes or makes a thread; each thread loops, taking a piece before any handler
 * and running it with the lock released. One mutex guards the queues and counters, and stopping
 * hands back what has not begun.
 */
#include "server/u_workpool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "config/u_log.h"

namespace httpconnection
{
    namespace
    {
        std::string failure(const std::exception_ptr &error)
        {
            try
            {
                std::rethrow_exception(error);
            }
            catch (const std::exception &e)
            {
                return e.what();
            }
            catch (...)
            {
                return "unknown error";
            }
        }
    } // namespace

    // Both numbers are forced into a usable range: 0 threads becomes 1, and with 4 threads a
    // request for 9 handler slots becomes 4, one for 0 becomes 1.
    WorkPool::WorkPool(const std::size_t threads, const std::size_t handlers, std::function<void()> probe)
        : m_limit(std::max<std::size_t>(threads, 1))
        , m_handlerSlots(std::clamp<std::size_t>(handlers, 1, std::max<std::size_t>(threads, 1)))
        , m_probe(std::move(probe))
    {
    }

    WorkPool::~WorkPool()
    {
        stop();
    }

    bool WorkPool::runnable() const
    {
        // Call with the lock held. A piece can run on any free thread, a handler only while a slot
        // is left.
        return !m_pieces.empty() || (!m_handlers.empty() && m_busyHandlers < m_handlerSlots);
    }

    void WorkPool::post(const Kind kind, Job job)
    {
        std::unique_lock lock{m_lock};
        if (m_stopping)
        {
            // The job runs unlocked, so it may itself post without deadlock.
            lock.unlock();
            job(false);
            return;
        }
        auto &queue = kind == Kind::Handler ? m_handlers : m_pieces;
        queue.push_back(std::move(job));
        // A new thread when every thread is busy and the job could run now.
        if (m_idle == 0 && m_threads.size() < m_limit && runnable())
        {
            try
            {
                if (m_probe) m_probe();
                m_threads.emplace_back([this] { work(); });
            }
            catch (...)
            {
                DebugLog("Work pool: no thread could be made: " + failure(std::current_exception()));
                if (m_threads.empty())
                {
                    // Nothing would ever run it.
                    Job refused = std::move(queue.back());
                    // The lock has been held since the push, so the back of the queue is still
                    // this job.
                    queue.pop_back();
                    lock.unlock();
                    refused(false);
                    return;
                }
            }
        }
        m_wake.notify_one();
    }

    void WorkPool::work()
    {
        std::unique_lock lock{m_lock};
        for (;;)
        {
            ++m_idle;
            m_wake.wait(lock, [this] { return m_stopping || runnable(); });
            --m_idle;
            if (m_stopping) return;
            Job job;
            // The wait ended with something runnable, so no pieces means a handler is queued and a
            // slot is free.
            const bool handler = m_pieces.empty();
            auto &queue = handler ? m_handlers : m_pieces;
            job = std::move(queue.front());
            queue.pop_front();
            if (handler) ++m_busyHandlers;
            lock.unlock();
            try
            {
                job(true);
            }
            catch (...)
            {
                // jobs report their own failures
            }
            job = nullptr; // what it holds goes outside the lock
            lock.lock();
            if (handler)
            {
                --m_busyHandlers;
                // The freed slot may make a queued handler runnable whose own wake-up came while
                // all slots were taken.
                if (!m_handlers.empty()) m_wake.notify_one();
            }
        }
    }

    // Must not be called from a job, since a thread cannot join itself. A repeated call finds both
    // lists empty.
    void WorkPool::stop()
    {
        std::deque<Job> left;
        std::vector<std::thread> threads;
        {
            const std::scoped_lock lock{m_lock};
            m_stopping = true;
            left.swap(m_handlers);
            for (auto &job : m_pieces)
                left.push_back(std::move(job));
            m_pieces.clear();
        }
        m_wake.notify_all();
        for (auto &job : left)
            job(false);
        left.clear();
        {
            const std::scoped_lock lock{m_lock};
            threads.swap(m_threads); // no thread is made once stopping holds
        }
        // Joined without the lock, which each thread needs to leave its loop; a job already
        // running finishes first.
        for (auto &thread : threads)
            thread.join();
    }

    std::size_t WorkPool::threads() const
    {
        const std::scoped_lock lock{m_lock};
        return m_threads.size();
    }
} // namespace httpconnection
