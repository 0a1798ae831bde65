#pragma once
// JPEG previews without Qt: decode (at a reduced DCT scale where that still covers the fitted size),
// fit into a box with area averaging, encode as baseline JPEG at quality 90. Kept apart from the
// icon code so that a small program can make previews without loading the GUI libraries.

#include <cstdint>
#include <string>

// The size of a w x h picture fitted into a box of `width` x `height`: scaled down by the smaller of
// the two ratios, never enlarged, each side truncated, and never smaller than 1 x 1.
void FitDimensions(int w, int h, std::int32_t width, std::int32_t height, int &fittedWidth, int &fittedHeight);

// The JPEG file at `path` fitted into the box and encoded as a baseline colour JPEG at quality 90;
// empty when the file cannot be read or is not a complete, decodable JPEG of a sane size, when its
// decoding would need more than 256 MiB, or when it has more than 1,000 scans.
std::string JpegThumbnail(const std::string &path, std::int32_t width, std::int32_t height);

// Opens a regular file for reading; -1 for anything else (a FIFO named like a picture cannot block).
int OpenRegularFile(const std::string &path);
