#include "server/u_fileactions.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>

#include "accounts/u_users.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "server/u_httptools.h"
#include "http/u_request.h"

namespace
{
    // Paths are handled as the bytes the listing wrote; Qt is reached only for the trash.

    std::optional<std::string> deleteFile(const std::string &target, const TUserData &account, const std::string &who)
    {
        if (!account.allow_deletefile || !InsideVirtualDirs(account, target))
            return "Not allowed to delete " + target + ".";
        if (!IsFile(target)) return "File not found " + target + ".";
        if (!MoveToTrash(target)) return "Failed to delete " + target + ".";
        LogQueueAdd(who + "File " + target + " deleted.");
        return std::nullopt;
    }

    std::optional<std::string> makeFolder(const std::string &target, const TUserData &account, const std::string &who)
    {
        if (!account.allow_makedirectory || !InsideVirtualDirs(account, target))
            return "Not allowed to make " + target + ".";
        std::error_code error;
        std::filesystem::create_directories(target, error); // existing parents and the folder itself count
        if (!IsFolder(target)) return "Failed to make " + target + ".";
        LogQueueAdd(who + "Directory " + target + " created.");
        return std::nullopt;
    }

    // True when the path is the folder of one of the account's virtual directories.
    bool isVirtualDirFolder(const TUserData &account, const std::string &path)
    {
        for (const std::string &entry : SplitList(account.virtualdir))
        {
            const std::size_t equals = entry.find('=');
            if (equals == std::string::npos) continue;
            const std::string folder = entry.substr(equals + 1);
            if (InsideFolder(folder, path) && InsideFolder(path, folder)) return true;
        }
        return false;
    }

    std::optional<std::string> removeFolder(const std::string &target, const TUserData &account, const std::string &who)
    {
        // A virtual directory's own folder is the share itself, never one of its sub-folders.
        if (!account.allow_deletedirectory || !InsideVirtualDirs(account, target) ||
            isVirtualDirFolder(account, target))
            return "Not allowed to remove " + target + ".";
        if (!IsFolder(target)) return std::nullopt; // nothing to remove: the listing follows without a message
        if (::rmdir(target.c_str()) != 0)           // only an empty folder goes
            return "Failed to remove directory " + target + ".";
        LogQueueAdd(who + "Directory " + target + " removed.");
        return std::nullopt;
    }
} // namespace

bool MoveToTrash(const std::string &path)
{
    const QString name = QFile::decodeName(QByteArray::fromStdString(path));
    // A name that is not valid in the file system's encoding would reach another file.
    if (QFile::encodeName(name).toStdString() != path) return false;
    // Without the data folder's parent Qt places "files" and "info" folders beside the deleted
    // file, inside the shared folder; make sure the home trash can be created instead.
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty() || !QDir().mkpath(dataHome)) return false;
    return QFile::moveToTrash(name);
}

std::optional<std::string> FileAction(const TRequest &request, const TUserData &account, const std::string &addr)
{
    // The hidden fields carry full local paths exactly as the listing wrote them; the HTTP layer's
    // decoding is the only one, so "a+b %41.txt" stays that name.
    const std::string act = request.Param("act");
    const std::string who = addr + ", " + account.user + "> ";
    if (act == "DEL") return deleteFile(request.Param("filename"), account, who);
    if (act == "MKD") return makeFolder(request.Param("curr") + request.Param("dir"), account, who);
    if (act == "RMD") return removeFolder(request.Param("dir"), account, who);
    return std::nullopt;
}
