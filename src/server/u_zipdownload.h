#pragma once
// A folder as one ZIP download: the answer's headers, the archive stream and its served line.

#include <optional>
#include <string>

#include "http/u_request.h"

struct TUserData;

// The ZIP answer for `folder` (an existing local folder in the account's shares, as the document
// `document` names it): `Content-Type: application/zip`, `Content-Disposition: attachment` with the
// folder's name + ".zip", the exact Content-Length, the body at the account's speed limit with the
// transfer row folder name + ".zip". When the whole archive has gone out the line IP + ", " + user +
// "> Served " + document + " as ZIP (" + files + " files, " + size text + ")." is queued and its bytes
// are counted (a HEAD answer queues the line and counts nothing). No answer when the folder's real
// location, links resolved, lies outside the account's shares.
std::optional<TReply> ZipDownload(const TUserData &account, const std::string &ip, const std::string &document,
                                  const std::string &folder, bool head);
