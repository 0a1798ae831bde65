#include "pages/u_sysfileicons.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <QStringList>

#include "config/u_text.h"

namespace
{
    constexpr int IconSide = 16;
    constexpr std::size_t CacheLimit = 256; // an entry is dropped once more than this many are held
    // Decoded pictures larger than this are refused rather than allocated: a forged header could
    // otherwise make every preview request claim gigabytes.
    constexpr std::int64_t DecodedByteLimit = std::int64_t{128} << 20;
    // libjpeg's own working memory (whole-image buffers of progressive files), for the same reason.
    constexpr long JpegMemoryLimit = 256L << 20;
    constexpr int JpegQuality = 90;

    struct TIconCache
    {
        std::mutex lock;               // held for each whole FileIconBitmap call, theme lookup and drawing included
        std::vector<std::string> keys; // most recently used first
        std::vector<QImage> icons;     // parallel to keys
        TIconSource source;
        bool themeReady = false;
    };
    std::optional<TIconCache> g_cache; // exists from IconCacheInit to IconCacheFree

    std::string lowerAscii(std::string_view text)
    {
        std::string result{text};
        for (char &c : result)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return result;
    }

    // Without a desktop (offscreen, minimal sessions) Qt names no icon theme and finds no icons:
    // look where the freedesktop rules say and use Adwaita. Runs once, under the cache's lock.
    void prepareTheme(TIconCache &cache)
    {
        if (cache.themeReady || QGuiApplication::instance() == nullptr) return;
        cache.themeReady = true;
        QStringList paths = QIcon::themeSearchPaths();
        QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
        if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");
        for (const QString &dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        {
            const QString icons = dir + QStringLiteral("/icons");
            if (!paths.contains(icons)) paths.append(icons);
        }
        if (!paths.contains(QStringLiteral("/usr/share/icons"))) paths.append(QStringLiteral("/usr/share/icons"));
        QIcon::setThemeSearchPaths(paths);
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QStringLiteral("hicolor"))
            QIcon::setThemeName(QStringLiteral("Adwaita"));
    }

