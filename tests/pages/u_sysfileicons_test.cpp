// The icon cache and the thumbnail makers, on real files in a temporary folder and, for the theme
// icons, a QGuiApplication on the offscreen platform.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>

#include "pages/u_sysfileicons.h"
#include "support/data_folder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace
{
    // Gives a null image when the bytes cannot be decoded, so callers that expect a picture check
    // isNull before they judge its pixels.
    QImage decode(const std::string &bytes, const char *format)
    {
        return QImage::fromData(reinterpret_cast<const uchar *>(bytes.data()), static_cast<int>(bytes.size()), format);
    }

    // A picture of two halves, red on the left and blue on the right, saved in `format`.
    std::string picture(const int width, const int height, const char *format, const bool progressive = false,
                        const bool gray = false)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(220, 20, 20));
        // Columns from width / 2 onwards turn blue: at width 120 these are 60 to 119. Two
        // different halves let a test notice a preview that is cropped, mirrored or has its colour
        // channels swapped.
        for (int y = 0; y < height; ++y)
            for (int x = width / 2; x < width; ++x)
                image.setPixelColor(x, y, QColor(20, 20, 220));
        if (gray) image = image.convertToFormat(QImage::Format_Grayscale8);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        writer.setProgressiveScanWrite(progressive);
        writer.setQuality(85);
        // A throw ends the calling test at once, so a picture that could not be written is not
        // mistaken for a fault in the thumbnail makers.
        if (!writer.write(image))
            throw std::runtime_error("cannot write the test picture: " + writer.errorString().toStdString());
        return bytes.toStdString();
    }

    // An image without pixels counts as white, because the loops never run. A test that expects
    // white must therefore rule out a null image first.
    bool isWhite(const QImage &image)
    {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != qRgb(255, 255, 255)) return false;
        return true;
    }

    // An icon source that counts its calls and paints each key's icon in its own colour.
    struct CountingSource
    {
        // Counts by the path exactly as it was asked for, while the colours are stored by cache
        // key. Any path of the same type thus finds the colour its shared entry was painted in.
        std::map<std::string, int> calls;
        std::map<std::string, QRgb> colours;
        bool giveNone = false;
        IconSource source()
        {
            // The function holds a pointer to this object, so the object must outlive every use of
            // the function and must not be moved meanwhile.
            return [this](const std::string &path)
            {
                ++calls[path];
                if (giveNone) return QImage();
                QImage icon(16, 16, QImage::Format_ARGB32);
                icon.fill(Qt::transparent);
                // The red part is seven times the number of colours known so far, modulo 256: the
                // first keys get 0, 7 and 14. As 7 and 256 share no factor, a red value first
                // comes back at the 257th key, which matches the first one.
                const QRgb colour = qRgb(static_cast<int>(colours.size() * 7 % 256), 100, 50);
                colours[IconKey(path)] = colour;
                for (int i = 4; i < 12; ++i)
                    icon.setPixel(i, i, colour); // a diagonal: the rest stays white in the bitmap
                return icon;
            };
        }
    };

    // Pixel (8, 8) lies on the diagonal that CountingSource paints from 4 to 11. A bitmap is
    // stored without loss, so the colour can be compared exactly.
    QRgb iconColour(const std::string &bmp)
    {
        return decode(bmp, "BMP").pixel(8, 8);
    }
} // namespace

class IconCache : public ::testing::Test
{
protected:
    void SetUp() override { IconCacheInit(m_source.source()); }
    // The cache asks a function that points into m_source, so it is freed here, before the
    // fixture's members are destroyed.
    void TearDown() override { IconCacheFree(); }
    int totalCalls() const
    {
        int total = 0;
        for (const auto &entry : m_source.calls)
            total += entry.second;
        return total;
    }
    CountingSource m_source;
};

TEST(IconKeyOfAPath, IsTheLowerCaseExtensionOrTheWholePathOfAProgram)
{
    struct Case
    {
        std::string_view path;
        std::string_view key;
    };
    // Only ASCII letters are lowered: in the program path the Ä and Ö stay capital while RGER and
    // EXE change. A dot counts only in the last path component, so dir.d/noextension has an empty
    // key.
    constexpr std::array Cases{
        Case{"/srv/a.TXT", ".txt"},
        Case{"/srv/b.txt", ".txt"},
        Case{"/srv/Music/X.EXE", "/srv/music/x.exe"},
        Case{"/srv/noextension", ""},
        Case{"/srv/dir.d/noextension", ""},
        Case{"/srv/B.Tar.GZ", ".gz"},
        Case{"/srv/.bashrc", ".bashrc"},
        Case{"/ÄRGER/Ö.EXE", "/Ärger/Ö.exe"},
        Case{"relative.Mp3", ".mp3"},
        Case{"/srv/trailing.", "."},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IconKey(c.path), c.key);
    }
}

