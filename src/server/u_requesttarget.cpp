#include "server/u_requesttarget.h"

#include <boost/url.hpp>

namespace urls = boost::urls;

namespace
{
    bool isHex(const char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // Characters the URL grammar takes as they are in a path or query (with "%" escapes apart).
    bool urlChar(const unsigned char c)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        constexpr std::string_view Others = "-._~!$&'()*+,;=:@/?";
        return Others.find(static_cast<char>(c)) != std::string_view::npos;
    }

    // Browsers send some characters raw that the URL grammar does not allow ("|", "^", "\", "[",
    // bytes above 127, a "%" that starts no escape). They are escaped here so that the target always
    // parses, and decoding gives them back as sent.
    std::string escapeLoose(const std::string_view text)
    {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            const auto c = static_cast<unsigned char>(text[i]);
            if (urlChar(c) || (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])))
            {
                out += static_cast<char>(c);
                continue;
            }
            constexpr std::string_view Digits = "0123456789ABCDEF";
            out += '%';
            out += Digits[c >> 4];
            out += Digits[c & 15];
        }
        return out;
    }
} // namespace

void AppendParams(const std::string_view query, NameValues &params)
{
    if (query.empty()) return;
    const std::string escaped = escapeLoose(query);
    const auto fields = urls::parse_query(escaped);
    if (!fields) return;
    urls::encoding_opts opt;
    opt.space_as_plus = true;
    for (const urls::param_pct_view &p : *fields)
    {
        if (p.key.empty() && !p.has_value) continue; // "a=1&&b=2" has no third entry
        params.emplace_back(p.key.decode(opt), p.has_value ? p.value.decode(opt) : std::string());
    }
}

bool SplitTarget(const std::string_view target, std::string &document, std::string &query)
{
    const std::string escaped = escapeLoose(target);
    const auto url = (!escaped.empty() && escaped.front() == '/') ? urls::parse_origin_form(escaped)
                                                                  : urls::parse_absolute_uri(escaped);
    if (!url) return false;
    document = url->path();
    if (document.empty()) document = "/";
    // The query is decoded by AppendParams from the target as sent, so "+" is read only once.
    const auto mark = target.find('?');
    query = (mark == std::string_view::npos) ? std::string() : std::string(target.substr(mark + 1));
    const auto fragment = query.find('#');
    if (fragment != std::string::npos) query.resize(fragment);
    return true;
}
