#include "pages/u_thumbcache.h"

#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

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

    struct ThumbCache
    {
        std::mutex lock;
        std::list<ThumbEntry> items; // most recently used first
        std::unordered_map<ThumbKey, std::list<ThumbEntry>::iterator, ThumbKeyHash> index;
        std::size_t bytes = 0;
        std::size_t limit = ThumbCacheDefaultLimit;

        void DropLast()
        {
            bytes -= entryCost(items.back());
            index.erase(items.back().key);
            items.pop_back();
        }
    };

    ThumbCache &thumbCache()
    {
        static ThumbCache cache; // lives until the program ends; no thread uses it after that
        return cache;
    }

    std::atomic<std::uint64_t> g_made{0};
} // namespace

std::string ThumbCacheGet(const ThumbKey &key, const std::function<std::string()> &make)
{
    ThumbCache &cache = thumbCache();
    {
        const std::scoped_lock lock{cache.lock};
        const auto found = cache.index.find(key);
        if (found != cache.index.end())
        {
            cache.items.splice(cache.items.begin(), cache.items, found->second);
            return found->second->bytes;
        }
    }
    // Made without the lock: previews of different pictures are made in parallel.
    std::string bytes = make();
    g_made.fetch_add(1, std::memory_order_relaxed);
    if (bytes.empty()) return bytes;

    const std::scoped_lock lock{cache.lock};
    ThumbEntry entry{key, bytes};
    const std::size_t cost = entryCost(entry);
    if (cost > cache.limit || cache.index.contains(key)) return bytes; // too big, or made meanwhile
    while (!cache.items.empty() && cache.bytes + cost > cache.limit)
        cache.DropLast();
    cache.items.push_front(std::move(entry));
    cache.index.emplace(key, cache.items.begin());
    cache.bytes += cost;
    return bytes;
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
