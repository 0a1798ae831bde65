// The cache of recently made previews: hits, the byte bound with least-recently-used order,
// failures that are never kept, the bounds on making them (one decoding per picture, a few at once) and
// previews made ahead.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pages/u_thumbcache.h"

namespace
{
    class ThumbCache : public testing::Test
    {
    protected:
        void SetUp() override { ThumbCacheReset(); }
        void TearDown() override
        {
            ThumbCacheReset();
            ThumbCacheSetDecodes(std::min(std::thread::hardware_concurrency(), 2u), ThumbDecodeWait);
        }

        // The preview for `key`, counting how often it had to be made.
        std::string get(const ThumbKey &key, const std::string &made = "picture")
        {
            return ThumbCacheGet(key,
                                 [&]
                                 {
                                     ++makes;
                                     return made;
                                 });
        }

        static ThumbKey key(const std::string &path, std::int64_t size = 10, std::int64_t time = 1000,
                            std::int32_t width = 180, std::int32_t height = 180)
        {
            return ThumbKey{path, size, time, width, height};
        }

        int makes = 0;
    };

    TEST_F(ThumbCache, ASecondRequestIsServedWithoutMakingAndAnyChangedKeyPartMakesItAfresh)
    {
        const std::uint64_t before = ThumbCacheMade();
        EXPECT_EQ(get(key("/p/a.jpg"), "first"), "first");
        EXPECT_EQ(get(key("/p/a.jpg"), "second"), "first");
        EXPECT_EQ(makes, 1);
        EXPECT_EQ(ThumbCacheMade() - before, 1u);

        const ThumbKey changed[] = {key("/p/b.jpg"), key("/p/a.jpg", 11), key("/p/a.jpg", 10, 1001),
                                    key("/p/a.jpg", 10, 1000, 120), key("/p/a.jpg", 10, 1000, 180, 120)};
        for (const ThumbKey &k : changed)
            EXPECT_EQ(get(k, "other"), "other");
        EXPECT_EQ(makes, 6);
        EXPECT_EQ(ThumbCacheCount(), 6u);
        EXPECT_EQ(get(key("/p/a.jpg")), "first") << "the first version is still kept";
    }

    TEST_F(ThumbCache, AFailureIsNeverKept)
    {
        EXPECT_EQ(get(key("/p/broken.jpg"), ""), "");
        EXPECT_EQ(get(key("/p/broken.jpg"), ""), "");
        EXPECT_EQ(makes, 2);
        EXPECT_EQ(ThumbCacheCount(), 0u);
    }

