/*
 * Builds listing pages with createhtmlbrowse, createhtmlfolder and createhtmlsharefolder from real
 * folders on disk and checks the returned HTML, by searching for exact fragments, by comparing the
 * positions of rows or against golden pages. The ListingTest fixture prepares one shared folder
 * with fixed times and a fixed locale, so that sizes, dates and sort order come out the same on
 * any machine; the FolderListing and RootListing tests lay out folders or accounts of their own.
 * The default QLocale belongs to the whole process, so a test that changes it puts the system
 * locale back. Order matters throughout: entries are created first, then given their times, then
 * listed, because creating an entry moves its folder's modification time.
 */
#include "pages/u_dirlist.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLocale>

#include "accounts/u_users.h"
#include "config/u_data.h"
#include "config/u_text.h"
#include "pages/u_html.h"
#include "pages/u_thumbcache.h"
#include "pages/golden.h"
#include "support/loaded_core.h"

namespace
{
    // In whole seconds since 1970. Expected dates are worked out from it, so FixedTime - 86400 is
    // exactly one day earlier.
    constexpr std::int64_t FixedTime = 1700000000; // every fixture entry's modification time

    // Counts overlapping matches too, because the search goes on one character after the last hit:
    // "aa" occurs twice in "aaa". An empty `part` matches at each position and at the end, giving
    // text.size() + 1.
    std::size_t countOf(const std::string &text, const std::string &part)
    {
        std::size_t n = 0;
        for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
            ++n;
        return n;
    }

    // Sets the access and the modification time. For a folder, call it after its last entry has
    // been made, since a new entry sets the folder's time to the present again.
    void touch(const std::string &path)
    {
        const timeval times[2] = {{FixedTime, 0}, {FixedTime, 0}};
        ::utimes(path.c_str(), times);
    }

    // `path` below the temporary folder, for DataFolder::makeFile.
    std::string relativeTo(const DataFolder &box, const std::string &path)
    {
        // `path` must begin with the root; the 1 drops the "/" after it. With root "/tmp/q" (6
        // characters), "/tmp/q/share/a.txt" is cut at 7 and gives "share/a.txt".
        return path.substr(box.root().size() + 1);
    }

    // Reads the full set of settings, changes one value and writes the set back, so the other
    // settings keep what they had.
    void setPreview(const bool on)
    {
        TSettingsValues values = SettingsGetAll();
        values.previewpictures = on;
        SettingsSetAll(values);
    }

    // A loaded core with the shared folder "share/files": two visible folders, five visible files of
    // 1024 bytes in all, and hidden entries that must not show.
    class ListingTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // Set before any listing is made, because the sort order follows the default locale.
            QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
            // The slash is part of m_folder, so the tests can append an entry's name directly to
            // get the local path that the page shows.
            m_folder = box.makeFolder("share/files") + "/";
            box.makeFolder("share/files/Alpha");
            box.makeFolder("share/files/b folder");
            box.makeFolder("share/files/.hidden");
            // Together with Zeta.JPG this makes 3 + 1021 = 1024 bytes, the "1.00 KB" of the item
            // line. If hidden entries were counted, the 100 bytes of .secret would make it 1124.
            box.makeFile("share/files/a#b?.txt", 3);
            box.makeFile("share/files/Zeta.JPG", 1021);
            // The literal is split after \xBC because a hex escape takes in as many hex digits as
            // follow, and the "be" of "ber" would be read as part of it.
            box.makeFile("share/files/\xC3\xBC"
                         "ber.txt");
            box.makeFile("share/files/photo.jpeg");
            box.makeFile("share/files/Tom & \"Jerry\" <1>.txt");
            box.makeFile("share/files/.secret", 100);
            // Hidden entries get the time as well, since the iterator leaves out nothing but "."
            // and "..".
            for (const auto &entry : std::filesystem::directory_iterator(m_folder))
                touch(entry.path().string());
            // The two folders come after their contents are complete; the entries made above had
            // moved their times. A date other than FixedTime would escape the "@DATE@" mask and
            // differ from run to run.
            touch(m_folder);
            touch(box.root() + "/share");
        }
        // Without this, later tests in the same process would go on sorting and formatting in US
        // English.
        void TearDown() override { QLocale::setDefault(QLocale::system()); }

        // `document` is the path used in links and in the title, while the entries are read from
        // m_folder, so a test may pass a document path that exists nowhere on disk. The session
        // number is larger than 32 bits can hold, so a narrowed value would show up in the links.
        std::string listing(const TUserData &user, const std::string &document = "/share/files")
        {
            return createhtmlbrowse(user, 1234567890123, document, m_folder, "/icon-cache/");
        }
        // The page with its varying parts masked: foot, file dates and the temporary folder.
        std::string masked(const std::string &page) const
        {
            // Dates are masked by their exact text. A row that shows another time keeps it and
            // fails the golden comparison instead of being hidden by the mask.
            std::string text = maskFoot(page);
            text = replaceEvery(text, DateTimeText(DateTimeFromUnix(FixedTime)), "@DATE@");
            return replaceEvery(text, box.root(), "@ROOT@");
        }

        // As a member it is constructed before SetUp runs and destroyed after TearDown, so the
        // core is loaded for the whole life of a test.
        LoadedCore box{{.accounts = true}};
        std::string m_folder;
    };

    // Fills in a record by hand without adding it to the account table. Its `curr` is not the
    // folder being listed, which reaches the page as an argument of its own.
    TUserData withRights(const bool upload, const bool makedir, const bool delfile, const bool deldir)
    {
        TUserData user;
        user.user = "anna";
        user.curr = "/srv/share/files/";
        user.allow_upload = upload;
        user.allow_makedirectory = makedir;
        user.allow_deletefile = delfile;
        user.allow_deletedirectory = deldir;
        return user;
    }
} // namespace

