#pragma once
// The web side of share links: an account's "SHARE" and "MKSHARE" actions, and what a visitor of
// "/s/" + token gets (the file page or the folder listing, downloads, the password form and its
// cookie "qfshare"). The full token is never written to a log: lines name a link by its first 6
// characters.

#include <cstdint>
#include <optional>
#include <string>

#include "http/u_request.h"

struct TUserData;

// The answer to a request whose document is "/s/" + a token (+ a path below the link); no answer for
// any other document, which the request handler serves as usual.
std::optional<TReply> ServeShareLink(const TRequest &request);

// What an account's share action answers: a page, or an error message for the error page.
struct ShareAnswer
{
    std::string page;
    std::string error;
};
// The actions "SHARE" (the form) and "MKSHARE" (makes the link; the page with its address) for a
// logged-in account; no answer for any other "act". The account needs the share right and the path
// must lie inside its shares, also after its symbolic links are resolved.
std::optional<ShareAnswer> ShareAction(const TRequest &request, const TUserData &account, std::int64_t sessionId,
                                       const std::string &ip);

// Forgets every visitor's password cookie (the shares' own table, a leaf lock).
void ShareCookiesClear();