    // The theme's icon for the MIME type of the name; the file is never opened.
    QImage themeIcon(const std::string &path)
    {
        if (QGuiApplication::instance() == nullptr) return {};
        static const QMimeDatabase mimeDatabase;
        const QMimeType type =
            mimeDatabase.mimeTypeForFile(QString::fromStdString(path), QMimeDatabase::MatchExtension);
        QIcon icon = QIcon::fromTheme(type.iconName());
        if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
        if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("text-x-generic"));
        if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("application-x-generic"));
        if (icon.isNull()) return {};
        return icon.pixmap(IconSide, IconSide).toImage();
    }

    // The index of `key` (compared without regard to case), or -1.
    int keyIndex(const std::vector<std::string> &keys, const std::string &key)
    {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (SameTextAscii(keys[i], key)) return static_cast<int>(i);
        return -1;
    }

    // The icon lookup: after it the icon of `path`, if there is one, is at the front. With the lock held.
    bool iconIndex(TIconCache &cache, const std::string &path)
    {
        const std::string key = IconKey(path);
        const int found = keyIndex(cache.keys, key);
        if (found >= 0)
        {
            std::rotate(cache.keys.begin(), cache.keys.begin() + found, cache.keys.begin() + found + 1);
            std::rotate(cache.icons.begin(), cache.icons.begin() + found, cache.icons.begin() + found + 1);
            return true;
        }
        if (cache.keys.size() > CacheLimit)
        {
            cache.keys.pop_back();
            cache.icons.pop_back();
        }
        QImage icon;
        if (cache.source)
            icon = cache.source(path);
        else
        {
            prepareTheme(cache);
            icon = themeIcon(path);
        }
        if (icon.isNull()) return false;
        if (icon.width() != IconSide || icon.height() != IconSide)
            icon = icon.scaled(IconSide, IconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        cache.keys.insert(cache.keys.begin(), key);
        cache.icons.insert(cache.icons.begin(), icon.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        return true;
    }

    std::string imageFile(const QImage &image, const char *format, const int quality = -1)
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, format, quality)) return {};
        return bytes.toStdString();
    }

    // Opens a regular file for reading; -1 for anything else. O_NONBLOCK keeps a FIFO named like a
    // picture from blocking the open.
    int openRegular(const std::string &path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return -1;
        struct stat info
        {
        };
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        {
            ::close(fd);
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

    // libjpeg reports errors through error_exit, which must not return: it jumps back to the
    // setjmp of the small function that called into libjpeg. Those functions keep no C++ objects
    // with destructors alive, so the jump skips nothing.
    struct JpegError
    {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        bool truncated;
    };

    [[noreturn]] void jpegErrorExit(j_common_ptr info)
    {
        std::longjmp(reinterpret_cast<JpegError *>(info->err)->jump, 1);
    }

    // Warnings are not printed; a file that ends early is remembered so that its grey rest is refused.
    void jpegEmitMessage(j_common_ptr info, const int level)
    {
        auto *error = reinterpret_cast<JpegError *>(info->err);
        if (level < 0)
        {
            ++error->pub.num_warnings;
            if (error->pub.msg_code == JWRN_JPEG_EOF) error->truncated = true;
        }
    }

    void jpegOutputMessage(j_common_ptr) {}

    void jpegErrorSetup(JpegError &error)
    {
        jpeg_std_error(&error.pub);
        error.pub.error_exit = jpegErrorExit;
        error.pub.emit_message = jpegEmitMessage;
        error.pub.output_message = jpegOutputMessage;
        error.truncated = false;
    }

    bool jpegOpen(jpeg_decompress_struct *info, JpegError *error, std::FILE *file)
    {
        info->err = &error->pub;
        if (setjmp(error->jump)) return false;
        jpeg_create_decompress(info);
        info->mem->max_memory_to_use = JpegMemoryLimit;
        jpeg_stdio_src(info, file);
        jpeg_read_header(info, TRUE);
        return true;
    }

    // Chooses the smallest DCT scale M/8 whose output is still at least `fitted`.
    bool jpegScale(jpeg_decompress_struct *info, JpegError *error, const int fittedWidth, const int fittedHeight)
    {
        if (setjmp(error->jump)) return false;
        const bool cmyk = (info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK);
        info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
        info->scale_denom = 8;
        for (unsigned int m = 1; m <= 8; ++m)
        {
            info->scale_num = m;
            jpeg_calc_output_dimensions(info);
            if (static_cast<int>(info->output_width) >= fittedWidth &&
                static_cast<int>(info->output_height) >= fittedHeight)
                break;
        }
        return true;
    }

    bool jpegDecode(jpeg_decompress_struct *info, JpegError *error, unsigned char *pixels, const std::size_t stride)
    {
        if (setjmp(error->jump)) return false;
        jpeg_start_decompress(info);
        while (info->output_scanline < info->output_height)
        {
            JSAMPROW row = pixels + static_cast<std::size_t>(info->output_scanline) * stride;
            jpeg_read_scanlines(info, &row, 1);
        }
        jpeg_finish_decompress(info);
        return true;
    }

    bool jpegEncode(jpeg_compress_struct *info, JpegError *error, const unsigned char *pixels, const int width,
                    const int height, const std::size_t stride, unsigned char **out, unsigned long *outSize)
    {
        info->err = &error->pub;
        if (setjmp(error->jump)) return false;
        jpeg_create_compress(info);
        jpeg_mem_dest(info, out, outSize);
        info->image_width = static_cast<JDIMENSION>(width);
        info->image_height = static_cast<JDIMENSION>(height);
        info->input_components = 3;
        info->in_color_space = JCS_RGB;
        jpeg_set_defaults(info);
        jpeg_set_quality(info, JpegQuality, TRUE); // baseline tables; defaults are not progressive
        jpeg_start_compress(info, TRUE);
        while (info->next_scanline < info->image_height)
        {
            auto row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(info->next_scanline) * stride);
            jpeg_write_scanlines(info, &row, 1);
        }
        jpeg_finish_compress(info);
        return true;
    }

    // The owner of the decoder state and the file, released on every path.
    struct JpegReader
    {
        jpeg_decompress_struct info{};
        JpegError error{};
        std::FILE *file = nullptr;
        bool created = false;
        ~JpegReader()
        {
            if (created) jpeg_destroy_decompress(&info);
            if (file != nullptr) std::fclose(file);
        }
    };

    // Decodes the JPEG at `path` at the smallest DCT scale that still covers the fitted size; sets
    // `fitted` to the size of the whole picture fitted into the box. Null on any failure.
    QImage decodeJpeg(const std::string &path, const std::int32_t width, const std::int32_t height, QSize &fitted)
    {
        JpegReader reader;
        const int fd = openRegular(path);
        if (fd < 0) return {};
        reader.file = ::fdopen(fd, "rb");
        if (reader.file == nullptr)
        {
            ::close(fd);
            return {};
        }
        jpegErrorSetup(reader.error);
        reader.created = true; // jpeg_create_decompress runs first thing; destroying a zeroed one is safe
        if (!jpegOpen(&reader.info, &reader.error, reader.file)) return {};
        fitted = FitSize(QSize(static_cast<int>(reader.info.image_width), static_cast<int>(reader.info.image_height)),
                         width, height);
        if (!jpegScale(&reader.info, &reader.error, fitted.width(), fitted.height())) return {};
        const int components = reader.info.out_color_space == JCS_CMYK ? 4 : 3;
        const auto outWidth = static_cast<std::int64_t>(reader.info.output_width);
        const auto outHeight = static_cast<std::int64_t>(reader.info.output_height);
        if (outWidth <= 0 || outHeight <= 0 || outWidth * outHeight * 4 > DecodedByteLimit) return {};
        QImage picture(static_cast<int>(outWidth), static_cast<int>(outHeight),
                       components == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
        if (picture.isNull()) return {};
        if (!jpegDecode(&reader.info, &reader.error, picture.bits(), static_cast<std::size_t>(picture.bytesPerLine())))
            return {};
        if (reader.error.truncated) return {};
        if (components == 4)
        {
            // Adobe writes CMYK inverted (0 = full ink), the usual case for CMYK JPEGs.
            const bool inverted = reader.info.saw_Adobe_marker;
            for (int y = 0; y < picture.height(); ++y)
            {
                unsigned char *p = picture.scanLine(y);
                for (int x = 0; x < picture.width(); ++x, p += 4)
                {
                    int c = p[0], m = p[1], yy = p[2], k = p[3];
                    if (!inverted)
                    {
                        c = 255 - c;
                        m = 255 - m;
                        yy = 255 - yy;
                        k = 255 - k;
                    }
                    p[0] = static_cast<unsigned char>(c * k / 255);
                    p[1] = static_cast<unsigned char>(m * k / 255);
                    p[2] = static_cast<unsigned char>(yy * k / 255);
                    p[3] = 255;
                }
            }
            picture = picture.convertToFormat(QImage::Format_RGB888);
        }
        return picture;
    }

    std::string encodeJpeg(const QImage &source)
    {
        const QImage picture = source.convertToFormat(QImage::Format_RGB888);
        if (picture.isNull()) return {};
        jpeg_compress_struct info{};
        JpegError error{};
        jpegErrorSetup(error);
        unsigned char *out = nullptr;
        unsigned long outSize = 0;
        const bool done = jpegEncode(&info, &error, picture.constBits(), picture.width(), picture.height(),
                                     static_cast<std::size_t>(picture.bytesPerLine()), &out, &outSize);
        jpeg_destroy_compress(&info);
        std::string bytes;
        if (done && out != nullptr) bytes.assign(reinterpret_cast<const char *>(out), outSize);
        std::free(out);
        return bytes;
    }
} // namespace

void IconCacheInit(TIconSource source)
{
    g_cache.emplace();
    g_cache->source = std::move(source);
    // On the GUI thread at start-up, so that the theme settings change before any connection runs.
    if (!g_cache->source) prepareTheme(*g_cache);
}

void IconCacheFree()
{
    g_cache.reset();
}

std::string IconKey(const std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    const std::string_view name = (slash == std::string_view::npos) ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    const std::string extension = (dot == std::string_view::npos) ? std::string() : lowerAscii(name.substr(dot));
    if (extension == ".exe") return lowerAscii(path);
    return extension;
}

std::vector<std::string> IconCacheKeys()
{
    if (!g_cache) return {};
    const std::scoped_lock lock{g_cache->lock};
    return g_cache->keys;
}

std::string FileIconBitmap(const std::string &path)
{
    QImage bitmap(IconSide, IconSide, QImage::Format_RGB32);
    bitmap.fill(Qt::white);
    if (g_cache)
    {
        const std::scoped_lock lock{g_cache->lock};
        if (iconIndex(*g_cache, path))
        {
            const QImage &icon = g_cache->icons.front();
            QPainter painter(&bitmap);
            painter.drawImage((IconSide - icon.width()) / 2, (IconSide - icon.height()) / 2, icon);
        }
    }
    return imageFile(bitmap, "BMP");
}

QSize FitSize(const QSize picture, const std::int32_t width, const std::int32_t height)
{
    const int w = picture.width();
    const int h = picture.height();
    if (w <= 0 || h <= 0) return {std::max(w, 0), std::max(h, 0)};
    const double sx = (width < w) ? static_cast<double>(width) / w : 1.0;
    const double sy = (height < h) ? static_cast<double>(height) / h : 1.0;
    const double s = std::min(sx, sy);
    // The tiny allowance keeps w * (W / w) from truncating to W - 1 through rounding.
    const auto side = [s](const int length) { return std::max(1, static_cast<int>(std::floor(length * s + 1e-9))); };
    return {side(w), side(h)};
}

void FitPicture(QImage &picture, const std::int32_t width, const std::int32_t height)
{
    if (picture.isNull()) return;
    const QSize size = FitSize(picture.size(), width, height);
    if (size != picture.size()) picture = picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::string JpegThumbnail(const std::string &path, const std::int32_t width, const std::int32_t height)
{
    QSize fitted;
    QImage picture = decodeJpeg(path, width, height, fitted);
    if (picture.isNull()) return {};
    // The picture may come decoded at a reduced scale; it is stretched to the size that fitting the
    // whole picture gives, so the result is the same as decoding at full size first.
    if (picture.size() != fitted) picture = picture.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return encodeJpeg(picture);
}

std::string BitmapThumbnail(const std::string &path, const std::int32_t width, const std::int32_t height)
{
    const int fd = openRegular(path);
    if (fd < 0) return {};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
    {
        ::close(fd);
        return {};
    }
    QImageReader reader(&file, "BMP");
    reader.setAutoDetectImageFormat(false);
    const QSize declared = reader.size();
    if (!declared.isValid() || static_cast<std::int64_t>(declared.width()) * declared.height() * 4 > DecodedByteLimit)
        return {};
    QImage picture;
    if (!reader.read(&picture) || picture.isNull()) return {};
    FitPicture(picture, width, height);
    return imageFile(picture, "BMP");
}