TEST_F(IconCache, FilesOfOneTypeShareAnEntryAndProgramsHaveTheirOwn)
{
    struct Case
    {
        std::string_view path;
        int callsAfter; // the source's total calls after this lookup
        std::vector<std::string> keysAfter;
    };
    // Keys are listed most recent first. X.EXE finds the entry made for x.exe, so the total stays
    // at 3 and that key moves to the front; c.txt does the same with the entry that a.TXT created.
    const std::array Cases{
        Case{"/srv/a.TXT", 1, {".txt"}},
        Case{"/srv/b.txt", 1, {".txt"}},
        Case{"/srv/x.exe", 2, {"/srv/x.exe", ".txt"}},
        Case{"/srv/y.EXE", 3, {"/srv/y.exe", "/srv/x.exe", ".txt"}},
        Case{"/srv/X.EXE", 3, {"/srv/x.exe", "/srv/y.exe", ".txt"}},
        Case{"/srv/c.txt", 3, {".txt", "/srv/x.exe", "/srv/y.exe"}},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.path);
        const std::string bmp = FileIconBitmap(std::string(c.path));
        EXPECT_EQ(iconColour(bmp), m_source.colours.at(IconKey(c.path)));
        EXPECT_EQ(totalCalls(), c.callsAfter);
        EXPECT_EQ(IconCacheKeys(), c.keysAfter);
    }
}

TEST_F(IconCache, KeepsTheMostRecent257AndMovesAHitToTheFront)
{
    // Fills the cache exactly to its bound with 257 different types, .e0 being the oldest and
    // .e256 the newest.
    for (int i = 0; i < 257; ++i)
        FileIconBitmap("/srv/f.e" + std::to_string(i));
    auto keys = IconCacheKeys();
    ASSERT_EQ(keys.size(), 257u);
    EXPECT_EQ(keys.front(), ".e256");
    EXPECT_EQ(keys.back(), ".e0");

    // A hit at position 5 moves to the front; positions 0 to 4 move one down.
    FileIconBitmap("/srv/g.E251");
    keys = IconCacheKeys();
    const std::vector<std::string> front(keys.begin(), keys.begin() + 6);
    EXPECT_EQ(front, (std::vector<std::string>{".e251", ".e256", ".e255", ".e254", ".e253", ".e252"}));
    EXPECT_EQ(keys.size(), 257u);
    EXPECT_EQ(m_source.calls.count("/srv/g.E251"), 0u) << "a hit does not ask the source";

    // Each key still draws its own icon.
    for (const char *name : {"/srv/h.e251", "/srv/h.e253", "/srv/h.e0"})
    {
        SCOPED_TRACE(name);
        // These are all hits, so besides checking colours they reorder the list: afterwards .e0,
        // .e253 and .e251 lead it and .e1 is last.
        EXPECT_EQ(iconColour(FileIconBitmap(name)), m_source.colours.at(IconKey(name)));
    }

    // A new type drops the least recently used entry first (.e1 after the lookup of .e0 above).
    FileIconBitmap("/srv/new.type");
    keys = IconCacheKeys();
    EXPECT_EQ(keys.size(), 257u);
    EXPECT_EQ(keys.front(), ".type");
    EXPECT_EQ(std::find(keys.begin(), keys.end(), ".e1"), keys.end());
    EXPECT_EQ(keys.back(), ".e2");
}

TEST_F(IconCache, NoIconGivesAWhiteBitmapAndAddsNothingButStillMakesRoom)
{
    for (int i = 0; i < 257; ++i)
        FileIconBitmap("/srv/f.e" + std::to_string(i));
    m_source.giveNone = true;
    const std::string bmp = FileIconBitmap("/srv/none.zzz");
    const QImage bitmap = decode(bmp, "BMP");
    ASSERT_FALSE(bitmap.isNull());
    EXPECT_EQ(bitmap.size(), QSize(16, 16));
    EXPECT_TRUE(isWhite(bitmap));
    const auto keys = IconCacheKeys();
    // The lookup dropped .e0 although no entry took its place, so the count falls from 257 to 256.
    // The failed key is absent, which leaves .e256 in front.
    EXPECT_EQ(keys.size(), 256u);
    EXPECT_EQ(keys.front(), ".e256");
    EXPECT_EQ(keys.back(), ".e1");
}