TEST_F(ListingTest, MatchesTheGoldenPageWithEveryRight)
{
    setPreview(true);
    const std::string page = listing(withRights(true, true, true, true));
    expectGolden(masked(page), "listing.html");
    // The log counts visible entries alone: neither the hidden file and folder nor the back and
    // ".." rows are in the 5 and 2.
    EXPECT_NE(box.debugLog().find("createhtmlfolder: 5 files, 2 directories.\r\n"), std::string::npos);
}

TEST_F(ListingTest, SortsFoldersAndFilesIgnoringCaseWithTheUpLinkAmongTheFolders)
{
    const std::string page = listing(withRights(false, false, false, false));
    // The labels are searched with their ">" and "<", so a hit is the shown text of a link and not
    // part of its address, where the name stands too.
    const std::array order{
        ">Up to higher level directory<",
        ">Alpha<",
        ">b folder<",
        ">a#b?.txt<",
        ">photo.jpeg<",
        ">Tom &amp; &quot;Jerry&quot; &lt;1&gt;.txt<",
        ">\xC3\xBC"
        "ber.txt<",
        ">Zeta.JPG<",
    };
    // Positions must rise strictly from one name to the next, which proves the order without
    // fixing the markup between the rows.
    std::size_t last = 0;
    for (const char *name : order)
    {
        SCOPED_TRACE(name);
        const std::size_t pos = page.find(name);
        ASSERT_NE(pos, std::string::npos);
        EXPECT_GT(pos, last);
        last = pos;
    }
    // A hidden entry could leak as a label or inside an address, so both forms are looked for; the
    // bare "secret" covers .secret in either place.
    EXPECT_EQ(page.find(".hidden<"), std::string::npos);
    EXPECT_EQ(page.find("/.hidden"), std::string::npos);
    EXPECT_EQ(page.find("secret"), std::string::npos);
    EXPECT_NE(page.find("<i>5 items (1.00 KB)</i>"), std::string::npos);
}

TEST(FolderListing, SortsByTheLocalesCollationOrByFoldedCharactersInTheCLocale)
{
    LoadedCore box{{.accounts = true}};
    const std::string folder = box.makeFolder("share/names") + "/";
    // The names are created in an order that matches neither expected result, and they include
    // pairs that differ in case alone.
    for (const char *name : {"b.txt", "A.txt", "a.txt", "B.txt", "\xC3\x84.txt", "\xC3\xA4.txt", "_x.txt", "z.txt"})
        box.makeFile(std::string("share/names/") + name);
    struct Case
    {
        QLocale locale;
        std::array<const char *, 8> order;
    };
    // In the C locale characters compare by code after folding to lower case: "_" (0x5F) comes
    // before "a" (0x61), and the folded \xC3\xA4 (U+00E4) comes after "z" (0x7A). Folding to upper
    // case would put "_" after "Z" (0x5A). US English collation places the umlauts next to "a"
    // instead. In both, the capital comes first within a pair.
    const std::array Cases{
        Case{QLocale::c(), {"_x", "A", "a", "B", "b", "z", "\xC3\x84", "\xC3\xA4"}},
        Case{QLocale(QLocale::English, QLocale::UnitedStates), {"_x", "A", "a", "\xC3\x84", "\xC3\xA4", "B", "b", "z"}},
    };
    TUserData user;
    user.user = "anna";
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.locale.name().toStdString());
        // The folder stays the same between the rounds and the locale alone changes, so the second
        // listing must be sorted anew even if the entries are not read again.
        QLocale::setDefault(c.locale);
        const std::string page = createhtmlfolder(user, 7, "/names/", folder, "/icon-cache/");
        std::size_t last = 0;
        for (const char *name : c.order)
        {
            SCOPED_TRACE(name);
            const std::size_t pos = page.find(std::string(">") + name + ".txt<");
            ASSERT_NE(pos, std::string::npos);
            EXPECT_GT(pos, last);
            last = pos;
        }
    }
    QLocale::setDefault(QLocale::system());
}

