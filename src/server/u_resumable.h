#pragma once
// The resumable upload route "/.uploads" (tus 1.0.0: core, creation, termination and expiration) and
// its table of running uploads. A POST creates an upload for a file of a folder (the upload
// receiver's rights, containment, name rules and masks), PATCH requests append its parts to a staging
// file in the data folder's "uploads" (one folder per account, 0700), HEAD tells how much has arrived,
// DELETE ends it; the last part moves the file into its folder. An upload whose last part is more than
// 24 hours old expires. Upload ids are random hexadecimal texts made here; any other id names nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/u_request.h"

struct TUserData;

// True for "/.uploads" and every document below it.
bool IsResumableDocument(std::string_view document);

// The server's body target hook: a PATCH of an upload of the session's account, at the upload's
// offset, with room on the disk, appends its body straight to the staging file (what arrives before
// a client breaks off stays there). Any other PATCH of the route gets a refusing target (its body is
// dropped and the handler answers why); every other request gets none.
std::shared_ptr<TBodyTarget> ResumableBodyTarget(const TRequest &head);

// Answers a request of the route. `account` is the request's account when `loggedIn`; `ip` begins the
// queued lines.
TReply HandleResumable(const TRequest &request, const TUserData &account, bool loggedIn, const std::string &ip);

// The status timer's step, once a second: uploads whose last part is more than 24 hours old are
// removed with their staging files (so are staging files of no upload, left by an earlier run), and
// the transfer rows of running uploads follow their files (a row leaves 30 s after the last part).
void ResumableTick();

// Uploads in the table.
std::size_t ResumableCount();
// Test seams: the clock (Unix seconds) and the free space of the file system that holds a path (in
// bytes); empty functions restore the real ones.
void ResumableSetClock(std::function<std::int64_t()> now);
void ResumableSetFreeSpace(std::function<std::int64_t(const std::string &path)> freeSpace);
