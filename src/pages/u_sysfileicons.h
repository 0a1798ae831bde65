#pragma once
// File-type icons for listings, through a cache of recently used icons, and picture previews.
//
// Icons come from the desktop icon theme by the MIME type of the file's *name*; the file itself is
// never opened, so the icon route reveals nothing about the disk. QIcon needs a QGuiApplication:
// the caller must have one (the program has its QApplication; tests create a QGuiApplication
// with QT_QPA_PLATFORM=offscreen). The thumbnail makers need no application object.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QSize>

#include "pages/u_jpegthumb.h" // JpegThumbnail, the Qt-free part of the previews

// Where icons come from: a 16 x 16 (or any size, scaled down) picture with transparency for the file
// at `path`, or a null QImage when there is none. The default asks the icon theme.
using IconSource = std::function<QImage(const std::string &path)>;

// The cache's life, from start-up to shut-down; it starts empty. An empty `source` means the icon
// theme (search paths from $XDG_DATA_DIRS, "Adwaita" when the platform names no theme).
void IconCacheInit(IconSource source = {});
void IconCacheFree();
// The file name's extension from its last dot (dot included, empty when there is none) in lower
// case; for ".exe" the whole path in lower case, so each program has its own entry.
std::string IconKey(std::string_view path);
// A copy of the cache's keys, most recently used first (at most 257).
std::vector<std::string> IconCacheKeys();
// The icon of the file at `path` drawn with its transparency over a white 16 x 16 picture (all white
// when no icon can be had), as the bytes of a BMP file. Lookups are serialised by the cache's lock.
std::string FileIconBitmap(const std::string &path);

// The size of a w x h picture fitted into a box of `width` x `height`: scaled down by the smaller of
// the two ratios, never enlarged, each side truncated, and never smaller than 1 x 1.
QSize FitSize(QSize picture, std::int32_t width, std::int32_t height);
// Scales `picture` in place to FitSize (smooth resampling); a null picture stays null.
void FitPicture(QImage &picture, std::int32_t width, std::int32_t height);
// The BMP file at `path` fitted into the box and written as a BMP file; empty on failure.
std::string BitmapThumbnail(const std::string &path, std::int32_t width, std::int32_t height);
