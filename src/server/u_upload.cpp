#include "server/u_upload.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "server/u_fileactions.h"
#include "server/u_httptools.h"
#include "http/u_request.h"

namespace
{
    // The body is read in pieces of this size, so memory stays small whatever the upload's size.
    constexpr std::size_t ScanPiece = 1024 * 1024;
    // A delimiter line and a file name are short texts; a body whose delimiter or name would be
    // longer than this is not a browser's upload, and holding such a text would cost memory.
    constexpr std::int64_t TextLimit = 64 * 1024;

    // The request body, searched and read by byte offset (counted from 0): a file, or the head a
    // form's body target kept in memory followed by its file.
    class UploadBody
    {
    public:
        // A disposable body (the server's spooled copy) is opened for writing too, so the parts
        // already copied can be released: see release.
        UploadBody(const std::string &path, const bool disposable)
            : m_fd(path.empty() ? -1 : ::open(path.c_str(), (disposable ? O_RDWR : O_RDONLY) | O_CLOEXEC))
            , m_disposable(disposable)
        {
            measure();
        }
        // The head, then the file open at `fd` (a descriptor of the body's own).
        UploadBody(std::string head, UniqueFd fd)
            : m_fd(std::move(fd))
            , m_head(std::move(head))
        {
            measure();
        }

        int fd() const { return m_fd.get(); }
        // Where a body offset at or after the head lies in the file.
        std::int64_t fileOffset(const std::int64_t offset) const
        {
            return offset - static_cast<std::int64_t>(m_head.size());
        }

        // Gives the bytes of a disposable body back to the file system once they are copied, so
        // the page cache drops them instead of writing them to disk beside the saved file.
        void release(const std::int64_t offset, const std::int64_t count) const
        {
            if (m_disposable) ::fallocate(m_fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, count);
        }

        // Offset of the first `needle` at or after `from`; -1 when there is none. The body is read
        // piece by piece; each piece keeps the tail of the one before, so a match across pieces is found.
        std::int64_t find(const std::string_view needle, const std::int64_t from) const
        {
            return find(needle, from, m_size);
        }

        // The same, for a match that ends by `until`.
        std::int64_t find(const std::string_view needle, const std::int64_t from, std::int64_t until) const
        {
            until = std::min(until, m_size);
            if (needle.empty() || from < 0 || from >= until) return -1;
            const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
            std::vector<char> buffer(ScanPiece + needle.size());
            std::size_t kept = 0;       // bytes at the buffer's start carried over from the piece before
            std::int64_t offset = from; // body offset of the next byte to read
            while (offset < until)
            {
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(ScanPiece, until - offset));
                const ssize_t got = readSome(buffer.data() + kept, want, offset);
                if (got <= 0) return -1;
                const std::size_t filled = kept + static_cast<std::size_t>(got);
                const auto begin = buffer.begin();
                const auto found = std::search(begin, begin + static_cast<std::ptrdiff_t>(filled), searcher);
                if (found != begin + static_cast<std::ptrdiff_t>(filled))
                    return offset - static_cast<std::int64_t>(kept) + (found - begin);
                offset += got;
                kept = std::min(filled, needle.size() - 1);
                std::copy(begin + static_cast<std::ptrdiff_t>(filled - kept),
                          begin + static_cast<std::ptrdiff_t>(filled), begin);
            }
            return -1;
        }

