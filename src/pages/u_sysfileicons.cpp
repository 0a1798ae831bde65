#include "pages/u_sysfileicons.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "pages/u_icontype.h"

namespace
{
    constexpr int IconSide = 16;
    constexpr std::size_t CacheLimit = 256; // an entry is dropped once more than this many are held
    // Decoded pictures larger than this are refused rather than allocated: a forged header could
    // otherwise make every preview request claim gigabytes.
    constexpr std::int64_t DecodedByteLimit = std::int64_t{128} << 20;

    struct IconCache
    {
        std::mutex lock;               // held for each whole FileIconBitmap call, theme lookup and drawing included
        std::vector<std::string> keys; // most recently used first
        std::vector<QImage> icons;     // parallel to keys
        IconSource source;
        bool themeReady = false;
    };
    std::optional<IconCache> g_cache; // exists from IconCacheInit to IconCacheFree

    std::string lowerAscii(std::string_view text)
    {
        std::string result{text};
        for (char &c : result)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return result;
    }

    // Without a desktop (offscreen, minimal sessions) Qt names no icon theme and finds no icons:
    // look where the freedesktop rules say and use Adwaita. Runs once, under the cache's lock.
    void prepareTheme(IconCache &cache)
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
    bool iconIndex(IconCache &cache, const std::string &path)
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

} // namespace

void IconCacheInit(IconSource source)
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
    const std::string extension = IconExtension(path);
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
    int fittedWidth = 0;
    int fittedHeight = 0;
    FitDimensions(picture.width(), picture.height(), width, height, fittedWidth, fittedHeight);
    return {fittedWidth, fittedHeight};
}

void FitPicture(QImage &picture, const std::int32_t width, const std::int32_t height)
{
    if (picture.isNull()) return;
    const QSize size = FitSize(picture.size(), width, height);
    if (size != picture.size()) picture = picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::string BitmapThumbnail(const std::string &path, const std::int32_t width, const std::int32_t height)
{
    const int fd = OpenRegularFile(path);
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