TEST(IconTheme, GivesEveryNameAnIconWithoutOpeningTheFile)
{
    const DataFolder home;                                 // no user icon theme
    const char *platform = std::getenv("QT_QPA_PLATFORM"); // offscreen unless the run names one
    // Must come before the application object is made, since Qt picks its platform plugin then.
    // The value is copied into a string because changing the environment may invalidate the
    // pointer from getenv.
    const ScopedEnv offscreen{"QT_QPA_PLATFORM", std::string(platform != nullptr ? platform : "offscreen")};
    // QGuiApplication keeps references to argc and argv, so they need to live at least as long as
    // it does.
    static int argc = 1;
    static char name[] = "u_sysfileicons_test";
    static char *argv[] = {name, nullptr};
    // A process may have just one application object, so an existing one is used and the pointer
    // then stays null.
    const std::unique_ptr<QGuiApplication> app =
        QGuiApplication::instance() ? nullptr : std::make_unique<QGuiApplication>(argc, argv);
    if (!fs::exists("/usr/share/icons/Adwaita/index.theme")) GTEST_SKIP() << "no Adwaita icon theme installed";
    // Without an argument the cache uses its own icon source, the desktop theme, instead of a
    // CountingSource.
    IconCacheInit();
    for (const char *path : {"/nowhere/song.mp3", "/nowhere/notes.txt", "/nowhere/no-extension", "/nowhere/tool.exe"})
    {
        SCOPED_TRACE(path);
        const QImage bitmap = decode(FileIconBitmap(path), "BMP");
        ASSERT_FALSE(bitmap.isNull());
        EXPECT_EQ(bitmap.size(), QSize(16, 16));
        EXPECT_FALSE(isWhite(bitmap));
    }
    // The newest lookup comes first, so this is the order of the paths reversed. The program has
    // its whole path as key and the file without an extension has the empty one.
    EXPECT_EQ(IconCacheKeys(), (std::vector<std::string>{"/nowhere/tool.exe", "", ".txt", ".mp3"}));

    // Connection threads ask too; their lookups are serialised by the cache.
    std::vector<std::string> fromThreads(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that is already at full size, so the threads share no string.
    for (std::size_t i = 0; i < fromThreads.size(); ++i)
        threads.emplace_back([&fromThreads, i]
                             { fromThreads[i] = FileIconBitmap("/nowhere/p" + std::to_string(i) + ".png"); });
    // All threads must have finished before their results are read below.
    for (std::thread &thread : threads)
        thread.join();
    for (const std::string &bmp : fromThreads)
    {
        EXPECT_FALSE(isWhite(decode(bmp, "BMP")));
        // The four names share the key .png, so whichever thread came first, all must get
        // identical bytes.
        EXPECT_EQ(bmp, fromThreads.front());
    }
    IconCacheFree();
}

TEST(FitSize, ShrinksToTheBoxKeepingProportionsAndNeverEnlarges)
{
    struct Case
    {
        QSize picture;
        int width, height;
        QSize expected;
    };
    // The smaller of the two ratios sets the scale and is capped at 1: 4000 x 3000 into 180 x 180
    // uses 0.045 and gives 180 x 135, and 1000 x 1000 into 300 x 90 uses 0.09. Sides are at least
    // one pixel: 7 x 9999 would come out about 0.13 wide and becomes 1, and even an empty box
    // gives 1 x 1.
    const std::array Cases{
        Case{{4000, 3000}, 180, 180, {180, 135}}, Case{{120, 80}, 180, 180, {120, 80}},
        Case{{360, 240}, 180, 180, {180, 120}},   Case{{100, 50}, 180, 180, {100, 50}},
        Case{{180, 180}, 180, 180, {180, 180}},   Case{{3000, 4000}, 180, 180, {135, 180}},
        Case{{1000, 1000}, 300, 90, {90, 90}},    Case{{7, 9999}, 180, 180, {1, 180}},
        Case{{640, 480}, 0, 0, {1, 1}},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(testing::Message() << c.picture.width() << "x" << c.picture.height() << " into " << c.width << "x"
                                        << c.height);
        EXPECT_EQ(FitSize(c.picture, c.width, c.height), c.expected);
        QImage image(c.picture, QImage::Format_RGB32);
        image.fill(Qt::green);
        // FitPicture resizes the image in place and must arrive at the size FitSize computes.
        FitPicture(image, c.width, c.height);
        EXPECT_EQ(image.size(), c.expected);
    }
}

class Thumbnails : public ::testing::Test
{
protected:
    // Writing under a name already used replaces that file, which the test with the cut photos
    // relies on.
    std::string put(const std::string &name, const std::string &bytes)
    {
        const fs::path path = m_dir.path() / name;
        writeFile(path, bytes);
        return path.string();
    }
    TempDir m_dir;
};

TEST_F(Thumbnails, AJpegComesBackFittedAsABaselineJpeg)
{
    struct Case
    {
        const char *name;
        int width, height;
        bool progressive, gray;
        QSize expected;
    };
    // The 300 x 1000 picture scales by 0.18 to 54 x 180. The progressive source checks that the
    // output is baseline whatever kind of JPEG went in.
    const std::array Cases{
        Case{"big.jpg", 4000, 3000, false, false, {180, 135}},
        Case{"progressive.jpg", 4000, 3000, true, false, {180, 135}},
        Case{"small.jpg", 120, 80, false, false, {120, 80}},
        Case{"tall.JPG", 300, 1000, false, true, {54, 180}},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = put(c.name, picture(c.width, c.height, "JPEG", c.progressive, c.gray));
        const std::string thumb = JpegThumbnail(path, 180, 180);
        ASSERT_FALSE(thumb.empty());
        const QImage image = decode(thumb, "JPEG");
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), c.expected);
        // FF C0 opens a baseline frame and FF C2 a progressive one. Within compressed JPEG data an
        // FF byte is followed by 00 or a restart marker, so neither pair turns up there by chance.
        EXPECT_NE(thumb.find("\xFF\xC0"), std::string::npos) << "a baseline frame";
        EXPECT_EQ(thumb.find("\xFF\xC2"), std::string::npos) << "no progressive frame";
        // Samples the middle of each half, away from the border where scaling mixes red and blue.
        // The limits below leave room for JPEG loss.
        const QColor left = image.pixelColor(image.width() / 4, image.height() / 2);
        const QColor right = image.pixelColor(image.width() * 3 / 4, image.height() / 2);
        if (c.gray)
            EXPECT_NEAR(left.red(), left.blue(), 8);
        else
        {
            EXPECT_GT(left.red(), 180);
            EXPECT_LT(left.blue(), 60);
            EXPECT_GT(right.blue(), 180);
            EXPECT_LT(right.red(), 60);
        }
    }
}

