/*
 * Makes and verifies Argon2id password hashes, and computes the keyed tags that stand for a login
 * already verified. Hashing and verifying both hold a slot of one semaphore while they run, which
 * bounds the memory in use at once. TLoginCheckSlot is a second, narrower gate: the caller takes
 * it before verifying and looks at granted(), as nothing in UsersPasswordMatches enforces it. The
 * cost, the dummy hash and the test delay are shared state under one mutex, which is released
 * before any slow work starts.
 */
#include "accounts/u_passwords.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace
{
    constexpr std::string_view HashPrefix = "$argon2";

    std::mutex g_seamLock; // innermost; guards the hash cost, the dummy hash and the delay
    unsigned long long g_opsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    std::size_t g_memLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    std::string g_dummyHash; // of a random password, made at the first unknown user name (per hash cost)
    int g_delayMs = 0;
    std::atomic<std::uint64_t> g_verifications{0};

    // sodium_init gives 0 the first time, 1 when it had already run and -1 on failure, so only a
    // negative result is an error. The static keeps the result: after a failure every later call
    // throws too.
    void initSodium()
    {
        static const int ready = sodium_init();
        if (ready < 0) throw std::runtime_error("libsodium could not be initialised");
    }

    // The key of the verification cache: random per process, so a tag is worthless outside it.
    const std::array<unsigned char, crypto_generichash_KEYBYTES> &processKey()
    {
        static const auto key = []
        {
            initSodium();
            std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
            randombytes_buf(k.data(), k.size());
            return k;
        }();
        return key;
    }

    // hardware_concurrency may give 0 when the number is unknown; with no slot at all the first
    // acquire would block for ever, hence at least one.
    std::counting_semaphore<> &hashSlots()
    {
        static std::counting_semaphore<> pool(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency()));
        return pool;
    }

    // Holds one slot for its lifetime, so the slot is given back even when hashing throws. A
    // thread must not take a second one while it holds the first: on a single core it would wait
    // for itself.
    class HashSlot
    {
    public:
        HashSlot() { hashSlots().acquire(); }
        ~HashSlot() { hashSlots().release(); }
        HashSlot(const HashSlot &) = delete;
        HashSlot &operator=(const HashSlot &) = delete;
    };

    struct LoginQueue
    {
        std::mutex lock;
        std::condition_variable freed;
        int running = 0;
        int waiting = 0;
    };

    LoginQueue &loginQueue()
    {
        static LoginQueue queue;
        return queue;
    }

    void tagUpdate(crypto_generichash_state &state, const std::string &text)
    {
        const std::uint64_t size = text.size(); // length-prefixed, so ("ab","c") differs from ("a","bc")
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(&size), sizeof size);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }
} // namespace

std::string UsersHashPassword(const std::string &password)
{
    initSodium();
    unsigned long long ops;
    std::size_t mem;
    {
        // The cost is copied and the lock released before the slow part, so a change of cost
        // affects only hashes begun later.
        const std::scoped_lock lock{g_seamLock};
        ops = g_opsLimit;
        mem = g_memLimit;
    }
    std::array<char, crypto_pwhash_STRBYTES> out{};
    const HashSlot slot;
    // The text written holds the salt and the cost along with the hash, so hashes made at an
    // earlier cost can still be verified after UsersSetHashCost.
    if (crypto_pwhash_str(out.data(), password.data(), password.size(), ops, mem) != 0)
        throw std::runtime_error("Password hashing failed (out of memory)");
    return std::string(out.data());
}

bool UsersIsPasswordHash(const std::string &text)
{
    return text.starts_with(HashPrefix);
}

bool UsersPasswordMatches(const std::string &password, const std::string &hash)
{
    // Text that is no hash, or too long for libsodium's fixed buffer with its closing zero,
    // matches nothing. It is turned away before it takes a slot or counts as a verification.
    if (!UsersIsPasswordHash(hash) || hash.size() >= crypto_pwhash_STRBYTES) return false;
    initSodium();
    int delay = 0;
    {
        const std::scoped_lock lock{g_seamLock};
        delay = g_delayMs;
    }
    const HashSlot slot;
    ++g_verifications;
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string UsersDummyHash()
{
    {
        const std::scoped_lock lock{g_seamLock};
        if (!g_dummyHash.empty()) return g_dummyHash;
    }
    // Made without the lock, because UsersHashPassword takes the same non-recursive mutex. Two
    // threads may both get here; the first to store its hash wins and both return that one.
    initSodium();
    std::array<unsigned char, 32> random{};
    randombytes_buf(random.data(), random.size());
    const std::string hash = UsersHashPassword(std::string(random.begin(), random.end()));
    const std::scoped_lock lock{g_seamLock};
    if (g_dummyHash.empty()) g_dummyHash = hash;
    return g_dummyHash;
}

TVerificationTag UsersVerificationTag(const std::string &user, const std::string &pass, const std::string &password)
{
    const auto &key = processKey();
    crypto_generichash_state state;
    crypto_generichash_init(&state, key.data(), key.size(), crypto_generichash_BYTES);
    tagUpdate(state, user);
    tagUpdate(state, pass);
    tagUpdate(state, password);
    TVerificationTag tag;
    crypto_generichash_final(&state, tag.data(), tag.size());
    // The state is derived from the key and the password, so it is wiped once the tag is out.
    sodium_memzero(&state, sizeof state);
    return tag;
}

bool UsersSameTag(const TVerificationTag &a, const TVerificationTag &b)
{
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool UsersSameSecret(const std::string &a, const std::string &b)
{
    // sodium_memcmp reads the same number of bytes from both sides, so the sizes must be equal
    // before it is called.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// With 2 checks running and 32 waiting, the 35th caller returns at once with m_granted still
// false; a waiting one blocks here until a place is free.
TLoginCheckSlot::TLoginCheckSlot()
{
    LoginQueue &queue = loginQueue();
    std::unique_lock lock{queue.lock};
    if (queue.running >= LoginChecksAtOnce)
    {
        if (queue.waiting >= LoginChecksWaiting) return; // full: answered at once, without a check
        ++queue.waiting;
        // The condition is tested again on waking, as a newcomer may have taken the freed place
        // first.
        queue.freed.wait(lock, [&queue] { return queue.running < LoginChecksAtOnce; });
        --queue.waiting;
    }
    ++queue.running;
    m_granted = true;
}

TLoginCheckSlot::~TLoginCheckSlot()
{
    // A check that was turned away never counted in `running`, so it must not lower it.
    if (!m_granted) return;
    LoginQueue &queue = loginQueue();
    {
        const std::scoped_lock lock{queue.lock};
        --queue.running;
    }
    // One place was freed, so one waiter is enough. It is woken after the lock is released and
    // need not block on it again.
    queue.freed.notify_one();
}

void UsersSetHashCost(const unsigned long long opsLimit, const std::size_t memLimit)
{
    const std::scoped_lock lock{g_seamLock};
    g_opsLimit = opsLimit;
    g_memLimit = memLimit;
    g_dummyHash.clear(); // made again at the new cost
}

void UsersSetDefaultHashCost()
{
    UsersSetHashCost(crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
}

void UsersSetVerificationDelay(const int milliseconds)
{
    const std::scoped_lock lock{g_seamLock};
    g_delayMs = milliseconds;
}

std::uint64_t UsersVerifications()
{
    return g_verifications.load();
}
