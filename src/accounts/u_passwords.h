#pragma once
// Password hashes (Argon2id in libsodium's text form "$argon2id$v=19$m=..."), the keyed tags of the
// account table's verification cache, and the queue that login checks wait in.
//
// Every Argon2id run takes a large block of memory, so at most as many run at once as the machine has
// cores; a flood of logins must cost time, never all the memory. Login checks are bounded further:
// at most 2 run at once and at most 32 wait, so a flood of wrong passwords from many addresses keeps
// the process answering and a logged-in browser, answered from the cache, never waits behind them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sodium.h>

std::string UsersHashPassword(const std::string &password);
bool UsersIsPasswordHash(const std::string &text); // starts with "$argon2"
bool UsersPasswordMatches(const std::string &password, const std::string &hash);

// The hash an unknown user name is checked against, so that it costs what a known one costs.
std::string UsersDummyHash();

// A keyed hash (random key per process) of a user name, a `pass` text and a password: what the
// verification cache keeps instead of the password.
using TVerificationTag = std::array<unsigned char, crypto_generichash_BYTES>;
TVerificationTag UsersVerificationTag(const std::string &user, const std::string &pass, const std::string &password);
bool UsersSameTag(const TVerificationTag &a, const TVerificationTag &b); // constant time

// Constant-time equality of secrets (the length is not secret: every hash has the same form).
bool UsersSameSecret(const std::string &a, const std::string &b);

// A place among the login checks: at most 2 hold one at once, at most 32 more wait for one. A check
// that finds the queue full gets none at once (`granted` false) and must not verify.
class TLoginCheckSlot
{
public:
    TLoginCheckSlot();
    ~TLoginCheckSlot();
    TLoginCheckSlot(const TLoginCheckSlot &) = delete;
    TLoginCheckSlot &operator=(const TLoginCheckSlot &) = delete;
    bool granted() const { return m_granted; }

private:
    bool m_granted = false;
};

// The bounds of the login checks.
inline constexpr int LoginChecksAtOnce = 2;
inline constexpr int LoginChecksWaiting = 32;

// Test seams. The hash cost defaults to libsodium's interactive limits; tests may lower it to keep
// hashing quick. A delay added to every verification lets a test fill the login queue.
void UsersSetHashCost(unsigned long long opsLimit, std::size_t memLimit);
void UsersSetDefaultHashCost();
void UsersSetVerificationDelay(int milliseconds);
// How many Argon2id verifications have run in this process.
std::uint64_t UsersVerifications();
