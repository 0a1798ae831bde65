/*
 * Blocking client for a line-based TCP update protocol, plus helpers that choose the server, read
 * build numbers and verify a detached Ed25519 signature. A request connects, sends three lines
 * (header, command, argument), reads a status line and then its answer, and disconnects on every
 * way out. Asio operations are started asynchronously and driven by TConnection::run, which
 * applies the time limit and calls `pump` between slices. Received bytes that go beyond the
 * current line stay in m_input, so line reads and file data must both empty it before they touch
 * the socket. DownloadFile does not check signatures; VerifyDetachedSignature is a separate step
 * for the caller.
 */
#include "update/u_update.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sodium.h>

#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_text.h"

#ifndef QF_UPDATE_HOST
// Applies only when the build does not define its own host.
#define QF_UPDATE_HOST "update.quillfen.example"
#endif
#ifndef QF_UPDATE_PUBKEY
#define QF_UPDATE_PUBKEY ""
#endif

namespace asio = boost::asio;
using asio::ip::tcp;

namespace
{
    constexpr std::int32_t UpdatePort = 4995;
    // Waits are cut into slices this long; the window's pump runs between them.
    constexpr std::chrono::milliseconds Slice{50};

    // Saturates where a plain cast would wrap: 5000000000 becomes 2147483647, not 705032704.
    std::int32_t clamp32(std::int64_t value)
    {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
    }

    // The file-name part of a path: what follows the last "/".
    std::string fileNamePart(const std::string &path)
    {
        const auto slash = path.rfind('/');
        // A path without a slash comes back whole; one that ends in a slash gives an empty name.
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    // An empty folder becomes "/", the root and not the current folder. DownloadFile turns an
    // empty folder away before it gets here.
    std::string withSlash(std::string folder)
    {
        if (folder.empty() || folder.back() != '/') folder += '/';
        return folder;
    }

    // A line as sent: 7-bit ASCII, every other character (one UTF-8 sequence) one "?". A CR or LF
    // inside would end the line early and become a request line of its own, so it is sent as "?" too.
    std::string asciiLine(const std::string &text)
    {
        std::string line;
        for (const char c : text)
        {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80)
            {
                // "é" is C3 A9: C3 is a lead byte and adds "?", A9 has the top bits 10 and adds
                // nothing, so one character gives one "?".
                if ((byte & 0xC0) != 0x80) line += '?'; // continuation bytes belong to the same "?"
            }
            else if (c == '\r' || c == '\n')
                line += '?';
            else
                line += c;
        }
        return line + "\r\n";
    }

    // Reads errno, so call it directly after the failing system call, before anything else can
    // change the value.
    [[noreturn]] void ThrowFileError(const std::string &what, const std::string &path)
    {
        throw TUpdateError(what + " " + path + ": " + std::strerror(errno));
    }
} // namespace

// ---- where the server is, the build, the key ---------------------------------------------------

