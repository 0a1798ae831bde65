// A listing names each file's type in its icon address, so that a browser fetches one icon per type.

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/u_data.h"
#include "pages/u_dirlist.h"
#include "pages/u_html.h"
#include "pages/u_icontype.h"
#include "pages/u_sysfileicons.h"
#include "support/loaded_core.h"

namespace
{
    struct TIconCase
    {
        std::string_view name;
        std::string_view address; // the icon address the listing writes for the file
        std::string_view key;     // the icon cache's key of "/share/" + name (a program keys its whole path)
    };

    constexpr std::array<TIconCase, 12> Cases{{
        {"song.mp3", "/icon-cache/type.mp3", ".mp3"},
        {"README", "/icon-cache/type", ""},
        {"Makefile", "/icon-cache/type", ""},
        {"PHOTO.JPG", "/icon-cache/type.jpg", ".jpg"},
        {"Report.Pdf", "/icon-cache/type.pdf", ".pdf"},
        {"archive.tar.GZ", "/icon-cache/type.gz", ".gz"},
        {"setup.EXE", "/icon-cache/type.exe", "/share/setup.exe"},
        {"trailing.", "/icon-cache/type.", "."},
        {"odd.T#T", "/icon-cache/type.t%23t", ".t#t"},
        {"two words.M P3", "/icon-cache/type.m%20p3", ".m p3"},
        // Non-ASCII letters stay as they are and are percent-encoded from UTF-8.
        {"\xC3\xBC"
         "ber.\xC3\x84RGER",
         "/icon-cache/type.%C3%84rger", ".\xC3\x84rger"},
        {"note.\xE6\x97\xA5\xE6\x9C\xAC", "/icon-cache/type.%E6%97%A5%E6%9C%AC", ".\xE6\x97\xA5\xE6\x9C\xAC"},
    }};

    // The icon address of the row that links `encodedName`: the last image before the link.
    std::string IconOfRow(const std::string &block, const std::string &encodedName)
    {
        const std::size_t link = block.find("href=\"/f/" + encodedName + "?CSessionId=");
        if (link == std::string::npos) return "(no row)";
        const std::size_t src = block.rfind("<img width=16 src=\"", link);
        if (src == std::string::npos) return "(no icon)";
        const std::size_t begin = src + std::string_view("<img width=16 src=\"").size();
        return block.substr(begin, block.find('"', begin) - begin);
    }

    TEST(IconAddress, EachFileRowNamesItsTypeAsTheIconCacheKeysIt)
    {
        const LoadedCore box{{.accounts = true}};
        const std::string folder = box.makeFolder("f") + "/";
        for (const TIconCase &c : Cases)
            box.makeFile("f/" + std::string(c.name), 1);
        const std::string block = createhtmlfolder(TUserData{}, 7, "/f/", folder, "/icon-cache/");
        for (const TIconCase &c : Cases)
        {
            SCOPED_TRACE(std::string(c.name));
            EXPECT_EQ(IconOfRow(block, UrlEncodePath(c.name)), c.address);
            // The address holds no trace of the folder or of the name before its extension.
            EXPECT_EQ(IconOfRow(block, UrlEncodePath(c.name)).find(folder), std::string::npos);
        }
        // Folders keep the fixed folder icon.
        EXPECT_NE(block.find("<img width=16 src=\"/icon-cache/FolderExt.bmp\">"), std::string::npos);
    }

    TEST(IconAddress, TheAddressedNameGivesTheFilesOwnCacheKey)
    {
        // The icon route looks the icon up under the name after the prefix: "type" + extension must
        // land on the same cache entry as the file itself (programs aside, which each have their own).
        for (const TIconCase &c : Cases)
        {
            SCOPED_TRACE(std::string(c.name));
            std::string address;
            AppendIconTypeAddress(address, c.name);
            EXPECT_EQ(address, c.address.substr(std::string_view("/icon-cache/").size()));
            EXPECT_EQ(IconKey("/share/" + std::string(c.name)), c.key);
            if (c.key.starts_with("/")) continue; // a program's own entry is not reached by its type
            // The name the icon route looks up: the address after the prefix, decoded.
            EXPECT_EQ(IconKey("type" + std::string(c.key)), c.key);
        }
        EXPECT_EQ(IconExtension("/a.b/c"), "");
        EXPECT_EQ(IconExtension("/x/.bashrc"), ".bashrc");
    }
} // namespace
