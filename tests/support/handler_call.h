#pragma once
// The handler rung: on a LoadedCore with the account and session tables (loaded_core.h), the request
// handler called as a function, a TRequest in and a TReply out, with no socket on the way; and the
// login that the handler's own form does.

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "accounts/u_usersessions.h"
#include "config/u_text.h"
#include "http/u_request.h"
#include "server/u_handler.h"
#include "support/loaded_core.h"

// The request `method` `document` from `peer` with the given parameters (body, then query) and
// headers, as the server builds it; a test adds a body file where it needs one.
inline TRequest Request(const std::string &document, NameValues params = {}, NameValues headers = {},
                        const std::string &method = "GET", const std::string &peer = "127.0.0.1")
{
    TRequest request;
    request.peer = peer;
    request.method = method;
    request.target = document;
    request.document = document;
    request.params = std::move(params);
    request.headers = std::move(headers);
    return request;
}

// The handler's answer to a request.
inline TReply Call(const TRequest &request)
{
    return HandleRequest(request);
}

// The handler's answer to `method` `document` from `peer` with the given parameters and headers.
inline TReply Call(const std::string &document, NameValues params = {}, NameValues headers = {},
                   const std::string &method = "GET", const std::string &peer = "127.0.0.1")
{
    return Call(Request(document, std::move(params), std::move(headers), method, peer));
}

// Posts the login form for `user` from `peer` and gives the session's identifier (0 when none was
// opened); the event log queue is left empty.
inline std::int64_t Login(const std::string &user, const std::string &password, const std::string &peer = "127.0.0.1")
{
    Call("/", {{"username", user}, {"password", password}}, {}, "POST", peer);
    takeLogLines();
    for (const TUserSession &session : SessionsSnapshot())
        if (session.Username == user) return session.SessionId;
    return 0;
}

// The value of the reply's header `name` (its letter case does not matter), "" when it has none.
inline std::string HeaderOf(const TReply &reply, const std::string &name)
{
    for (const auto &[key, value] : reply.headers)
        if (SameTextAscii(key, name)) return value;
    return {};
}

// The whole body of a reply: its text, or its stream read to the end and released.
inline std::string BodyOf(TReply &reply)
{
    if (!reply.stream) return reply.body;
    std::string data;
    std::array<char, 4096> piece{};
    while (const std::size_t n = reply.stream->Read(piece.data(), piece.size()))
        data.append(piece.data(), n);
    reply.stream.reset();
    return data;
}
