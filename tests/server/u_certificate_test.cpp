// The server's certificate: the self-signed pair made in the data folder (checked with the openssl
// tool), its renewal, and the owner's own pair with every way it can be wrong.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/u_certificate.h"
#include "support/data_folder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace
{
    // 86400 seconds, so the tests can move a std::time_t by whole days when they pretend that it
    // is later.
    constexpr std::time_t Day = 24 * 60 * 60;

    // Runs a shell command (the openssl tool) and returns what it printed.
    std::string run(const std::string &command)
    {
        // "2>&1" puts the tool's error text into the result too, so a failed check can show it.
        // The exit status is dropped and a pipe that does not open gives "", so callers have to
        // judge by the text or by the file the command should have made.
        std::string output;
        FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (!pipe) return output;
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        ::pclose(pipe);
        return output;
    }

    // Permission bits with the file type masked off. A file that cannot be looked up gives 0,
    // which matches neither 0600 nor 0644, so a missing file fails the comparison.
    unsigned modeOf(const std::string &path)
    {
        struct stat info
        {
        };
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    // A fresh self-signed pair written to `dir` under the given names.
    void makePair(const TempDir &dir, const std::string &cert, const std::string &key)
    {
        // An ASSERT here leaves only this helper, with neither file written. A caller that must
        // stop then wraps the call in ASSERT_NO_FATAL_FAILURE.
        std::string certPem, keyPem, reason;
        ASSERT_TRUE(MakeSelfSignedCertificate(365, certPem, keyPem, reason)) << reason;
        dir.write(cert, certPem);
        dir.write(key, keyPem);
    }
} // namespace

// Two calls on one folder: the first has to make the pair, the second has to find it and hand back
// the same certificate. The openssl tool reads the written files in between, so the fields of
// ServerCertificate are compared with an independent reader.
TEST(Certificate, SelfSignedPairIsMadeOnceWithTheRightPropertiesAndFingerprint)
{
    TempDir dir;
    ServerCertificate first;
    std::string reason;
    bool made = false;
    ASSERT_TRUE(SelfSignedCertificate(dir.folder(), first, reason, &made)) << reason;
    EXPECT_TRUE(made);
    // The key may be read by its owner alone, the certificate by everybody.
    EXPECT_EQ(modeOf(dir.file("key.pem")), 0600u);
    EXPECT_EQ(modeOf(dir.file("cert.pem")), 0644u);

    // The fingerprint is the one the openssl tool shows for the written file.
    const std::string shown = run("openssl x509 -noout -fingerprint -sha256 -in '" + dir.file("cert.pem") + "'");
    // The tool prints the fingerprint after an equals sign; searching with the sign pins the start
    // of the value.
    EXPECT_NE(shown.find("=" + first.fingerprint), std::string::npos) << shown;
    // A SHA-256 digest has 32 bytes: two hex digits each and a colon between neighbours, so 32 * 3
    // - 1 = 95 characters.
    EXPECT_EQ(first.fingerprint.size(), 32u * 3 - 1);

    const std::string text = run("openssl x509 -noout -text -in '" + dir.file("cert.pem") + "'");
    for (const std::string wanted : {"prime256v1", "ecdsa-with-SHA256", "DNS:localhost", "IP Address:127.0.0.1",
                                     "CA:FALSE", "TLS Web Server Authentication"})
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
    // The machine's name is an extra entry beside localhost. It may be empty, and then there is
    // nothing to look for.
    const std::string host = CertificateHostName();
    if (!host.empty())
    {
        EXPECT_NE(text.find("DNS:" + host), std::string::npos) << text;
    }
    // One year from now, give or take the start's hour of slack.
    EXPECT_NEAR(static_cast<double>(first.notAfter - std::time(nullptr)), 365.0 * Day, 2.0 * 3600);
    // The key and the certificate belong together in the tool's eyes too.
    EXPECT_EQ(run("openssl pkey -in '" + dir.file("key.pem") + "' -pubout"),
              run("openssl x509 -in '" + dir.file("cert.pem") + "' -noout -pubkey"));

    ServerCertificate again;
    ASSERT_TRUE(SelfSignedCertificate(dir.folder(), again, reason, &made)) << reason;
    EXPECT_FALSE(made);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_EQ(again.chainPem, first.chainPem);
}

// The last argument stands in for the current time, so the thirty-day border is tested from both
// sides without waiting: 31 days before the end keeps the pair, 29 days before it replaces it.
TEST(Certificate, SelfSignedPairIsRenewedWithinThirtyDaysOfItsEndOrWhenBroken)
{
    TempDir dir;
    ServerCertificate first;
    std::string reason;
    ASSERT_TRUE(SelfSignedCertificate(dir.folder(), first, reason)) << reason;

    ServerCertificate later;
    // Starts as true so that the check below proves the call wrote false.
    bool made = true;
    ASSERT_TRUE(SelfSignedCertificate(dir.folder(), later, reason, &made, first.notAfter - 31 * Day)) << reason;
    EXPECT_FALSE(made);
    EXPECT_EQ(later.fingerprint, first.fingerprint);

    // The new certificate's year is counted from this pretended time, not from the real clock.
    const std::time_t renewal = first.notAfter - 29 * Day;
    ASSERT_TRUE(SelfSignedCertificate(dir.folder(), later, reason, &made, renewal)) << reason;
    EXPECT_TRUE(made);
    EXPECT_NE(later.fingerprint, first.fingerprint);
    EXPECT_NEAR(static_cast<double>(later.notAfter - renewal), 365.0 * Day, 2.0 * 3600);
    EXPECT_EQ(modeOf(dir.file("key.pem")), 0600u);

    // A key that no longer matches (or is gone) is made again too.
    const std::string fingerprint = later.fingerprint;
    // Only the key is replaced by a stranger's; its own certificate goes to a name the folder's
    // pair does not use, so cert.pem and key.pem no longer match.
    makePair(dir, "other-cert.pem", "key.pem");
    ASSERT_TRUE(SelfSignedCertificate(dir.folder(), later, reason, &made)) << reason;
    EXPECT_TRUE(made);
    EXPECT_NE(later.fingerprint, fingerprint);
    fs::remove(dir.file("key.pem"));
    ASSERT_TRUE(SelfSignedCertificate(dir.folder(), later, reason, &made)) << reason;
    EXPECT_TRUE(made);
}

TEST(Certificate, OwnPairIsReadWithItsChain)
{
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(makePair(dir, "leaf.pem", "leaf.key"));
    ASSERT_NO_FATAL_FAILURE(makePair(dir, "other.pem", "other.key"));
    // The leaf, some text a certificate authority's bundle may carry, then an intermediate.
    dir.write("chain.pem", dir.read("leaf.pem") + "# intermediate\n" + dir.read("other.pem"));

    ServerCertificate certificate;
    std::string reason;
    ASSERT_TRUE(LoadCertificate(dir.file("chain.pem"), dir.file("leaf.key"), certificate, reason)) << reason;
    // The text between the two blocks is gone from the loaded chain, while the order, leaf first,
    // is kept.
    EXPECT_EQ(certificate.chainPem, dir.read("leaf.pem") + dir.read("other.pem"));
    // The fingerprint has to be the leaf's, not that of the second certificate in the chain.
    const std::string shown = run("openssl x509 -noout -fingerprint -sha256 -in '" + dir.file("leaf.pem") + "'");
    EXPECT_NE(shown.find("=" + certificate.fingerprint), std::string::npos) << shown;
    EXPECT_NE(certificate.keyPem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

// Each case spoils one thing and expects the reason to name the file concerned. A failed load must
// also leave the caller's certificate as it was and keep key text out of the reason.
TEST(Certificate, BadOwnPairsGiveAClearReasonAndNeverTheKey)
{
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(makePair(dir, "a.pem", "a.key"));
    ASSERT_NO_FATAL_FAILURE(makePair(dir, "b.pem", "b.key"));
    dir.write("garbage.pem", "not a certificate\n");
    run("openssl pkey -in '" + dir.file("a.key") + "' -aes256 -passout pass:secret -out '" + dir.file("locked.key") +
        "'");
    // run() drops the exit status, so the file itself has to prove that the tool made the
    // encrypted key.
    ASSERT_TRUE(fs::exists(dir.file("locked.key")));
    dir.write("unreadable.pem", dir.read("a.pem"));
    fs::permissions(dir.file("unreadable.pem"), fs::perms::none);
    // Root can read a file without any permission bits. The permission case would then fail to
    // fail, so it is added only when access() is really denied.
    const bool rootReads = ::access(dir.file("unreadable.pem").c_str(), R_OK) == 0;

    struct Case
    {
        std::string cert, key, says;
    };
    std::vector<Case> cases{
        {"missing.pem", "a.key", "missing.pem: No such file or directory"},
        {"a.pem", "missing.key", "missing.key: No such file or directory"},
        {"garbage.pem", "a.key", "garbage.pem: no certificate"},
        {"a.pem", "garbage.pem", "garbage.pem: no private key"},
        {"a.pem", "a.pem", "a.pem: no private key"},
        {"a.pem", "locked.key", "locked.key: no private key in PEM form (or one protected by a passphrase)"},
        {"a.pem", "b.key",
         "the key in " + dir.file("b.key") + " does not belong to the certificate in " + dir.file("a.pem")},
    };
    if (!rootReads) cases.push_back({"unreadable.pem", "a.key", "unreadable.pem: Permission denied"});
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.cert + " + " + c.key);
        ServerCertificate certificate;
        // A marker in the output object: if it survives, the failed load wrote nothing there.
        certificate.fingerprint = "untouched";
        std::string reason;
        EXPECT_FALSE(LoadCertificate(dir.file(c.cert), dir.file(c.key), certificate, reason));
        EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
        EXPECT_EQ(reason.find("PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(certificate.fingerprint, "untouched");
    }
}
