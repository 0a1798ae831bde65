/*
 * Builds the login, error, upload and make-directory pages as strings, together with the escaping
 * that puts plain text and paths into them. Each page starts with createhtmlheader, which stops
 * inside an open table cell, and ends with createhtmlfooter. Except for the login page, backBar
 * follows the header and opens a content cell and a center element; closePage, or the upload page
 * itself, must end both before the footer is added. Nothing is kept between calls here: colours,
 * fonts and the time are asked for on each build. Only the login page copies a file, the logo.
 */
#include "pages/u_html.h"

#include <filesystem>
#include <system_error>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    // Ends the lines of the pages. HTML parsers treat a lone CR as a line break, in the inline
    // style and script too.
    constexpr char CR = '\r';

    // The extension of a file name: from the last dot of the name (not of the folders), dot included.
    std::string nameExtension(const std::string &path)
    {
        const std::size_t slash = path.rfind('/');
        const std::size_t nameStart = (slash == std::string::npos) ? 0 : slash + 1;
        const std::size_t dot = path.rfind('.');
        // A dot before the last slash belongs to a folder: in "a.b/logo" the dot is at 1 and the
        // name starts at 4, so the result is empty. "x/logo.tar.gz" gives ".gz", and a name such
        // as ".logo" is returned whole.
        if (dot == std::string::npos || dot < nameStart) return {};
        return path.substr(dot);
    }

    // The top rows of the error, upload and make-directory pages: the Back form and the line naming
    // the current directory, ending inside the opened content cell.
    std::string backBar(const TUserData &user, const std::string &document, const std::int64_t sessionId)
    {
        // The first tr below makes the parser close the cell createhtmlheader left open, so these
        // rows join the same page table. The form has no action and therefore posts to the address
        // of the page it stands on, carrying the session id and user.curr; `document` is only
        // displayed.
        const std::string header = SettingsColorHeader();
        std::string bar;
        bar += CR;
        bar += "<tr valign=top>  <td bgcolor=" + header +
               ">    <table><tr>      <form method=\"post\"><td>      <input type=hidden name=\"act\" "
               "value=\"REFRESH\">      <input type=hidden name=\"CSessionId\" value=\"" +
               std::to_string(sessionId) + "\">      <input type=hidden name=\"curr\" value=\"" +
               HtmlEscape(user.curr) +
               "\">      <input type=submit value=\"Back\" class=\"btn\">      </td></form>    </tr></table>  "
               "</td></tr><tr valign=top>  <td bgcolor=" +
               header + ">  " + SettingsFontHeader() + "Current directory " + HtmlEscape(document) +
               "<br>  </td></tr><tr valign=top><td bgcolor=" + SettingsColorListing() + "><center>";
        bar += CR;
        return bar;
    }

    void appendLine(std::string &page, const std::string_view text)
    {
        page += text;
        page += CR;
    }

    // The end shared by the error, upload and make-directory pages: the centred content, its frame
    // row and the page foot.
    std::string closePage(std::string page)
    {
        // Ends the center element that backBar opened as its last tag, so the content in between
        // must have closed its own tables and forms.
        appendLine(page, "</center>");
        page += "</td></tr>";
        page += createhtmlfooter();
        return page;
    }
} // namespace

// Takes plain text; text that is already escaped would be escaped again, "&lt;" becoming
// "&amp;lt;". A single quote passes through unchanged, so inside a tag the result belongs in a
// double-quoted attribute.
std::string HtmlEscape(const std::string_view text)
{
    std::string out;
    HtmlEscapeAppend(out, text);
    return out;
}

