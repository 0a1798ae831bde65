#pragma once
// The server's certificate for HTTPS: the owner's own certificate and key read from PEM files, or a
// self-signed one that the program makes in the data folder ("cert.pem", "key.pem") and renews before
// it expires. Every function reports a failure with a reason fit for the event log (file names and
// what is wrong, never the key itself). OpenSSL 3.

#include <cstdint>
#include <ctime>
#include <string>

struct ServerCertificate
{
    std::string chainPem;    // the certificate first, then any intermediate certificates
    std::string keyPem;      // the private key, unencrypted PKCS#8
    std::string fingerprint; // SHA-256 of the certificate, "AB:CD:..." (upper-case hex)
    std::time_t notAfter = 0;
};

// Reads a certificate (with its chain) and its private key and checks that they belong together.
// False with a reason when a file is missing or unreadable, holds no certificate or key (a key
// protected by a passphrase counts as none), or the key does not match.
bool LoadCertificate(const std::string &certFile, const std::string &keyFile, ServerCertificate &certificate,
                     std::string &reason);

// The self-signed certificate in `folder` (ending in "/"): "cert.pem" and "key.pem" are used when
// they load and stay valid for more than 30 days after `now`; otherwise a new pair is made and
// written ("key.pem" with mode 0600 from the start, "cert.pem" 0644). `made` tells whether it was.
bool SelfSignedCertificate(const std::string &folder, ServerCertificate &certificate, std::string &reason,
                           bool *made = nullptr, std::time_t now = std::time(nullptr));

// Makes a self-signed certificate: EC P-256 key, SHA-256 signature, valid from an hour before `now`
// for `days` days, subject and alternative names for the machine's host name and localhost (and
// 127.0.0.1). False with a reason when OpenSSL fails.
bool MakeSelfSignedCertificate(int days, std::string &certPem, std::string &keyPem, std::string &reason,
                               std::time_t now = std::time(nullptr));

// The machine's host name as it goes into the certificate: "" when it is not a plain DNS name.
std::string CertificateHostName();
