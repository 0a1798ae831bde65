#pragma once
// The update client: the line-based TCP protocol to the update server (one connection per request),
// where that server is, the program's own build number and the installer's signature check.
// Everything runs on the calling (GUI) thread; waits are cut into short slices and `pump` runs
// between them, so a window stays responsive while a request blocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// An error that ends a request: the connection closed during a read, file data that did not arrive
// in time, a line over the length bound, a target file that cannot be written.
class TUpdateError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The update server's host and port: the compiled-in host on port 4995, unless the environment
// variable QUILLFEN_UPDATE_SERVER holds "host:port" (an IPv6 address in square brackets).
struct TUpdateServer
{
    std::string host;
    std::int32_t port = 0;
};
TUpdateServer UpdateServer();
// Reads "host:port"; false (and `server` unchanged) when the text is not of that form.
bool ParseUpdateServer(const std::string &text, TUpdateServer &server);

// The fourth part of a version text "major.minor.release.build" (0 when there is none); the
// program's own build number is UpdateBuildOf(QF_VERSION).
std::int32_t UpdateBuildOf(const std::string &version);
std::int32_t ProgramBuild();

// The public key (hex) the installer's signature is checked against; empty when none was built in.
std::string UpdatePublicKey();

enum class TSignatureCheck
{
    Valid,
    NoKey,     // no key, or one that is not 32 bytes of hex
    Missing,   // the signature file does not exist or cannot be read
    Malformed, // the signature file is not exactly 64 bytes
    Bad,       // the signature does not match the file
};
// Checks the detached Ed25519 signature in `signatureFile` of `file` against `publicKeyHex`.
TSignatureCheck VerifyDetachedSignature(const std::string &file, const std::string &signatureFile,
                                        const std::string &publicKeyHex);

// Lenient number reading: blanks before the number are skipped; the value of the leading digits
// (with an optional minus sign), 0 when there are none; saturates at the type's bounds.
std::int64_t LenientNumber(const std::string &line);

// The protocol client. The quiet flags suppress update-log lines as each operation says.
class TUpdateClient
{
public:
    static constexpr std::size_t MaxLineLength = 16384;
    static constexpr std::size_t PieceSize = 32768;

    TUpdateClient();
    ~TUpdateClient();
    TUpdateClient(const TUpdateClient &) = delete;
    TUpdateClient &operator=(const TUpdateClient &) = delete;

    // Where and how to connect.
    std::string host;
    std::int32_t port = 4995;
    std::string headername = "QuillfenUpdate";
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds readTimeout{30000};

    // What the client needs from its window; an empty hook is skipped.
    std::function<void(const std::string &)> log; // one update-log line
    std::function<void()> clearLog;
    std::function<void(std::int64_t total, std::int64_t received)> progress; // after each piece
    std::function<void()> pump; // runs pending window work while a request waits

    bool Connected() const;
    // Closes the connection if there is one; false only when closing failed.
    bool DisConnect();
    // True exactly for "YES"; otherwise, unless quiet, logs the status code's line.
    bool YesResponse(const std::string &status, bool noComments);
    // Disconnects first if connected; unless quiet, logs "Failed to connect." on failure.
    bool ConnectToServer(bool quiet);

    bool RetrieveBuild(const std::string &filename, std::int32_t &build, bool noMessages);
    bool RetrieveDate(const std::string &filename, std::int32_t &date, bool noMessage);
    bool RetrieveList(const std::string &fileMask, std::vector<std::string> &list, bool noMessages);
    // `newDateForFile` (a local date-time, days since 1899-12-30) becomes the last-write time unless 0.
    // Throws TUpdateError when the transfer breaks; the file then holds what arrived.
    bool DownloadFile(const std::string &filename, const std::string &toPath, std::string &resultFilename,
                      bool noComments, bool doNotCombinePaths, double newDateForFile = 0);
    bool UpdateIndividualFile(const std::string &individualFile, const std::string &targetFolder,
                              bool showMessages = true);

    bool Downloading() const { return m_downloading; }

private:
    struct TConnection;

    void Log(const std::string &text, bool quiet);
    bool SendRequest(const std::string &command, const std::string &argument);
    std::string ReadLn();                               // empty when no line arrives in time
    std::size_t ReadSome(char *data, std::size_t size); // 0 when nothing arrives in time

    std::unique_ptr<TConnection> m_connection;
    std::string m_input; // received bytes not yet consumed
    bool m_downloading = false;
};
