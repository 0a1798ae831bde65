#include "server/u_zipdownload.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "transfers/u_statistics.h"
#include "transfers/u_zipstream.h"

namespace
{
    class ServedZip final : public TBodyStream
    {
    public:
        ServedZip(std::unique_ptr<ZipStream> zip, std::string servedLine, const bool head)
            : m_zip(std::move(zip))
            , m_servedLine(std::move(servedLine))
            , m_head(head)
        {
        }
        ServedZip(const ServedZip &) = delete;
        ServedZip &operator=(const ServedZip &) = delete;

        ~ServedZip() override
        {
            // Served once the whole archive has been read out (a HEAD answer once its headers are);
            // an archive that broke off or a client gone early logs and counts nothing.
            const bool whole = !m_zip->Broken() && m_zip->Position() == m_zip->Size();
            if (!m_head && !whole) return;
            LogQueueAdd(m_servedLine);
            if (!m_head) StatsAddBytesWritten(m_zip->Size());
        }

        std::int64_t Size() const override { return m_zip->Size(); }
        std::size_t Read(char *buffer, const std::size_t count) override { return m_zip->Read(buffer, count); }
        void SetPause(std::function<void(std::chrono::milliseconds)> pause) override
        {
            m_zip->SetPause(std::move(pause));
        }
        std::size_t PreferredPiece() const override { return m_zip->PreferredPiece(); }

    private:
        std::unique_ptr<ZipStream> m_zip;
        std::string m_servedLine;
        bool m_head = false;
    };

    // What the walk may take in: the real locations of the account's shares, never the data folder,
    // and the file masks of downloads.
    ZipRules rulesFor(const TUserData &account)
    {
        ZipRules rules;
        for (const std::string &entry : SplitList(account.virtualdir))
        {
            const std::size_t equals = entry.find('=');
            if (equals == std::string::npos) continue;
            const std::string folder = entry.substr(equals + 1);
            if (std::string real = RealPath(folder); !real.empty()) rules.shares.push_back(std::move(real));
        }
        const std::string mainpath = GetMainpath();
        if (!mainpath.empty()) rules.excluded = RealPath(mainpath);
        if (rules.excluded.empty()) rules.excluded = RemoveTrailingSlash(mainpath);
        const TSettingsValues settings = SettingsGetAll();
        rules.allowedFiles = settings.allowedfiles;
        rules.deniedFiles = settings.deniedfiles;
        return rules;
    }

    // The last segment of the document: the folder's name as the visitor sees it.
    std::string folderName(const std::string &document)
    {
        const std::string trimmed = RemoveTrailingSlash(document);
        const std::size_t slash = trimmed.rfind('/');
        std::string name = (slash == std::string::npos) ? trimmed : trimmed.substr(slash + 1);
        return name.empty() ? std::string("folder") : name;
    }

    // `attachment` with a plain ASCII name for old clients and the exact name as UTF-8 (RFC 6266).
    std::string contentDisposition(const std::string &fileName)
    {
        std::string plain;
        for (const char c : fileName)
        {
            const auto byte = static_cast<unsigned char>(c);
            plain += (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\' || c == '%') ? '_' : c;
        }
        std::string encoded;
        static constexpr char Hex[] = "0123456789ABCDEF";
        for (const char c : fileName)
        {
            const auto byte = static_cast<unsigned char>(c);
            const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                              (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
            if (keep)
                encoded += c;
            else
            {
                encoded += '%';
                encoded += Hex[byte >> 4];
                encoded += Hex[byte & 0x0F];
            }
        }
        return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
    }
} // namespace

std::optional<TReply> ZipDownload(const TUserData &account, const std::string &ip, const std::string &document,
                                  const std::string &folder, const bool head)
{
    ZipListing listing = ZipWalk(folder, rulesFor(account));
    if (!listing.rootInside) return std::nullopt;
    const std::string name = folderName(document) + ".zip";
    const std::string servedLine = ip + ", " + account.user + "> Served " + document + " as ZIP (" +
                                   std::to_string(listing.files) + " files, " +
                                   SizeText(static_cast<std::int64_t>(listing.size)) + ").";
    auto zip = std::make_unique<ZipStream>(account.user, name, account.downloadspeed, std::move(listing));
    TReply reply;
    reply.contentType = "application/zip";
    reply.headers.emplace_back("Content-Disposition", contentDisposition(name));
    // A served archive runs no script in the server's origin and is never sniffed into another type.
    reply.headers.emplace_back("Content-Security-Policy", "sandbox");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.stream = std::make_unique<ServedZip>(std::move(zip), servedLine, head);
    return reply;
}
