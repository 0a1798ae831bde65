#pragma once
// Failed logins per client address. After 10 failures from one address within 5 minutes, further
// login attempts from it are not checked until the oldest of those failures is 5 minutes old, so a
// password cannot be guessed at the speed of the network. Other addresses are not affected.
// One process-wide table with its own lock (a leaf); callable from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// True while the address has 10 failed logins within the last 5 minutes.
bool LoginThrottled(const std::string &address);
// Records one failed login from the address.
void LoginFailed(const std::string &address);
// Forgets every failure.
void LoginThrottleClear();
// How many addresses the table holds (failures not yet expired, or not yet swept out).
std::size_t LoginThrottleAddresses();
// Test seam: the clock the window is measured with (nullptr: the steady clock).
void LoginThrottleSetClock(std::function<std::chrono::steady_clock::time_point()> now);