        // The bytes from `offset` for `count` bytes (fewer at the end of the body).
        std::string read(const std::int64_t offset, const std::int64_t count) const
        {
            std::string text(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), '\0');
            std::size_t done = 0;
            while (done < text.size())
            {
                const ssize_t got =
                    readSome(text.data() + done, text.size() - done, offset + static_cast<std::int64_t>(done));
                if (got <= 0) break;
                done += static_cast<std::size_t>(got);
            }
            text.resize(done);
            return text;
        }

    private:
        void measure()
        {
            struct stat info
            {
            };
            m_size = static_cast<std::int64_t>(m_head.size());
            if (m_fd.get() >= 0 && ::fstat(m_fd.get(), &info) == 0 && S_ISREG(info.st_mode)) m_size += info.st_size;
        }

        // Some of the bytes from `offset`: from the head, or from the file, never across the two.
        ssize_t readSome(char *data, const std::size_t count, const std::int64_t offset) const
        {
            const auto headSize = static_cast<std::int64_t>(m_head.size());
            if (offset >= headSize) return PreadSome(m_fd.get(), data, count, offset - headSize);
            const auto taken = std::min(count, static_cast<std::size_t>(headSize - offset));
            std::copy_n(m_head.data() + offset, taken, data);
            return static_cast<ssize_t>(taken);
        }

        UniqueFd m_fd;
        bool m_disposable = false;
        std::string m_head;
        std::int64_t m_size = 0;
    };

    // Blanks and control characters (codes 0 to 32) removed at both ends.
    std::string trim(std::string_view text)
    {
        const auto blank = [](const char c) { return static_cast<unsigned char>(c) <= 32; };
        while (!text.empty() && blank(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && blank(text.back()))
            text.remove_suffix(1);
        return std::string(text);
    }

    // Copies `count` bytes of the body's file from file offset `offset` to `out`: inside the kernel
    // where the file systems allow it, else piece by piece.
    bool copyRange(const UploadBody &body, std::int64_t offset, std::int64_t count, const int out)
    {
        bool kernelCopy = true;
        std::vector<char> buffer;
        std::int64_t written = 0; // bytes in `out` so far
        while (count > 0)
        {
            const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count, 64 * ScanPiece));
            if (kernelCopy)
            {
                loff_t from = offset;
                const ssize_t put = ::copy_file_range(body.fd(), &from, out, nullptr, piece, 0);
                if (put > 0)
                {
                    // Start writing the piece to disk now, while the next one is copied, so the
                    // flush before the rename has little left to do.
                    ::sync_file_range(out, written, put, SYNC_FILE_RANGE_WRITE);
                    body.release(offset, put);
                    written += put;
                    offset += put;
                    count -= put;
                    continue;
                }
                if (put < 0 && errno == EINTR) continue;
                if (put == 0) return false; // the body ended early
                if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                    return false;
                kernelCopy = false;
                buffer.resize(ScanPiece);
            }
            const ssize_t got = PreadSome(body.fd(), buffer.data(), std::min(piece, buffer.size()), offset);
            if (got <= 0 || !WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) return false;
            offset += got;
            count -= got;
        }
        return true;
    }

    // Puts the finished temporary file in the target's place without ever replacing a file there;
    // false when a file of that name exists (or the move fails).
    bool renameNoReplace(const std::string &from, const std::string &to)
    {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system without the flag: a hard link fails on an existing name just the same.
        if (::link(from.c_str(), to.c_str()) != 0) return false;
        ::unlink(from.c_str());
        return true;
    }

    bool exists(const std::string &path)
    {
        struct stat info
        {
        };
        return ::lstat(path.c_str(), &info) == 0;
    }

    // Only a file (or a link) is replaced by an upload; a folder of the name stays what it is.
    bool replaceable(const std::string &path)
    {
        struct stat info
        {
        };
        return ::lstat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode));
    }

    using Saved = TUploadPlacement;

    // A posted form's body on its way into the folder it was posted to: its head (up to the first
    // file's content) kept in memory, the rest written to a hidden temporary file in that folder, which
    // the receiver cuts to the content's end and puts in place. Removed with this object unless placed.
    class FormTarget : public TBodyTarget
    {
    public:
        FormTarget(std::string folder, std::string path, UniqueFd fd)
            : m_folder(std::move(folder))
            , m_path(std::move(path))
            , m_fd(std::move(fd))
        {
        }
        ~FormTarget() override
        {
            if (!m_path.empty()) ::unlink(m_path.c_str());
        }

        int Descriptor() const override { return m_fd.get(); }
        std::size_t HeadLimit() const override { return HeadPiece; }

        // The head ends where the receiver finds the first file's content to start (the same
        // searches); a body whose head cannot be told goes to the file whole.
        std::optional<std::size_t> TakeHead(const std::string_view start, const bool last) override
        {
            const auto more = [&]() -> std::optional<std::size_t>
            {
                if (last) return 0;
                return std::nullopt;
            };
            constexpr std::string_view Disposition = "Content-Disposition:";
            const std::size_t disposition = start.find(Disposition);
            if (disposition == std::string_view::npos)
                return start.size() >= TextLimit + Disposition.size() ? std::optional<std::size_t>(0) : more();
            if (disposition > TextLimit) return 0;
            const std::size_t nameField = start.find("filename=\"", disposition + 1);
            if (nameField == std::string_view::npos) return more();
            const std::size_t nameStart = nameField + 10;
            const std::size_t nameEnd = start.find('"', nameStart);
            if (nameEnd == std::string_view::npos) return more();
            const std::size_t blankLine = start.find("\r\n\r\n", nameStart + 1);
            if (blankLine == std::string_view::npos) return more();
            m_head.assign(start.substr(0, blankLine + 4));
            return m_head.size();
        }

        // The receiver's search for the delimiter after the content's start is made on the file as it
        // comes: the delimiter line is the head's first line.
        void Written(const std::uint64_t end) override
        {
            const auto until = static_cast<std::int64_t>(end);
            if (m_head.empty() || m_found >= 0 || until <= m_covered) return;
            if (m_needle.empty())
                m_needle = trim(std::string_view(m_head).substr(0, m_head.find("Content-Disposition:")));
            if (m_needle.empty()) return;
            const UploadBody file(std::string(), UniqueFd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC)));
            const auto overlap = static_cast<std::int64_t>(m_needle.size()) - 1;
            m_found = file.find(m_needle, std::max<std::int64_t>(1, m_covered - overlap), until);
            m_covered = until;
        }

        // The first `needle` at or after `from` in `body` (this target's), from what Written found
        // where it searched for the same from the same place.
        std::int64_t find(const UploadBody &body, const std::string &needle, const std::int64_t from) const
        {
            const auto headSize = static_cast<std::int64_t>(m_head.size());
            if (m_needle.empty() || needle != m_needle || from != headSize + 1) return body.find(needle, from);
            if (m_found >= 0) return headSize + m_found;
            const auto overlap = static_cast<std::int64_t>(needle.size()) - 1;
            return body.find(needle, std::max(from, headSize + m_covered - overlap));
        }

        const std::string &folder() const { return m_folder; }
        const std::string &path() const { return m_path; }
        const std::string &head() const { return m_head; }
        int fd() const { return m_fd.get(); }
        // The file now belongs to its place (or is gone): no longer removed here.
        void placed() { m_path.clear(); }
        int close() { return m_fd.close(); }

    private:
        static constexpr std::size_t HeadPiece = 256 * 1024;
        std::string m_folder; // ending in "/"
        std::string m_path;
        UniqueFd m_fd;
        std::string m_head;
        std::string m_needle;       // the delimiter searched for as the file comes
        std::int64_t m_covered = 0; // the file is searched up to here
        std::int64_t m_found = -1;  // where the first delimiter after its first byte is, once found
    };

    // The account of a live session, by its user name; empty when there is none.
    TUserData sessionAccount(const std::string &user)
    {
        if (user.empty()) return {};
        for (std::int32_t index = 0, count = UsersCount(); index < count; ++index)
        {
            TUserData account = UsersGet(index);
            if (account.user == user) return account;
        }
        return {};
    }

    bool isFormData(std::string_view contentType)
    {
        contentType = contentType.substr(0, contentType.find(';'));
        while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t'))
            contentType.remove_prefix(1);
        while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t'))
            contentType.remove_suffix(1);
        return SameTextAscii(contentType, "multipart/form-data");
    }

    // Replaces the file at `target` by the body's byte range. The bytes go to a temporary file in the
    // target's folder that takes the target's place only when complete and flushed, so a failure
    // leaves the old file (if any) and no temporary file behind. A file it replaces goes to the trash
    // first, so it can be restored like a deleted one; without `mayReplace` an existing file is never
    // touched. `size` receives the new file's size.
    Saved saveRange(const UploadBody &body, const std::int64_t offset, const std::int64_t count,
                    const std::string &target, const bool mayReplace, std::int64_t &size)
    {
        if (!mayReplace && exists(target)) return Saved::NotAllowed;
        const std::string folder = target.substr(0, target.find_last_of('/') + 1);
        std::string temporary;
        UniqueFd out = CreateUploadTemporary(folder, temporary);
        if (out.get() < 0) return Saved::Failed;
        struct stat info
        {
        };
        const bool written = copyRange(body, body.fileOffset(offset), count, out.get()) && ::fsync(out.get()) == 0 &&
                             ::fstat(out.get(), &info) == 0;
        const bool closed = ::close(out.release()) == 0;
        if (!written || !closed)
        {
            ::unlink(temporary.c_str());
            return Saved::Failed;
        }
        const Saved result = PlaceUpload(temporary, target, mayReplace);
        if (result == Saved::Done) size = info.st_size;
        return result;
    }

    // The same for a form that came through a FormTarget: its file already lies in the target's
    // folder with the content at its start, so it is cut after the content, flushed and put in place.
    // Any other layout is copied as above.
    Saved saveForm(FormTarget &form, const UploadBody &body, const std::int64_t offset, const std::int64_t count,
                   const std::string &target, const bool mayReplace, std::int64_t &size)
    {
        const std::string folder = target.substr(0, target.find_last_of('/') + 1);
        if (folder != form.folder() || body.fileOffset(offset) != 0)
            return saveRange(body, offset, count, target, mayReplace, size);
        if (!mayReplace && exists(target)) return Saved::NotAllowed;
        const bool written = ::ftruncate(form.fd(), count) == 0 && ::fsync(form.fd()) == 0;
        if (form.close() != 0 || !written) return Saved::Failed;
        const Saved result = PlaceUpload(form.path(), target, mayReplace);
        form.placed(); // put in place, or removed by PlaceUpload
        if (result == Saved::Done) size = count;
        return result;
    }
} // namespace

