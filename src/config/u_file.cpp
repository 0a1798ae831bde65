/*
 * Saves data by filling a temporary file beside the target, flushing it and renaming it over the
 * target, so the target's name leads to either the old content or the complete new one.
 * WriteFileAtomic sends its bytes through WriteAll, which loops over WriteSome, and
 * RemoveStaleTemporaries recognises leftovers by the name pattern WriteFileAtomic gives them. The
 * descriptor helpers hide EINTR and leave other failures in errno, which a caller has to read
 * before its next system call. Reading text takes two steps: ReadWholeFile fetches the bytes, then
 * DecodeText turns them into UTF-8.
 */
#include "config/u_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayView>
#include <QStringConverter>
#include <QStringDecoder>

void WriteFileAtomic(const std::string &fileName, const std::string &data, const unsigned mode)
{
    // The temporary has to share the target's folder, because rename cannot cross file systems.
    // mkstemp fills in the six X characters inside this string.
    std::string temp = fileName + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw std::runtime_error("Unable to write to " + fileName + ": " + std::strerror(errno));
    // The chain stops at the first failing step. fchmod sets the exact mode, which the umask does
    // not narrow, and fsync comes before the rename so that the new name does not appear ahead of
    // its data.
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
    // Saved at once, since close and unlink below may overwrite errno.
    const int error = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && std::rename(temp.c_str(), fileName.c_str()) == 0) return;
    const int renameError = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("Unable to write to " + fileName + ": " + std::strerror(ok ? renameError : error));
}

int RemoveStaleTemporaries(const std::string &folder, const std::vector<std::string> &fileNames)
{
    namespace fs = std::filesystem;
    constexpr std::size_t TemplateLength = 6; // the "XXXXXX" of mkstemp
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        for (const std::string &base : fileNames)
        {
            // For the base "accounts.list" (13 characters) only names of 13 + 1 + 6 = 20
            // characters pass, such as "accounts.list.a1B2c3".
            if (name.size() != base.size() + 1 + TemplateLength || !name.starts_with(base + ".")) continue;
            const std::string_view suffix = std::string_view(name).substr(base.size() + 1);
            const bool generated = std::ranges::all_of(suffix, [](const char c)
                                                       { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
            // Kept apart from ec, so trouble with one entry does not end the walk over the folder.
            std::error_code fileError;
            if (generated && it->is_regular_file(fileError) && !it->is_symlink(fileError) &&
                fs::remove(it->path(), fileError))
                ++removed;
            // Length and prefix together fit just one base name, so trying the others is
            // pointless.
            break;
        }
    }
    return removed;
}

bool WriteAll(const int fd, const char *data, std::size_t count)
{
    while (count > 0)
    {
        const ssize_t put = WriteSome(fd, data, count);
        // A write of 0 bytes counts as failure; otherwise the loop could spin forever.
        if (put <= 0) return false;
        data += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool PwriteAll(const int fd, const char *data, std::size_t count, std::int64_t offset)
{
    while (count > 0)
    {
        const ssize_t put = ::pwrite(fd, data, count, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        offset += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

ssize_t ReadSome(const int fd, char *buffer, const std::size_t count)
{
    for (;;)
    {
        // May return fewer bytes than asked for; a caller that needs them all has to loop.
        const ssize_t got = ::read(fd, buffer, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

ssize_t WriteSome(const int fd, const char *data, const std::size_t count)
{
    for (;;)
    {
        const ssize_t put = ::write(fd, data, count);
        if (put >= 0 || errno != EINTR) return put;
    }
}

ssize_t PreadSome(const int fd, char *buffer, const std::size_t count, const std::int64_t offset)
{
    for (;;)
    {
        const ssize_t got = ::pread(fd, buffer, count, offset);
        if (got >= 0 || errno != EINTR) return got;
    }
}

namespace
{
    bool statPath(const std::string_view path, struct stat &info)
    {
        // The view need not end in a NUL, so it is copied into a string for stat.
        return !path.empty() && path.find('\0') == std::string_view::npos &&
               ::stat(std::string(path).c_str(), &info) == 0;
    }
} // namespace

bool IsFile(const std::string_view path)
{
    struct stat info
    {
    };
    return statPath(path, info) && S_ISREG(info.st_mode);
}

bool IsFolder(const std::string_view path)
{
    struct stat info
    {
    };
    return statPath(path, info) && S_ISDIR(info.st_mode);
}

void UniqueFd::reset(const int fd)
{
    // Resetting to the descriptor already held must not close it.
    if (m_fd >= 0 && m_fd != fd) ::close(m_fd);
    m_fd = fd;
}

int UniqueFd::close()
{
    const int result = m_fd >= 0 ? ::close(m_fd) : 0;
    // Cleared even when close failed: the number may soon belong to another file, which the
    // destructor would then close.
    m_fd = -1;
    return result;
}

bool ReadWholeFile(const std::string &fileName, std::string &data)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file sets the fail bit on buffer, not on in, so it succeeds with empty data. On
    // failure the caller's data stays untouched.
    if (in.bad()) return false;
    data = buffer.str();
    return true;
}

std::string DecodeText(const std::string &bytes)
{
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const auto encoding = QStringConverter::encodingForData(view);
    if (!encoding || *encoding == QStringConverter::Utf8)
        return bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
    // The decoder skips the mark; an odd last byte of UTF-16 stays in its state and is dropped.
    QStringDecoder decoder(*encoding);
    const QString text = decoder.decode(view);
    return text.toStdString();
}

std::string RealPath(const std::string &path)
{
    if (path.empty() || path.find('\0') != std::string::npos) return {};
    // With a null buffer realpath allocates the result, which has to be freed here.
    char *real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string resolved(real);
    std::free(real);
    return resolved;
}
