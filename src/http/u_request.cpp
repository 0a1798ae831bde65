/*
 * Looks up request parameters and headers by name and builds plain replies. The lookups share one
 * linear search in list order, so the earliest of several equal names wins: a body field hides a
 * query field of the same name.
 */
#include "http/u_request.h"

#include <algorithm>

#include "config/u_text.h"

namespace
{
    // Parameter and header names compare without regard to ASCII letter case.
    const std::pair<std::string, std::string> *findFirst(const NameValues &list, const std::string_view name)
    {
        const auto it =
            std::ranges::find_if(list, [name](const auto &entry) { return SameTextAscii(entry.first, name); });
        // Points into the list itself, so it holds only while the list is unchanged.
        return (it == list.end()) ? nullptr : &*it;
    }
} // namespace

// A missing parameter and an empty one both give an empty text; HasParam tells them apart.
std::string TRequest::Param(const std::string_view name) const
{
    const auto *entry = findFirst(params, name);
    return entry ? entry->second : std::string();
}

bool TRequest::HasParam(const std::string_view name) const
{
    return findFirst(params, name) != nullptr;
}

std::string TRequest::Header(const std::string_view name) const
{
    const auto *entry = findFirst(headers, name);
    return entry ? entry->second : std::string();
}

TReply TReply::Text(const int status, std::string body, std::string contentType)
{
    TReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

TReply TReply::Html(std::string body, const int status)
{
    return Text(status, std::move(body), "text/html; charset=utf-8");
}
