/*
 * Cuts a name down to its lower-cased extension, which then ends the icon address being built.
 */
#include "pages/u_icontype.h"

#include "pages/u_html.h"

std::string IconExtension(const std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    const std::string_view name = (slash == std::string_view::npos) ? path : path.substr(slash + 1);
    // Searching only the last component keeps "a.b/c" from yielding ".b/c".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension{name.substr(dot)};
    // Independent of the locale; UTF-8 bytes above 127 stay unchanged.
    for (char &c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

void AppendIconTypeAddress(std::string &out, const std::string_view name)
{
    out += IconTypeName;
    UrlEncodePathAppend(out, IconExtension(name));
}