    TEST_F(ThumbCache, TheByteBoundDropsTheLeastRecentlyUsedFirst)
    {
        const std::string picture(1000, 'x');
        ThumbCacheReset(3 * (1000 + 200)); // room for three entries of this size, not four
        get(key("/a"), picture);
        get(key("/b"), picture);
        get(key("/c"), picture);
        ASSERT_EQ(ThumbCacheCount(), 3u);
        get(key("/a"), picture); // used again: "/b" is now the oldest
        get(key("/d"), picture);
        EXPECT_EQ(ThumbCacheCount(), 3u);
        EXPECT_LE(ThumbCacheBytes(), 3u * 1200u);
        makes = 0;
        get(key("/a"), picture);
        get(key("/c"), picture);
        get(key("/d"), picture);
        EXPECT_EQ(makes, 0) << "the three most recent are kept";
        get(key("/b"), picture);
        EXPECT_EQ(makes, 1) << "the least recently used one was dropped";

        // A preview larger than the whole bound is handed out but not kept, and drops nothing.
        EXPECT_EQ(get(key("/huge"), std::string(5000, 'y')).size(), 5000u);
        EXPECT_EQ(ThumbCacheCount(), 3u);
    }
    TEST_F(ThumbCache, RequestsForOnePictureShareOneDecodingAndTheSlotsBoundTheRest)
    {
        ThumbCacheSetDecodes(1, std::chrono::milliseconds(300));
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::atomic<int> running{0}, most{0}, made{0};
        const auto slowMake = [&]
        {
            most = std::max(most.load(), ++running);
            ++made;
            released.wait();
            --running;
            return std::string("picture");
        };
        // Eight requests for one picture while its decoding runs: one decoding serves them all.
        std::vector<std::future<ThumbResult>> same;
        for (int i = 0; i < 8; ++i)
            same.push_back(std::async(std::launch::async, [&] { return ThumbCacheMake(key("/a.jpg"), slowMake); }));
        for (int waited = 0; made.load() == 0 && waited < 500; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Another picture finds the one slot taken for the whole wait: busy, nothing made.
        const ThumbResult other = ThumbCacheMake(key("/b.jpg"), slowMake);
        EXPECT_TRUE(other.busy);
        EXPECT_TRUE(other.bytes.empty());
        release.set_value();
        for (auto &result : same)
        {
            const ThumbResult r = result.get();
            EXPECT_FALSE(r.busy);
            EXPECT_EQ(r.bytes, "picture");
        }
        EXPECT_EQ(made.load(), 1);
        EXPECT_EQ(most.load(), 1);
        // With the slot free again, the other picture is made.
        EXPECT_EQ(ThumbCacheMake(key("/b.jpg"), slowMake).bytes, "picture");
    }

    // Counts per path how often a preview was made; shared with the cache's threads, which may
    // still hold a make function when a test ends.
    struct MadeCount
    {
        std::mutex lock;
        std::map<std::string, int> made;

        std::function<std::string()> maker(const std::string &path, const std::shared_ptr<MadeCount> &self)
        {
            return [self, path]
            {
                const std::scoped_lock guard{self->lock};
                ++self->made[path];
                return std::string("picture of ") + path;
            };
        }
        int of(const std::string &path)
        {
            const std::scoped_lock guard{lock};
            return made.contains(path) ? made[path] : 0;
        }
        std::size_t paths()
        {
            const std::scoped_lock guard{lock};
            return made.size();
        }
    };

    // Polls `done` for at most ten seconds.
    template <typename Done> bool eventually(const Done &done)
    {
        for (int i = 0; i < 1000; ++i)
        {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    TEST_F(ThumbCache, APreviewMadeAheadIsKeptForItsRequestAndAKeptOneIsNotMadeAgain)
    {
        const auto counts = std::make_shared<MadeCount>();
        ThumbCacheAhead(key("/ahead/a.jpg"), counts->maker("/ahead/a.jpg", counts));
        ASSERT_TRUE(eventually([&] { return ThumbCacheCount() == 1; }));
        EXPECT_EQ(get(key("/ahead/a.jpg")), "picture of /ahead/a.jpg");
        EXPECT_EQ(makes, 0) << "the request found it kept";

        // Kept, or the same picture at another key: only the new key is made.
        ThumbCacheAhead(key("/ahead/a.jpg"), counts->maker("/ahead/a.jpg", counts));
        ThumbCacheAhead(key("/ahead/a.jpg", 11), counts->maker("/ahead/a.jpg", counts));
        ASSERT_TRUE(eventually([&] { return ThumbCacheCount() == 2 && ThumbCacheAheadWaiting() == 0; }));
        EXPECT_EQ(counts->of("/ahead/a.jpg"), 2);
    }

    TEST_F(ThumbCache, AheadAtMostALimitWaitsEachPictureOnceAndTheSlotsStillBoundTheDecodings)
    {
        // One slot, held by a request until the queue is filled.
        ThumbCacheSetDecodes(1, std::chrono::seconds(10));
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> holding{false};
        auto held = std::async(std::launch::async,
                               [&]
                               {
                                   return ThumbCacheMake(key("/held.jpg"),
                                                         [&]
                                                         {
                                                             holding = true;
                                                             released.wait();
                                                             return std::string("held");
                                                         });
                               });
        ASSERT_TRUE(eventually([&] { return holding.load(); }));

        const auto counts = std::make_shared<MadeCount>();
        const auto path = [](const std::size_t i) { return "/ahead/" + std::to_string(i) + ".jpg"; };
        const std::size_t offered = ThumbAheadLimit + 50;
        for (std::size_t i = 0; i < offered; ++i)
            ThumbCacheAhead(key(path(i)), counts->maker(path(i), counts));
        for (std::size_t i = 0; i < 10; ++i) // waiting already: not queued twice
            ThumbCacheAhead(key(path(i)), counts->maker(path(i), counts));
        // The cache's threads may each have taken one to wait for the slot.
        EXPECT_LE(ThumbCacheAheadWaiting(), ThumbAheadLimit);
        EXPECT_GE(ThumbCacheAheadWaiting(), ThumbAheadLimit - 2);
        EXPECT_EQ(counts->paths(), 0u) << "nothing made while the one slot is taken";

        release.set_value();
        EXPECT_EQ(held.get().bytes, "held");
        ASSERT_TRUE(eventually([&] { return counts->paths() >= ThumbAheadLimit; }));
        for (std::size_t i = 0; i < offered; ++i)
        {
            SCOPED_TRACE(path(i));
            if (i < ThumbAheadLimit)
            {
                EXPECT_EQ(counts->of(path(i)), 1);
            }
            else if (i >= ThumbAheadLimit + 2)
            {
                EXPECT_EQ(counts->of(path(i)), 0) << "beyond the limit: dropped";
            }
        }
        EXPECT_EQ(ThumbCacheAheadWaiting(), 0u);
    }
} // namespace