TEST_F(ListingTest, ShowsButtonsAndActionCellsByRight)
{
    // The fixture's nine rows explain the last three numbers: with file deletion alone, 5 rows
    // have a button and 9 - 5 = 4 are empty; with folder deletion alone, 9 - 2 = 7; with both, 9 -
    // 7 = 2. Without an action column there are no empty cells to count.
    struct Case
    {
        bool upload, makedir, delfile, deldir;
        bool uploadButton, makedirButton, actionColumn;
        std::size_t removes, deletes, emptyActionCells;
    };
    // The fixture has the back-to-root row, "..", two folders and five files.
    constexpr std::array Cases{
        Case{false, false, false, false, false, false, false, 0, 0, 0},
        Case{true, false, false, false, true, false, false, 0, 0, 0},
        Case{false, true, false, false, false, true, false, 0, 0, 0},
        Case{false, false, true, false, false, false, true, 0, 5, 4},
        Case{false, false, false, true, false, false, true, 2, 0, 7},
        Case{true, true, true, true, true, true, true, 2, 5, 2},
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(testing::Message() << c.upload << c.makedir << c.delfile << c.deldir);
        const std::string page = listing(withRights(c.upload, c.makedir, c.delfile, c.deldir));
        // The found flag is compared with the expected one, so a button shown without its right
        // fails just like a missing button.
        EXPECT_EQ(page.find("value=\"UPLOAD\"") != std::string::npos, c.uploadButton);
        EXPECT_EQ(page.find("value=\"MKDIR\"") != std::string::npos, c.makedirButton);
        EXPECT_EQ(page.find("<i>Action</i>") != std::string::npos, c.actionColumn);
        EXPECT_EQ(countOf(page, "value=\"RMD\""), c.removes);
        EXPECT_EQ(countOf(page, "value=\"DEL\""), c.deletes);
        // The spacer rows end in the same text, so the raw count is 2 too high: 6 found means 4
        // empty action cells. A new spacer row in the page needs a new number here.
        EXPECT_EQ(countOf(page, "<td></td></tr>") - 2, c.emptyActionCells); // less the two spacer rows
        EXPECT_NE(page.find("value=\"REFRESH\""), std::string::npos);
        // The logout form sends "Anonymous" as its user name, although the listing is made for
        // "anna"; it carries the session number along.
        EXPECT_NE(page.find("name=\"username\" value=\"Anonymous\"><input type=hidden name=\"CSessionId\" "
                            "value=\"1234567890123\"><input type=submit value=\"Logout\""),
                  std::string::npos);
    }
}

TEST_F(ListingTest, LinksNamesPercentEncodedAndShowsThemEscaped)
{
    // The right to delete files is on so that the rows have a form with the local path in it,
    // which is checked below next to the links.
    const std::string page = listing(withRights(false, false, true, false), "/sh are/files");
    // "#" and "?" must be encoded in the address, or a browser would end the path there and ask
    // for another file. The shown name keeps them as they are.
    EXPECT_NE(page.find("href=\"/sh%20are/files/a%23b%3F.txt?CSessionId=1234567890123\">a#b?.txt</a>"),
              std::string::npos);
    // Encoding works on the UTF-8 bytes, so the one letter \xC3\xBC becomes the two groups %C3%BC.
    EXPECT_NE(page.find("href=\"/sh%20are/files/%C3%BCber.txt?CSessionId=1234567890123\">\xC3\xBC"
                        "ber.txt</a>"),
              std::string::npos);
    EXPECT_NE(page.find("href=\"/sh%20are/files/Tom%20%26%20%22Jerry%22%20%3C1%3E.txt?CSessionId=1234567890123\">"
                        "Tom &amp; &quot;Jerry&quot; &lt;1&gt;.txt</a>"),
              std::string::npos);
    // A form value needs HTML escaping but no percent encoding: the browser undoes the former
    // before it sends the field, so the path arrives as it is on disk.
    EXPECT_NE(page.find("name=\"filename\" value=\"" + m_folder + "Tom &amp; &quot;Jerry&quot; &lt;1&gt;.txt\">"),
              std::string::npos);
    EXPECT_NE(page.find("src=\"/icon-cache/type.txt\"> </td>"), std::string::npos);
    // The up link drops the last part of the document path: "/sh are/files" leads to "/sh are",
    // encoded again for the address.
    EXPECT_NE(page.find("href=\"/sh%20are?CSessionId=1234567890123\">Up to higher level directory</a>"),
              std::string::npos);
    EXPECT_NE(page.find("Directory Listing of /sh are/files<br>"), std::string::npos);
}

