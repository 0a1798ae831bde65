// The real program, run offscreen from a copy in a temporary folder (so its application folder is
// there too), with HOME and XDG_DATA_HOME inside that folder: served over a real socket on
// 127.0.0.1, then shut down by SIGTERM.

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/running_program.h"
#include "config/u_data.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "pages/u_html.h"
#include "server/httpserver_client.h"
#include "support/loaded_core.h"
#include "support/temp_dir.h"
#include "update/fake_update_server.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
    constexpr std::array SettingsKeys{
        "servername",     "logofile",      "startonstartup", "startminimized",  "port",
        "sessiontimeout", "loglines",      "logfile",        "dontlog",         "disableupdatecheck",
        "font_title",     "font_header",   "font_listing",   "font_body",       "color_title",
        "color_header",   "color_listing", "color_body",     "previewpictures", "thumbwidth",
        "thumbheight",    "background",    "style_button",   "allowed_files",   "denied_files",
        "https",          "certfile",      "keyfile",        "publicaddress",
    };

    // The page's footer carries the time it was built; it is blanked for comparing two pages.
    std::string WithoutFooterTime(std::string page)
    {
        const std::string font = "<font face=\"Verdana\" size=3 color=#000000>";
        const auto from = page.rfind(font);
        const auto to = page.find("</td></tr></table>", from);
        if (from != std::string::npos && to != std::string::npos)
            page.replace(from + font.size(), to - from - font.size(), "*");
        return page;
    }
} // namespace

