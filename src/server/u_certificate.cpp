/*
 * Turns PEM files into the certificate chain, private key, fingerprint and expiry time a TLS
 * server needs, and makes a self-signed pair when the stored one is missing, unusable or close to
 * expiry. SelfSignedCertificate ties the parts together: it loads the pair from a folder, and if
 * that does not do, generates a new one, writes both files and loads them back, so that new and
 * old pairs pass the same checks. Failures come back as false with a text in `reason`, which is
 * often taken from OpenSSL's per-thread error queue; the entry points therefore clear that queue
 * before they start.
 */
#include "server/u_certificate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/u_file.h"

namespace
{
    constexpr int RenewDays = 30; // a self-made certificate is renewed when it expires sooner
    // With RenewDays at 30, a pair made today is kept for about 335 days; the first
    // SelfSignedCertificate call after that replaces it.
    constexpr int ValidDays = 365;

    struct FreeBio
    {
        void operator()(BIO *bio) const { BIO_free(bio); }
    };
    struct FreeX509
    {
        void operator()(X509 *x) const { X509_free(x); }
    };
    struct FreeKey
    {
        void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    };
    struct FreeBignum
    {
        void operator()(BIGNUM *bn) const { BN_free(bn); }
    };
    struct FreeExtension
    {
        void operator()(X509_EXTENSION *ext) const { X509_EXTENSION_free(ext); }
    };
    using Bio = std::unique_ptr<BIO, FreeBio>;
    using Certificate = std::unique_ptr<X509, FreeX509>;
    using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

    // The newest OpenSSL reason, for a log line; the queue is left empty.
    std::string opensslReason()
    {
        // The newest entry is peeked at because ERR_get_error would hand out the oldest one, and
        // the whole queue is cleared below anyway.
        const unsigned long code = ERR_peek_last_error();
        std::string text;
        if (code != 0)
        {
            // OpenSSL returns null for a code it has no text for, so the bare number is reported
            // then.
            const char *reason = ERR_reason_error_string(code);
            text = reason ? reason : "error " + std::to_string(code);
        }
        ERR_clear_error();
        return text.empty() ? "unknown OpenSSL error" : text;
    }

    bool readText(const std::string &fileName, std::string &text, std::string &reason)
    {
        std::ifstream in(fileName, std::ios::binary);
        if (!in)
        {
            reason = fileName + ": " + std::strerror(errno ? errno : ENOENT);
            return false;
        }
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
        {
            reason = fileName + ": cannot be read";
            return false;
        }
        return true;
    }

    // A key protected by a passphrase is not asked for one (the program has no one to ask).
    int noPassphrase(char *, int, int, void *)
    {
        // A negative length makes the PEM read fail; with no callback given, OpenSSL's default one
        // would prompt on the terminal and block there.
        return -1;
    }

    std::string pemOf(X509 *certificate)
    {
        Bio bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
        // `data` points into the memory BIO, which still owns it, so the text must be copied out
        // before `bio` goes out of scope.
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    }

    std::string pemOf(EVP_PKEY *key)
    {
        Bio bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        std::string text = size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
        // Wipes the BIO's copy of the unencrypted key; the returned string is another copy, left
        // to the caller. The max keeps a negative size from becoming a huge unsigned count.
        OPENSSL_cleanse(data, static_cast<std::size_t>(std::max(size, 0L)));
        return text;
    }

    // SHA-256 over the certificate's DER form, as upper-case hex pairs joined by colons: bytes
    // 0x4F 0x0A give "4F:0A", and the full 32 bytes give 95 characters. Empty when the digest
    // fails, which LoadCertificate treats as a failed load.
    std::string fingerprintOf(X509 *certificate)
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
        static constexpr char Hex[] = "0123456789ABCDEF";
        std::string text;
        for (unsigned int i = 0; i < length; ++i)
        {
            if (i > 0) text += ':';
            text += Hex[digest[i] >> 4];
            text += Hex[digest[i] & 0x0F];
        }
        return text;
    }

    // Certificate times are UTC, hence timegm and not mktime. A time that cannot be read becomes
    // 0, which SelfSignedCertificate takes for long expired and so renews.
    std::time_t timeOf(const ASN1_TIME *time)
    {
        tm parts{};
        if (ASN1_TIME_to_tm(time, &parts) != 1) return 0;
        return timegm(&parts);
    }

    bool addExtension(X509 *certificate, X509V3_CTX &context, const int nid, const std::string &value)
    {
        std::unique_ptr<X509_EXTENSION, FreeExtension> extension(
            X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
        // X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends
        // it after those already present.
        return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
    }
} // namespace

std::string CertificateHostName()
{
    // Zero-filled and passed one byte short, so the name stays terminated even when gethostname
    // cuts it.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    const std::string host(name);
    // The name is later pasted into the "DNS:...,IP:..." list, where a comma or colon would be
    // read as syntax, so only letters, digits, '-' and '.' pass. 253 is the longest DNS name in
    // text form.
    const bool plain = !host.empty() && host.size() <= 253 && host.front() != '.' && host.front() != '-' &&
                       std::ranges::all_of(host,
                                           [](const char c) {
                                               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                      (c >= '0' && c <= '9') || c == '-' || c == '.';
                                           });
    return plain ? host : std::string();
}