TEST_F(ListingTest, PreviewsOnlyJpgAndBmpNamesWhenSwitchedOn)
{
    // The first three names should be previewed whatever their case. "x.jpeg", "image.png" and
    // "anim.gif" have other extensions, and "jpg" has no dot, so it is a name without an
    // extension.
    for (const char *name : {"photo.jpg", "PHOTO2.JPG", "scan.Bmp", "x.jpeg", "image.png", "anim.gif", "jpg"})
        box.makeFile(std::string("share/files/") + name);
    struct Case
    {
        bool on;
        std::size_t previews;
    };
    for (const Case c : {Case{true, 4}, Case{false, 0}}) // Zeta.JPG of the fixture and the three above
    {
        SCOPED_TRACE(c.on);
        setPreview(c.on);
        const std::string page = listing(withRights(false, false, false, false));
        EXPECT_EQ(countOf(page, "/QUILLFENPREVIEW/"), c.previews);
        if (c.on)
        {
            // The preview address holds the local path of the picture, not the document path that
            // the ordinary links use.
            EXPECT_NE(
                page.find("<img border=0 src=\"/QUILLFENPREVIEW/" + m_folder + "scan.Bmp?CSessionId=1234567890123\">"),
                std::string::npos);
        }
    }
}

TEST_F(ListingTest, AnAccountsListingHasItsJpegPreviewsMadeAheadUnderTheKeyOfThePreviewRoute)
{
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "JPEG"));
    const std::string sky = box.makeFile("share/files/sky.jpg");
    // The temporary stream is closed at the end of the statement, so the picture is complete on
    // disk before any listing can hand it over.
    std::ofstream(sky, std::ios::binary).write(bytes.constData(), bytes.size());
    ThumbCacheReset();
    // Taken before the listings that should hand nothing over, so that any preview made for them
    // raises the difference above 2 and fails the wait below.
    const std::uint64_t before = ThumbCacheMade();

    // A share link's visitor and a listing without previews hand nothing over.
    setPreview(true);
    createhtmlsharefolder("files", "/files/", "/s/TOKEN/", m_folder, true, "/icon-cache/");
    setPreview(false);
    TUserData bob = withRights(false, false, false, false);
    // A name other than "anna" makes a preview started by this listing recognisable in the log,
    // where the lines begin with the user.
    bob.user = "bob";
    listing(bob);
    setPreview(true);
    listing(withRights(false, false, false, false));
    // sky.jpg, and Zeta.JPG of the fixture, which is no picture: tried once, not kept.
    const auto madeBoth = [&] { return ThumbCacheMade() - before == 2 && ThumbCacheAheadWaiting() == 0; };
    // Previews are made in the background, so the result is polled, for at most 1000 x 10 ms,
    // about ten seconds. The loop ends as soon as both are done.
    for (int i = 0; i < 1000 && !madeBoth(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(madeBoth());
    // The counter can rise before the matching log line is written, so the log gets a wait of its
    // own.
    for (int i = 0; i < 1000 && countOf(box.debugLog(), "> Made preview ") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string log = box.debugLog();
    EXPECT_EQ(countOf(log, "> Made preview "), 2u);
    EXPECT_EQ(countOf(log, "anna> Made preview " + sky + " ahead."), 1u);
    EXPECT_EQ(countOf(log, "anna> Made preview " + m_folder + "Zeta.JPG ahead."), 1u);

    // The preview route's request finds it kept.
    struct stat info
    {
    };
    ASSERT_EQ(::stat(sky.c_str(), &info), 0);
    // The key has to equal, field by field, the one under which the preview was made ahead: path,
    // size, modification time in nanoseconds and thumbnail measures. The seconds are scaled and
    // the rest added, so 1700000000 s and 5 ns give 1700000000000000005, which fits into 64 bits.
    const ThumbKey key{sky, static_cast<std::int64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                       SettingsThumbWidth(), SettingsThumbHeight()};
    bool made = false;
    // The callback stands in for making the picture. If it runs, the lookup missed, which means
    // that the two keys differ or the preview was not kept.
    const std::string preview = ThumbCacheGet(key,
                                              [&]
                                              {
                                                  made = true;
                                                  return std::string();
                                              });
    EXPECT_FALSE(made);
    // JPEG data begins with the bytes FF D8, so a kept but empty or foreign result would fail
    // here.
    EXPECT_EQ(preview.substr(0, 2), "\xFF\xD8");
    ThumbCacheReset();
}

TEST_F(ListingTest, AnEntryThatCannotBeReadShowsMinusOneByteAndTheZeroDate)
{
    // A link whose target is gone stands for a file that vanished between listing and lookup.
    std::filesystem::create_symlink(box.root() + "/nowhere", m_folder + "gone.txt");
    const std::string page = listing(withRights(false, false, false, false));
    const std::string font = SettingsFontListing();
    // Name, size and date are matched as one piece, so the -1 and the zero date are known to
    // belong to this row.
    EXPECT_NE(page.find(">gone.txt</a></td><td>" + font + "-1 Byte(s)</td><td>" + font + DateTimeText(0) + "</td>"),
              std::string::npos);
    // The sixth item is the link. Had its -1 been added, the total would be 1023 bytes and no
    // longer 1.00 KB.
    EXPECT_NE(page.find("<i>6 items (1.00 KB)</i>"), std::string::npos); // counted, adding nothing to the total
}

TEST(FolderListing, UpLinkLeadsToTheParentOfTheFolderPath)
{
    const LoadedCore box{{.accounts = true}};
    // The same empty folder serves both cases; the link has to come from the folder path alone.
    const std::string local = box.makeFolder("x") + "/";
    struct Case
    {
        std::string_view folderPath;
        std::string_view link;
    };
    constexpr std::array Cases{
        Case{"/a/b/", "href=\"/a?CSessionId=3\">Up to higher level directory</a><br><br><br>"},
        Case{"/a/", "href=\"/?CSessionId=3\">Up to higher level directory</a><br><br><br>"},
    };
    // "/a/b/" loses its last part and the slash before it, giving "/a". For "/a/" nothing would
    // remain, and the link must then be "/" rather than an empty address.
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.folderPath);
        const std::string block = createhtmlfolder(TUserData{}, 3, std::string(c.folderPath), local, "/icon-cache/");
        EXPECT_NE(block.find(c.link), std::string::npos);
    }
}

