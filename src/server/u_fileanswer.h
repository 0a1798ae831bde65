#pragma once
// The answer to a GET or HEAD of one file, shared by the request handler's downloads and the share
// links' files: the conditional answer, the byte range, the opened stream and their headers.

#include <functional>
#include <optional>
#include <string>

#include "http/u_request.h"
#include "server/u_download.h"

// What a caller adds to a file's answer; a download outside the handler (a share link's file) takes
// the defaults.
struct FileAnswerSteps
{
    // Whether an "If-Modified-Since" equal to the file's modification time is answered 304 (the icon
    // cache's files are always sent).
    bool notModified = true;
    // Asked once the file was not answered 304, before any range is weighed or the file opened: a
    // reply it gives is the answer (the handler's file filter and its error page).
    std::function<std::optional<TReply>()> refuse;
    // The debug line written before a 416 answer; empty for none.
    std::string unsatisfiableLine;
};

// The extension's MIME type of the file name at the end of `path` (from its last dot);
// application/octet-stream when it has none or the table has none for it.
std::string FileContentType(const std::string &path);

// A served file (or a picture made of one) runs no script in the server's origin (where its address
// carries the session) and is never sniffed into something its extension did not name:
// "Content-Security-Policy: sandbox" and "X-Content-Type-Options: nosniff".
void AddFileHeaders(TReply &reply);

// The answer to a GET or HEAD of `order.path`: 304 for an "If-Modified-Since" equal to its
// modification time (when `steps.notModified`), then `steps.refuse`, then 416 for a range wholly past
// its end (weighed once before opening, so a refused range opens nothing, and once against the opened
// stream's own size), 206 with the range's bytes for one satisfiable range (after "If-Range"), else
// the whole file; with `FileContentType`, the file headers, "Last-Modified" and "Accept-Ranges".
// A non-empty `order.servedLine` gets " (" + content type + ")." at its end. An error opening the file
// escapes to the server (500).
TReply FileAnswer(const TRequest &request, DownloadOrder order, const FileAnswerSteps &steps = {});
