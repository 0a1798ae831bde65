// What a browser may keep, per route: generated icons and the fixed icon-cache files for a week and
// for everyone, previews for an hour and for the one browser, listings never. Previews answer 304
// to a browser that holds the current version and are made once while the picture is unchanged.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "accounts/u_users.h"
#include "accounts/u_usersessions.h"
#include "chat/u_chat.h"
#include "config/u_data.h"
#include "support/handler_call.h"
#include "support/loaded_core.h"
#include "config/u_log.h"
#include "config/u_mime.h"
#include "config/u_text.h"
#include "http/u_httpdate.h"
#include "pages/u_sysfileicons.h"
#include "pages/u_thumbcache.h"
#include "server/u_handler.h"
#include "transfers/u_filestream.h"
#include "transfers/u_statistics.h"

namespace fs = std::filesystem;

namespace
{
    constexpr std::int64_t PictureTime = 1700000000;

    // A temporary home with the data folder, its icon-cache folder (folder icon and logo) and a shared
    // folder "pics/" holding a BMP and a JPEG picture; one account "bob" shares it as "pics".
    class CacheHeaders : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fs::create_directories(mainpath() + "icon-cache");
            fs::create_directories(pics());
            TSettingsValues values = SettingsGetAll();
            values.mimelist = JoinList(MimeBuiltinTable());
            SettingsSetAll(values);
            IconCacheInit(
                [this](const std::string &path)
                {
                    m_asked.push_back(path);
                    QImage icon(16, 16, QImage::Format_ARGB32);
                    icon.fill(QColor(0, 0, 200));
                    return icon;
                });
            ThumbCacheReset();

            writeFile(mainpath() + "icon-cache/FolderExt.bmp", "BM-folder-icon");
            writeFile(mainpath() + "icon-cache/logo.png", "PNG-logo");
            QImage picture(360, 240, QImage::Format_RGB32);
            picture.fill(QColor(10, 200, 30));
            if (!picture.save(QString::fromStdString(pics() + "p.bmp"), "BMP")) throw std::runtime_error("no BMP");
            fs::copy_file(std::string(QF_TEST_DATA) + "/browser/sky.jpg", pics() + "sky.jpg");
            SetTime(pics() + "p.bmp", PictureTime);
            SetTime(pics() + "sky.jpg", PictureTime);

