// The real program with HTTPS, driven by curl and the openssl tool over 127.0.0.1: the certificate it
// makes for itself, login, listing, download, upload and a resumed download checked against that
// certificate, sessions resumed on new connections, plain HTTP on the HTTPS port, old protocol
// versions refused, and the owner's own pair (good and mismatched).

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <sodium.h>

#include <gtest/gtest.h>

#include "app/running_program.h"
#include "config/u_ini.h"
#include "server/httpserver_client.h"
#include "server/tls_client.h"
#include "support/data_folder.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
    struct Output
    {
        int status = -1;
        std::string text;
    };

    // Runs a shell command; its output (stderr too) and exit status.
    Output run(const std::string &command)
    {
        Output out;
        FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (!pipe) return out;
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.text.append(buffer, got);
        const int status = ::pclose(pipe);
        out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }

    std::string quoted(const std::string &text)
    {
        return "'" + text + "'";
    }

    // A program with one account ("anna", "s3cret", uploads allowed) sharing `share` as "files", on
    // `port` with HTTPS on.
    class HttpsProgram
    {
    public:
        explicit HttpsProgram(const std::string &certFile = "", const std::string &keyFile = "")
        {
            fs::create_directories(share);
            TIniFile settings(program.dataFolder() + "Settings.List");
            settings.WriteBool("settings", "startonstartup", true);
            settings.WriteBool("settings", "disableupdatecheck", true);
            settings.WriteInteger("settings", "port", port);
            settings.WriteString("settings", "logfile", dir.file("events.log"));
            settings.WriteBool("settings", "https", true);
            settings.WriteString("settings", "certfile", certFile);
            settings.WriteString("settings", "keyfile", keyFile);
            settings.UpdateFile();
            writeFile(program.dataFolder() + "accounts.list",
                      "[users]\r\nusers=1\r\n[user0]\r\nuser=anna\r\npass=s3cret\r\nnick=Anna\r\naddr=0.0.0.0\r\n"
                      "virt=files=" +
                          share + "/;\r\nallowupload=1\r\nuploadspeed=0\r\ndownloadspeed=0\r\n");
        }

        // The event log file once it holds `wanted` (the status timer writes it every second).
        std::string eventsWith(const std::string &wanted) const
        {
            std::string events;
            for (int i = 0; i < 100; ++i)
            {
                events = dir.read("events.log");
                if (events.find(wanted) != std::string::npos) break;
                std::this_thread::sleep_for(100ms);
            }
            return events;
        }

        // curl against the program over https, trusting only `caFile`; "localhost" is 127.0.0.1.
        Output curl(const std::string &caFile, const std::string &arguments) const
        {
            const std::string p = std::to_string(port);
            return run("curl -sS --max-time 30 --cacert " + quoted(caFile) + " --resolve localhost:" + p +
                       ":127.0.0.1 " + arguments);
        }
        std::string url(const std::string &path) const { return "https://localhost:" + std::to_string(port) + path; }

        TempDir dir;
        std::string share = dir.file("share");
        std::uint16_t port = FreePort();
        RunningProgram program{dir};
    };

    unsigned modeOf(const std::string &path)
    {
        struct stat info
        {
        };
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }
} // namespace

