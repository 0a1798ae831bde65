// The request head as the connection reads it: Beast's parser with the connection's head limit,
// then the target split into document and query, the query's parameters and a urlencoded body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_support.h"
#include "http/u_request.h"
#include "server/u_requesttarget.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    // The target on its own: whatever a client sends is split without harm.
    {
        std::string document;
        std::string query;
        if (SplitTarget(text, document, query))
        {
            FuzzCheck(query.size() <= text.size(), "the query is a part of the target");
            NameValues params;
            AppendParams(query, params);
            // The separators count towards the query's length, so "a=1" has a size of 3 for a name
            // and value of 1 each.
            for (const auto &[name, value] : params)
                FuzzCheck(name.size() + value.size() <= query.size(), "a field is no longer than its query");
        }
    }

    http::request_parser<http::string_body> parser;
    // Both limits, 65536 bytes each, are set before the first put so that they hold for all of the
    // input.
    parser.header_limit(64 * 1024);
    parser.body_limit(64 * 1024);
    // Without eager mode a put stops at the end of the head, and the body would wait for a further
    // call.
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    // A put may take only part of what it is offered, so the loop offers the rest again from the
    // first unused byte.
    while (used < text.size() && !parser.is_done())
    {
        const std::size_t n = parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
        // The input is already complete, so a request for more means it was cut short. What has
        // been parsed so far is still used if the head is whole.
        if (ec == http::error::need_more) break;
        if (ec) return 0;
        // A put that takes nothing without an error would otherwise repeat forever.
        if (n == 0) break;
        used += n;
    }
    if (!parser.is_header_done()) return 0;

    const auto &fields = parser.get();
    TRequest request;
    request.peer = "127.0.0.1";
    request.method = std::string(fields.method_string());
    request.target = std::string(fields.target());
    std::string query;
    if (!SplitTarget(request.target, request.document, query)) return 0;
    for (const auto &field : fields)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // A body that was cut short adds no parameters, though its head is still tried. Body fields go
    // into the list before those of the query.
    if (parser.is_done()) AppendParams(fields.body(), request.params);
    AppendParams(query, request.params);

    (void)request.Param("CSessionId");
    (void)request.HasParam("username");
    (void)request.Header("Content-Type");
    (void)request.Header(request.headers.empty() ? std::string() : request.headers.front().first);
    return 0;
}