// `certificate` is assigned only after every check has passed; on failure it keeps its old value.
bool LoadCertificate(const std::string &certFile, const std::string &keyFile, ServerCertificate &certificate,
                     std::string &reason)
{
    ERR_clear_error();
    std::string certText;
    std::string keyText;
    if (!readText(certFile, certText, reason)) return false;
    if (!readText(keyFile, keyText, reason)) return false;

    Bio certBio(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
    if (!certBio)
    {
        reason = opensslReason();
        return false;
    }
    // File order matters: the first certificate must be the server's own, since the key check,
    // fingerprint and expiry use the front one; the others follow it in the chain.
    std::vector<Certificate> chain;
    for (;;)
    {
        Certificate next(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
        if (!next) break;
        chain.push_back(std::move(next));
    }
    ERR_clear_error(); // the end of the file reads as an error
    if (chain.empty())
    {
        reason = certFile + ": no certificate in PEM form";
        return false;
    }

    Bio keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    Key key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    // The key is parsed by now, so its text is wiped before any of the returns below.
    OPENSSL_cleanse(keyText.data(), keyText.size());
    ERR_clear_error();
    if (!key)
    {
        reason = keyFile + ": no private key in PEM form (or one protected by a passphrase)";
        return false;
    }
    if (X509_check_private_key(chain.front().get(), key.get()) != 1)
    {
        ERR_clear_error();
        reason = "the key in " + keyFile + " does not belong to the certificate in " + certFile;
        return false;
    }

    ServerCertificate loaded;
    // The PEM is written anew from the parsed objects, so notes or other text around the blocks in
    // the files do not reach the result.
    for (const auto &one : chain)
        loaded.chainPem += pemOf(one.get());
    loaded.keyPem = pemOf(key.get());
    loaded.fingerprint = fingerprintOf(chain.front().get());
    loaded.notAfter = timeOf(X509_get0_notAfter(chain.front().get()));
    if (loaded.chainPem.empty() || loaded.keyPem.empty() || loaded.fingerprint.empty())
    {
        reason = opensslReason();
        return false;
    }
    certificate = std::move(loaded);
    return true;
}

bool MakeSelfSignedCertificate(const int days, std::string &certPem, std::string &keyPem, std::string &reason,
                               const std::time_t now)
{
    ERR_clear_error();
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    std::unique_ptr<BIGNUM, FreeBignum> serial(BN_new());
    if (!key || !certificate || !serial)
    {
        reason = opensslReason();
        return false;
    }
    X509 *x = certificate.get();
    const std::string host = CertificateHostName();
    const std::string commonName = host.empty() ? "localhost" : host;
    std::string altNames = "DNS:localhost,IP:127.0.0.1";
    if (!host.empty() && host != "localhost") altNames = "DNS:" + host + "," + altNames;

    std::time_t start = now;
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require. Validity
    // starts an hour before `now`, so a client whose clock runs slightly behind still accepts the
    // certificate.
    bool ok = X509_set_version(x, 2) == 1 &&
              BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 && // positive, 16 bytes
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr &&
              X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &start) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(x), days, 0, &start) != nullptr && X509_set_pubkey(x, key.get()) == 1;
    // This name belongs to `x` and is edited in place; copying it to the issuer afterwards makes
    // the two equal, as self-signing needs.
    X509_NAME *name = X509_get_subject_name(x);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Quillfen"), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1;
    if (ok)
    {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // `x` is both issuer and subject here. The "hash" key identifier is computed from the
        // subject's public key, so the key must already be set.
        X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
        ok = addExtension(x, context, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(x, context, NID_key_usage, "critical,digitalSignature") &&
             addExtension(x, context, NID_ext_key_usage, "serverAuth") &&
             addExtension(x, context, NID_subject_key_identifier, "hash") &&
             addExtension(x, context, NID_subject_alt_name, altNames);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's size, hence the test for more than zero.
    ok = ok && X509_sign(x, key.get(), EVP_sha256()) > 0;
    if (!ok)
    {
        reason = opensslReason();
        return false;
    }
    certPem = pemOf(x);
    keyPem = pemOf(key.get());
    if (certPem.empty() || keyPem.empty())
    {
        reason = opensslReason();
        return false;
    }
    return true;
}

// `folder` is joined to the file names as it is, so it must end with a separator. `made` may be
// null, and becomes true only once a new pair has been written and loaded back.
bool SelfSignedCertificate(const std::string &folder, ServerCertificate &certificate, std::string &reason, bool *made,
                           const std::time_t now)
{
    if (made) *made = false;
    const std::string certFile = folder + "cert.pem";
    const std::string keyFile = folder + "key.pem";
    ServerCertificate existing;
    std::string ignored;
    // Why the old pair failed to load does not matter: absent, damaged and mismatched files all
    // lead to a new one. Exactly 30 days left (2,592,000 seconds) already counts as too few.
    if (LoadCertificate(certFile, keyFile, existing, ignored) &&
        existing.notAfter > now + static_cast<std::time_t>(RenewDays) * 24 * 60 * 60)
    {
        certificate = std::move(existing);
        return true;
    }

    std::string certPem;
    std::string keyPem;
    if (!MakeSelfSignedCertificate(ValidDays, certPem, keyPem, reason, now))
    {
        reason = "a certificate could not be made: " + reason;
        return false;
    }
    // If the process stops between the two writes, the new key stands beside the old certificate;
    // X509_check_private_key rejects that pair on the next call, and both files are made again.
    try
    {
        // The key first: a certificate never stands beside a key it does not belong to for long, and
        // a pair that does not match is simply made again.
        WriteFileAtomic(keyFile, keyPem, 0600);
        WriteFileAtomic(certFile, certPem, 0644);
    }
    catch (const std::exception &e)
    {
        // This return skips the wipe after the try block, so the key text is cleared here as well.
        OPENSSL_cleanse(keyPem.data(), keyPem.size());
        reason = e.what();
        return false;
    }
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    if (!LoadCertificate(certFile, keyFile, certificate, reason)) return false;
    if (made) *made = true;
    return true;
}
