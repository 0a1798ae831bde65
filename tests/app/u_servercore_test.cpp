// Server control: ToggleServer's log lines and captions, and start-up and shut-down around the tables.

#include "app/u_servercore.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QGuiApplication>

#include "config/u_data.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "server/httpserver_client.h"
#include "support/loaded_core.h"
#include "transfers/u_statistics.h"

namespace
{
    // The tables ToggleServer touches, with settings from a "Settings.List" in a temporary folder.
    class ControlFixture : public ::testing::Test
    {
    protected:
        void TearDown() override
        {
            core.reset(); // stops the server before the tables go
        }
        // The values go through a real settings file and SettingsLoad, so a test can give numbers
        // that the settings file can hold but a port cannot, such as 65616. That is why port is 32
        // bits wide here.
        void loadSettings(const std::int32_t port, const std::int32_t timeout = 120000)
        {
            TIniFile ini(dir.file("Settings.List"));
            ini.WriteInteger("settings", "port", port);
            ini.WriteInteger("settings", "sessiontimeout", timeout);
            ini.WriteString("settings", "servername", "Control Test");
            // The file has to be written before SettingsLoad reads it by its path.
            ini.UpdateFile();
            SettingsLoad(dir.file("Settings.List"));
        }
        // The seconds come in as text, so a test states the rounded result itself and does not
        // repeat the server's arithmetic.
        static std::string startLine(const int port, const std::string &timeout)
        {
            return "Server started (port: " + std::to_string(port) + ", timeout: " + timeout + "s).";
        }
        static std::string failLine(const int port)
        {
            return "Failed to start server (port: " + std::to_string(port) + ").";
        }

        // Declared before core, so the tables are made first and destroyed last.
        LoadedCore dir{{.statistics = true}};
        std::unique_ptr<TServerCore> core = std::make_unique<TServerCore>();
    };

    // A listening socket on all IPv4 addresses that holds `port` until destroyed.
    class PortBlocker
    {
    public:
        // Errors are not reported from here but kept for ok(), which a test has to check before it
        // relies on the port being taken.
        explicit PortBlocker(const std::uint16_t port)
        {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            // The port counts as held only if both calls succeed; after a failed bind, listen is
            // not tried.
            m_ok = ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(m_fd, 4) == 0;
        }
        ~PortBlocker() { release(); }
        // Can be called early and again by the destructor. Setting the descriptor to -1 makes the
        // second call do nothing; otherwise it could close a descriptor that the server has since
        // been given under the same number.
        void release()
        {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = -1;
        }
        bool ok() const { return m_ok; }

    private:
        int m_fd = -1;
        bool m_ok = false;
    };
} // namespace

// A port has 16 bits, so 65616 becomes 65616 - 65536 = 80. Whether this process may bind port 80
// depends on the machine, so the test accepts both outcomes and checks that each one is reported
// consistently.
TEST_F(ControlFixture, APortOf65616ListensOnPort80OrNamesPort80InTheFailure)
{
    loadSettings(65616);
    core->ToggleServer();
    const auto lines = takeLogLines();
    // A start logs one line, a refusal two. The ASSERT also guards the indexing below.
    ASSERT_EQ(lines.size(), core->Running() ? 1u : 2u);
    if (core->Running())
    {
        EXPECT_EQ(lines[0], startLine(80, "120"));
        // The port reported is the one really used, not the number in the settings file.
        EXPECT_EQ(core->Port(), 80);
        EXPECT_EQ(core->Caption(), "Stop Server");
    }
    else
    {
        EXPECT_EQ(lines[0], failLine(80)); // binding a privileged port is not allowed here
        EXPECT_EQ(lines[1], "Port 80 needs the right to bind privileged ports: choose a port above 1023 or install "
                            "the package.");
        EXPECT_EQ(core->Caption(), "Start Server");
        // A start time of 0 stands for a server that is not running.
        EXPECT_EQ(core->StartTime(), 0);
    }
}

TEST_F(ControlFixture, StartLineNamesThePortAndTheTimeoutInWholeSeconds)
{
    struct Case
    {
        std::int32_t timeout;
        std::string_view seconds;
    };
    // The milliseconds are divided as whole numbers and not rounded: 1999 gives 1 and 999 gives 0.
    constexpr std::array Cases{Case{120000, "120"}, Case{999, "0"}, Case{1999, "1"}, Case{0, "0"}};
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.timeout);
        const std::uint16_t port = FreePort();
        loadSettings(port, c.timeout);
        core->ToggleServer();
        // This has to be an ASSERT: if the start had failed, the next toggle would try to start
        // again and not stop, and the later checks would mislead.
        ASSERT_TRUE(core->Running());
        EXPECT_GT(core->StartTime(), 0);
        EXPECT_EQ(core->Caption(), "Stop Server");
        core->ToggleServer();
        EXPECT_FALSE(core->Running());
        EXPECT_EQ(core->StartTime(), 0);
        EXPECT_EQ(core->Caption(), "Start Server");
        // Both lines are collected after the stop, which also checks their order and that nothing
        // else was logged in between.
        EXPECT_EQ(takeLogLines(),
                  (std::vector<std::string>{startLine(port, std::string(c.seconds)), "Server stopped."}));
    }
}

