#pragma once
// A file download as the server sends it.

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
// file stream and its transfer row.
std::unique_ptr<TBodyStream> ServedDownload(std::unique_ptr<tcustomfilestream> file, std::string servedLine, bool head,
                                            const RangeAnswer &part = {});