bool ParseUpdateServer(const std::string &text, TUpdateServer &server)
{
    // The last colon splits host from port, so the colons of an IPv6 address stay in the host:
    // "[::1]:4995" gives "[::1]" and "4995".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The host can be empty here although the text was not, as with "[]:80". At most five
    // characters, all digits, mean std::stoi below can neither throw nor overflow: its largest
    // input is 99999.
    if (host.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int number = std::stoi(port);
    if (number < 1 || number > 65535) return false;
    // Written only after every check has passed; UpdateServer relies on this to keep its defaults
    // when the text is malformed.
    server.host = host;
    server.port = number;
    return true;
}

TUpdateServer UpdateServer()
{
    TUpdateServer server{QF_UPDATE_HOST, UpdatePort};
    // The result is ignored on purpose of the fallback: a value that does not parse leaves the
    // compiled-in host and port in place.
    if (const char *value = std::getenv("QUILLFEN_UPDATE_SERVER"); value != nullptr && *value != '\0')
        ParseUpdateServer(value, server);
    return server;
}

std::int32_t UpdateBuildOf(const std::string &version)
{
    std::size_t start = 0;
    for (int dot = 0; dot < 3; ++dot)
    {
        const auto next = version.find('.', start);
        if (next == std::string::npos) return 0;
        start = next + 1;
    }
    return clamp32(LenientNumber(version.substr(start)));
}

std::int32_t ProgramBuild()
{
    return UpdateBuildOf(QF_VERSION);
}

std::string UpdatePublicKey()
{
    return QF_UPDATE_PUBKEY;
}

// The checks run in the order key, signature file, signed file, and the first failure decides the
// result: without a usable key the answer is NoKey even if both files are absent.
TSignatureCheck VerifyDetachedSignature(const std::string &file, const std::string &signatureFile,
                                        const std::string &publicKeyHex)
{
    // sodium_init may be called repeatedly; it returns 1 when the library is already set up, and
    // only a negative value is a failure.
    if (sodium_init() < 0) return TSignatureCheck::NoKey;
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    std::size_t keyLength = 0;
    // Two hex digits make one byte, so a 32-byte key needs exactly 64 characters. The length check
    // on the decoded bytes makes sure the whole of `key` has been filled before it is used.
    if (publicKeyHex.size() != 2 * sizeof key ||
        sodium_hex2bin(key, sizeof key, publicKeyHex.data(), publicKeyHex.size(), nullptr, &keyLength, nullptr) != 0 ||
        keyLength != sizeof key)
        return TSignatureCheck::NoKey;

    unsigned char signature[crypto_sign_BYTES];
    {
        UniqueFd fd(::open(signatureFile.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info
        {
        };
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return TSignatureCheck::Missing;
        // The size must match exactly; a longer file is refused rather than having its first 64
        // bytes taken as the signature.
        if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(sizeof signature))
            return TSignatureCheck::Malformed;
        // This is the free function that takes a descriptor, not TUpdateClient::ReadSome. A short
        // read counts as malformed, so `signature` is never used partly filled.
        if (ReadSome(fd.get(), reinterpret_cast<char *>(signature), sizeof signature) !=
            static_cast<ssize_t>(sizeof signature))
            return TSignatureCheck::Malformed;
    }

    // The installer is mapped, not read into memory, however large it is.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info
    {
    };
    // Problems with the signed file itself are reported as Bad; Missing refers to the signature
    // file alone.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return TSignatureCheck::Bad;
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is verified directly as a message of no
    // bytes.
    if (size == 0)
        return crypto_sign_verify_detached(signature, nullptr, 0, key) == 0 ? TSignatureCheck::Valid
                                                                            : TSignatureCheck::Bad;
    void *data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    // A file that cannot be mapped has not been verified, so it must not count as valid.
    if (data == MAP_FAILED) return TSignatureCheck::Bad;
    const bool valid = crypto_sign_verify_detached(signature, static_cast<const unsigned char *>(data), size, key) == 0;
    ::munmap(data, size);
    return valid ? TSignatureCheck::Valid : TSignatureCheck::Bad;
}

std::int64_t LenientNumber(const std::string &line)
{
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    bool negative = false;
    // The sign is consumed whether it is "-" or "+", but only "-" sets the flag.
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
    std::int64_t value = 0;
    constexpr auto Max = std::numeric_limits<std::int64_t>::max();
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    {
        const int digit = line[i] - '0';
        // Tested before the multiplication, because signed overflow is undefined. With value
        // 922337203685477580 a digit 7 still fits and gives the maximum exactly; a digit 8 lowers
        // the bound to 922337203685477579 and saturates.
        if (value > (Max - digit) / 10) return negative ? std::numeric_limits<std::int64_t>::min() : Max;
        value = value * 10 + digit;
    }
    // `value` never exceeds the maximum, so negating it cannot overflow. Text without digits
    // arrives here as 0.
    return negative ? -value : value;
}

// ---- the connection -----------------------------------------------------------------------------

struct TUpdateClient::TConnection
{
    // Declared before the socket so that it is destroyed after it; the socket refers to this
    // context.
    asio::io_context io;
    // Empty while there is no connection. ConnectToServer builds a new socket each time and
    // DisConnect removes it.
    std::optional<tcp::socket> socket;

    // Runs the started operation until `done` or `limit` passes, pumping the window between
    // slices. On expiry `cancel` runs and the cancelled operation is let finish (its handler
    // refers to the caller's locals). Returns false on expiry.
    bool run(const bool &done, std::chrono::steady_clock::duration limit, const std::function<void()> &pump,
             const std::function<void()> &cancel)
    {
        // The deadline is fixed once, so time spent in `pump` counts against the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool expired = false;
        while (!done)
        {
            const auto now = std::chrono::steady_clock::now();
            // `expired` makes sure `cancel` runs once. The loop then goes on until the handler has
            // set `done`; returning earlier would leave the handler writing to locals that no
            // longer exist.
            if (!expired && now >= deadline)
            {
                expired = true;
                cancel();
            }
            // An io_context that has run out of work stays stopped, and run_one_for would then
            // return at once without waiting for the new operation.
            if (io.stopped()) io.restart();
            // Runs at most one handler, or gives up when the slice ends. With 20 ms left the wait
            // is 20 ms rather than 50; after expiry the remaining time is no longer positive, so a
            // full slice is used.
            io.run_one_for(expired ? std::chrono::steady_clock::duration(Slice)
                                   : std::min<std::chrono::steady_clock::duration>(deadline - now, Slice));
            if (!done && pump) pump();
        }
        return !expired;
    }
};

TUpdateClient::TUpdateClient()
    : m_connection(std::make_unique<TConnection>())
{
    // The environment is read once, here. `host` and `port` are public, so a caller can still
    // replace them before a request.
    const TUpdateServer server = UpdateServer();
    host = server.host;
    port = server.port;
}

TUpdateClient::~TUpdateClient()
{
    DisConnect();
}

bool TUpdateClient::Connected() const
{
    // Tells only the local state: a peer that has closed its end is noticed at the next read or
    // write.
    return m_connection->socket && m_connection->socket->is_open();
}

bool TUpdateClient::DisConnect()
{
    // Leftover bytes must not be taken for the answer to a request on the next connection.
    m_input.clear();
    if (!m_connection->socket) return true;
    boost::system::error_code ec;
    if (m_connection->socket->is_open())
    {
        m_connection->socket->shutdown(tcp::socket::shutdown_both, ec); // the peer may be gone already
        // A failed shutdown is dropped, so the return value reflects the close alone.
        ec.clear();
        m_connection->socket->close(ec);
    }
    m_connection->socket.reset();
    return !ec;
}

void TUpdateClient::Log(const std::string &text, bool quiet)
{
    if (!quiet && log) log(text);
}

bool TUpdateClient::YesResponse(const std::string &status, bool noComments)
{
    // The comparison is exact. The empty line that ReadLn returns on a timeout matches no code and
    // ends in the last branch, as an unknown response.
    if (status == "YES") return true;
    if (status == "HDR")
        Log("Header check failed", noComments);
    else if (status == "ERR")
        Log("Error occured while checking update", noComments);
    else if (status == "FNF")
        Log("File was not found on server", noComments);
    else if (status == "UCM")
        Log("Unknown command reply from server", noComments);
    else
        Log("Unknown response from server", noComments);
    return false;
}

bool TUpdateClient::ConnectToServer(bool quiet)
{
    if (Connected()) DisConnect();
    TConnection &net = *m_connection;
    // One deadline covers both name lookup and connecting: with 15 s in total, a lookup that takes
    // 4 s leaves 11 s for the connection.
    const auto deadline = std::chrono::steady_clock::now() + connectTimeout;
    boost::system::error_code ec;
    bool done = false;

    tcp::resolver resolver(net.io);
    tcp::resolver::results_type endpoints;
    // The handlers here write to locals by reference, which works because `run` does not return
    // before they have been called.
    resolver.async_resolve(host, std::to_string(port),
                           [&](const boost::system::error_code &error, tcp::resolver::results_type results)
                           {
                               ec = error;
                               endpoints = std::move(results);
                               done = true;
                           });
    bool inTime = net.run(done, deadline - std::chrono::steady_clock::now(), pump, [&] { resolver.cancel(); });

    if (inTime && !ec)
    {
        net.socket.emplace(net.io);
        done = false;
        asio::async_connect(*net.socket, endpoints,
                            [&](const boost::system::error_code &error, const tcp::endpoint &)
                            {
                                ec = error;
                                done = true;
                            });
        inTime = net.run(
            done, std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()),
            pump,
            [&]
            {
                boost::system::error_code ignored;
                // Closing the socket, unlike merely cancelling, also keeps async_connect from
                // trying the next endpoint in the list.
                net.socket->close(ignored);
            });
    }
    if (!inTime || ec || !Connected())
    {
        // A failed attempt may leave a socket object behind; dropping it returns the client to its
        // unconnected state.
        DisConnect();
        Log("Failed to connect.", quiet);
        return false;
    }
    m_input.clear();
    return true;
}

// Needs a successful ConnectToServer first, since the socket is used unchecked. Failure is
// reported by a TUpdateError, not by the return value.
bool TUpdateClient::SendRequest(const std::string &command, const std::string &argument)
{
    // With the default header, asking for the build of "a.bin" sends
    // "QuillfenUpdate\r\nGETBUILD\r\na.bin\r\n". asio::buffer does not copy, so the string has to
    // outlive the write; `run` waits for the handler and so keeps it alive long enough.
    const std::string request = asciiLine(headername) + asciiLine(command) + asciiLine(argument);
    TConnection &net = *m_connection;
    boost::system::error_code ec;
    bool done = false;
    asio::async_write(*net.socket, asio::buffer(request),
                      [&](const boost::system::error_code &error, std::size_t)
                      {
                          ec = error;
                          done = true;
                      });
    if (!net.run(done, readTimeout, pump, [&] { net.socket->cancel(); })) throw TUpdateError("Write timed out.");
    if (ec) throw TUpdateError(ec.message());
    return true;
}

std::size_t TUpdateClient::ReadSome(char *data, std::size_t size)
{
    if (!Connected()) throw TUpdateError("Not connected.");
    TConnection &net = *m_connection;
    boost::system::error_code ec;
    std::size_t received = 0;
    bool done = false;
    net.socket->async_read_some(asio::buffer(data, size),
                                [&](const boost::system::error_code &error, std::size_t n)
                                {
                                    ec = error;
                                    received = n;
                                    done = true;
                                });
    // Zero stands for a timeout and nothing else: a closed connection and other errors throw
    // below.
    if (!net.run(done, readTimeout, pump, [&] { net.socket->cancel(); })) return 0;
    if (ec == asio::error::eof) throw TUpdateError("Connection closed gracefully.");
    if (ec) throw TUpdateError(ec.message());
    return received;
}

// Serves lines from m_input and reads from the socket only when no complete line is waiting. A
// line that really is empty looks the same to the caller as a timeout.
std::string TUpdateClient::ReadLn()
{
    for (;;)
    {
        // The bound counts the line without its CR LF ending.
        if (const auto end = m_input.find('\n'); end != std::string::npos)
        {
            std::string line = m_input.substr(0, end);
            m_input.erase(0, end + 1);
            // Accepts lines ended by a bare LF as well as by CR LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > MaxLineLength) throw TUpdateError("Max line length exceeded.");
            return line;
        }
        // The extra byte allows for a CR whose LF has not come yet: 16384 characters plus CR are
        // still a legal line. Without this check a peer that sends no LF would make m_input grow
        // without end.
        if (m_input.size() > MaxLineLength + 1) throw TUpdateError("Max line length exceeded.");
        char buffer[4096];
        const std::size_t received = ReadSome(buffer, sizeof buffer);
        if (received == 0) return {}; // nothing in time: an empty line
        // May bring in more than one line, or the start of the file data; the surplus waits for
        // the next ReadLn or for DownloadFile.
        m_input.append(buffer, received);
    }
}

// ---- requests -----------------------------------------------------------------------------------

namespace
{
    // Every request ends with the connection closed, whether it succeeds, fails or throws.
    struct DisconnectAtEnd
    {
        TUpdateClient &client;
        ~DisconnectAtEnd() { client.DisConnect(); }
    };
} // namespace

bool TUpdateClient::RetrieveBuild(const std::string &filename, std::int32_t &build, bool noMessages)
{
    if (!ConnectToServer(noMessages)) return false;
    DisconnectAtEnd end{*this};
    SendRequest("GETBUILD", filename);
    if (!YesResponse(ReadLn(), noMessages)) return false;
    // Text without digits, an empty line included, gives build 0. `build` keeps its old value if
    // the status was not YES.
    build = clamp32(LenientNumber(ReadLn()));
    return true;
}

bool TUpdateClient::RetrieveDate(const std::string &filename, std::int32_t &date, bool noMessage)
{
    if (!ConnectToServer(noMessage)) return false;
    DisconnectAtEnd end{*this};
    SendRequest("GETDATE", filename);
    if (!YesResponse(ReadLn(), noMessage)) return false;
    const std::string line = ReadLn();
    // Nothing arrived in time, or the line was blank. Without this test it would be read as date 0
    // and reported as a success.
    if (line.empty()) return false;
    date = clamp32(LenientNumber(line));
    return true;
}

bool TUpdateClient::RetrieveList(const std::string &fileMask, std::vector<std::string> &list, bool noMessages)
{
    if (!ConnectToServer(noMessages)) return false;
    DisconnectAtEnd end{*this};
    SendRequest("GETLIST", fileMask);
    Log("File list request sent.", noMessages);
    if (!YesResponse(ReadLn(), noMessages))
    {
        Log("Failed to retrieve files listing.", noMessages);
        return false;
    }
    // Cleared only after YES, so a refused request leaves the caller's list as it was.
    list.clear();
    const std::int64_t count = LenientNumber(ReadLn());
    const std::string mask = fileNamePart(fileMask);
    std::int64_t read = 0;
    do
    {
        const std::string name = ReadLn();
        if (name.empty()) break;
        // Counts names that the mask then rejects too, because the server's count covers all the
        // lines it sends.
        ++read;
        if (WildcardMatch(mask, name, true)) list.push_back(name);
    } while (read < count);
    Log("List of files received (" + std::to_string(list.size()) + ").", noMessages);
    return true;
}

bool TUpdateClient::DownloadFile(const std::string &filename, const std::string &toPath, std::string &resultFilename,
                                 bool noComments, bool doNotCombinePaths, double newDateForFile)
{
    if (toPath.empty() || filename.empty() || headername.empty())
    {
        Log("Insufficient request data", noComments);
        return false;
    }
    // For "/tmp/up" and "beta/setup.run" the target is "/tmp/up/setup.run" with doNotCombinePaths
    // set and "/tmp/up/beta/setup.run" without it.
    const std::string target = withSlash(toPath) + (doNotCombinePaths ? fileNamePart(filename) : filename);
    // Set before anything is transferred, so a filled-in name does not mean that the file arrived.
    resultFilename = target;
    const std::string name = fileNamePart(target);

    if (!ConnectToServer(noComments)) return false;
    DisconnectAtEnd end{*this};
    m_downloading = true;
    // Clears the flag on return and on a throw alike, so Downloading() cannot stay true after a
    // broken transfer.
    struct DownloadingAtEnd
    {
        bool &flag;
        ~DownloadingAtEnd() { flag = false; }
    } downloading{m_downloading};

    SendRequest("GETFILE", filename);
    if (!YesResponse(ReadLn(), noComments))
    {
        Log("Failed to download " + name, noComments);
        return false;
    }
    const std::string sizeLine = ReadLn();
    const std::int64_t size = LenientNumber(sizeLine);
    // "ERR" and an empty line would both be read as the number 0, which is also the valid size of
    // an empty file, so they have to be recognised as text.
    if (sizeLine.empty() || sizeLine == "ERR" || size < 0)
    {
        Log("Failed to read " + name + " filesize", noComments);
        return false;
    }
    Log("Downloading " + name + "..", noComments);

    const std::string folder = target.substr(0, target.rfind('/'));
    if (!IsFolder(folder))
    {
        std::error_code made;
        std::filesystem::create_directories(folder, made);
        // The outcome is judged by whether the folder exists now, not by the error code.
        if (!IsFolder(folder))
        {
            Log("Cannot create target folder " + folder + ".", false);
            return false;
        }
    }

    // A fresh file: an old one (perhaps a running installer) is unlinked, never rewritten, and a link
    // planted under the name is not followed.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) ThrowFileError("Cannot replace", target);
    // O_EXCL makes the open fail if the name has come back since the unlink. Mode 0600 lets only
    // the owner read and write, and sets no execute bit.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) ThrowFileError("Cannot create", target);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) ThrowFileError("Cannot lock", target);
    // Gives the file its final length before any data arrives. Parts not yet written read as
    // zeros, which is why the handler below cuts the file back to `received`.
    if (::ftruncate(fd.get(), size) != 0) ThrowFileError("Cannot reserve space for", target);

    std::int64_t received = 0;
    try
    {
        std::vector<char> piece(PieceSize);
        while (received < size)
        {
            // Never asks for more than is missing: 70000 bytes take at least three pieces, of up
            // to 32768, 32768 and 4464.
            const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size - received, PieceSize));
            std::size_t got = 0;
            // The read that delivered the size line may have delivered file data as well. Those
            // bytes come first in the file, so they are used up before the socket is read again.
            if (!m_input.empty())
            {
                got = std::min(wanted, m_input.size());
                std::memcpy(piece.data(), m_input.data(), got);
                m_input.erase(0, got);
            }
            else
            {
                got = ReadSome(piece.data(), wanted);
                // The limit applies to each read, not to the whole file, so a slow transfer goes
                // on as long as something keeps arriving.
                if (got == 0) throw TUpdateError("Read timed out.");
            }
            if (!PwriteAll(fd.get(), piece.data(), got, received)) ThrowFileError("Cannot write", target);
            received += static_cast<std::int64_t>(got);
            // Called after the write, so the reported amount is already in the file. An exception
            // from the hook also ends the transfer through the handler below.
            if (progress) progress(size, received);
        }
    }
    catch (...)
    {
        [[maybe_unused]] const int cut = ::ftruncate(fd.get(), received); // keep only what arrived
        throw;
    }

    struct stat info
    {
    };
    const bool complete = ::fstat(fd.get(), &info) == 0 && info.st_size == size;
    if (complete)
        Log(name + " completed (" + SizeText(size) + ")", noComments);
    else
        Log("Error downloading " + name, noComments);
    fd.close();
    // Comes after the last write, since a later write would move the modification time again.
    if (newDateForFile != 0)
    {
        const timespec when{static_cast<time_t>(UnixFromDateTime(newDateForFile)), 0};
        const timespec times[2] = {when, when};
        ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return complete;
}

