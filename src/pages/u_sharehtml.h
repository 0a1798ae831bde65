#pragma once
// The pages of share links: the form that makes a link and the page that hands it out (for an
// account, with the back bar), and what a link's visitor sees: a shared file, the password form and
// the one page of a link that is not valid. Texts are HTML-escaped, addresses percent-encoded.

#include <cstdint>
#include <string>

struct TUserData;

// "Share": the fields "expires" (days, 7 preset, 0 = never), "password" (empty = none) and
// "maxdownloads" (0 = no limit), the hidden "act" = "MKSHARE", "filename" and "CSessionId", and the
// button "Create Link".
std::string createhtmlshare(const TUserData &user, const std::string &document, std::int64_t sessionId,
                            const std::string &filename);
// "Share Link": the link as an anchor whose text is the address.
std::string createhtmlsharelink(const TUserData &user, const std::string &document, std::int64_t sessionId,
                                const std::string &filename, const std::string &address);
// A file link's page (title: the file name): the file's name linked to `href` and its size text.
std::string createhtmlsharefile(const std::string &name, const std::string &href, std::int64_t size);
// A password link's form, posting "password" to `action` with the button "Open"; `wrong` adds
// "Wrong password.".
std::string createhtmlsharepassword(const std::string &action, bool wrong);
// The page of an unknown, expired, revoked or used-up link: "This link is not valid.".
std::string createhtmlsharegone();
