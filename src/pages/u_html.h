#pragma once
// The page frame (head and foot) and the login, error, upload and make-directory pages.
// Pages use CR alone as line break; settings values are inserted as they stand (they are HTML
// fragments and colours), every other inserted text is HTML-escaped.

#include <cstdint>
#include <string>
#include <string_view>

struct TUserData;

// Writes "&", "<", ">" and the double quote as "&amp;", "&lt;", "&gt;" and "&quot;".
std::string HtmlEscape(std::string_view text);
// Percent-encodes every byte but the ASCII letters and digits and "-", "_", ".", "~", "/" as "%XX"
// (upper-case hex digits of the UTF-8 bytes), for the variable parts of link and image addresses.
std::string UrlEncodePath(std::string_view text);
// The same two, appending to `out` (pages are built in one growing text).
void HtmlEscapeAppend(std::string &out, std::string_view text);
void UrlEncodePathAppend(std::string &out, std::string_view text);

// The page head, ending inside an open table cell; the title is escaped.
std::string createhtmlheader(const std::string &title);
// The page foot with the current date and time, closing the cell, table and document.
std::string createhtmlfooter();

// The login page. Copies the logo file (when it exists) into the icon-cache folder of the data
// folder unless a copy is already there; logs a missing logo to the debug log.
std::string createhtmllogin();

// Pages that begin with the back bar (Back button and current directory line).
std::string createhtmlerror(const std::string &message, const TUserData &user, const std::string &document,
                            std::int64_t sessionId);
std::string createhtmlupload(const TUserData &user, const std::string &document, std::int64_t sessionId);
std::string createhtmlmakedir(const TUserData &user, const std::string &document, std::int64_t sessionId);

// The parts the pages above share, for the pages of other units: the back bar after the page head,
// and the end that closes the centred content and adds the page foot.
std::string HtmlBackBar(const TUserData &user, const std::string &document, std::int64_t sessionId);
std::string HtmlClosePage(std::string page);