std::shared_ptr<TBodyTarget> UploadBodyTarget(const TRequest &head)
{
    if (head.method != "POST" || !isFormData(head.Header("Content-Type")) || head.Header("Content-Length").empty() ||
        !head.Header("Transfer-Encoding").empty())
        return nullptr;
    const TUserData account = sessionAccount(SessionUser(SessionIdFromText(head.Param("CSessionId"))));
    if (account.user.empty() || !account.allow_upload) return nullptr;
    const std::string folder = RequestFolder(account, DocumentToPath(head.document));
    if (folder.empty()) return nullptr;
    std::string path;
    UniqueFd fd = CreateUploadTemporary(folder, path);
    if (fd.get() < 0) return nullptr;
    return std::make_shared<FormTarget>(folder, std::move(path), std::move(fd));
}

std::string UploadBaseName(const std::string &name)
{
    const auto cut = name.find_last_of("/\\:");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool UploadNameAllowed(const TUserData &account, const std::string &name)
{
    // "." and ".." name folders, and a NUL would cut the path short: neither is a file name.
    const bool properName = !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos &&
                            name.find('/') == std::string::npos;
    return properName && account.allow_upload && SettingsFileAllowed(name);
}

UniqueFd CreateUploadTemporary(const std::string &folder, std::string &path)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    UniqueFd out;
    for (int attempt = 0; attempt < 16 && out.get() < 0; ++attempt)
    {
        std::array<char, 17> hex{};
        std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(random()));
        path = folder + ".quillfen-upload-" + hex.data();
        // Mode 0666 lets the process's umask decide, as for any new file.
        out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (out.get() < 0 && errno != EEXIST) break;
    }
    if (out.get() < 0) path.clear();
    return out;
}

