#pragma once
// The MIME type table: the built-in extension table and the file "mimelisting.lst".

#include <string>
#include <vector>

// The built-in table's entries (".ext=type", small letters, each extension once), in order.
const std::vector<std::string> &MimeBuiltinTable();
// Loads Mainpath + "mimelisting.lst" into the list text form; the built-in table when it is missing.
std::string MimeLoad(const std::string &mainpath);
// Writes the entries of `mimelist` as the lines of Mainpath + "mimelisting.lst" (CR LF), with retries.
void MimeSave(const std::string &mainpath, const std::string &mimelist);
// The type of the first entry whose name equals `extension` without regard to case; empty when none.
std::string MimeLookup(const std::string &mimelist, const std::string &extension);
