#pragma once
// Text and time helpers shared by every unit: the list text form, size text, date-time text,
// case folding and the slash helpers of paths.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The list text form: every item is followed by ";". Reading cuts at every ";" (empty items
// included) and drops what follows the last one, so "a;;b;" gives a, "" and b, and "a;b" gives a.
std::vector<std::string> SplitList(std::string_view text);
std::string JoinList(const std::vector<std::string> &items);

// "%.2f GB", "%.2f MB" or "%.2f KB" of the largest unit the count reaches, else N " Byte(s)".
// The decimal separator follows the locale.
std::string SizeText(std::int64_t bytes);

// Date-times are local times held as days since 30 December 1899 (fraction = time of day).
double DateTimeNow();
double DateTimeFromUnix(std::int64_t unixSeconds); // local time of a Unix time
std::int64_t UnixFromDateTime(double dateTime);    // inverse, to the second
// strftime("%x"), then, unless the time of day is exactly 00:00:00, a blank and strftime("%X").
std::string DateTimeText(double dateTime);
// Reads a date-time text back (the two forms DateTimeText writes); false when it is neither.
bool ParseDateTimeText(std::string_view text, double &dateTime);

// Monotonic millisecond tick counter.
std::int64_t TickCount();

// Letter case folding: a-z and å, ä, ö, ü (UTF-8) and nothing else.
std::string UpperCaseFold(std::string_view text);
std::string LowerCaseFold(std::string_view text);
// ASCII-case-insensitive equality, as used for keys, sections and parameter names.
bool SameTextAscii(std::string_view a, std::string_view b);

// Slash helpers of paths and documents.
std::string CollapseSlashes(std::string_view text);     // every run of "/" becomes one "/"
std::string AddTrailingSlash(std::string_view text);    // "" gives "/"
std::string RemoveTrailingSlash(std::string_view text); // removes one final "/"
// Cut before the last "/": "/music/rock" gives "/music", "/music" gives "/", "x" stays "x".
std::string ParentPath(std::string_view text);