            TUserData bob;
            bob.user = "bob";
            bob.nick = "Bobby";
            bob.virtualdir = "pics=" + pics() + ";";
            if (!UsersAdd(bob, "secret")) throw std::runtime_error("no account");
            m_id = Login("bob", "secret");
        }

        void TearDown() override
        {
            ThumbCacheReset();
            IconCacheFree();
        }

        std::string mainpath() const { return m_core.folder(); }
        std::string pics() const { return m_root + "share/pics/"; }

        static void SetTime(const std::string &path, const std::int64_t time)
        {
            const timeval times[2] = {{time, 0}, {time, 0}};
            ::utimes(path.c_str(), times);
        }

        // A logged-in request.
        TReply Get(const std::string &document, NameValues headers = {}) const
        {
            return Call(document, {{"CSessionId", std::to_string(m_id)}}, std::move(headers));
        }

        static std::size_t Count(const std::string &text, const std::string &part)
        {
            std::size_t n = 0;
            for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
                ++n;
            return n;
        }
        std::string DebugText() const { return m_core.debugLog(); }

        LoadedCore m_core{AllTables}; // a data folder, HOME and XDG_DATA_HOME inside it, every table
        std::string m_root = m_core.root() + "/";
        std::int64_t m_id = 0;
        std::vector<std::string> m_asked; // the names the icon source was asked for
    };

    TEST_F(CacheHeaders, GeneratedIconsAreKeptAWeekByEveryoneAndComeFromTheTypeAlone)
    {
        struct Case
        {
            std::string document;
            std::string key; // the icon cache's entry it lands on
        };
        const Case cases[] = {
            {"/icon-cache/type.mp3", ".mp3"},
            {"/icon-cache/type", ""},
            {"/icon-cache/type.logo", ".logo"}, // a type, not the logo file
            {"/icon-cache/type.\xC3\x84rger", ".\xC3\x84rger"},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.document);
            for (const bool visitor : {true, false})
            {
                const TReply reply = visitor ? Call(c.document) : Get(c.document);
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.contentType, SettingsMimeType(".bmp"));
                EXPECT_EQ(reply.body.substr(0, 2), "BM");
                EXPECT_EQ(HeaderOf(reply, "Cache-Control"), "public, max-age=604800");
                EXPECT_TRUE(ParseHttpDate(HeaderOf(reply, "Last-Modified")).has_value());
            }
            EXPECT_EQ(IconCacheKeys().front(), c.key);
        }
        // One question to the icon source per type, whatever the number of requests.
        EXPECT_EQ(m_asked.size(), std::size(cases));
        // The time is the same on every answer, so a browser's copy stays valid.
        EXPECT_EQ(HeaderOf(Call("/icon-cache/type.a"), "Last-Modified"),
                  HeaderOf(Call("/icon-cache/type.b"), "Last-Modified"));
    }

    TEST_F(CacheHeaders, TheFolderIconAndTheLogoAreKeptAWeekWithTheirFileTime)
    {
        SetTime(mainpath() + "icon-cache/FolderExt.bmp", PictureTime);
        for (const std::string name : {"FolderExt.bmp", "logo.png"})
        {
            SCOPED_TRACE(name);
            const TReply reply = Call("/icon-cache/" + name);
            ASSERT_NE(reply.stream, nullptr) << "the file itself";
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(HeaderOf(reply, "Cache-Control"), "public, max-age=604800");
            EXPECT_TRUE(ParseHttpDate(HeaderOf(reply, "Last-Modified")).has_value());
        }
        EXPECT_EQ(HeaderOf(Call("/icon-cache/FolderExt.bmp"), "Last-Modified"), HttpDate(PictureTime));
    }

    TEST_F(CacheHeaders, ListingsAreNeverKept)
    {
        for (const std::string document : {"/", "/pics", "/pics/"})
        {
            SCOPED_TRACE(document);
            const TReply reply = Get(document);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.contentType, "text/html; charset=utf-8");
            const std::string caching = HeaderOf(reply, "Cache-Control");
            // The server gives every page "no-store" unless a reply says otherwise: a listing says nothing else.
            EXPECT_TRUE(caching.empty() || caching == "no-store") << caching;
            EXPECT_TRUE(HeaderOf(reply, "Last-Modified").empty());
        }
    }

    TEST_F(CacheHeaders, APreviewIsKeptAnHourByItsBrowserAndAnswers304FromThePicturesTimeOn)
    {
        for (const std::string name : {"sky.jpg", "p.bmp"})
        {
            SCOPED_TRACE(name);
            const std::string document = "/QUILLFENPREVIEW/" + pics() + name;
            const TReply first = Get(document);
            ASSERT_EQ(first.status, 200);
            EXPECT_FALSE(first.body.empty());
            EXPECT_EQ(HeaderOf(first, "Last-Modified"), HttpDate(PictureTime));
            EXPECT_EQ(HeaderOf(first, "Cache-Control"), "private, max-age=3600");

            struct Case
            {
                std::int64_t since;
                int status;
            };
            for (const Case c : {Case{PictureTime, 304}, Case{PictureTime + 3600, 304}, Case{PictureTime - 1, 200}})
            {
                SCOPED_TRACE(c.since);
                const std::uint64_t made = ThumbCacheMade();
                const TReply reply = Get(document, {{"If-Modified-Since", HttpDate(c.since)}});
                EXPECT_EQ(reply.status, c.status);
                EXPECT_EQ(reply.body.empty(), c.status == 304);
                EXPECT_EQ(HeaderOf(reply, "Last-Modified"), HttpDate(PictureTime));
                EXPECT_EQ(HeaderOf(reply, "Cache-Control"), "private, max-age=3600");
                EXPECT_EQ(ThumbCacheMade(), made) << "a 304 decodes nothing, and the 200 comes from the cache";
            }
            // A date in another form is not understood: the preview itself.
            EXPECT_EQ(Get(document, {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}).status, 200);
        }
        // A visitor gets the login page, whatever the date.
        const TReply visitor =
            Call("/QUILLFENPREVIEW/" + pics() + "sky.jpg", {}, {{"If-Modified-Since", HttpDate(PictureTime)}});
        EXPECT_EQ(visitor.status, 200);
        EXPECT_NE(visitor.body.find("password"), std::string::npos);
    }

    TEST_F(CacheHeaders, AnUnchangedPictureIsDecodedOnceAndAChangedOneAgain)
    {
        const std::string document = "/QUILLFENPREVIEW/" + pics() + "sky.jpg";
        const std::uint64_t made = ThumbCacheMade();
        const TReply first = Get(document);
        const TReply second = Get(document);
        ASSERT_EQ(first.status, 200);
        EXPECT_EQ(second.body, first.body);
        EXPECT_EQ(ThumbCacheMade() - made, 1u);
        EXPECT_EQ(Count(DebugText(), "> Made preview " + pics() + "sky.jpg."), 1u);
        EXPECT_EQ(Count(DebugText(), "> Served preview " + pics() + "sky.jpg."), 2u);

        // A new version of the picture (another time) is made afresh, and so is a new box.
        SetTime(pics() + "sky.jpg", PictureTime + 60);
        const TReply changed = Get(document);
        EXPECT_EQ(HeaderOf(changed, "Last-Modified"), HttpDate(PictureTime + 60));
        EXPECT_EQ(ThumbCacheMade() - made, 2u);
        TSettingsValues values = SettingsGetAll();
        values.thumbwidth = 32;
        values.thumbheight = 32;
        SettingsSetAll(values);
        const TReply small = Get(document);
        EXPECT_LT(small.body.size(), first.body.size());
        EXPECT_EQ(ThumbCacheMade() - made, 3u);
        EXPECT_EQ(Count(DebugText(), "> Made preview " + pics() + "sky.jpg."), 3u);

        // A picture that cannot be decoded is tried again each time, and answered with the error page.
        writeFile(pics() + "bad.jpg", "not a picture");
        for (int i = 0; i < 2; ++i)
            EXPECT_NE(Get("/QUILLFENPREVIEW/" + pics() + "bad.jpg").body.find("Exception on creating preview of "),
                      std::string::npos);
        EXPECT_EQ(ThumbCacheMade() - made, 5u);
    }
} // namespace