TEST_F(Thumbnails, APhotoOfManyMegabytesIsReadWholeAndRefusedWhenItEndsEarly)
{
    // Noise compresses badly: the file is several times larger than any read of it. The lower
    // quarter is plain green, so a preview that lost bytes anywhere would not end green.
    QImage image(2000, 1600, QImage::Format_RGB32);
    // A fixed seed gives the same noise in every run, so the file size and the cut positions stay
    // repeatable.
    std::uint32_t seed = 7;
    for (int y = 0; y < 1200; ++y)
        for (int x = 0; x < 2000; ++x)
        {
            // Unsigned arithmetic wraps at 32 bits, which is well defined. The shift below
            // discards the lowest bits, the least random ones in this kind of generator.
            seed = seed * 1664525u + 1013904223u;
            image.setPixel(x, y, seed >> 8);
        }
    for (int y = 1200; y < 1600; ++y)
        for (int x = 0; x < 2000; ++x)
            image.setPixelColor(x, y, QColor(20, 200, 20));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setQuality(95);
    ASSERT_TRUE(writer.write(image));
    const std::string jpeg = bytes.toStdString();
    // Makes sure the noise really produced a file above 2 MiB; a smaller one would not test
    // reading a large photo.
    ASSERT_GT(jpeg.size(), std::size_t{2} << 20);

    const QImage whole = decode(JpegThumbnail(put("noise.jpg", jpeg), 180, 180), "JPEG");
    ASSERT_EQ(whole.size(), QSize(180, 144));
    // The scale is 0.09, so the green quarter starts at row 1200 * 0.09 = 108 and row 140 of 144
    // lies well inside it.
    const QColor bottom = whole.pixelColor(90, 140);
    EXPECT_GT(bottom.green(), 170);
    EXPECT_LT(bottom.red(), 60);
    // The cuts lose the last 1000 bytes, the last quarter, and everything after the first 300 KiB.
    // A decoder may still return a partly filled picture for such files, so an empty result shows
    // that early endings are detected.
    for (const std::size_t cut : {jpeg.size() - 1000, jpeg.size() * 3 / 4, std::size_t{300} << 10})
    {
        SCOPED_TRACE(cut);
        EXPECT_TRUE(JpegThumbnail(put("cut.jpg", jpeg.substr(0, cut)), 180, 180).empty());
    }
}

