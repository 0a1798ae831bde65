#pragma once
// Whole-file reads and writes: the atomic replacement every saved file goes through, full writes to a
// descriptor, and the one decoder of the program's text files.

#include <cstddef>
#include <string>
#include <vector>

// Writes `data` to `fileName` atomically with the given permissions (temporary file in the same
// folder, flushed, renamed). Throws std::runtime_error naming the file on failure.
void WriteFileAtomic(const std::string &fileName, const std::string &data, unsigned mode = 0600);
// Removes what WriteFileAtomic leaves behind when the process dies mid-write: every regular file in
// `folder` (ending in "/") named one of `fileNames` + "." + six letters or digits. Returns how many.
int RemoveStaleTemporaries(const std::string &folder, const std::vector<std::string> &fileNames);
// Writes all `count` bytes to the descriptor, resuming after interruptions and short writes; false on
// the first failure.
bool WriteAll(int fd, const char *data, std::size_t count);
// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string &fileName, std::string &data);

// Text files are UTF-8; a byte order mark selects UTF-8 or UTF-16 in either byte order (UTF-32 too).
// Returns the text as UTF-8 without the mark; bytes without a mark are returned as they are.
std::string DecodeText(const std::string &bytes);