TEST(FolderListing, AnUnreadableFolderStillHasTheBackAndUpRows)
{
    const LoadedCore box{{.accounts = true}};
    // The folder is not created, so reading it fails. The block must still be complete, with its
    // markers, both navigation rows, a zero total and a log line with zero counts.
    const std::string missing = box.root() + "/missing/";
    const std::string block = createhtmlfolder(TUserData{}, 3, "/m/gone/", missing, "/icon-cache/");
    EXPECT_TRUE(block.starts_with("\r\n<!-- START of QUILLFEN GENERATED DIRLIST -->\r\n<table width=100% "));
    EXPECT_TRUE(block.ends_with("</table>\r\n<!-- End of QUILLFEN GENERATED DIRLIST -->\r\n"));
    EXPECT_NE(block.find(">Back to root directory</a>"), std::string::npos);
    EXPECT_NE(block.find(">Up to higher level directory</a>"), std::string::npos);
    EXPECT_NE(block.find("<i>0 items (0 Byte(s))</i>"), std::string::npos);
    EXPECT_NE(box.debugLog().find("createhtmlfolder: 0 files, 0 directories.\r\n"), std::string::npos);
}

// Listings of an unchanged folder are served from what was read before; every change made before a
// listing must still be in it.
TEST(FolderListing, ChangesShowInTheVeryNextListing)
{
    const LoadedCore box{{.accounts = true}};
    const std::string font = SettingsFontListing();
    // Puts name and size into one fragment, so a right size in another file's row does not count
    // as a match.
    const auto sizeRow = [&](const std::string &name, const std::int64_t bytes)
    { return ">" + name + "</a></td><td>" + font + HtmlEscape(SizeText(bytes)) + "</td>"; };
    // A folder's row has an empty size cell, so the date follows directly after it.
    const auto dateRow = [&](const std::string &name, const std::int64_t unixTime)
    { return ">" + name + "</a></td><td>" + font + "</td><td>" + font + DateTimeText(DateTimeFromUnix(unixTime)); };
    // Reads the time back from disk, because a write inside a subfolder sets the present time,
    // which cannot be known beforehand.
    const auto modified = [](const std::string &path)
    {
        struct stat st
        {
        };
        ::stat(path.c_str(), &st);
        return static_cast<std::int64_t>(st.st_mtime);
    };
    // `change` and `shown` get the folder with its trailing slash. `shown` is a function because
    // some expected texts, such as the subfolder's new time, exist only after the change.
    struct Case
    {
        const char *what;
        std::function<void(const std::string &folder)> change;
        std::function<std::string(const std::string &folder)> shown; // must be in the second listing
        std::string gone;                                            // must not be in it (empty: nothing)
    };
    const std::array<Case, 8> Cases{
        Case{"a file grows", [&](const std::string &f) { box.makeFile(relativeTo(box, f + "a.txt"), 1500); },
             [&](const std::string &) { return sizeRow("a.txt", 1500); }, ""},
        Case{"a file's time changes",
             [&](const std::string &f)
             {
                 // The size stays at 3 bytes and no name changes, so the new time is the sole sign
                 // that the row is out of date.
                 const timeval times[2] = {{FixedTime - 86400, 0}, {FixedTime - 86400, 0}};
                 ::utimes((f + "a.txt").c_str(), times);
             },
             [&](const std::string &)
             {
                 return ">a.txt</a></td><td>" + font + "3 Byte(s)</td><td>" + font +
                        DateTimeText(DateTimeFromUnix(FixedTime - 86400));
             },
             ""},
        Case{"a new file appears", [&](const std::string &f) { box.makeFile(relativeTo(box, f + "c.txt"), 7); },
             [&](const std::string &) { return sizeRow("c.txt", 7); }, ""},
        Case{"a removed file goes", [&](const std::string &f) { std::filesystem::remove(f + "a.txt"); },
             [&](const std::string &) { return "<i>1 items (" + HtmlEscape(SizeText(5)) + ")</i>"; }, ">a.txt<"},
        Case{"a renamed file shows its new name",
             [&](const std::string &f) { std::filesystem::rename(f + "a.txt", f + "renamed.txt"); },
             [&](const std::string &) { return sizeRow("renamed.txt", 3); }, ">a.txt<"},
        Case{"a file moved onto another's name shows the moved file",
             [&](const std::string &f) { std::filesystem::rename(f + "b.txt", f + "a.txt"); },
             [&](const std::string &) { return sizeRow("a.txt", 5); }, ">b.txt<"},
        Case{"a subfolder's time follows what happens inside it",
             [&](const std::string &f) { box.makeFile(relativeTo(box, f + "sub/new.txt"), 1); },
             [&](const std::string &f) { return dateRow("sub", modified(f + "sub")); }, ""},
        Case{"a file with a second name elsewhere grows through that name",
             [&](const std::string &f)
             {
                 // For ".../case7/" parent_path() takes off the trailing slash and filename()
                 // gives "case7", so the file opened is "../link-case7", the second name made in
                 // the loop below.
                 std::ofstream out(f + "../link-" + std::filesystem::path(f).parent_path().filename().string(),
                                   std::ios::binary | std::ios::app);
                 // Appends 4 bytes to the 3 already there, hence the expected 7. The write goes
                 // through a name outside the listed folder, whose own entries and time stay as
                 // they were.
                 out << "more";
             },
             [&](const std::string &) { return sizeRow("a.txt", 7); }, ""},
    };
    TUserData user;
    user.user = "anna";
    for (std::size_t i = 0; i < Cases.size(); ++i)
    {
        const Case &c = Cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(i);
        // Each case gets a new folder, so nothing read for an earlier case can influence it.
        const std::string folder = box.makeFolder("share/" + name) + "/";
        box.makeFile("share/" + name + "/a.txt", 3);
        box.makeFile("share/" + name + "/b.txt", 5);
        box.makeFolder("share/" + name + "/sub");
        std::filesystem::create_hard_link(folder + "a.txt", box.root() + "/share/link-" + name);
        // The second name is kept for the last case alone, so the hard link case has to stay at
        // the end of the array. In the other cases a.txt is back to one name before the first
        // listing.
        if (i + 1 != Cases.size()) std::filesystem::remove(box.root() + "/share/link-" + name); // one name again
        // The empty entry stands for the folder itself and comes last.
        for (const char *entry : {"a.txt", "b.txt", "sub", ""})
            touch(folder + entry);
        const std::string path = "/" + name + "/";
        // This first listing gives the code something to keep; without it the later call would
        // read the folder fresh and prove nothing about changes.
        const std::string before = createhtmlfolder(user, 7, path, folder, "/icon-cache/");
        ASSERT_EQ(createhtmlfolder(user, 7, path, folder, "/icon-cache/"), before); // unchanged: the same page
        c.change(folder);
        // There is no pause after the change, so a refresh that comes a moment later would be too
        // late.
        const std::string after = createhtmlfolder(user, 7, path, folder, "/icon-cache/");
        EXPECT_NE(after.find(c.shown(folder)), std::string::npos) << after;
        // An empty text is found at position 0 of any string, so the check would fail for the
        // cases that expect nothing to be gone.
        if (!c.gone.empty()) EXPECT_EQ(after.find(c.gone), std::string::npos);
    }
}

