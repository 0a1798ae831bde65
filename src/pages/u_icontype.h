#pragma once
// The file type a listing row's icon stands for. Icons come from the name alone, so a listing names
// the type in the icon's address rather than the file: a browser then fetches one icon per type.

#include <string>
#include <string_view>

// The address part after the icon prefix that names the type of the file called `name`.
constexpr std::string_view IconTypeName = "type";

// The extension of the file name at the end of `path` (from its last dot after the last "/", the
// dot included; empty when there is none) with the letters A to Z in lower case: the icon cache's
// key of every file that is not a program.
std::string IconExtension(std::string_view path);

// Appends "type" + the name's IconExtension, percent-encoded like every other address of a page.
void AppendIconTypeAddress(std::string &out, std::string_view name);
