#pragma once
// The HTTP server's work pool: a fixed number of threads (made as work comes, then kept) that run what
// may block off the event loops: the request handler and the reads of response streams. Handlers take
// at most a given number of the threads, so the reads of running downloads never wait behind them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace httpconnection
{
    class WorkPool
    {
    public:
        enum class Kind
        {
            Handler, // a request handler (file system, password hashing)
            Piece,   // one read of a response stream
        };
        // A job is called exactly once: with true on a pool thread to do its work, or with false on
        // the caller's thread when it will never run (the pool stops, or no thread could be made).
        using Job = std::function<void(bool run)>;

        // `threads` at most, of which `handlers` at most run handlers at once; `probe` is called
        // before each thread is made (a throw there stands for running out of threads).
        WorkPool(std::size_t threads, std::size_t handlers, std::function<void()> probe = {});
        ~WorkPool(); // stops
        WorkPool(const WorkPool &) = delete;
        WorkPool &operator=(const WorkPool &) = delete;

        void post(Kind kind, Job job);
        // Jobs not yet begun are called with false; then waits for the threads to end. Later posts
        // are called with false at once.
        void stop();
        std::size_t threads() const;

    private:
        bool runnable() const;
        void work();

        mutable std::mutex m_lock; // guards everything below
        std::condition_variable m_wake;
        std::deque<Job> m_handlers;
        std::deque<Job> m_pieces;
        std::vector<std::thread> m_threads;
        std::size_t m_limit;
        std::size_t m_handlerSlots;
        std::size_t m_idle = 0;
        std::size_t m_busyHandlers = 0;
        bool m_stopping = false;
        std::function<void()> m_probe;
    };
} // namespace httpconnection
