#include "server/u_handlerfiles.h"

#include <cstdint>
#include <ctime>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "http/u_httpdate.h"
#include "pages/u_icontype.h"
#include "pages/u_sysfileicons.h"
#include "pages/u_thumbcache.h"
#include "server/u_download.h"
#include "server/u_fileanswer.h"
#include "server/u_httptools.h"
#include "transfers/u_statistics.h"

namespace handler
{
    namespace
    {
        constexpr std::string_view UploadScript = "/icon-cache/quillfen-upload.js";
        // A preview may be kept only by the browser that asked (it needs a login).
        constexpr std::string_view PreviewCaching = "private, max-age=3600";

        bool statPath(const std::string &path, struct stat &info)
        {
            return !path.empty() && !HasNul(path) && ::stat(path.c_str(), &info) == 0;
        }

        std::int64_t modifiedNs(const struct stat &info)
        {
            return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        }

        // An in-memory picture (icon or preview), counted at once.
        TReply SendBytes(const RequestState &state, std::string bytes, std::string contentType)
        {
            if (!state.head) StatsAddBytesWritten(static_cast<std::int64_t>(bytes.size()));
            TReply reply;
            reply.contentType = std::move(contentType);
            reply.body = std::move(bytes);
            return reply;
        }

        // Generated icons change only with the program and the icon theme it ships beside: they carry
        // the time of the program file.
        const std::string &iconsModified()
        {
            static const std::string date = []
            {
                struct stat info
                {
                };
                return HttpDate(::stat("/proc/self/exe", &info) == 0 ? info.st_mtime : ::time(nullptr));
            }();
            return date;
        }
    } // namespace

    TReply SendFile(const RequestState &state, const std::string &path, const bool iconCacheFile)
    {
        DownloadOrder order;
        order.path = path;
        order.rowUser = state.account.user;
        order.speed = state.account.downloadspeed;
        if (!SettingsDontLog(path))
            order.servedLine = state.ip + ", " + state.account.user + "> Served " + state.document;
        FileAnswerSteps steps;
        steps.notModified = !iconCacheFile;
        if (!iconCacheFile)
            steps.refuse = [&]() -> std::optional<TReply>
            {
                if (SettingsFileAllowed(path)) return std::nullopt;
                return SendErrorPage(state, "Not allowed to download " + state.document);
            };
        steps.unsatisfiableLine = state.ip + ", Range not satisfiable: " + state.document;
        return FileAnswer(state.request, std::move(order), steps);
    }

    TReply ServePreview(const RequestState &state, const std::string &localDocument)
    {
        if (!state.loggedIn) return SendLoginPage(state);
        const std::string path = localDocument.substr(PreviewMarker.size() - 1); // keeps its own leading "/"
        struct stat info
        {
        };
        if (!InsideVirtualDirs(state.account, path) || !statPath(path, info) || !S_ISREG(info.st_mode))
            return SendErrorPage(state, "File not found " + state.document + ".");
        const bool jpeg = FindNoCase(path, ".JPG") != std::string::npos;
        if (!jpeg && FindNoCase(path, ".BMP") == std::string::npos)
            return SendErrorPage(state, "Not able to create preview of " + state.document + ".");

        NameValues headers{{"Last-Modified", HttpDate(info.st_mtime)}, {"Cache-Control", std::string(PreviewCaching)}};
        // The browser holds the preview of this version of the picture: nothing is decoded.
        const auto since = ParseHttpDate(state.request.Header("If-Modified-Since"));
        if (since && *since >= static_cast<std::int64_t>(info.st_mtime))
        {
            TReply reply;
            reply.status = 304;
            reply.headers = std::move(headers);
            return reply;
        }
        const ThumbKey key{path, static_cast<std::int64_t>(info.st_size), modifiedNs(info), SettingsThumbWidth(),
                           SettingsThumbHeight()};
        ThumbResult made = ThumbCacheMake(
            key,
            [&]
            {
                DebugLog(state.ip + ", " + state.account.user + "> Made preview " + path + ".");
                return jpeg ? JpegThumbnail(path, key.width, key.height) : BitmapThumbnail(path, key.width, key.height);
            });
        if (made.busy)
        {
            // Every decoding slot stayed taken: the browser may ask again later.
            DebugLog(state.ip + ", Server busy, preview of " + path + " not made.");
            TReply reply = TReply::Text(503, "Server busy, try again.");
            reply.headers.emplace_back("Retry-After", "5");
            return reply;
        }
        std::string picture = std::move(made.bytes);
        if (picture.empty()) return SendErrorPage(state, "Exception on creating preview of " + state.document + ".");
        DebugLog(state.ip + ", " + state.account.user + "> Served preview " + path + ".");
        TReply reply = SendBytes(state, std::move(picture), FileContentType(jpeg ? ".jpg" : ".bmp"));
        reply.headers = std::move(headers);
        AddFileHeaders(reply);
        return reply;
    }

    // Generated file-type icons, open to visitors; the logo and the folder icon are files instead.
    // No reply when the document names no generated icon. A listing names the type
    // ("type" + extension), which never names a file of the icon cache, even with "logo" in it.
    std::optional<TReply> ServeIcon(const RequestState &state, const std::string &local, const std::size_t iconAt)
    {
        if (iconAt == std::string::npos) return std::nullopt;
        const std::string iconName = state.document.substr(iconAt + IconPrefix.size());
        const bool typeAddress = iconName.starts_with(IconTypeName) &&
                                 (iconName.size() == IconTypeName.size() ||
                                  (iconName[IconTypeName.size()] == '.' && iconName.find('/') == std::string::npos));
        const std::size_t lastPart = local.find_last_of("/:");
        const std::string_view name = std::string_view(local).substr(lastPart + 1);
        if (!typeAddress &&
            (name.find("logo") != std::string_view::npos || local.find("FolderExt.bmp") != std::string::npos))
            return std::nullopt;
        std::string bitmap = FileIconBitmap(iconName);
        DebugLog(state.ip + ", Icon-cache: " + iconName);
        TReply reply = SendBytes(state, std::move(bitmap), SettingsMimeType(".bmp"));
        reply.headers.emplace_back("Last-Modified", iconsModified());
        reply.headers.emplace_back("Cache-Control", IconCaching);
        return reply;
    }

    // The upload page's script: the one shipped beside the program (so it is always the program's own
    // version), else a copy in the data folder's icon cache. Open to visitors, like the icons.
    std::optional<TReply> ServeUploadScript(const RequestState &state)
    {
        if (state.document != UploadScript) return std::nullopt;
        const std::string name = std::string(UploadScript.substr(IconPrefix.size()));
        std::string text;
        if (!ReadWholeFile(GetAppFolder() + "icon-cache/" + name, text) &&
            !ReadWholeFile(GetMainpath() + "icon-cache/" + name, text))
            return std::nullopt;
        TReply reply = SendBytes(state, std::move(text), SettingsMimeType(".js"));
        reply.headers.emplace_back("Cache-Control", IconCaching);
        reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return reply;
    }
} // namespace handler
