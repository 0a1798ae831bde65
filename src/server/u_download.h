#pragma once
// A file download as the server sends it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/u_range.h"
#include "http/u_request.h"
#include "transfers/u_filestream.h"

// The download as the server reads it: when the whole file has gone out, `servedLine` is queued
// (empty: the file is not logged) and the bytes are counted; a download that breaks off logs and
// counts nothing. A HEAD request (`head`) is served once its headers are and counts no bytes.
// A `part` (a satisfiable range of the file) sends only its bytes, counts them when they have all
// gone out, and counts the transfer row's position from its first byte. Releasing it releases the
// file stream and its transfer row. `delivered` is called once the server has written the whole body
// and the file's last byte was among it (a range that stops short of the end never calls it).
std::unique_ptr<TBodyStream> ServedDownload(std::unique_ptr<tcustomfilestream> file, std::string servedLine, bool head,
                                            const RangeAnswer &part = {}, std::function<void()> delivered = {});

// A file to send as a download: the transfer row's user name, the speed limit (bytes per second, 0
// for none), the line queued once it has all gone out, without its end " (" + content type + ")."
// (empty: not logged), and what to call when it was delivered to its last byte.
struct DownloadOrder
{
    std::string path;
    std::string rowUser;
    std::int32_t speed = 0;
    std::string servedLine;
    std::function<void()> delivered;
};