TEST_F(Thumbnails, ABitmapComesBackFittedAsABitmap)
{
    const std::string path = put("wide.bmp", picture(400, 200, "BMP"));
    const std::string thumb = BitmapThumbnail(path, 180, 180);
    ASSERT_EQ(thumb.substr(0, 2), "BM");
    const QImage image = decode(thumb, "BMP");
    EXPECT_EQ(image.size(), QSize(180, 90));
    // The 400 x 200 picture is scaled by 0.45 to 180 x 90, so the colours meet at column 90 and
    // column 40 is red.
    EXPECT_GT(image.pixelColor(40, 45).red(), 180);

    const std::string small = put("small.bmp", picture(120, 80, "BMP"));
    EXPECT_EQ(decode(BitmapThumbnail(small, 180, 180), "BMP").size(), QSize(120, 80));
}

TEST_F(Thumbnails, WhatIsNotAWholeSanePictureFails)
{
    const std::string jpeg = picture(640, 480, "JPEG");
    std::string forged = jpeg; // the frame header claims 65000 x 65000 pixels
    const std::size_t frame = forged.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    // Marker, segment length and precision take 2 + 2 + 1 bytes, so height and width start at
    // offset 5 as big-endian pairs; FD E8 is 65000.
    forged.replace(frame + 5, 4, std::string("\xFD\xE8\xFD\xE8", 4));
    const std::string bmp = picture(64, 64, "BMP");
    std::string hugeBmp = bmp; // the info header claims 60000 x 60000 pixels
    // The width is at offset 18, after the 14-byte file header and the 4-byte header size, and the
    // height follows it. Both are little-endian: 60 EA 00 00 is 60000. The explicit length 8 keeps
    // the zero bytes, at which the string would otherwise end.
    hugeBmp.replace(18, 8, std::string("\x60\xEA\x00\x00\x60\xEA\x00\x00", 8));
    fs::create_directory(m_dir.path() / "folder.jpg");

    struct Case
    {
        const char *name;
        std::string bytes;
        bool jpeg; // JpegThumbnail, else BitmapThumbnail
    };
    // Several cases hold valid data of the other format, such as a bitmap named bitmap.jpg: each
    // maker accepts just its own format. Others have a correct beginning and then stop, so a
    // matching signature is not enough.
    const std::array Cases{
        Case{"text.jpg", "This is no picture at all.\n", true},
        Case{"report.jpg.txt", std::string(4096, '\x7f'), true},
        Case{"truncated.jpg", jpeg.substr(0, jpeg.size() / 2), true},
        Case{"headonly.jpg", jpeg.substr(0, 300), true},
        Case{"empty.jpg", "", true},
        Case{"forged.jpg", forged, true},
        Case{"bitmap.jpg", bmp, true},
        Case{"text.bmp", "BM but nothing more", false},
        Case{"jpeg.bmp", jpeg, false},
        Case{"empty.bmp", "", false},
        Case{"huge.bmp", hugeBmp, false},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = put(c.name, c.bytes);
        EXPECT_TRUE((c.jpeg ? JpegThumbnail(path, 180, 180) : BitmapThumbnail(path, 180, 180)).empty());
    }
    // A path that cannot be read as a file gives an empty result from both makers, not an
    // exception.
    for (const fs::path &path : {m_dir.path() / "missing.jpg", m_dir.path() / "folder.jpg"})
    {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(JpegThumbnail(path.string(), 180, 180).empty());
        EXPECT_TRUE(BitmapThumbnail(path.string(), 180, 180).empty());
    }
}

TEST(FolderPicture, ShipsAsASixteenPixelBitmap)
{
    // Climbs two levels from the test data folder to the icon-cache folder, so the shipped picture
    // itself is checked, not a copy.
    const fs::path path = fs::path(QF_TEST_DATA) / ".." / ".." / "icon-cache" / "FolderExt.bmp";
    const QImage image(QString::fromStdString(path.string()), "BMP");
    ASSERT_FALSE(image.isNull()) << path;
    EXPECT_EQ(image.size(), QSize(16, 16));
    EXPECT_FALSE(isWhite(image));
}
