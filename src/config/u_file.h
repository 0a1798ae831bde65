#pragma once
// Whole-file reads and writes: the atomic replacement every saved file goes through, the owned file
// descriptor and the reads and writes on descriptors that resume after interruptions, and the one
// decoder of the program's text files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// A file descriptor owned by one object and closed with it; -1 holds none.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and holds `fd`.
    void reset(int fd = -1);
    // Closes the descriptor now: close(2)'s result, 0 when none was held. Where a failed close means
    // lost data (a written file), its result must be looked at.
    int close();

private:
    int m_fd = -1;
};

// Writes `data` to `fileName` atomically with the given permissions (temporary file in the same
// folder, flushed, renamed). Throws std::runtime_error naming the file on failure.
void WriteFileAtomic(const std::string &fileName, const std::string &data, unsigned mode = 0600);
// Removes what WriteFileAtomic leaves behind when the process dies mid-write: every regular file in
// `folder` (ending in "/") named one of `fileNames` + "." + six letters or digits. Returns how many.
int RemoveStaleTemporaries(const std::string &folder, const std::vector<std::string> &fileNames);
// Writes all `count` bytes to the descriptor, resuming after interruptions and short writes; false on
// the first failure.
bool WriteAll(int fd, const char *data, std::size_t count);
// The same at `offset` of the file (pwrite), leaving the descriptor's own position where it was.
bool PwriteAll(int fd, const char *data, std::size_t count, std::int64_t offset);
// One read(2) of at most `count` bytes (pread(2) at `offset` for PreadSome), repeated when a signal
// interrupts it: the bytes read, 0 at the end, -1 on failure with errno set.
ssize_t ReadSome(int fd, char *buffer, std::size_t count);
ssize_t PreadSome(int fd, char *buffer, std::size_t count, std::int64_t offset);
// One write(2) of at most `count` bytes, repeated when a signal interrupts it: the bytes written, -1
// on failure with errno set.
ssize_t WriteSome(int fd, const char *data, std::size_t count);
// Whether `path` names a regular file / a folder (symbolic links followed). An empty path, or one
// holding a NUL byte (the system would read it only up to that byte), names neither.
bool IsFile(std::string_view path);
bool IsFolder(std::string_view path);
// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string &fileName, std::string &data);

// Text files are UTF-8; a byte order mark selects UTF-8 or UTF-16 in either byte order (UTF-32 too).
// Returns the text as UTF-8 without the mark; bytes without a mark are returned as they are.
std::string DecodeText(const std::string &bytes);

// The real location of an existing path (symbolic links, "." and ".." resolved); empty when it does
// not resolve or holds a NUL.
std::string RealPath(const std::string &path);
