#pragma once
// One running program per data folder. The first start holds a lock on "Quillfen.lock" in the data
// folder (flock, so the kernel lets go of it when the process ends, also when it is killed) and
// writes its process id into the file; a second start on the same folder finds the lock held, asks
// the owner to bring its window to the front (SIGUSR1) and ends.

#include <string>

#include <sys/types.h>

#include "config/u_file.h"

class TInstanceLock
{
public:
    static constexpr const char *FileName = "Quillfen.lock";

    explicit TInstanceLock(std::string folder); // the data folder, ending in "/"
    ~TInstanceLock();                           // lets go of the lock
    TInstanceLock(const TInstanceLock &) = delete;
    TInstanceLock &operator=(const TInstanceLock &) = delete;

    // True when this process owns the data folder now: the lock was free (or left by a process that
    // has ended) and holds this process's id. A folder where no lock file can be made is not
    // refused: the program runs as it would without the lock.
    bool Acquire();
    bool Held() const { return m_fd.valid(); }

    // The process id written by the owner of a held lock, waiting up to `waitMs` for an owner that
    // has just taken it to write it; 0 when there is none.
    pid_t OwnerPid(int waitMs = 2000) const;

private:
    std::string m_path;
    UniqueFd m_fd;
};
