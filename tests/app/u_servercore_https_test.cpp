// ToggleServer with HTTPS: the certificate made in the data folder or the owner's own pair, read
// again at every start, the fingerprint in the start line, and every way the pair can be wrong
// giving its line and no listener.

#include "app/u_servercore.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/u_data.h"
#include "config/u_log.h"
#include "server/httpserver_client.h"
#include "server/tls_client.h"
#include "server/u_certificate.h"
#include "support/loaded_core.h"

namespace
{
    // Starts and stops a real TServerCore over HTTPS and judges it by its log lines, by Running()
    // and by clients that connect to the port. A test first puts its port and certificate paths
    // into the settings, then toggles: a toggle starts a stopped server and stops a running one,
    // so two in a row are a restart that picks up the current settings. takeLogLines also empties
    // what it returns, so each comparison covers just the lines since the previous one.
    class HttpsControl : public ::testing::Test
    {
    protected:
        // The server has to stop while the settings and the other tables held by dir are still
        // there.
        void TearDown() override { core.reset(); }

        void useSettings(const bool https, const std::string &certFile = "", const std::string &keyFile = "")
        {
            // SettingsSetAll replaces the whole set, so the values start from the current ones and
            // the fields not named here keep what the fixture loaded.
            TSettingsValues values = SettingsGetAll();
            values.Port = port;
            // The timeout is in milliseconds: 120000 is what startLine expects to be logged as
            // 120s.
            values.SessionTimeout = 120000;
            values.https = https;
            values.certfile = certFile;
            values.keyfile = keyFile;
            SettingsSetAll(values);
        }
        // Tests compare whole log lines, so this has to match the server's wording to the last
        // character. The fingerprint is passed in because it comes from loading the same files
        // separately.
        std::string startLine(const std::string &fingerprint) const
        {
            return "Server started (port: " + std::to_string(port) + ", timeout: 120s, https, certificate SHA-256 " +
                   fingerprint + ").";
        }
        // A fresh pair under `name` + ".pem" / ".key" in the test's folder.
        std::string makePair(const std::string &name)
        {
            // The pair is made as text, written to two files and loaded back from them, because
            // the fingerprint comes out of LoadCertificate and not out of the making.
            std::string cert, key, reason;
            EXPECT_TRUE(MakeSelfSignedCertificate(30, cert, key, reason)) << reason;
            writeFile(dir.inRoot(name + ".pem"), cert);
            writeFile(dir.inRoot(name + ".key"), key);
            ServerCertificate loaded;
            // EXPECT and not ASSERT, since a gtest ASSERT returns without a value and so needs a
            // void function.
            EXPECT_TRUE(LoadCertificate(dir.inRoot(name + ".pem"), dir.inRoot(name + ".key"), loaded, reason));
            return loaded.fingerprint;
        }
        // Whether a TLS handshake succeeds on the port right now.
        bool speaksTls() const { return TlsClient(port).connected(); }

        // Declared before core, so the folder and the tables exist before the server object is
        // made and outlive it.
        LoadedCore dir{{.statistics = true}};
        // Picked once for each test, so restarts and expected lines all speak of the same port.
        std::uint16_t port = FreePort();
        std::unique_ptr<TServerCore> core = std::make_unique<TServerCore>();
    };
} // namespace

TEST_F(HttpsControl, PlainStartLineIsUnchangedWhenHttpsIsOff)
{
    // The two files do not exist. With HTTPS off they must not matter, so the start still has to
    // succeed.
    useSettings(false, dir.inRoot("never.pem"), dir.inRoot("never.key"));
    core->ToggleServer();
    ASSERT_TRUE(core->Running());
    EXPECT_EQ(takeLogLines(),
              std::vector<std::string>{"Server started (port: " + std::to_string(port) + ", timeout: 120s)."});
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cert.pem")));
}