// True only when a newer file was downloaded. Being up to date and being refused both give false,
// and a TUpdateError passes through to the caller because nothing here catches it.
bool TUpdateClient::UpdateIndividualFile(const std::string &individualFile, const std::string &targetFolder,
                                         bool /*showMessages*/)
{
    if (clearLog) clearLog();
    Log("Checking updates for " + individualFile + "..", false);
    const std::string localFile = withSlash(targetFolder) + fileNamePart(individualFile);
    std::int32_t localDate = 0;
    struct stat info
    {
    };
    // The cast drops the fraction, so whole numbers are compared. Without a local file the date
    // stays 0, and any positive server date starts a download.
    if (::stat(localFile.c_str(), &info) == 0) localDate = static_cast<std::int32_t>(DateTimeFromUnix(info.st_mtime));

    std::int32_t serverDate = 0;
    if (!RetrieveDate(individualFile, serverDate, false))
    {
        Log("Failed to retrieve date.", false);
        return false;
    }
    // Strictly less: equal dates count as up to date.
    if (localDate < serverDate)
    {
        Log("Downloading update..", false);
        std::string result;
        if (DownloadFile(individualFile, localFile.substr(0, localFile.rfind('/') + 1), result, false, false))
        {
            Log("Update downloaded to " + targetFolder + ".", false);
            return true;
        }
        Log("Failed to download " + individualFile + ".", false);
        return false;
    }
    Log("No updates available.", false);
    return false;
}