// `text` must not be a view into `out`: appending can move the buffer of `out` while `text` is
// still being read.
void HtmlEscapeAppend(std::string &out, const std::string_view text)
{
    std::size_t done = 0; // runs without a special character are copied whole
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        std::string_view reference;
        switch (text[i])
        {
        case '&':
            reference = "&amp;";
            break;
        case '<':
            reference = "&lt;";
            break;
        case '>':
            reference = "&gt;";
            break;
        case '"':
            reference = "&quot;";
            break;
        default:
            // Continues the for loop, not just the switch, so an ordinary character stays in the
            // pending run and `done` does not move.
            continue;
        }
        // For "a<b" the match at 1 appends "a" and then the reference and sets `done` to 2; the
        // append after the loop adds "b". Without that last append the text after the final
        // special character would be lost.
        out.append(text.data() + done, i - done);
        out += reference;
        done = i + 1;
    }
    out.append(text.data() + done, text.size() - done);
}

std::string UrlEncodePath(const std::string_view text)
{
    std::string out;
    UrlEncodePathAppend(out, text);
    return out;
}

// Works on bytes, so a UTF-8 character becomes one escape per byte: "a é/b" gives "a%20%C3%A9/b".
// The slash is kept as the path separator, so a slash inside a single name cannot be told apart. A
// percent sign is encoded as well, so the input must not be encoded already. As in
// HtmlEscapeAppend, `text` must not point into `out`.
void UrlEncodePathAppend(std::string &out, const std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::size_t done = 0; // runs of plain characters are copied whole
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // The unsigned value matters where char is signed: a byte such as 0xC3 would be negative,
        // and the shift below would index before the start of Hex.
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~' ||
                           byte == '/';
        if (plain) continue;
        out.append(text.data() + done, i - done);
        const char escape[3] = {'%', Hex[byte >> 4], Hex[byte & 0x0F]};
        out.append(escape, 3);
        done = i + 1;
    }
    out.append(text.data() + done, text.size() - done);
}