TEST_F(HttpsControl, WithoutFilesTheCertificateIsMadeOnceAndNamedInTheStartLine)
{
    // Two empty paths ask for the certificate kept in the data folder, which is made when it is
    // missing.
    useSettings(true);
    core->ToggleServer();
    ASSERT_TRUE(core->Running());
    ServerCertificate made;
    std::string reason;
    // Loading the new files here gives the expected fingerprint and also shows that the
    // certificate and the key on disk belong together.
    ASSERT_TRUE(LoadCertificate(dir.file("cert.pem"), dir.file("key.pem"), made, reason)) << reason;
    // The line about making the certificate comes before the start line.
    EXPECT_EQ(takeLogLines(), (std::vector<std::string>{"HTTPS certificate made: " + dir.folder() + "cert.pem.",
                                                        startLine(made.fingerprint)}));
    EXPECT_TRUE(speaksTls());

    // A stop and a start use the same certificate.
    core->ToggleServer();
    // The missing "made" line and the equal fingerprint together show that the existing files were
    // used again.
    core->ToggleServer();
    ASSERT_TRUE(core->Running());
    EXPECT_EQ(takeLogLines(), (std::vector<std::string>{"Server stopped.", startLine(made.fingerprint)}));
}

TEST_F(HttpsControl, OwnPairIsReadAgainAtEveryStart)
{
    const std::string first = makePair("first");
    const std::string second = makePair("second");
    // The paths are set before the files exist, which works because the pair is read at the start
    // of the server.
    useSettings(true, dir.inRoot("site.pem"), dir.inRoot("site.key"));
    std::filesystem::copy_file(dir.inRoot("first.pem"), dir.inRoot("site.pem"));
    std::filesystem::copy_file(dir.inRoot("first.key"), dir.inRoot("site.key"));
    core->ToggleServer();
    ASSERT_TRUE(core->Running());
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{startLine(first)});
    // With the owner's pair in use, none is made in the data folder.
    EXPECT_FALSE(std::filesystem::exists(dir.file("cert.pem")));

    // A renewed pair needs only a restart of the server.
    std::filesystem::copy_file(dir.inRoot("second.pem"), dir.inRoot("site.pem"),
                               std::filesystem::copy_options::overwrite_existing);
    // Both halves are replaced before the restart; a new certificate beside the old key would be
    // refused as mismatched. The settings stay as they were, so the second fingerprint can only
    // come from reading the files again.
    std::filesystem::copy_file(dir.inRoot("second.key"), dir.inRoot("site.key"),
                               std::filesystem::copy_options::overwrite_existing);
    core->ToggleServer();
    core->ToggleServer();
    EXPECT_EQ(takeLogLines(), (std::vector<std::string>{"Server stopped.", startLine(second)}));

    // Switching HTTPS off (as the settings dialog's restart does) gives plain HTTP again.
    useSettings(false, dir.inRoot("site.pem"), dir.inRoot("site.key"));
    // The settings changed while the HTTPS server was still running. The first toggle stops that
    // server, the second starts one with the new values.
    core->ToggleServer();
    core->ToggleServer();
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST_F(HttpsControl, ABadPairGivesItsReasonAndNoListener)
{
    // Two separate pairs, so that a.pem and b.key are each valid alone and fail only in
    // combination.
    makePair("a");
    makePair("b");
    const std::string failed = "Failed to start server (port: " + std::to_string(port) + ").";
    const std::string prefix = "HTTPS certificate could not be loaded: ";
    struct Case
    {
        const char *name;
        std::string cert, key, reason;
    };
    // The last case leaves the certificate path empty but names a key. That must be an error:
    // treating it like two empty paths would start the server with a made certificate in place of
    // the owner's.
    const std::vector<Case> cases{
        {"mismatched", dir.inRoot("a.pem"), dir.inRoot("b.key"),
         "the key in " + dir.inRoot("b.key") + " does not belong to the certificate in " + dir.inRoot("a.pem")},
        {"missing certificate", dir.inRoot("gone.pem"), dir.inRoot("a.key"),
         dir.inRoot("gone.pem") + ": No such file or directory"},
        {"missing key", dir.inRoot("a.pem"), dir.inRoot("gone.key"),
         dir.inRoot("gone.key") + ": No such file or directory"},
        {"key without certificate", "", dir.inRoot("a.key"),
         "no certificate file is set for the key file " + dir.inRoot("a.key")},
    };
    // One core serves all cases. A failed start leaves it stopped, so the next toggle is again an
    // attempt to start.
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        useSettings(true, c.cert, c.key);
        core->ToggleServer();
        EXPECT_FALSE(core->Running());
        EXPECT_EQ(core->Caption(), "Start Server");
        // The reason is logged first, then the general failure line.
        EXPECT_EQ(takeLogLines(), (std::vector<std::string>{prefix + c.reason, failed}));
        EXPECT_FALSE(Client(port, std::chrono::seconds(1)).connected());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("cert.pem"))); // never a silent switch to a made one
}