TEST(FolderListing, ChangesShowAfterManyOtherFoldersWereListed)
{
    // More folders than are kept watched: the oldest ones are let go and watched again on their
    // next listing.
    const LoadedCore box{{.accounts = true}};
    TUserData user;
    user.user = "anna";
    constexpr int Folders = 80;
    const auto folder = [&](const int i) { return box.root() + "/many/f" + std::to_string(i) + "/"; };
    // Lists folder i under its own document path "/f<i>/", so no two folders share a path.
    const auto list = [&](const int i)
    { return createhtmlfolder(user, 7, "/f" + std::to_string(i) + "/", folder(i), "/icon-cache/"); };
    // The first round creates and lists the folders; the second lists them again in the same
    // order, when the early ones have already been pushed out by the later ones.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < Folders; ++i)
        {
            if (round == 0) box.makeFile("many/f" + std::to_string(i) + "/old.txt", 1);
            list(i);
        }
    // Takes folders 0, 40 and 79: one from the start, one from the middle and the one listed last.
    for (const int i : {0, Folders / 2, Folders - 1})
    {
        SCOPED_TRACE(i);
        box.makeFile("many/f" + std::to_string(i) + "/new.txt", 2);
        const std::string page = list(i);
        EXPECT_NE(page.find(">new.txt</a>"), std::string::npos);
        // Two items means old.txt and new.txt together, so the listing was neither left as it was
        // nor reduced to the new file.
        EXPECT_NE(page.find("<i>2 items ("), std::string::npos);
    }
}