// Takes the title as plain text and escapes it itself. The result ends inside the cell of the
// table's second row, ready for content.
std::string createhtmlheader(const std::string &title)
{
    std::string h;
    h.reserve(2048);
    const auto line = [&h](const std::string_view text)
    {
        h += text;
        h += CR;
    };
    line("<html>");
    line("<head>");
    line("");
    line("<title>" + HtmlEscape(title) + "</title>");
    line("");
    line("<META HTTP-EQUIV=\"CACHE-CONTROL\" CONTENT=\"NO-CACHE\">");
    line("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    line("");
    line("<style>");
    line("input.btn {");
    line(SettingsStyleButton());
    line("}");
    // The four link rules have equal weight, so the later one wins. Hover and active must stay
    // after visited, or a visited link would no longer change under the pointer.
    line("a.normal:link {text-decoration: none; color: black; font-size: 14px; font-family: arial; font-weight: "
         "regular}");
    line("a.normal:visited {text-decoration: none; color: blue; font-size:14px; font-family: arial; font-weight: "
         "regular}");
    line("a.normal:hover {text-decoration: underline; color: red; font-size: 14px; font-family: arial; "
         "font-weight: regular}");
    line("a.normal:active {text-decoration: underline; color: green; font-size: 14px; font-family: arial; "
         "font-weight: regular}");
    line("div.links {border: 5px solid; color: #ffffff}");
    // Each class gets two rules that add up: visibility hides the element, and display also gives
    // up the space it took.
    line(".hidden { visibility: hidden; }");
    line(".unhidden { visibility: visible; }");
    line(".hidden { display: none; }");
    line(".unhidden { display: block; }");
    // Narrow screens: the 800-pixel table fills the screen, long names wrap, and links and buttons
    // become touch-sized.
    line("@media (max-width: 820px) { table[width=\"800\"] { width: 100% !important; } "
         "body { margin: 4px; } td[width] { width: auto; } a, td { overflow-wrap: anywhere; } "
         "td:nth-child(3), td:nth-child(4) { white-space: nowrap; } "
         "input, select, a.normal, a { min-height: 24px; min-width: 24px; } "
         "a.normal, a { display: inline-block; line-height: 24px; } "
         "input[type=file] { max-width: 100%; } input[size] { max-width: 100%; box-sizing: border-box; } }");
    line("</style>");
    line("");
    line("<script type=\"text/javascript\">");
    // Compares and replaces the whole class attribute, so a toggled element can carry no other
    // class. One whose class is neither of the two names becomes 'unhidden' on the first call.
    line("function showhide(divID)");
    line("{");
    line(" \tvar item = document.getElementById(divID);");
    line("\t  if (item)");
    line("   {");
    line("     if (item.className=='hidden')");
    line("     {");
    line("       item.className=(item.className=='hidden')?'unhidden':'hidden';");
    line("     }");
    line("     else");
    line("     {");
    line("       item.className=(item.className=='unhidden')?'hidden':'unhidden';");
    line("     }");
    line("   }");
    line("}");
    line("</script>");
    line("");
    line("</head>");
    line("");
    line("<body bgcolor=" + SettingsBackground() + "><center>");
    // The narrow-screen rule above selects the table by its width attribute of 800; changing the
    // number here alone would leave the table at a fixed width on small screens.
    h += SettingsFontBody() + "<table width=800 bgcolor=" + SettingsColorBody() +
         "><tr valign=top><td bgcolor=" + SettingsColorTitle() + ">" + SettingsFontTitle() + SettingsServerName() +
         "</td></tr><tr valign=top><td>";
    return h;
}

std::string createhtmlfooter()
{
    // Closes the cell left open by createhtmlheader. On pages where closePage has already ended
    // the content row, the parser ignores these extra end tags. The time shown is when the page
    // was built.
    std::string f = "</td></tr><tr valign=top><td bgcolor=" + SettingsColorHeader() + ">" + SettingsFontHeader() +
                    HtmlEscape(DateTimeText(DateTimeNow())) + "</td></tr></table>";
    f += CR;
    f += "</center></body>";
    f += CR;
    f += CR;
    f += "</html>";
    f += CR;
    return f;
}

std::string createhtmllogin()
{
    std::string page = createhtmlheader("Login");
    const auto line = [&page](const std::string_view text)
    {
        page += text;
        page += CR;
    };
    line("");
    line("<center>");
    line("  <br>");

    const std::string logoFile = SettingsLogoFile();
    std::error_code ec;
    if (IsFile(logoFile))
    {
        const std::string extension = nameExtension(logoFile);
        // The logo is served from the icon cache under a fixed name plus its own extension:
        // "/srv/pics/Our Logo.png" is copied to "icon-cache/logo.png" below the main path, which
        // must end in "/". A copy that exists is left as it is. The error_code overloads keep a
        // file system error from throwing, so the login page is still built.
        const std::string cached = GetMainpath() + "icon-cache/logo" + extension;
        if (!std::filesystem::exists(cached, ec))
        {
            // Never overwrites: of two pages copying at once, one simply fails; the outcome is ignored.
            std::filesystem::copy_file(logoFile, cached, std::filesystem::copy_options::none, ec);
        }
        // Encoding the extension also leaves no quote or space in it that could end the src
        // attribute early.
        line("  <img src=\"/icon-cache/logo" + UrlEncodePath(extension) + "\"><br>");
        line("  <br>");
    }
    else if (!logoFile.empty())
    {
        // An empty setting means that no logo is wanted and is not logged.
        DebugLog("Logo file does not exist: " + logoFile);
    }

    const std::string listing = SettingsColorListing();
    const std::string font = SettingsFontListing();
    line("  <table>");
    // Posts to "/" whatever address the login page was shown at, unlike the other forms here,
    // which have no action. There is no session id field.
    line("  <form method=\"post\" action=\"/\">");
    line("    <tr><td bgcolor=" + listing + ">" + font + "Username</td><td bgcolor=" + listing +
         "><input name=\"username\" type=\"edit\" size=20></td></tr>");
    line("    <tr><td bgcolor=" + listing + ">" + font + "Password</td><td bgcolor=" + listing +
         "><input name=\"password\" type=\"password\" size=20></td></tr>");
    line("    <tr><td bgcolor=" + listing + "></td><td bgcolor=" + listing +
         "><input type=\"submit\" value=\"LOGIN\" class=\"btn\"></td></tr>");
    line("  </form>");
    line("  </table>");
    line("  <br>");
    line("</center>");
    page += createhtmlfooter();
    return page;
}

// `message` is plain text and is escaped here, so markup in it would be shown literally.
std::string createhtmlerror(const std::string &message, const TUserData &user, const std::string &document,
                            const std::int64_t sessionId)
{
    std::string page = createhtmlheader("Error") + backBar(user, document, sessionId);
    appendLine(page, "  <font color=#ff0000 size=4>");
    appendLine(page, "  " + HtmlEscape(message));
    appendLine(page, "  </font>");
    return closePage(std::move(page));
}

std::string createhtmlupload(const TUserData &user, const std::string &document, const std::int64_t sessionId)
{
    const std::string id = std::to_string(sessionId);
    std::string page = createhtmlheader("Upload") + backBar(user, document, sessionId);
    appendLine(page, "  <br>");
    appendLine(page, "  <table>");
    appendLine(page, "     <tr>");
    appendLine(page, "       <form method=\"post\" enctype=\"multipart/form-data\">       <td>");
    // Browsers send multipart fields in document order, so the session id in the hidden field
    // below arrives after the file's data.
    appendLine(page, "         <input type=file size=50 name=\"filename\" class=\"btn\"><input type=submit "
                     "value=\"Upload\" class=\"btn\">");
    appendLine(page, "         <input type=hidden name=\"CSessionID\" value=\"" + id + "\">");
    appendLine(page, "       </td>");
    appendLine(page, "       </form>");
    appendLine(page, "     </tr>");
    appendLine(page, "     <tr>");
    // The folder is only displayed; this form sends neither "curr" nor "act".
    appendLine(page, "       <td>" + SettingsFontListing() + HtmlEscape(user.curr) + "</td>");
    appendLine(page, "     </tr>");
    appendLine(page, "  </table>");
    appendLine(page, "  <br>");
    // Does the work of closePage by hand, because the script element has to go between the content
    // row and the footer. It stands after the form, so the form is already parsed when the script
    // runs.
    appendLine(page, "</center>");
    page += "</td></tr>";
    // The upload script (several files, progress, resumable parts); the form above works without it.
    appendLine(page, "<script src=\"/icon-cache/quillfen-upload.js\"></script>");
    page += createhtmlfooter();
    return page;
}

std::string createhtmlmakedir(const TUserData &user, const std::string &document, const std::int64_t sessionId)
{
    const std::string id = std::to_string(sessionId);
    // Escaped once for both uses below, as visible text and as the double-quoted value of the
    // hidden field.
    const std::string curr = HtmlEscape(user.curr);
    std::string page = createhtmlheader("Make Directory") + backBar(user, document, sessionId);
    appendLine(page, "  <br>");
    appendLine(page, "  <table>");
    appendLine(page, "    <tr><td>" + SettingsFontListing() + curr + "</td></tr>");
    appendLine(page, "    <tr><form method=post>");
    // Browsers treat an unknown input type such as "edit" as a text field.
    appendLine(page, "    <input type=edit name=\"dir\" size=50>");
    appendLine(page, "    <input type=hidden name=\"act\" value=\"MKD\">");
    appendLine(page, "    <input type=hidden name=\"curr\" value=\"" + curr + "\">");
    appendLine(page, "         <input type=hidden name=\"CSessionID\" value=\"" + id + "\">");
    appendLine(page, "    <input type=submit value=\"Make Directory\" class=\"btn\">");
    appendLine(page, "    </td></form>");
    appendLine(page, "  </table>");
    appendLine(page, "  <br>");
    return closePage(std::move(page));
}

// Gives pages built outside this file the same top rows. It goes after createhtmlheader and needs
// HtmlClosePage at the end, which closes the center element and cell it leaves open.
std::string HtmlBackBar(const TUserData &user, const std::string &document, const std::int64_t sessionId)
{
    return backBar(user, document, sessionId);
}

// Adds the footer too, so the caller must not append createhtmlfooter again. The page is taken by
// value; passing it with std::move avoids a copy.
std::string HtmlClosePage(std::string page)
{
    return closePage(std::move(page));
}
