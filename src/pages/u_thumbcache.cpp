#include "pages/u_thumbcache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace
{
    struct ThumbKeyHash
    {
        std::size_t operator()(const ThumbKey &key) const
        {
            std::size_t hash = std::hash<std::string>{}(key.path);
            const auto mix = [&hash](const std::uint64_t value)
            { hash ^= std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
            mix(static_cast<std::uint64_t>(key.size));
            mix(static_cast<std::uint64_t>(key.modifiedNs));
            mix((static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.width)) << 32) |
                static_cast<std::uint32_t>(key.height));
            return hash;
        }
    };

    struct ThumbEntry
    {
        ThumbKey key;
        std::string bytes;
    };

    // The bytes an entry costs: its picture, its path and the bookkeeping around them.
    std::size_t entryCost(const ThumbEntry &entry)
    {
        return entry.bytes.size() + entry.key.path.size() + 128;
    }

    // One preview being made: the requests for the same picture that arrive meanwhile wait for it.
    struct Making
    {
        bool done = false;
        ThumbResult result;
    };

    struct ThumbCache
    {
        std::mutex lock;
        std::condition_variable made; // a Making became done
        std::list<ThumbEntry> items;  // most recently used first
        std::unordered_map<ThumbKey, std::list<ThumbEntry>::iterator, ThumbKeyHash> index;
        std::unordered_map<ThumbKey, std::shared_ptr<Making>, ThumbKeyHash> making;
        std::size_t bytes = 0;
        std::size_t limit = ThumbCacheDefaultLimit;

        void DropLast()
        {
            bytes -= entryCost(items.back());
            index.erase(items.back().key);
            items.pop_back();
        }

        void Keep(const ThumbKey &key, const std::string &picture)
        {
            ThumbEntry entry{key, picture};
            const std::size_t cost = entryCost(entry);
            if (cost > limit || index.contains(key)) return; // too big, or made meanwhile
            while (!items.empty() && bytes + cost > limit)
                DropLast();
            items.push_front(std::move(entry));
            index.emplace(key, items.begin());
            bytes += cost;
        }
    };

    ThumbCache &thumbCache()
    {
        static ThumbCache cache; // lives until the program ends; no thread uses it after that
        return cache;
    }

    // Decodings at once: each may hold up to the decoder's budget of 256 MiB (a progressive JPEG's
    // coefficients), so no more run than the machine has cores and never more than two, which keeps
    // their memory bounded on any machine; the others wait their turn, a bounded time.
    constexpr std::size_t DecodesAtOnce = 2;

    struct DecodeSlots
    {
        std::mutex lock; // a leaf
        std::condition_variable freed;
        std::size_t running = 0;
        std::size_t limit = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, DecodesAtOnce);
        std::chrono::milliseconds wait = ThumbDecodeWait;
    };

    DecodeSlots &decodeSlots()
    {
        static DecodeSlots decoders;
        return decoders;
    }

    class DecodeSlot
    {
    public:
        DecodeSlot()
        {
            DecodeSlots &decoders = decodeSlots();
            std::unique_lock lock{decoders.lock};
            m_granted =
                decoders.freed.wait_for(lock, decoders.wait, [&decoders] { return decoders.running < decoders.limit; });
            if (m_granted) ++decoders.running;
        }
        ~DecodeSlot()
        {
            if (!m_granted) return;
            DecodeSlots &decoders = decodeSlots();
            {
                const std::scoped_lock lock{decoders.lock};
                --decoders.running;
            }
            decoders.freed.notify_one();
        }
        DecodeSlot(const DecodeSlot &) = delete;
        DecodeSlot &operator=(const DecodeSlot &) = delete;
        bool granted() const { return m_granted; }

    private:
        bool m_granted = false;
    };

    std::atomic<std::uint64_t> g_made{0};

    // ThumbCacheMake; a caller that does not `join` leaves at once with nothing when the same
    // picture is being made already (a preview made ahead need not wait for a request's).
    ThumbResult makePreview(const ThumbKey &key, const std::function<std::string()> &make, const bool join)
    {
        ThumbCache &cache = thumbCache();
        std::shared_ptr<Making> making;
        {
            std::unique_lock lock{cache.lock};
            const auto found = cache.index.find(key);
            if (found != cache.index.end())
            {
                cache.items.splice(cache.items.begin(), cache.items, found->second);
                return {found->second->bytes, false};
            }
            if (const auto other = cache.making.find(key); other != cache.making.end())
            {
                if (!join) return {};
                // The same picture is being made: one decoding serves every request for it.
                const std::shared_ptr<Making> shared = other->second;
                cache.made.wait(lock, [&shared] { return shared->done; });
                return shared->result;
            }
            making = std::make_shared<Making>();
            cache.making.emplace(key, making);
        }

        // Made without the lock: previews of different pictures are made in parallel, up to the slots.
        ThumbResult result;
        const auto finish = [&]
        {
            const std::scoped_lock lock{cache.lock};
            if (!result.bytes.empty()) cache.Keep(key, result.bytes);
            making->result = result;
            making->done = true;
            cache.making.erase(key);
            cache.made.notify_all();
        };
        try
        {
            const DecodeSlot slot;
            if (slot.granted())
            {
                result.bytes = make();
                g_made.fetch_add(1, std::memory_order_relaxed);
            }
            else
                result.busy = true;
        }
        catch (...)
        {
            result = {};
            finish();
            throw;
        }
        finish();
        return result;
    }

    // The previews to be made ahead and the threads that make them. It lives until the program ends:
    // its end stops the threads (a decoding under way is finished first), and it is made after the
    // cache and the slots, so it ends before them.
    struct Ahead
    {
        struct Task
        {
            ThumbKey key;
            std::function<std::string()> make;
        };

        std::mutex lock; // a leaf
        std::condition_variable added;
        std::deque<Task> items;
        std::unordered_set<ThumbKey, ThumbKeyHash> waiting;
        std::vector<std::thread> threads;
        bool stopping = false;

        Ahead()
        {
            thumbCache();
            decodeSlots();
        }
        ~Ahead()
        {
            {
                const std::scoped_lock guard{lock};
                stopping = true;
                items.clear();
                waiting.clear();
            }
            added.notify_all();
            for (std::thread &thread : threads)
                thread.join();
        }
        Ahead(const Ahead &) = delete;
        Ahead &operator=(const Ahead &) = delete;

        // Called with the lock held: one thread per decoding that may run at once.
        void startThreads()
        {
            std::size_t wanted = 0;
            {
                DecodeSlots &decoders = decodeSlots();
                const std::scoped_lock guard{decoders.lock};
                wanted = decoders.limit;
            }
            try
            {
                while (threads.size() < std::min(wanted, DecodesAtOnce))
                    threads.emplace_back([this] { run(); });
            }
            catch (const std::system_error &)
            {
                // No thread could be made: the threads there are (if any) do the work.
            }
        }

        void run()
        {
            for (;;)
            {
                Task task;
                {
                    std::unique_lock guard{lock};
                    added.wait(guard, [this] { return stopping || !items.empty(); });
                    if (stopping) return;
                    task = std::move(items.front());
                    items.pop_front();
                    waiting.erase(task.key);
                }
                try
                {
                    makePreview(task.key, task.make, false);
                }
                catch (...)
                {
                    // A preview made ahead that fails is made again, or fails, when it is asked for.
                }
            }
        }
    };

    Ahead &ahead()
    {
        static Ahead queue;
        return queue;
    }
} // namespace