TEST(RootListing, ListsTheAccountsAliasesSortedWithoutFolderRows)
{
    const LoadedCore box{{.accounts = true}};
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::string music = box.makeFolder("Music");
    touch(music);
    // Each alias is a "name=folder/;" entry. Music is the one folder created here; the other three
    // do not exist, which gives both kinds of date to check.
    TUserData user = addAccount("music=" + music + "/;Photos=" + box.root() + "/Pictures/;my songs=" + box.root() +
                                    "/none/;a<b=/x/;",
                                true, true, true, true);
    user.curr = "/x/";
    // At "/" there is no local folder to read, hence the empty folder argument; the rows come from
    // the account's aliases.
    const std::string page = createhtmlbrowse(user, 77, "/", "", "/icon-cache/");
    QLocale::setDefault(QLocale::system());

    // Sorted without regard to case: "music" precedes "my songs" because "u" comes before "y", and
    // "Photos" follows despite its capital. "a<b" is searched in its escaped form.
    const std::array order{">a&lt;b</a>", ">music</a>", ">my songs</a>", ">Photos</a>"};
    std::size_t last = 0;
    for (const char *row : order)
    {
        SCOPED_TRACE(row);
        const std::size_t pos = page.find(row);
        ASSERT_NE(pos, std::string::npos);
        EXPECT_GT(pos, last);
        last = pos;
    }
    EXPECT_NE(page.find("href=\"/my%20songs?CSessionId=77\">my songs</a>"), std::string::npos);
    EXPECT_NE(page.find("href=\"/a%3Cb?CSessionId=77\">"), std::string::npos);
    // A virtual directory row shows its folder's date, the zero date when the folder is missing.
    EXPECT_NE(page.find(">music</a></td><td>" + SettingsFontListing() + "</td><td>" + SettingsFontListing() +
                        DateTimeText(DateTimeFromUnix(FixedTime)) + "</td>"),
              std::string::npos);
    EXPECT_NE(page.find(">my songs</a></td><td>" + SettingsFontListing() + "</td><td>" + SettingsFontListing() +
                        DateTimeText(0) + "</td>"),
              std::string::npos);
    // These are absent although the account has the four rights, since the root is a list of
    // aliases and not a folder in which something could be changed.
    for (const char *absent : {"Back to root directory", "Up to higher level directory", "value=\"RMD\"",
                               "value=\"DEL\"", "value=\"UPLOAD\"", "value=\"MKDIR\""})
    {
        SCOPED_TRACE(absent);
        EXPECT_EQ(page.find(absent), std::string::npos);
    }
    EXPECT_NE(page.find("<i>Action</i>"), std::string::npos);
    // Aliases are not counted as items, so four rows still give 0.
    EXPECT_NE(page.find("<i>0 items (0 Byte(s))</i>"), std::string::npos);
    // The log file may not exist yet, so that is tested first and the log is read only if it does.
    // Either way, the root listing must have left no createhtmlfolder line.
    EXPECT_EQ(std::filesystem::exists(box.folder() + "debug.log") &&
                  box.debugLog().find("createhtmlfolder") != std::string::npos,
              false);
}

TEST(RootListing, AnotherAccountsKeySeesNoAliases)
{
    const LoadedCore box{{.accounts = true}};
    TUserData user = addAccount("music=/srv/music/;");
    // The account and its alias stay in the table and the copy keeps its user name; the changed
    // key alone must be enough to hide the aliases.
    user.pass = "not the key";
    const std::string block = createhtmlfolder(user, 1, "/", "", "/icon-cache/");
    EXPECT_EQ(block.find("music"), std::string::npos);
}

TEST_F(ListingTest, MatchesTheGoldenPageWithTheShareRight)
{
    setPreview(true);
    TUserData user = withRights(true, true, true, true);
    // The one difference from the golden page with every other right, so what differs between the
    // two golden files comes from sharing.
    user.allow_share = true;
    expectGolden(masked(listing(user)), "listing-share.html");
}