TEST(ProgramHttps, MadeCertificateServesLoginListingDownloadUploadAndResume)
{
    HttpsProgram p;
    std::string data(5 * 1024 * 1024 + 11, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
    writeFile(p.share + "/big.bin", data);
    ASSERT_TRUE(p.program.start());
    ASSERT_TRUE(p.program.waitForServer(p.port)) << p.dir.read("output.txt");

    // The certificate was made in the data folder, and the start line names its fingerprint as the
    // openssl tool sees it.
    const std::string cert = p.program.dataFolder() + "cert.pem";
    EXPECT_EQ(modeOf(p.program.dataFolder() + "key.pem"), 0600u);
    EXPECT_EQ(modeOf(cert), 0644u);
    const Output shown = run("openssl x509 -noout -fingerprint -sha256 -in " + quoted(cert));
    const auto equals = shown.text.find('=');
    ASSERT_NE(equals, std::string::npos) << shown.text;
    const std::string fingerprint = shown.text.substr(equals + 1, shown.text.find('\n') - equals - 1);
    const std::string startLine = "Server started (port: " + std::to_string(p.port) +
                                  ", timeout: 120s, https, certificate SHA-256 " + fingerprint + ").";
    const std::string events = p.eventsWith(startLine);
    EXPECT_NE(events.find(startLine), std::string::npos) << events;
    EXPECT_NE(events.find("HTTPS certificate made: " + cert + "."), std::string::npos) << events;

    // Login, then the listing, checked against the certificate.
    const Output login = p.curl(cert, "-d 'username=anna&password=s3cret' " + p.url("/"));
    ASSERT_EQ(login.status, 0) << login.text;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(login.text, match, std::regex("CSessionId=([0-9]+)"))) << login.text;
    const std::string session = "?CSessionId=" + match[1].str();
    const Output listing = p.curl(cert, quoted(p.url("/files/" + session)));
    EXPECT_NE(listing.text.find("big.bin"), std::string::npos) << listing.text;

    // A download, whole and resumed from the middle (a range).
    const std::string whole = p.dir.file("whole.bin");
    ASSERT_EQ(p.curl(cert, "-o " + quoted(whole) + " " + quoted(p.url("/files/big.bin" + session))).status, 0);
    EXPECT_TRUE(p.dir.read("whole.bin") == data);
    const std::string part = p.dir.file("part.bin");
    writeFile(part, data.substr(0, 1234567));
    const Output resumed =
        p.curl(cert, "-C - -w '%{http_code}' -o " + quoted(part) + " " + quoted(p.url("/files/big.bin" + session)));
    EXPECT_EQ(resumed.text, "206");
    EXPECT_TRUE(p.dir.read("part.bin") == data);

    // An upload into the folder shown.
    const std::string upload = p.dir.file("notes.txt");
    writeFile(upload, "line one\r\n" + std::string(300000, 'n'));
    const Output posted = p.curl(cert, "-F 'filename=@" + upload + "' " + quoted(p.url("/files/" + session)));
    EXPECT_EQ(posted.status, 0) << posted.text;
    EXPECT_EQ(readFile(p.share + "/notes.txt"), readFile(upload));

    // Several requests from one curl run: the later ones go over the same connection (one handshake).
    const Output reused = p.curl(cert, "-v -o /dev/null -o /dev/null -o /dev/null " + quoted(p.url("/")) + " " +
                                           quoted(p.url("/")) + " " + quoted(p.url("/")));
    EXPECT_NE(reused.text.find("Re-using existing connection"), std::string::npos) << reused.text;
    EXPECT_NE(reused.text.find("ALPN: server accepted http/1.1"), std::string::npos) << reused.text;
    // The same seen by the openssl tool: every reconnection is a resumed session.
    const Output reconnect =
        run("openssl s_client -connect 127.0.0.1:" + std::to_string(p.port) + " -reconnect -tls1_2 </dev/null");
    EXPECT_NE(reconnect.text.find("Reused, TLSv1.2"), std::string::npos) << reconnect.text;
    EXPECT_EQ(reconnect.text.find("New, TLSv1.2", reconnect.text.find("Reused, TLSv1.2")), std::string::npos);

    // TLS 1.0 and 1.1 are refused by the server (the client offers them).
    for (const std::string version : {"-tls1", "-tls1_1"})
    {
        const Output old = run("openssl s_client -connect 127.0.0.1:" + std::to_string(p.port) + " " + version +
                               " -cipher 'DEFAULT:@SECLEVEL=0' </dev/null");
        EXPECT_NE(old.status, 0) << old.text;
        EXPECT_NE(old.text.find("alert protocol version"), std::string::npos) << old.text;
    }

    // Plain HTTP on the port is sent to the same address over https.
    const Response plain =
        Exchange(p.port, "GET /files/?x=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(p.port) + "\r\n\r\n");
    EXPECT_EQ(plain.status, 302);
    EXPECT_EQ(plain.header("location"), p.url("/files/?x=1"));

    // The statistics count the bytes as sent in clear: at least the download, its second half and
    // the pages.
    EXPECT_EQ(p.program.stop(SIGTERM), 0) << p.dir.read("output.txt");
    const std::string stats = readFile(p.program.dataFolder() + "Quillfen.Stat");
    ASSERT_TRUE(std::regex_search(stats, match, std::regex("byteswritten=([0-9]+)"))) << stats;
    EXPECT_GE(std::stoll(match[1].str()), static_cast<long long>(data.size() * 2 - 1234567));
}

TEST(ProgramHttps, OwnPairIsUsedAndAMismatchedOneStartsNoListener)
{
    TempDir keys;
    const auto makePair = [&](const std::string &name)
    {
        const Output made = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 10"
                                " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                                quoted(keys.file(name + ".key")) + " -out " + quoted(keys.file(name + ".pem")));
        ASSERT_EQ(made.status, 0) << made.text;
    };
    ASSERT_NO_FATAL_FAILURE(makePair("own"));
    ASSERT_NO_FATAL_FAILURE(makePair("other"));
    {
        HttpsProgram p(keys.file("own.pem"), keys.file("own.key"));
        ASSERT_TRUE(p.program.start());
        ASSERT_TRUE(p.program.waitForServer(p.port)) << p.dir.read("output.txt");
        const Output page = p.curl(keys.file("own.pem"), quoted(p.url("/")));
        EXPECT_EQ(page.status, 0) << page.text;
        EXPECT_NE(page.text.find("<title>Login</title>"), std::string::npos) << page.text;
        // The made certificate is not trusted for it: the program really serves the owner's pair.
        EXPECT_NE(p.curl(keys.file("other.pem"), quoted(p.url("/"))).status, 0);
        EXPECT_FALSE(fs::exists(p.program.dataFolder() + "cert.pem"));
        EXPECT_EQ(p.program.stop(SIGTERM), 0);
    }
    {
        HttpsProgram p(keys.file("own.pem"), keys.file("other.key"));
        ASSERT_TRUE(p.program.start());
        const std::string failed = "Failed to start server (port: " + std::to_string(p.port) + ").";
        const std::string events = p.eventsWith(failed);
        const std::string reason = "> HTTPS certificate could not be loaded: the key in " + keys.file("other.key") +
                                   " does not belong to the certificate in " + keys.file("own.pem") + "\r\n";
        EXPECT_NE(events.find(reason), std::string::npos) << events;
        EXPECT_NE(events.find(failed), std::string::npos) << events;
        EXPECT_LT(events.find(reason), events.find(failed));
        EXPECT_FALSE(Client(p.port, 1s).connected());
        EXPECT_EQ(events.find("PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(p.program.stop(0), 1); // headless, a server that cannot start ends the program
    }
}

// Quitting (SIGTERM) while HTTPS downloads run, one at the account's speed limit and one to a client
// that has stopped reading: the program ends within 5 s, cleanly, and saves its files.
TEST(ProgramHttps, QuitsWithinFiveSecondsWhileDownloadsRun)
{
    HttpsProgram p;
    writeFile(p.share + "/big.bin", std::string(64 * 1024 * 1024, 'q'));
    // Hashed passwords (at the lowest cost), so quitting spends no time hashing them.
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    ASSERT_EQ(crypto_pwhash_str(hash.data(), "s3cret", 6, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN), 0);
    const std::string account = "user=%s\r\npass=" + std::string(hash.data()) +
                                "\r\nnick=%s\r\naddr=0.0.0.0\r\nvirt=files=" + p.share +
                                "/;\r\nallowupload=0\r\nuploadspeed=0\r\ndownloadspeed=%s\r\n";
    const auto accountText = [&](const std::string &user, const std::string &speed)
    {
        std::string text = account;
        for (const std::string &value : {user, user, speed})
            text.replace(text.find("%s"), 2, value);
        return text;
    };
    writeFile(p.program.dataFolder() + "accounts.list", "[users]\r\nusers=2\r\n[user0]\r\n" +
                                                            accountText("anna", "100000") + "[user1]\r\n" +
                                                            accountText("ben", "0"));
    ASSERT_TRUE(p.program.start());
    ASSERT_TRUE(p.program.waitForServer(p.port)) << p.dir.read("output.txt");
    const std::string cert = p.program.dataFolder() + "cert.pem";

    std::vector<std::unique_ptr<TlsClient>> downloads;
    for (const std::string user : {"anna", "ben"})
    {
        const Output login = p.curl(cert, "-d 'username=" + user + "&password=s3cret' " + p.url("/"));
        std::smatch match;
        ASSERT_TRUE(std::regex_search(login.text, match, std::regex("CSessionId=([0-9]+)"))) << login.text;
        auto &client = downloads.emplace_back(std::make_unique<TlsClient>(p.port));
        ASSERT_TRUE(client->connected());
        client->send("GET /files/big.bin?CSessionId=" + match[1].str() + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_FALSE(client->readSome(16 * 1024).empty()) << user; // the download runs; then nobody reads
    }
    std::this_thread::sleep_for(300ms);

    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(p.program.stop(SIGTERM), 0) << p.dir.read("output.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    // The shut-down saved the statistics (the login pages' bytes at least).
    const std::string stats = readFile(p.program.dataFolder() + "Quillfen.Stat");
    std::smatch written;
    ASSERT_TRUE(std::regex_search(stats, written, std::regex("byteswritten=([0-9]+)"))) << stats;
    EXPECT_GT(std::stoll(written[1].str()), 0);
}
