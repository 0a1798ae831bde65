#include "ui/u_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

TInstanceLock::TInstanceLock(std::string folder)
    : m_path(std::move(folder) + FileName)
{
}

// The file stays: removing it would let a second start lock a new file while a third still holds
// the old one. Closing (the descriptor's owner) lets go of the lock.
TInstanceLock::~TInstanceLock() = default;

bool TInstanceLock::Acquire()
{
    if (Held()) return true;
    UniqueFd fd(::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return true;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK; // closed on the way out
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0) PwriteAll(fd.get(), pid.data(), pid.size(), 0);
    m_fd = std::move(fd);
    return true;
}

pid_t TInstanceLock::OwnerPid(const int waitMs) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;)
    {
        const UniqueFd fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return 0;
        char text[32] = {};
        const ssize_t got = PreadSome(fd.get(), text, sizeof text - 1, 0);
        const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
        if (pid > 0 && text[got - 1] == '\n') return static_cast<pid_t>(pid);
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