ThumbResult ThumbCacheMake(const ThumbKey &key, const std::function<std::string()> &make)
{
    return makePreview(key, make, true);
}

void ThumbCacheAhead(const ThumbKey &key, std::function<std::string()> make)
{
    {
        ThumbCache &cache = thumbCache();
        const std::scoped_lock guard{cache.lock};
        if (cache.index.contains(key) || cache.making.contains(key)) return;
    }
    Ahead &queue = ahead();
    {
        const std::scoped_lock guard{queue.lock};
        if (queue.stopping || queue.items.size() >= ThumbAheadLimit || queue.waiting.contains(key)) return;
        queue.startThreads();
        if (queue.threads.empty()) return;
        queue.items.push_back({key, std::move(make)});
        queue.waiting.insert(key);
    }
    queue.added.notify_one();
}

std::size_t ThumbCacheAheadWaiting()
{
    Ahead &queue = ahead();
    const std::scoped_lock guard{queue.lock};
    return queue.items.size();
}

std::string ThumbCacheGet(const ThumbKey &key, const std::function<std::string()> &make)
{
    return ThumbCacheMake(key, make).bytes;
}

void ThumbCacheSetDecodes(const std::size_t atOnce, const std::chrono::milliseconds wait)
{
    DecodeSlots &decoders = decodeSlots();
    {
        const std::scoped_lock lock{decoders.lock};
        decoders.limit = std::max<std::size_t>(1, atOnce);
        decoders.wait = wait;
    }
    decoders.freed.notify_all();
}

std::uint64_t ThumbCacheMade()
{
    return g_made.load(std::memory_order_relaxed);
}

std::size_t ThumbCacheBytes()
{
    ThumbCache &cache = thumbCache();
    const std::scoped_lock lock{cache.lock};
    return cache.bytes;
}

std::size_t ThumbCacheCount()
{
    ThumbCache &cache = thumbCache();
    const std::scoped_lock lock{cache.lock};
    return cache.items.size();
}

void ThumbCacheReset(const std::size_t limit)
{
    ThumbCache &cache = thumbCache();
    const std::scoped_lock lock{cache.lock};
    cache.items.clear();
    cache.index.clear();
    cache.bytes = 0;
    cache.limit = limit;
}
