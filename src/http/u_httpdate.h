#pragma once
// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"): reading "If-Modified-Since", writing "Last-Modified".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reads the date at the fixed places of the RFC 1123 form: day, month name, year, hour, minutes and
// seconds; weekday and zone are not read and the time is UTC. Month names other than "Feb" to "Dec"
// give January. Anything that does not convert or names no real date or time gives no value (other
// date forms therefore never match). The result is a Unix time.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The HTTP date (RFC 1123, English names whatever the locale) of a Unix time.
std::string HttpDate(std::int64_t unixSeconds);