TEST(Program, ServesOverARealSocketAndShutsDownInOrderOnSigterm)
{
    TempDir dir;
    RunningProgram program(dir);
    const std::uint16_t port = FreePort();
    {
        TIniFile settings(program.dataFolder() + "Settings.List");
        settings.WriteBool("settings", "startonstartup", true);
        settings.WriteInteger("settings", "port", port);
        settings.WriteString("settings", "logfile", dir.file("events.log"));
        settings.UpdateFile();
    }
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitForServer(port)) << dir.read("output.txt");

    // The login page, as the page builder makes it with the same settings (its own debug lines go to
    // a data folder of its own).
    std::string loginPage;
    {
        const LoadedCore builder;
        SettingsLoad(program.dataFolder() + "Settings.List");
        loginPage = createhtmllogin();
    }

    const Response get = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("server"), "Quillfen");
    EXPECT_EQ(get.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(get.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(WithoutFooterTime(get.body), WithoutFooterTime(loginPage));

    const Response head = Exchange(port, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");

    struct Case
    {
        std::string name, request;
        int status;
    };
    const std::array Cases{
        Case{"head over 64 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
        Case{"unparsable", "GET / HTTP/1.1 junk\r\n\r\n", 400},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(port, c.request).status, c.status);
    }

    // 50 clients at once are all answered (slow and silent clients: the server's own tests).
    constexpr int Clients = 50;
    std::vector<std::future<int>> answers;
    for (int i = 0; i < Clients; ++i)
        answers.push_back(std::async(std::launch::async,
                                     [port] { return Exchange(port, "GET /x/y HTTP/1.1\r\nHost: x\r\n\r\n").status; }));
    int answered = 0;
    for (auto &answer : answers)
        answered += answer.get() == 200 ? 1 : 0;
    EXPECT_EQ(answered, Clients);

    // The status timer writes the queued event lines to the log file at its next tick (at most 10 s).
    for (int i = 0; i < 200 && dir.read("events.log").find("127.0.0.1> Login page served.") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);

    EXPECT_EQ(program.stop(SIGTERM), 0) << dir.read("output.txt");

    // Shut-down saved the settings with all their keys, kept in place.
    const TIniFile settings(program.dataFolder() + "Settings.List");
    for (const char *key : SettingsKeys)
    {
        SCOPED_TRACE(key);
        EXPECT_TRUE(settings.ValueExists("settings", key));
    }
    EXPECT_EQ(settings.ReadInteger("settings", "port", 0), port);
    EXPECT_TRUE(settings.ReadBool("settings", "startonstartup", false));
    EXPECT_TRUE(fs::exists(program.dataFolder() + "Quillfen.Stat"));
    // A program outside its build folder never writes beside itself.
    EXPECT_TRUE(fs::exists(program.dataFolder() + "WindowPositions.List"));
    EXPECT_FALSE(fs::exists(dir.file("bin/WindowPositions.List")));

    // The event lines the status timer wrote.
    const std::string events = dir.read("events.log");
    EXPECT_NE(events.find("> Server started (port: " + std::to_string(port) + ", timeout: 120s).\r\n"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("127.0.0.1> Login page served."), std::string::npos) << events;
}

TEST(Program, AHeadlessStartThatCannotListenSaysWhyOnStandardErrorAndEndsWithStatusOne)
{
    // Another program listens on the port first.
    const std::uint16_t port = FreePort();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);

    TempDir dir;
    RunningProgram program(dir);
    {
        TIniFile settings(program.dataFolder() + "Settings.List");
        settings.WriteBool("settings", "startonstartup", true);
        settings.WriteInteger("settings", "port", port);
        settings.WriteString("settings", "logfile", dir.file("events.log"));
        settings.UpdateFile();
    }
    ASSERT_TRUE(program.start());
    // Signal 0 sends nothing: this only waits (at most 30 s) for the program to end by itself, so a
    // service manager sees the failure and may restart it.
    EXPECT_EQ(program.stop(0), 1) << dir.read("output.txt");
    ::close(holder);

    const std::string failed = "Failed to start server (port: " + std::to_string(port) + ").";
    const std::string reason = "Port " + std::to_string(port) + " is used by another program.";
    const std::string output = dir.read("output.txt");
    EXPECT_NE(output.find(failed + "\n" + reason + "\n"), std::string::npos) << output;
    // The same lines reach the log file before the end, and the files are saved as at any shut-down.
    const std::string events = dir.read("events.log");
    EXPECT_NE(events.find(failed), std::string::npos) << events;
    EXPECT_NE(events.find(reason), std::string::npos) << events;
    EXPECT_TRUE(TIniFile(program.dataFolder() + "Settings.List").ValueExists("settings", "denied_files"));
}

TEST(Program, SigintAndSighupAlsoStopTheServerAndSaveTheSettings)
{
    for (const int signal : {SIGINT, SIGHUP})
    {
        SCOPED_TRACE(signal);
        TempDir dir;
        RunningProgram program(dir);
        const std::uint16_t port = FreePort();
        {
            TIniFile settings(program.dataFolder() + "Settings.List");
            settings.WriteBool("settings", "startonstartup", true);
            settings.WriteInteger("settings", "port", port);
            settings.UpdateFile();
        }
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.waitForServer(port)) << dir.read("output.txt");
        EXPECT_EQ(program.stop(signal), 0) << dir.read("output.txt");
        EXPECT_FALSE(Client(port, 1s).connected());
        EXPECT_TRUE(TIniFile(program.dataFolder() + "Settings.List").ValueExists("settings", "denied_files"));
    }
}

TEST(Program, FirstActivationAsksTheUpdateServerNamedInTheEnvironment)
{
    // Build 0 on the server is older than the program: nothing more happens, the server starts.
    TempDir dir;
    RunningProgram program(dir);
    FakeUpdateServer fake;
    fake.build(0);
    const std::uint16_t port = FreePort();
    {
        TIniFile settings(program.dataFolder() + "Settings.List");
        settings.WriteBool("settings", "disableupdatecheck", false);
        settings.WriteBool("settings", "startonstartup", true);
        settings.WriteInteger("settings", "port", port);
        settings.UpdateFile();
    }
    program.updateServer = fake.address();
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitForServer(port)) << dir.read("output.txt");
    EXPECT_EQ(fake.count("GETBUILD"), 1); // the quiet check ran before the server started
    EXPECT_EQ(program.stop(SIGTERM), 0) << dir.read("output.txt");
    EXPECT_EQ(fake.count("GETBUILD"), 1);
    EXPECT_EQ(fake.count("GETFILE"), 0);
}

TEST(Program, AnUpdateShownAtFirstActivationHoldsBackTheServerAndSigtermStillShutsDown)
{
    TempDir dir;
    RunningProgram program(dir);
    FakeUpdateServer fake;
    fake.build(999); // newer: the update window comes up; its downloads find nothing
    const std::uint16_t port = FreePort();
    {
        TIniFile settings(program.dataFolder() + "Settings.List");
        settings.WriteBool("settings", "disableupdatecheck", false);
        settings.WriteBool("settings", "startonstartup", true);
        settings.WriteInteger("settings", "port", port);
        settings.UpdateFile();
    }
    program.updateServer = fake.address();
    ASSERT_TRUE(program.start());
    for (int i = 0; i < 600 && fake.count("GETBUILD") == 0; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(fake.count("GETBUILD"), 1) << dir.read("output.txt");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(Client(port, 1s).connected()); // the server waits for the update window
    EXPECT_EQ(program.stop(SIGTERM), 0) << dir.read("output.txt");
    EXPECT_FALSE(Client(port, 1s).connected());
    EXPECT_TRUE(TIniFile(program.dataFolder() + "Settings.List").ValueExists("settings", "denied_files"));
    // A program outside its build folder never writes beside itself.
    EXPECT_TRUE(fs::exists(program.dataFolder() + "WindowPositions.List"));
    EXPECT_FALSE(fs::exists(dir.file("bin/WindowPositions.List")));
}
