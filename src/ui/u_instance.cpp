#include "ui/u_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

TInstanceLock::TInstanceLock(std::string folder)
    : m_path(std::move(folder) + FileName)
{
}

TInstanceLock::~TInstanceLock()
{
    // The file stays: removing it would let a second start lock a new file while a third still
    // holds the old one. Closing lets go of the lock.
    if (m_fd >= 0) ::close(m_fd);
}

bool TInstanceLock::Acquire()
{
    if (m_fd >= 0) return true;
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return !held;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0)
    {
        [[maybe_unused]] const auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    m_fd = fd;
    return true;
}

pid_t TInstanceLock::OwnerPid(const int waitMs) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;)
    {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        char text[32] = {};
        const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
        if (pid > 0 && text[got - 1] == '\n') return static_cast<pid_t>(pid);
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
