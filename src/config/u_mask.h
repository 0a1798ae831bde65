#pragma once
// The file masks: a settings text's list of masks, the wildcard comparison and the name a mask is
// compared with.

#include <string>
#include <string_view>
#include <vector>

std::vector<std::string> MaskList(std::string_view text); // the mask-list rule
// Whole-text comparison with "*" and "?" in either text.
bool WildcardMatch(std::string_view a, std::string_view b, bool caseFolding);
// The name the file masks see: the path folded to NFKC, without trailing dots, Unicode white space,
// format characters and control characters.
std::string MaskedName(const std::string &path);
