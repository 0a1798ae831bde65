#pragma once
// Path mapping of the server core: the second decoding of request values, the conversion of a request document into a
// local-style document, the folder a request acts in (the one owner of the current-folder rule) and the containment
// test every local path taken from a request must pass.

#include <string>
#include <string_view>
#include <vector>

struct TUserData;

// The second decoding of request values, for texts that are only shown or recorded: "+" becomes a
// blank, then every "%" followed by two hexadecimal digits is replaced, with all other occurrences
// of the same three characters, by the byte of that code. A malformed escape is left in place.
std::string UrlDecode(std::string_view text);

// "/" + document with runs of "/" collapsed: the local-style document ("/" for the root).
std::string DocumentToPath(std::string_view document);

// Resolves the local-style document through the account's virtual directories and writes the debug
// line "Directory: " or "File: ". For an existing folder the result ends in "/". Empty for the root
// and for an unknown alias. It only reports: the caller records the current folder (RequestFolder).
std::string MapDocument(const TUserData &account, const std::string &document, const std::string &peer);

// The folder a request acts in: the existing folder, ending in "/", that the local-style document
// names inside the account's shares; empty when it names none (the root, an unknown alias, a file, a
// missing folder, a "." or ".." segment, the data folder). A listing records it as the account's
// current folder, and an upload is saved there and nowhere else.
std::string RequestFolder(const TUserData &account, const std::string &document);

// The lexical normal form of an absolute path: its segments without empty ones and ".", each ".."
// removing the segment before it. False for a relative path, a path with a NUL character or a ".."
// that would climb above "/".
bool NormalizePath(std::string_view path, std::vector<std::string> &segments);

// True when a segment of the path is "." or "..". The kernel resolves "link/.." through a symbolic
// link, so no such path is ever handed to the file system: the listing never writes one.
bool HasDotSegment(std::string_view path);

// True when `path` is `folder` or lies below it, after normalising both; letter case counts.
// A relative or malformed path or folder is never inside.
bool InsideFolder(std::string_view folder, std::string_view path);

// True when `path` is the data folder or lies inside it, also when a symbolic link leads there.
bool InsideDataFolder(std::string_view path);

// True when `path` lies within one of the account's virtual directories; never for a path with a
// "." or ".." segment, and never inside the data folder, whatever the virtual directories say.
bool InsideVirtualDirs(const TUserData &account, std::string_view path);
