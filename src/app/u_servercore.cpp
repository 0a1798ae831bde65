#include "app/u_servercore.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "accounts/u_sharelinks.h"
#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "pages/u_sysfileicons.h"
#include "server/u_certificate.h"
#include "server/u_handler.h"
#include "server/u_resumable.h"
#include "server/u_upload.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

namespace
{
    // A step of start-up or shut-down that fails is written to the debug log as the GUI's last-resort
    // handler would, and the next step still runs: one unwritable file must not cost the others.
    void guarded(const std::function<void()> &step)
    {
        if (!step) return;
        try
        {
            step();
        }
        catch (...)
        {
            DebugLogException(std::current_exception());
        }
    }

    // The certificate for HTTPS: the owner's own pair when the settings name one (read again at every
    // start, so a renewed certificate needs only a restart of the server), else the self-signed pair
    // in the data folder, made or renewed as needed.
    bool loadCertificate(ServerCertificate &certificate, std::string &reason)
    {
        const std::string certFile = SettingsCertFile();
        const std::string keyFile = SettingsKeyFile();
        if (!certFile.empty() || !keyFile.empty())
        {
            if (certFile.empty() || keyFile.empty())
            {
                reason = certFile.empty() ? "no certificate file is set for the key file " + keyFile
                                          : "no key file is set for the certificate file " + certFile;
                return false;
            }
            return LoadCertificate(certFile, keyFile, certificate, reason);
        }
        bool made = false;
        if (!SelfSignedCertificate(GetMainpath(), certificate, reason, &made)) return false;
        if (made) LogQueueAdd("HTTPS certificate made: " + GetMainpath() + "cert.pem.");
        return true;
    }

    // Why the listener could not open `port`, in words an owner can act on; `error` is the system's
    // text for the failed call (strerror). Empty when there is nothing to add.
    std::string listenFailureReason(const std::uint16_t port, const std::string &error)
    {
        const std::string name = "Port " + std::to_string(port);
        if (error.empty()) return {};
        if (port < 1024 && (error == std::strerror(EACCES) || error == std::strerror(EPERM)))
            return name + " needs the right to bind privileged ports: choose a port above 1023 or install the package.";
        if (error == std::strerror(EADDRINUSE)) return name + " is used by another program.";
        return name + " could not be opened: " + error + ".";
    }
} // namespace

TServerCore::TServerCore()
    : m_handler([](const TRequest &request) { return HandleRequest(request); })
    , m_answerAtOnce(AnsweredAtOnce)
{
}

TServerCore::~TServerCore()
{
    m_server.Stop();
}

void TServerCore::Startup(const std::string &programFile, const std::function<void()> &loadWindowPositions)
{
    m_firsttime = true;
    // The tables, each empty, in this order.
    LogQueueInit();
    SettingsInit();
    UsersInit();
    TransfersInit();
    StatsInit();
    ChatRoomsInit();
    SessionsInit();
    SharesInit();
    IconCacheInit();
    m_started = true;

    PrepareFolders(programFile); // data and application folders, launch lines, icon-cache, SettingsLoad
    const std::string folder = GetMainpath();
    guarded(
        [&]
        {
            if (UsersLoad(folder)) LogQueueAdd("User manager loaded (" + std::to_string(UsersCount()) + " accounts).");
        });
    guarded([&] { SharesLoad(folder); });
    guarded([&] { StatsLoad(folder); });
    guarded(loadWindowPositions);
    guarded([] { ChatRoomsLoad(); });
}

void TServerCore::FirstActivation(const ActivationHooks &hooks)
{
    if (!m_firsttime) return;
    m_firsttime = false; // set first, so that a modal update window cannot run this twice
    if (!SettingsDisableUpdateCheck() && hooks.updateAvailable && hooks.updateAvailable() && hooks.showUpdate)
        hooks.showUpdate();
    if (SettingsMinimizeOnStart() && hooks.minimize) hooks.minimize();
    if (SettingsStartOnStartup() && !Running())
    {
        ToggleServer();
        if (!Running() && hooks.startFailed) hooks.startFailed();
    }
}

void TServerCore::ToggleServer()
{
    m_starttime = 0;
    if (m_server.Running())
    {
        guarded([this] { m_server.Stop(); }); // an error while stopping is ignored
        LogQueueAdd("Server stopped.");
    }
    else
    {
        m_server.SetServerName(SettingsServerName());
        m_server.SetHandler(m_handler);
        m_server.SetAnswerAtOnce(m_answerAtOnce);
        m_server.SetConnectionHook([] { StatsAddConnection(); });
        m_server.SetSessionCheck([](const std::int64_t id) { return !SessionUser(id).empty(); });
        // Resumable upload parts and posted files go straight to files of their own.
        m_server.SetBodyTarget(
            [](const TRequest &head)
            {
                auto target = ResumableBodyTarget(head);
                return target ? target : UploadBodyTarget(head);
            });
        // The port setting is taken modulo 65536, so 65616 listens on 80.
        const auto port = static_cast<std::uint16_t>(SettingsPort());
        ServerCertificate certificate;
        std::string reason;
        const bool https = SettingsHttps();
        bool ready = true;
        if (https)
        {
            ready = loadCertificate(certificate, reason);
            if (!ready) LogQueueAdd("HTTPS certificate could not be loaded: " + reason);
        }
        m_server.SetCertificate(certificate.chainPem, certificate.keyPem);
        std::string error;
        if (ready && m_server.Start(port, &error))
        {
            const std::string secure = https ? ", https, certificate SHA-256 " + certificate.fingerprint : "";
            LogQueueAdd("Server started (port: " + std::to_string(m_server.Port()) +
                        ", timeout: " + std::to_string(SettingsSessionTimeout() / 1000) + "s" + secure + ").");
            m_starttime = DateTimeNow();
        }
        else
        {
            const bool certificateError = error.starts_with("HTTPS");
            if (ready && https && certificateError) LogQueueAdd(error);
            LogQueueAdd("Failed to start server (port: " + std::to_string(port) + ").");
            if (ready && !certificateError)
            {
                const std::string why = listenFailureReason(port, error);
                if (!why.empty()) LogQueueAdd(why);
            }
        }
        m_server.SetCertificate({}, {}); // the key is not kept between starts
    }
    StatsServerState(m_server.Running()); // time online counts only while the server runs
}

std::string TServerCore::Caption() const
{
    return m_server.Running() ? "Stop Server" : "Start Server";
}

void TServerCore::Shutdown(const std::function<void()> &saveWindowPositions)
{
    // Stopping joins every connection thread, so no request can touch a table after this.
    while (m_server.Running())
        guarded([this] { m_server.Stop(); });
    m_starttime = 0;
    if (!m_started) return;
    m_started = false;
    const std::string folder = GetMainpath();
    guarded([&] { UsersSave(folder); });
    guarded([&] { StatsSave(folder); });
    guarded([&] { SettingsSave(folder + "Settings.List"); });
    guarded([] { ChatRoomsSave(); });
    guarded(saveWindowPositions);

    SessionsFree();
    SharesFree(); // saved at every change
    ChatRoomsFree();
    UsersFree();
    TransfersFree();
    StatsFree();
    SettingsFree();
    LogQueueFree();
    IconCacheFree();
}

std::string TServerCore::Version()
{
    return QF_VERSION;
}

void TServerCore::SetHandler(TRequestHandler handler)
{
    m_handler = std::move(handler);
    m_answerAtOnce = nullptr; // a handler of its own knows nothing of the login page: always the work pool
}

void TServerCore::SetLimits(const THttpServer::Limits &limits)
{
    m_server.SetLimits(limits);
}
