/*
 * Receives files in parts by the tus protocol and puts each into its folder once it is whole. POST
 * creates a staging file and a table entry; for a PATCH, ResumableBodyTarget checks the request
 * head, marks the upload busy and hands out a descriptor, and HandleResumable answers afterwards
 * from what was written. The staging file's size is the upload's offset and is not stored anywhere
 * else. Destroying the body target clears the busy mark. ResumableTick has to be called repeatedly
 * to expire uploads, refresh transfer rows and clear leftover files. The table is shared by all of
 * these under one lock.
 */
#include "server/u_resumable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "config/u_clock.h"
#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "http/u_httpdate.h"
#include "server/u_httptools.h"
#include "server/u_tusprotocol.h"
#include "server/u_upload.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

namespace
{
    constexpr std::int64_t ExpirySeconds = 24 * 60 * 60;        // after the last part
    constexpr std::int64_t DiskReserve = std::int64_t{1} << 30; // left free on the disk
    // Half the positive range of the signed 64-bit type; POST refuses a larger declared length.
    constexpr std::int64_t LengthLimit = std::int64_t{1} << 62;
    constexpr auto RowLinger = std::chrono::seconds(30); // a transfer row outlives the last part by this

    std::int64_t unixNow()
    {
        return static_cast<std::int64_t>(std::time(nullptr));
    }

    std::int64_t realFreeSpace(const std::string &path)
    {
        struct statvfs info
        {
        };
        // A failed query counts as a full disk, so parts and files with content are refused rather
        // than written blindly.
        if (::statvfs(path.c_str(), &info) != 0) return 0;
        // f_bavail leaves out the blocks kept for the superuser and is counted in units of
        // f_frsize: 1000 blocks of 4096 bytes give 4096000.
        return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    }

    // Wall-clock seconds for the expiry; ResumableSetClock replaces the source.
    ClockSeam<std::int64_t> g_clock{unixNow};

    struct FreeSpaceSeam
    {
        std::mutex lock; // a leaf lock
        std::function<std::int64_t(const std::string &)> source;
    };
    FreeSpaceSeam g_freeSpace;

    // What may still be written on the file system that holds `path`, keeping the reserve free.
    std::int64_t room(const std::string &path)
    {
        std::function<std::int64_t(const std::string &)> source;
        {
            const std::scoped_lock lock{g_freeSpace.lock};
            // The function is copied so that it runs after the lock is released; the lock stays a
            // leaf whatever the function does.
            source = g_freeSpace.source;
        }
        const std::int64_t free = source ? source(path) : realFreeSpace(path);
        // With 5 GiB free this gives 4 GiB; with 512 MiB free the difference is negative and
        // becomes 0.
        return std::max<std::int64_t>(free - DiskReserve, 0);
    }

    // One running upload. HandleResumable and ResumableTick work on copies taken under the table
    // lock, so a change lasts only when it is made to the entry in the table itself.
    struct Upload
    {
        std::string user;
        std::string folder;  // the target folder, ending in "/"
        std::string name;    // the file name in it
        std::string staging; // the staging file
        std::int64_t length = 0;
        std::int64_t lastPart = 0; // Unix seconds of the creation or the last part
        bool busy = false;         // a PATCH is writing
        // 0 while the transfer table has no row for this upload. A taken PATCH creates the row,
        // and ResumableTick resets the id when it stops the row of an idle upload.
        std::int32_t transferId = 0;
        // Row times use the steady clock, so a change of the system time bends neither the elapsed
        // time nor the linger.
        std::chrono::steady_clock::time_point rowStart{};
        std::chrono::steady_clock::time_point lastActive{};
    };

    // The table of running uploads, keyed by id. Its lock comes after the session and account locks
    // and before the transfer table's and the log's.
    struct Table
    {
        std::mutex lock;
        std::map<std::string, Upload> items;
    };
    Table g_table;