TUploadPlacement PlaceUpload(const std::string &temporary, const std::string &target, const bool mayReplace)
{
    Saved result = Saved::Done;
    if (exists(target))
    {
        if (!mayReplace)
            result = Saved::NotAllowed; // made meanwhile by someone else: left alone
        else if (!replaceable(target) || !MoveToTrash(target))
            result = Saved::Failed;
        else
            DebugLog("Replaced file moved to the trash: " + target);
    }
    if (result == Saved::Done && !renameNoReplace(temporary, target))
        result = exists(target) && !mayReplace ? Saved::NotAllowed : Saved::Failed;
    if (result != Saved::Done) ::unlink(temporary.c_str());
    return result;
}

std::int64_t ReceiveUpload(const TRequest &request, const TUserData &account, const std::string &folder,
                           const std::string &addr, std::string &fileName)
{
    fileName.clear();
    const std::string who = addr + ", " + account.user + "> ";
    auto *form = dynamic_cast<FormTarget *>(request.bodyTarget.get());
    const UploadBody body = form
                                ? UploadBody(form->head(), UniqueFd(::open(form->path().c_str(), O_RDONLY | O_CLOEXEC)))
                                : UploadBody(request.bodyFile, request.bodyIsSpool);

    // The delimiter line of the first part is what precedes its first header.
    // A delimiter line longer than TextLimit fails the same way, so the search stops there: a large
    // body that is no upload is not read through.
    constexpr std::string_view Disposition = "Content-Disposition:";
    const std::int64_t disposition =
        body.find(Disposition, 0, TextLimit + static_cast<std::int64_t>(Disposition.size()));
    if (disposition < 0 || disposition > TextLimit)
    {
        LogQueueAdd(who + "Failed to retrieve boundary string.");
        return -1;
    }
    const std::string boundary = trim(body.read(0, disposition));
    DebugLog("boundary = \"" + boundary + "\"");

    const std::int64_t nameField = body.find("filename=\"", disposition + 1);
    if (nameField < 0)
    {
        LogQueueAdd(who + "Failed to locate end of file name.");
        return -1;
    }
    const std::int64_t nameStart = nameField + 10;
    const std::int64_t nameEnd = body.find("\"", nameStart); // an empty name ends where it starts
    if (nameEnd < 0 || nameEnd - nameStart > TextLimit)
    {
        LogQueueAdd(who + "Failed to locate end of file name.");
        return -1;
    }
    const std::string name = UploadBaseName(body.read(nameStart, nameEnd - nameStart));
    fileName = name;
    DebugLog("filename = \"" + name + "\"");

    if (!UploadNameAllowed(account, name))
    {
        LogQueueAdd(who + "Not allowed to upload " + name);
        return -1;
    }

    const std::int64_t blankLine = body.find("\r\n\r\n", nameStart + 1);
    if (blankLine < 0)
    {
        LogQueueAdd(who + "Failed to locate content start");
        return -1;
    }
    const std::int64_t start = blankLine + 4;
    // The content ends at the CR LF before the next delimiter line; a delimiter that leaves no room
    // for that CR LF is not the end of this content.
    const std::int64_t next = form ? form->find(body, boundary, start + 1) : body.find(boundary, start + 1);
    const std::int64_t end = next - 2;
    if (next < 0 || end < start)
    {
        LogQueueAdd(who + "Failed to locate content end");
        return -1;
    }
    DebugLog("file size via parsing is " + std::to_string(end - start) + " bytes");

    // Only into the folder the upload was posted to: an address that names no folder of the account
    // saves nothing anywhere.
    std::string target = folder;
    if (!target.empty() && target.back() != '/') target += '/';
    target += name;
    if (folder.empty() || !InsideVirtualDirs(account, target))
    {
        LogQueueAdd(who + "Not allowed to upload " + name);
        return -1;
    }

    // Replacing a file loses its content, which only an account that may delete files may do.
    std::int64_t size = 0;
    const Saved saved = form ? saveForm(*form, body, start, end - start, target, account.allow_deletefile, size)
                             : saveRange(body, start, end - start, target, account.allow_deletefile, size);
    if (saved == Saved::NotAllowed)
    {
        LogQueueAdd(who + "Not allowed to upload " + name);
        return -1;
    }
    if (saved == Saved::Failed)
    {
        LogQueueAdd(who + "Exception on saving " + name);
        return -1;
    }
    DebugLog("debug: file saved (" + std::to_string(size) + ")");
    LogQueueAdd(who + "File " + name + " received (" + SizeText(size) + ").");
    return std::max<std::int64_t>(size, 1); // an empty file is saved too
}