TEST_F(ControlFixture, APortInUseFailsAndASecondTryWorksOnceItIsFree)
{
    const std::uint16_t port = FreePort();
    PortBlocker blocker(port);
    // Another process could take the port between FreePort and the bind, so a failure here is told
    // apart from one in the server.
    ASSERT_TRUE(blocker.ok());
    loadSettings(port);
    core->ToggleServer();
    EXPECT_FALSE(core->Running());
    EXPECT_EQ(core->Caption(), "Start Server");
    EXPECT_EQ(takeLogLines(), (std::vector<std::string>{failLine(port), "Port " + std::to_string(port) +
                                                                            " is used by another program."}));

    // The failed toggle left the core stopped with its settings intact, so the same call without a
    // reload is simply another try.
    blocker.release();
    core->ToggleServer();
    EXPECT_TRUE(core->Running());
    EXPECT_EQ(core->Caption(), "Stop Server");
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{startLine(port, "120")});
}

TEST_F(ControlFixture, TheRunningServerUsesTheHandlerServerNameAndCountsConnections)
{
    const std::uint16_t port = FreePort();
    loadSettings(port);
    // The reply echoes the requested path, so the body shows that this handler ran and what it was
    // given.
    core->SetHandler([](const TRequest &request) { return TReply::Html("seen " + request.document); });
    // Other connections may already have been counted, so the test compares the difference and not
    // an absolute number.
    const auto before = StatsConnections();
    core->ToggleServer();
    ASSERT_TRUE(core->Running());
    const Response r = Exchange(port, "GET /abc HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "seen /abc");
    EXPECT_EQ(r.header("server"), "Control Test");
    EXPECT_EQ(StatsConnections(), before + 1);
}

// Start-up and shut-down with the real tables, the data folder under a temporary XDG_DATA_HOME.
TEST(ServerCoreLife, StartupPreparesTheDataFolderAndShutdownSavesTheSettings)
{
    const DataFolder home;
    std::filesystem::remove_all(home.folder()); // start-up makes it
    // QGuiApplication keeps references to argc and argv, so both have to live as long as the
    // application object. The name is an array because argv needs writable characters.
    int argc = 1;
    char name[] = "httpserver_control_test";
    char *argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);

    const std::string mainpath = home.folder();
    bool positionsLoaded = false;
    bool positionsSaved = false;
    {
        // The inner block destroys the core before the files are examined, so the checks below see
        // what shut-down left on disk.
        TServerCore core;
        // The application folder is the program's path up to its last slash: bin/quillfen gives
        // bin/. The callback has to have run by the time Startup returns.
        core.Startup(home.inRoot("bin/quillfen"), [&] { positionsLoaded = true; });
        EXPECT_TRUE(positionsLoaded);
        EXPECT_EQ(GetMainpath(), mainpath);
        EXPECT_EQ(GetAppFolder(), home.inRoot("bin/"));
        EXPECT_TRUE(std::filesystem::is_directory(mainpath));
        EXPECT_FALSE(std::filesystem::exists(mainpath + "Settings.List")); // created at the first save
        EXPECT_TRUE(core.FirstTime());
        core.FirstActivation({}); // startonstartup is off by default: nothing starts
        EXPECT_FALSE(core.FirstTime());
        EXPECT_FALSE(core.Running());
        core.Shutdown([&] { positionsSaved = true; });
    }
    EXPECT_TRUE(positionsSaved);
    const TIniFile settings(mainpath + "Settings.List");
    // The fallbacks -1 and "" differ from the expected values, so these checks pass only if
    // shut-down really wrote the keys.
    EXPECT_EQ(settings.ReadInteger("settings", "port", -1), 80);
    EXPECT_EQ(settings.ReadString("settings", "servername", ""), "Quillfen");
    EXPECT_TRUE(std::filesystem::exists(mainpath + "Quillfen.Stat"));
    EXPECT_TRUE(std::filesystem::exists(mainpath + "debug.log"));
}