    std::int64_t fileSize(const std::string &path)
    {
        struct stat info
        {
        };
        // A missing staging file reads as offset 0, the same as an empty one.
        return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
    }

    // The account's staging folder: the data folder's "uploads" + the account name in hexadecimal (any
    // name makes one plain folder name).
    std::string stagingFolder(const std::string &user)
    {
        // sodium_bin2hex writes two digits per byte and a closing NUL, hence the extra byte that
        // pop_back drops again. The name "ab" becomes "6162"; an empty name becomes "-", so the
        // path still has a folder of its own.
        std::string hex(user.size() * 2 + 1, '\0');
        sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char *>(user.data()), user.size());
        hex.pop_back();
        return GetMainpath() + "uploads/" + (hex.empty() ? "-" : hex) + "/";
    }

    std::string expiresText(const std::int64_t lastPart)
    {
        return HttpDate(lastPart + ExpirySeconds);
    }

    bool isFolder(const std::string &path)
    {
        struct stat info
        {
        };
        // The NUL test comes before stat, which would see the path only up to the NUL and could
        // confirm a different folder.
        return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 &&
               S_ISDIR(info.st_mode);
    }

    bool present(const std::string &path)
    {
        struct stat info
        {
        };
        // lstat does not follow links, so a symbolic link counts as present even when its target
        // is gone.
        return ::lstat(path.c_str(), &info) == 0;
    }

    // The receiver's rules for a file `name` in `folder` of the account: the name, the upload right and
    // the masks, a folder inside the account's shares (no "." or ".." segment, never the data folder),
    // and the delete right to replace a file. The receiver's line is queued for a refusal.
    bool admitted(const TUserData &account, const std::string &folder, const std::string &name, const std::string &who)
    {
        const std::string target = folder + name;
        // The tests stop at the first failure. The delete right matters only when something
        // already has the target's name: without it an account can add new files but replace none.
        const bool allowed = UploadNameAllowed(account, name) && isFolder(folder) && !HasDotSegment(folder) &&
                             InsideVirtualDirs(account, target) && (!present(target) || account.allow_deletefile);
        if (!allowed) LogQueueAdd(who + "Not allowed to upload " + name);
        return allowed;
    }

    // Ends an upload for any reason: completion, DELETE or expiry. The entry leaves the table
    // first, so a second call for the same id finds nothing and returns. The caller must not hold
    // the table lock, which is taken here and is not recursive.
    void removeUpload(const std::string &id)
    {
        Upload gone;
        {
            const std::scoped_lock lock{g_table.lock};
            const auto it = g_table.items.find(id);
            if (it == g_table.items.end()) return;
            gone = it->second;
            g_table.items.erase(it);
        }
        ::unlink(gone.staging.c_str());
        // The copy is used here because the entry is already erased, and the lock is no longer
        // held during the file and transfer calls.
        if (gone.transferId != 0) TransferStop(gone.transferId, gone.folder + gone.name);
    }

    // Copies the whole staging file into `out`: inside the kernel where it can.
    bool copyAll(const int in, const int out)
    {
        // Starts with the kernel's copy and changes at most once to reading and writing through a
        // buffer.
        bool kernelCopy = true;
        std::vector<char> buffer;
        for (;;)
        {
            if (kernelCopy)
            {
                // The null offsets make the call use and advance the descriptors' own positions.
                // If a later round falls back to the buffer, it goes on where the kernel stopped
                // instead of copying from the start again.
                const ssize_t put = ::copy_file_range(in, nullptr, out, nullptr, 64 * 1024 * 1024, 0);
                if (put > 0) continue;
                // Zero means the end of the input, so everything has been copied.
                if (put == 0) return true;
                if (errno == EINTR) continue;
                // These errors say that the call does not work for this pair of files, which the
                // buffer loop can still copy. Others, such as a full disk, end the copy as failed.
                if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                    return false;
                kernelCopy = false;
                buffer.resize(1024 * 1024);
            }
            const ssize_t got = ReadSome(in, buffer.data(), buffer.size());
            if (got == 0) return true;
            if (got < 0 || !WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) return false;
        }
    }

    // The whole file arrived: the receiver's rules once more, then into its folder, replacing a file
    // of the name as the receiver does. The upload ends whatever the outcome.
    TReply complete(const std::string &id, const Upload &upload, const TUserData &account, const std::string &who,
                    NameValues headers)
    {
        const std::string target = upload.folder + upload.name;
        // Rights, shares and the folder itself may have changed since POST, perhaps hours ago, so
        // the earlier answer is not relied on.
        if (!admitted(account, upload.folder, upload.name, who))
        {
            removeUpload(id);
            return tus::Refusal(403, "Not allowed to upload " + upload.name);
        }
        // Flushed where it is, then moved next to its target (a rename on one file system, else a copy
        // that is flushed), then put in place.
        std::string temporary;
        // The temporary file lies in the target's folder, so the bytes can cross to another file
        // system before the target's name is touched.
        UniqueFd out = CreateUploadTemporary(upload.folder, temporary);
        bool moved = false;
        {
            UniqueFd in(::open(upload.staging.c_str(), O_RDONLY | O_CLOEXEC));
            // The data is flushed before any rename; otherwise a crash could leave the final name
            // on a file whose content never reached the disk.
            if (out.get() >= 0 && in.get() >= 0 && ::fsync(in.get()) == 0)
            {
                // On one file system the rename replaces the empty temporary file with the full
                // staging file and copies no data. Only EXDEV, meaning two file systems, leads to
                // the copy; other errors leave moved false.
                if (::rename(upload.staging.c_str(), temporary.c_str()) == 0)
                    moved = true;
                else if (errno == EXDEV)
                    moved = copyAll(in.get(), out.get()) && ::fsync(out.get()) == 0;
            }
        }
        // Some file systems report a write error only at close, so a failed close keeps the file
        // from being placed.
        const bool closed = out.get() < 0 || ::close(out.release()) == 0;
        TUploadPlacement placed = TUploadPlacement::Failed;
        if (moved && closed)
            placed = PlaceUpload(temporary, target, account.allow_deletefile);
        else if (!temporary.empty())
            ::unlink(temporary.c_str());
        // After a rename the staging path no longer exists and the unlink inside does nothing;
        // after a copy or a failure it deletes the staging file. A client cannot resume after a
        // failed placement and has to start a new upload.
        removeUpload(id);
        if (placed == TUploadPlacement::NotAllowed)
        {
            LogQueueAdd(who + "Not allowed to upload " + upload.name);
            return tus::Refusal(403, "Not allowed to upload " + upload.name);
        }
        if (placed != TUploadPlacement::Done)
        {
            LogQueueAdd(who + "Exception on saving " + upload.name);
            return tus::Refusal(500, "Exception on saving " + upload.name);
        }
        DebugLog("debug: file saved (" + std::to_string(upload.length) + ")");
        LogQueueAdd(who + "File " + upload.name + " received (" + SizeText(upload.length) + ").");
        return tus::Answer(204, std::move(headers));
    }

    // A PATCH's body goes into the staging file through this; letting it go records what arrived.
    class PartTarget : public TBodyTarget
    {
    public:
        PartTarget(std::string id, UniqueFd fd, const std::int64_t start, const std::uint64_t limit)
            : m_id(std::move(id))
            , m_fd(std::move(fd))
            , m_start(start)
            , m_limit(limit)
        {
        }
        // Runs however the request ended, so a broken connection still frees the upload for the
        // next PATCH.
        ~PartTarget() override
        {
            struct stat info
            {
            };
            // The file's size tells what arrived, even for a part cut short: a start of 1000 and
            // an end of 1500 count 500 bytes. If fstat fails, nothing is counted.
            const std::int64_t end = ::fstat(m_fd.get(), &info) == 0 ? info.st_size : m_start;
            StatsAddBytesRead(std::max<std::int64_t>(end - m_start, 0));
            // The part starts on its way to the disk now, while the next one comes, so the one flush
            // at completion has little left to do (parts themselves are not flushed one by one).
            if (end > m_start) ::sync_file_range(m_fd.get(), m_start, end - m_start, SYNC_FILE_RANGE_WRITE);
            const std::scoped_lock lock{g_table.lock};
            const auto it = g_table.items.find(m_id);
            // Completion or a DELETE may have removed the entry while this target was still alive;
            // then there is no busy mark to clear.
            if (it == g_table.items.end()) return;
            it->second.busy = false;
            it->second.lastPart = g_clock.now();
            it->second.lastActive = std::chrono::steady_clock::now();
        }
        int Descriptor() const override { return m_fd.get(); }
        std::uint64_t Limit() const override { return m_limit; }
        const std::string &id() const { return m_id; }
        // Gives the size of the whole staging file, not of this part: 500 bytes after a start of
        // 1000 return 1500, which is the new offset.
        std::int64_t written() const
        {
            struct stat info
            {
            };
            return ::fstat(m_fd.get(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : m_start;
        }

    private:
        std::string m_id;
        UniqueFd m_fd;
        std::int64_t m_start;
        std::uint64_t m_limit;
    };

    // A PATCH whose body is not wanted: it is dropped, and the handler answers why.
    class Refused : public TBodyTarget
    {
    public:
        int Descriptor() const override { return -1; }
    };

    bool isPartType(const std::string &contentType)
    {
        std::string_view type = contentType;
        // Parameters after ";" are cut off, and the loop below drops the blanks left before it.
        // Without a ";" find returns npos and the whole text stays.
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ')
            type.remove_suffix(1);
        return SameTextAscii(type, "application/offset+octet-stream");
    }

    // Why a PATCH without a taken body cannot go on (0: it can); the checks of the body target hook.
    int partProblem(const TRequest &request, const Upload &upload, const std::string &user, const std::int64_t offset)
    {
        // Another account's upload gets the same 404 as an unknown id. ResumableBodyTarget checks
        // nothing else about the owner, so this test must stay.
        if (upload.user != user) return 404;
        if (request.Header("Tus-Resumable") != tus::Version) return 412;
        if (!isPartType(request.Header("Content-Type"))) return 415;
        const auto claimed = tus::Number(request.Header("Upload-Offset"));
        if (!claimed) return 400;
        // A part must begin exactly where the file ends, and only one may be written at a time; a
        // repeated or skipped part gets 409.
        if (upload.busy || *claimed != offset) return 409;
        const std::string lengthText = request.Header("Content-Length");
        // A missing Content-Length counts as 0, so a body sent without a length passes the two
        // size tests below. For such a body the target's Limit carries the bound.
        const auto length = lengthText.empty() ? std::optional<std::int64_t>(0) : tus::Number(lengthText);
        if (!length) return 400;
        // With a length of 1000 and an offset of 600, a part of 400 fits and one of 401 gets 413.
        if (*length > upload.length - offset) return 413;
        if (*length > room(upload.staging)) return 507;
        return 0;
    }
} // namespace

bool IsResumableDocument(const std::string_view document)
{
    // After the route must come the end or a "/", so a longer name that merely begins like the
    // route does not match.
    return document.starts_with(tus::Route) &&
           (document.size() == tus::Route.size() || document[tus::Route.size()] == '/');
}

std::shared_ptr<TBodyTarget> ResumableBodyTarget(const TRequest &head)
{
    // Null means the document does not belong to this protocol. Requests on the route get a
    // target, and those whose body is not wanted get Refused.
    if (!IsResumableDocument(head.document)) return nullptr;
    const std::string id = tus::IdOf(head.document);
    // The session is looked up before the table lock is taken, as the lock order demands.
    const std::string user = SessionUser(SessionIdFromText(head.Param("CSessionId")));
    if (head.method != "PATCH" || id.empty() || user.empty()) return std::make_shared<Refused>();
    // Held from the checks until busy is set; otherwise two PATCHes with the same offset could
    // both pass and write over each other.
    const std::scoped_lock lock{g_table.lock};
    const auto it = g_table.items.find(id);
    if (it == g_table.items.end()) return std::make_shared<Refused>();
    Upload &upload = it->second;
    const std::int64_t offset = fileSize(upload.staging);
    if (partProblem(head, upload, user, offset) != 0) return std::make_shared<Refused>();
    UniqueFd fd(::open(upload.staging.c_str(), O_WRONLY | O_CLOEXEC));
    // The file is opened without O_APPEND, so the position must be moved to its end before the
    // part is written.
    if (fd.get() < 0 || ::lseek(fd.get(), offset, SEEK_SET) != offset) return std::make_shared<Refused>();
    // Set only after the last refusal. From here on PartTarget's destructor is what clears it, and
    // a return without one would leave the upload busy for good.
    upload.busy = true;
    upload.lastActive = std::chrono::steady_clock::now();
    // True for the first part and again after ResumableTick stopped the row during a pause; the
    // row then gets a new id and a new start time.
    if (upload.transferId == 0)
    {
        upload.transferId = TransferNewId();
        upload.rowStart = upload.lastActive;
        TransferUpdate(upload.user, upload.folder + upload.name, 0, upload.transferId, upload.length, offset);
    }
    // If 400 bytes are missing but only 250 may be written to the disk, the limit is 250.
    const std::int64_t limit = std::min(upload.length - offset, room(upload.staging));
    return std::make_shared<PartTarget>(id, std::move(fd), offset, static_cast<std::uint64_t>(limit));
}

TReply HandleResumable(const TRequest &request, const TUserData &account, const bool loggedIn, const std::string &ip)
{
    const std::string &method = request.method;
    const std::string who = ip + ", " + account.user + "> ";
    // Answered before the login and version checks, so a client can learn the supported version
    // first.
    if (method == "OPTIONS")
        return tus::Answer(
            204, {{"Tus-Version", std::string(tus::Version)}, {"Tus-Extension", "creation,termination,expiration"}});
    if (!loggedIn) return tus::Refusal(403, "Not logged in.");
    if (request.Header("Tus-Resumable") != tus::Version)
        return tus::Refusal(412, "Tus-Resumable " + std::string(tus::Version) + " only.");

    if (method == "POST")
    {
        if (request.document != tus::Route && request.document != std::string(tus::Route) + "/")
            return tus::Refusal(404, "Not found.");
        const auto length = tus::Number(request.Header("Upload-Length"));
        if (!length || *length > LengthLimit) return tus::Refusal(400, "Upload-Length is required.");
        std::string filename, folder;
        if (!tus::ReadMetadata(request.Header("Upload-Metadata"), filename, folder))
            return tus::Refusal(400, "Upload-Metadata needs filename and curr.");
        const std::string name = UploadBaseName(filename);
        // Paths are built by plain joining: without the slash, "docs" and "a.txt" would become
        // "docsa.txt".
        if (!folder.empty() && folder.back() != '/') folder += '/';
        if (!admitted(account, folder, name, who)) return tus::Refusal(403, "Not allowed to upload " + name);
        if (*length > room(folder)) return tus::Refusal(507, "Not enough free space for " + name + ".");

        const std::string staging = stagingFolder(account.user);
        ::mkdir((GetMainpath() + "uploads").c_str(), 0700);
        ::mkdir(staging.c_str(), 0700);
        ::chmod(staging.c_str(), 0700);
        std::string id;
        Upload upload{account.user, folder, name, {}, *length, g_clock.now()};
        {
            const std::scoped_lock lock{g_table.lock};
            // O_EXCL refuses an id whose staging file exists, and the table refuses one in use.
            // Either clears the id for another try; after four failures it stays empty and the
            // request ends with 500.
            for (int attempt = 0; attempt < 4 && id.empty(); ++attempt)
            {
                id = tus::NewId();
                upload.staging = staging + id;
                UniqueFd file(::open(upload.staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
                if (file.get() < 0 || g_table.items.contains(id)) id.clear();
            }
            if (!id.empty()) g_table.items.emplace(id, upload);
        }
        if (id.empty())
        {
            LogQueueAdd(who + "Exception on saving " + name);
            return tus::Refusal(500, "Exception on saving " + name);
        }
        DebugLog(ip + ", resumable upload " + id + " of " + folder + name + " (" + std::to_string(*length) + ")");
        NameValues headers{{"Location", std::string(tus::Route) + "/" + id},
                           {"Upload-Expires", expiresText(upload.lastPart)}};
        if (*length == 0)
        {
            // Nothing to wait for: the empty file is placed at once.
            TReply reply = complete(id, upload, account, who, std::move(headers));
            // complete reports success as 204, but a POST that created an upload answers 201.
            // Refusals keep their own status.
            if (reply.status == 204) reply.status = 201;
            return reply;
        }
        return tus::Answer(201, std::move(headers));
    }

    const std::string id = tus::IdOf(request.document);
    // The rest works on a copy, because removeUpload and complete take the table lock again and
    // must find it free.
    Upload upload;
    {
        const std::scoped_lock lock{g_table.lock};
        const auto it = id.empty() ? g_table.items.end() : g_table.items.find(id);
        if (it == g_table.items.end() || it->second.user != account.user) return tus::Refusal(404, "Not found.");
        upload = it->second;
    }

    if (method == "HEAD")
        return tus::Answer(200, {{"Upload-Offset", std::to_string(fileSize(upload.staging))},
                                 {"Upload-Length", std::to_string(upload.length)},
                                 {"Upload-Expires", expiresText(upload.lastPart)}});
    if (method == "DELETE")
    {
        removeUpload(id);
        return tus::Answer(204);
    }
    if (method != "PATCH") return tus::Refusal(405, "Method not allowed.");

    // The cast gives null for a Refused target and for no target at all; both go on to the branch
    // that finds the reason.
    const auto *part = dynamic_cast<const PartTarget *>(request.bodyTarget.get());
    std::int64_t offset = 0;
    // The id is compared so that the offset is taken only from a target that wrote to this very
    // upload.
    if (part && part->id() == id)
        offset = part->written();
    else
    {
        // No body was taken: say why, or (an empty part) answer the offset.
        offset = fileSize(upload.staging);
        if (const int problem = partProblem(request, upload, account.user, offset))
            return tus::Refusal(problem, problem == 409 ? "Upload-Offset " + std::to_string(offset) + " expected."
                                                        : "The part cannot be taken.");
        // A part that should have been taken was not (the staging file could not be opened, or the
        // upload changed meanwhile): the client asks for the offset again.
        if ((!request.Header("Content-Length").empty() && request.Header("Content-Length") != "0") ||
            !request.Header("Transfer-Encoding").empty())
            return tus::Refusal(409, "The part was not taken; ask for the offset again.");
    }
    // The expiry sent to the client counts from now. The table's own time follows when the body
    // target is destroyed.
    const std::int64_t lastPart = g_clock.now();
    NameValues headers{{"Upload-Offset", std::to_string(offset)}, {"Upload-Expires", expiresText(lastPart)}};
    // The part that reaches the declared length also triggers placing the file. The entry is then
    // gone before the body target's destructor looks for it.
    if (offset >= upload.length) return complete(id, upload, account, who, std::move(headers));
    return tus::Answer(204, std::move(headers));
}

void ResumableTick()
{
    // Expiry is measured by the replaceable wall clock, the transfer rows by the steady clock.
    const std::int64_t now = g_clock.now();
    const auto steadyNow = std::chrono::steady_clock::now();
    std::vector<std::string> expired;
    std::vector<Upload> rowsToStop;
    std::vector<Upload> rowsToUpdate;
    std::vector<std::string> known;
    {
        // Under the lock the work is only sorted into lists. Removing, stopping and measuring
        // files come later, as removeUpload needs the lock itself.
        const std::scoped_lock lock{g_table.lock};
        for (auto &[id, upload] : g_table.items)
        {
            known.push_back(upload.staging);
            // lastPart moves only when a part ends, so a very long part could look expired; the
            // busy test protects it. An age of exactly 24 hours is still kept.
            if (!upload.busy && now - upload.lastPart > ExpirySeconds)
                expired.push_back(id);
            else if (upload.transferId != 0 && !upload.busy && steadyNow - upload.lastActive > RowLinger)
            {
                // Copied before the id is reset, since TransferStop below needs the old id.
                rowsToStop.push_back(upload);
                upload.transferId = 0;
            }
            else if (upload.transferId != 0)
                rowsToUpdate.push_back(upload);
        }
    }
    for (const std::string &id : expired)
    {
        DebugLog("Resumable upload " + id + " expired.");
        removeUpload(id);
    }
    for (const Upload &upload : rowsToStop)
        TransferStop(upload.transferId, upload.folder + upload.name);
    for (const Upload &upload : rowsToUpdate)
    {
        // The row takes 32-bit milliseconds, so the elapsed time stays at the maximum after about
        // 24.8 days instead of overflowing.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow - upload.rowStart).count();
        TransferUpdate(upload.user, upload.folder + upload.name,
                       static_cast<std::int32_t>(std::min<std::int64_t>(elapsed, INT32_MAX)), upload.transferId,
                       upload.length, fileSize(upload.staging));
    }

    // Staging files of no upload (an earlier run's) are removed once they are a day old.
    const std::string mainpath = GetMainpath();
    // Without a data folder the path below would be a plain "uploads" in the working directory,
    // and files there could be deleted.
    if (mainpath.empty()) return;
    std::error_code ec;
    const std::filesystem::path uploads = mainpath + "uploads";
    if (!std::filesystem::is_directory(uploads, ec)) return;
    // binary_search below needs the list sorted.
    std::ranges::sort(known);
    for (const auto &folder : std::filesystem::directory_iterator(uploads, ec))
    {
        std::error_code inner;
        if (!folder.is_directory(inner)) continue;
        for (const auto &file : std::filesystem::directory_iterator(folder.path(), inner))
        {
            const std::string path = file.path().string();
            // Compared as text: both sides are the data folder, "uploads", the account's folder
            // and the id, so stagingFolder and this walk must keep spelling the path alike.
            if (std::ranges::binary_search(known, path)) continue;
            struct stat info
            {
            };
            // An upload created after the list was taken is missing from it, but its file is too
            // new to be removed. A file that cannot be examined is left alone.
            if (::lstat(path.c_str(), &info) == 0 && now - static_cast<std::int64_t>(info.st_mtime) > ExpirySeconds)
                ::unlink(path.c_str());
        }
    }
}

std::size_t ResumableCount()
{
    const std::scoped_lock lock{g_table.lock};
    return g_table.items.size();
}

void ResumableSetClock(std::function<std::int64_t()> now)
{
    g_clock.set(std::move(now));
}

// An empty function brings back the real query, since room falls back to statvfs when no source is
// set.
void ResumableSetFreeSpace(std::function<std::int64_t(const std::string &path)> freeSpace)
{
    const std::scoped_lock lock{g_freeSpace.lock};
    g_freeSpace.source = std::move(freeSpace);
}
