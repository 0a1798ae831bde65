/*
 * Builds the HTML of the share-link pages as plain strings and keeps no state between calls. The
 * two pages for an account start with the common header and HtmlBackBar and end through
 * HtmlClosePage. The three for a visitor first build only their inner markup, then hand it to
 * visitorPage, which adds the header, the coloured cell and the footer. Variable text is encoded
 * at the point where it is joined into the markup, because nothing later in the chain does it.
 */
#include "pages/u_sharehtml.h"

#include <string_view>
#include <utility>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_text.h"
#include "pages/u_html.h"

namespace
{
    // Lines end in a bare carriage return, with no line feed.
    constexpr char CR = '\r';

    void appendLine(std::string &page, const std::string_view text)
    {
        page += text;
        page += CR;
    }

    // A visitor's page: the head, one listing-coloured cell with `content`, the foot.
    std::string visitorPage(const std::string &title, const std::string &content)
    {
        std::string page = createhtmlheader(title);
        page += "<tr valign=top><td bgcolor=" + SettingsColorListing() + "><center>";
        page += CR;
        // The content goes in as finished markup, so callers must already have escaped any names
        // or addresses in it.
        page += content;
        appendLine(page, "</center>");
        page += "</td></tr>";
        page += createhtmlfooter();
        return page;
    }
} // namespace

std::string createhtmlshare(const TUserData &user, const std::string &document, const std::int64_t sessionId,
                            const std::string &filename)
{
    const std::string font = SettingsFontListing();
    std::string page = createhtmlheader("Share") + HtmlBackBar(user, document, sessionId);
    appendLine(page, "  <br>");
    // With no action attribute the browser posts the form back to the address of the page it is
    // on.
    appendLine(page, "  <form method=\"post\">");
    appendLine(page, "  <table>");
    appendLine(page, "    <tr><td colspan=2>" + font + HtmlEscape(filename) + "</td></tr>");
    appendLine(page, "    <tr><td>" + font +
                         "Expires in days (0 = never)</td><td>"
                         "<input type=edit name=\"expires\" value=\"7\" size=8></td></tr>");
    appendLine(page, "    <tr><td>" + font +
                         "Password (empty = none)</td><td>"
                         "<input type=\"password\" name=\"password\" size=20 autocomplete=\"new-password\"></td></tr>");
    appendLine(page, "    <tr><td>" + font +
                         "Maximum downloads (0 = no limit)</td><td>"
                         "<input type=edit name=\"maxdownloads\" value=\"0\" size=8></td></tr>");
    // The hidden fields carry the request's context, since the form has no other way to pass it
    // on. The file name stands inside a quoted attribute, so its escaping matters here as much as
    // in visible text; the session id is a number and needs none.
    appendLine(page, "    <tr><td></td><td><input type=hidden name=\"act\" value=\"MKSHARE\">"
                     "<input type=hidden name=\"filename\" value=\"" +
                         HtmlEscape(filename) + "\"><input type=hidden name=\"CSessionId\" value=\"" +
                         std::to_string(sessionId) +
                         "\"><input type=submit value=\"Create Link\" class=\"btn\"></td></tr>");
    appendLine(page, "  </table>");
    appendLine(page, "  </form>");
    appendLine(page, "  <br>");
    return HtmlClosePage(std::move(page));
}

std::string createhtmlsharelink(const TUserData &user, const std::string &document, const std::int64_t sessionId,
                                const std::string &filename, const std::string &address)
{
    const std::string font = SettingsFontListing();
    // Escaped once for both uses, the href and the visible text. There is no percent-encoding
    // here, so the caller has to pass an address that is already complete and encoded.
    const std::string shown = HtmlEscape(address);
    std::string page = createhtmlheader("Share Link") + HtmlBackBar(user, document, sessionId);
    appendLine(page, "  <br>");
    appendLine(page, "  " + font + HtmlEscape(filename) + "<br>");
    appendLine(page, "  " + font + "<a href=\"" + shown + "\">" + shown + "</a>");
    appendLine(page, "  <br><br>");
    return HtmlClosePage(std::move(page));
}

std::string createhtmlsharefile(const std::string &name, const std::string &href, const std::int64_t size)
{
    const std::string font = SettingsFontListing();
    std::string content;
    appendLine(content, "  <br>");
    // The two strings need different encodings: href is percent-encoded as a path, while the name
    // is only shown and so is HTML-escaped.
    appendLine(content, "  <table><tr valign=top><td>" + font + "<a class=\"normal\" href=\"" + UrlEncodePath(href) +
                            "\">" + HtmlEscape(name) + "</a></td><td width=110>" + font + HtmlEscape(SizeText(size)) +
                            "</td></tr></table>");
    appendLine(content, "  <br>");
    return visitorPage(name, content);
}

std::string createhtmlsharepassword(const std::string &action, const bool wrong)
{
    const std::string font = SettingsFontListing();
    std::string content;
    appendLine(content, "  <br>");
    if (wrong) appendLine(content, "  <font color=#ff0000 size=4>Wrong password.</font><br><br>");
    // Unlike the share form, this one names its target and has no hidden fields, so the action
    // address alone must identify the link.
    appendLine(content, "  <form method=\"post\" action=\"" + UrlEncodePath(action) + "\">");
    appendLine(content, "    " + font +
                            "Password <input name=\"password\" type=\"password\" size=20 autofocus>"
                            " <input type=\"submit\" value=\"Open\" class=\"btn\">");
    appendLine(content, "  </form>");
    appendLine(content, "  <br>");
    return visitorPage("Password", content);
}

// Takes no reason as a parameter, so the visitor sees the same page whatever made the link
// invalid.
std::string createhtmlsharegone()
{
    std::string content;
    appendLine(content, "  <br>");
    appendLine(content, "  <font color=#ff0000 size=4>This link is not valid.</font>");
    appendLine(content, "  <br><br>");
    return visitorPage("Error", content);
}
