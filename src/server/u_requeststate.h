#pragma once
// The request handler's own: the state of one request and the replies every step of the handler
// builds on (pages, the error page, the login page). Only the handler's units include it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/u_users.h"
#include "http/u_request.h"

namespace handler
{
    inline constexpr std::string_view PreviewMarker =
        "/QUILLFENPREVIEW/"; // between two "/" in the local-style document
    inline constexpr std::string_view IconPrefix = "/icon-cache/";
    // The icon cache's files and generated icons may be kept by any browser.
    inline constexpr std::string_view IconCaching = "public, max-age=604800";

    // Everything one request works on; nothing of it outlives the request.
    struct RequestState
    {
        explicit RequestState(const TRequest &request);

        const TRequest &request;
        std::string ip;
        std::string document;
        std::int64_t sessionId = 0;
        std::vector<std::string> values; // the session's "name=value" lines: "username" and "password"
        TUserData account;               // the logged-in account's record, or the anonymous visitor
        bool loggedIn = false;
        bool loginAttempt = false;
        bool throttled = false; // a login attempt from an address with too many failures: not checked
        bool busy = false;      // the login checks were full: the password was not checked
        bool head = false;      // HEAD: the server sends the headers only
    };

    // Position of `needle` in `text` without regard to ASCII letter case, or npos.
    std::size_t FindNoCase(std::string_view text, std::string_view needle);

    // A path with a NUL character would reach the system cut short at the NUL: it names nothing.
    bool HasNul(std::string_view text);

    // Pages are sent as UTF-8 with their content type; the statistics count the bytes of the body.
    // No other site may show a page in a frame, where its delete and remove buttons could be clicked
    // through a disguise.
    TReply SendPage(const RequestState &state, std::string page, int status = 200);

    // The error page for the request, and its one event line.
    TReply SendErrorPage(const RequestState &state, const std::string &message, int status = 200);

    // The login page, with its event line and its debug line.
    TReply SendLoginPage(const RequestState &state);
} // namespace handler
