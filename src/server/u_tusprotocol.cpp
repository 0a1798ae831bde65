/*
 * Turns the protocol's texts into checked values and builds the replies to them. An id is accepted
 * only in the exact form the generator produces, and the address parser applies that same check to
 * what follows the route. Refusals are built on the common answer, so both carry the same protocol
 * headers. Nothing is kept between calls apart from the one-time libsodium start.
 */
#include "server/u_tusprotocol.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <sodium.h>

namespace tus
{
    bool IsId(const std::string_view text)
    {
        return text.size() == IdBytes * 2 &&
               std::ranges::all_of(text, [](const char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }

    // The id a document names ("/.uploads/" + id), or empty.
    std::string IdOf(const std::string_view document)
    {
        // The size test comes before the index, so the character after the route exists when it is
        // read.
        if (!document.starts_with(Route) || document.size() <= Route.size() + 1 || document[Route.size()] != '/')
            return {};
        const std::string_view id = document.substr(Route.size() + 1);
        return IsId(id) ? std::string(id) : std::string();
    }

    std::string NewId()
    {
        static const int ready = sodium_init();
        (void)ready; // randombytes_buf draws from the system's generator even without it
        unsigned char bytes[IdBytes];
        randombytes_buf(bytes, sizeof bytes);
        // Two digits a byte plus the closing NUL that sodium_bin2hex writes: 33 characters for 16
        // bytes.
        char hex[IdBytes * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
        return hex;
    }

    std::optional<std::int64_t> Number(const std::string_view text)
    {
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character that doesn't fit, so "12a" leaves `end` short of
        // the text's end and is refused; an overflow shows in `ec`.
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
        return value;
    }

    TReply Answer(const int status, NameValues headers)
    {
        TReply reply;
        reply.status = status;
        reply.headers = std::move(headers);
        reply.headers.emplace_back("Tus-Resumable", std::string(Version));
        reply.headers.emplace_back("Cache-Control", "no-store");
        return reply;
    }

    TReply Refusal(const int status, const std::string &reason)
    {
        TReply reply = Answer(status);
        reply.contentType = "text/plain; charset=utf-8";
        reply.body = reason;
        return reply;
    }

    // "key base64,key base64": the values of `filename` and `curr`.
    bool ReadMetadata(const std::string &text, std::string &filename, std::string &folder)
    {
        bool haveName = false, haveFolder = false;
        std::size_t at = 0;
        // `at` may equal the size, so an empty text or one ending in a comma gives a last empty
        // pair, which matches no key.
        while (at <= text.size())
        {
            std::size_t end = text.find(',', at);
            if (end == std::string::npos) end = text.size();
            std::string_view pair = std::string_view(text).substr(at, end - at);
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            const std::size_t blank = pair.find(' ');
            const std::string_view key = pair.substr(0, blank);
            const std::string_view coded =
                blank == std::string_view::npos ? std::string_view() : pair.substr(blank + 1);
            // Decoded bytes never outnumber their base64 characters: "YS50eHQ=" takes 8 and
            // shrinks to the 5 of "a.txt".
            std::string value(coded.size(), '\0');
            std::size_t length = 0;
            const bool decoded =
                coded.empty() ||
                sodium_base642bin(reinterpret_cast<unsigned char *>(value.data()), value.size(), coded.data(),
                                  coded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
            // A bad value under any key refuses the whole text, though `filename` or `folder` may
            // already be set by an earlier pair.
            if (!decoded) return false;
            value.resize(length);
            if (key == "filename")
            {
                filename = value;
                haveName = true;
            }
            else if (key == "curr")
            {
                folder = value;
                haveFolder = true;
            }
            at = end + 1;
        }
        return haveName && haveFolder;
    }
} // namespace tus
