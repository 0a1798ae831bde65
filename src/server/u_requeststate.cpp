/*
 * Holds the state of one request and builds the replies that steps of the handler share. The error
 * page and the login page both go through SendPage, so its byte count and its frame headers apply
 * to them as well. The state copies the address and the document but keeps the request by
 * reference, so the request must outlive it.
 */
#include "server/u_requeststate.h"

#include <utility>

#include "config/u_log.h"
#include "config/u_text.h"
#include "pages/u_html.h"
#include "transfers/u_statistics.h"

namespace handler
{
    namespace
    {
        bool isHead(const TRequest &request)
        {
            return SameTextAscii(request.method, "HEAD");
        }
    } // namespace

    RequestState::RequestState(const TRequest &request)
        : request(request)
        , ip(request.peer)
        , document(request.document)
        , head(isHead(request))
    {
        account.nick = "Anonymous"; // until the request is authenticated
    }

    std::size_t FindNoCase(const std::string_view text, const std::string_view needle)
    {
        // Adding on the left keeps the unsigned sizes from wrapping when the needle is longer than
        // the text. An empty needle is found at position 0.
        for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
            if (SameTextAscii(text.substr(i, needle.size()), needle)) return i;
        return std::string_view::npos;
    }

    bool HasNul(const std::string_view text)
    {
        return text.find('\0') != std::string_view::npos;
    }

    TReply SendPage(const RequestState &state, std::string page, const int status)
    {
        // A HEAD reply carries no body, so nothing is counted for it. The size must be read before
        // the page is moved into the reply below.
        if (!state.head) StatsAddBytesWritten(static_cast<std::int64_t>(page.size()));
        TReply reply = TReply::Html(std::move(page), status);
        reply.headers.emplace_back("X-Frame-Options", "DENY");
        reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
        return reply;
    }

    TReply SendErrorPage(const RequestState &state, const std::string &message, const int status)
    {
        TReply reply =
            SendPage(state, createhtmlerror(message, state.account, state.document, state.sessionId), status);
        // The line names the account copy's address and user as authentication found them: the address
        // of the account's previous request, and nothing at all for a visitor ("> " + message).
        const std::string &user = state.account.user;
        LogQueueAdd(state.account.addr + (user.empty() ? "" : ", " + user) + "> " + message);
        return reply;
    }

    TReply SendLoginPage(const RequestState &state)
    {
        TReply reply = SendPage(state, createhtmllogin());
        LogQueueAdd(state.ip + "> Login page served.");
        DebugLog(state.ip + ", Login page served.");
        return reply;
    }
} // namespace handler