TEST_F(ListingTest, TheShareColumnFollowsTheActionColumnOrTheDate)
{
    const std::string font = SettingsFontListing();
    // Ends with the row's closing tag, so a match also proves that Share is the last column.
    const std::string shareHead = "<td align=right>" + font + "<i>Share</i></td></tr>";
    // Stops right after the opening quote of the file name, so it can be counted as it is or
    // continued with a particular path.
    const std::string shareCell = "<form method=\"post\"><td align=right><input type=hidden name=\"act\" "
                                  "value=\"SHARE\"><input type=hidden name=\"filename\" value=\"";
    struct Case
    {
        bool delfile, deldir;
        std::string headEnd; // the header row's end
    };
    const std::vector<Case> cases{
        {false, false, "<i>Date</i></td>" + shareHead},
        {true, false, "<i>Action</i></td>" + shareHead},
        {true, true, "<i>Action</i></td>" + shareHead},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.delfile << c.deldir);
        TUserData user = withRights(false, false, c.delfile, c.deldir);
        user.allow_share = true;
        const std::string page = listing(user);
        EXPECT_NE(page.find(c.headEnd), std::string::npos);
        // Two folders and five files carry the form; the back-to-root and ".." rows an empty cell.
        EXPECT_EQ(countOf(page, shareCell), 7u);
        // A folder is named without a trailing slash in the form, unlike in m_folder itself.
        EXPECT_NE(page.find(shareCell + HtmlEscape(m_folder) +
                            "Alpha\"><input type=hidden name=\"CSessionId\" "
                            "value=\"1234567890123\"><input type=submit value=\"share\" "
                            "class=\"btn\"></td></form></tr>"),
                  std::string::npos);
        EXPECT_NE(page.find(shareCell + HtmlEscape(m_folder) + "Tom &amp; &quot;Jerry&quot; &lt;1&gt;.txt\">"),
                  std::string::npos);
        // The navigation rows need one empty cell per extra column: two with the action column,
        // one without it. Otherwise the table's columns would not line up.
        EXPECT_NE(page.find("Back to root directory</a><br></td><td>" + font + "</td><td>" + font + "</td>" +
                            (c.delfile || c.deldir ? "<td></td>" : "") + "<td></td></tr>"),
                  std::string::npos);
        const std::size_t up = page.find("Up to higher level directory");
        ASSERT_NE(up, std::string::npos);
        // Takes the 9 characters, the length of "<td></td>", before the first row end after the up
        // link, so the empty cell is the last one of that very row.
        EXPECT_EQ(page.substr(page.find("</tr>", up) - 9, 9), "<td></td>");
    }
}

TEST(RootListing, TheShareColumnHasNoFormsAtTheRoot)
{
    const LoadedCore box{{.accounts = true}};
    TUserData user = addAccount("music=" + box.root() + "/;");
    // The lambda sets the right on `user` itself and returns it, so the stored account and the
    // copy used for the listing below agree. Index 0 is the account just added.
    UsersModify(
        0,
        [&]
        {
            user.allow_share = true;
            return user;
        }(),
        "");
    const std::string block = createhtmlfolder(user, 1, "/", "", "/icon-cache/");
    EXPECT_NE(block.find("<i>Share</i></td></tr>"), std::string::npos);
    EXPECT_EQ(block.find("value=\"SHARE\""), std::string::npos);
    EXPECT_NE(block.find(">music</a></td><td>"), std::string::npos);
    // Both searches start at the alias. The first empty cell that closes a row must begin 9
    // characters before the first row end, which shows that it belongs to the music row and not to
    // a later one.
    EXPECT_EQ(block.find("<td></td></tr>", block.find(">music</a>")),
              block.find("</tr>", block.find(">music</a>")) - 9);
}

TEST_F(ListingTest, AShareLinksVisitorSeesTheTableWithoutActionsOrSession)
{
    setPreview(true);
    // Previews are switched on, yet the visitor's page must not contain a preview address, as
    // those carry a session number.
    const std::string page = createhtmlsharefolder("files", "/files/", "/s/TOKEN/", m_folder, true, "/icon-cache/");
    expectGolden(masked(page), "share-folder.html");
    for (const char *absent : {"CSessionId", "Back to root directory", "Up to higher level directory",
                               "QUILLFENPREVIEW", "<form", "Action", "Share"})
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    // Folder links end in "/" and file links do not; neither carries a session number, the token
    // in the path takes its place.
    EXPECT_NE(page.find("href=\"/s/TOKEN/Alpha/\">Alpha</a>"), std::string::npos);
    EXPECT_NE(page.find("href=\"/s/TOKEN/a%23b%3F.txt\">a#b?.txt</a>"), std::string::npos);

    // One level down the flag is false and an up link appears. It leads from "/s/TOKEN/Alpha" to
    // "/s/TOKEN/", the top of the share, and a way back to the site's root is still not offered.
    const std::string below =
        createhtmlsharefolder("files", "/files/Alpha/", "/s/TOKEN/Alpha", m_folder + "Alpha/", false, "/icon-cache/");
    EXPECT_NE(below.find("href=\"/s/TOKEN/\">Up to higher level directory</a>"), std::string::npos);
    EXPECT_EQ(below.find("Back to root directory"), std::string::npos);
}
