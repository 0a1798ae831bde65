// The file and directory actions, on a real shared folder and the real trash of a temporary home.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/u_fileactions.h"
#include "share_fixture.h"
#include "support/handler_call.h"

namespace fs = std::filesystem;

namespace
{
    // The cases below call FileAction directly with an account, so neither a login nor a server is
    // needed. ShareFixture supplies the folders and the account; this class adds the placeholders
    // and the starting state.
    class FileActions : public ShareFixture
    {
    protected:
        // "{share}" and "{root}" in `text` stand for the shared folder and the temporary folder.
        std::string expand(std::string text) const
        {
            // Each search begins again at the start of the text, so a folder path must not contain
            // its own placeholder, or the loop would not end. Text without a placeholder comes
            // back unchanged.
            for (const auto &[key, value] : {std::pair<std::string, std::string>{"{share}", share()},
                                             std::pair<std::string, std::string>{"{root}", root()}})
                for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                    text.replace(at, key.size(), value);
            return text;
        }

        std::optional<std::string> runAction(const NameValues &params, const TUserData &account) const
        {
            // The values are expanded before the call, so the action sees real absolute paths. The
            // account is handed over directly; the session parameter is there because a browser's
            // form carries one. The result is the error page's message, or nullopt when the
            // request may go on.
            TRequest request = Request("/files/", {}, {}, "POST");
            for (const auto &[key, value] : params)
                request.params.emplace_back(key, expand(value));
            request.params.emplace_back("CSessionId", "42");
            return FileAction(request, account, "127.0.0.1");
        }

        // The shared folder of every case: a file, an empty folder and a folder with a file.
        void populate() const
        {
            // Clears the shared folder first, so that nothing from the case before is left in it.
            // "outside.txt" lies beside it, where no action of the account may reach.
            fs::remove_all(share());
            fs::create_directories(share() + "folder");
            fs::create_directories(share() + "full");
            writeFile(share() + "a.txt", "a");
            writeFile(share() + "full/x.txt", "x");
            writeFile(root() + "outside.txt", "o");
        }
    };

    // Names the one right a case takes away; All takes none. The loop below turns it into the
    // three flags of the account.
    enum class Right
    {
        All,
        NoDelete,
        NoMake,
        NoRemove
    };
} // namespace

// A table of requests against DEL, MKD and RMD. Each one checks the message, the queued log lines
// and what is on the disk afterwards, because a refusal that still changed the folder would be
// missed by looking at the message alone.
TEST_F(FileActions, EachActionChecksItsRightAndTargetAndReportsItsOutcome)
{
    // `message` holds the whole text, not a part of it, and nullopt also covers the actions that
    // succeed. `present` and `absent` are paths that must or must not exist after the call.
    struct Case
    {
        const char *label;
        NameValues params;
        Right right;
        std::optional<std::string> message; // the error page's message, none when the request goes on
        std::vector<std::string> lines;     // queued lines
        std::vector<std::string> present, absent;
    };
    // A refused path is repeated as it was sent, "../" included. The verbs are DEL, MKD and RMD in
    // capitals: "del" and "UPLOAD" do nothing here and let the request go on. Making a folder that
    // exists counts as success and is logged, but a file of that name is a failure. Removing a
    // folder that is missing passes without a message or a line, and one that still holds a file
    // is left alone.
    const std::vector<Case> cases{
        {"delete without the right",
         {{"act", "DEL"}, {"filename", "{share}a.txt"}},
         Right::NoDelete,
         "Not allowed to delete {share}a.txt.",
         {},
         {"{share}a.txt"},
         {}},
        {"delete outside the virtual directories",
         {{"act", "DEL"}, {"filename", "{root}outside.txt"}},
         Right::All,
         "Not allowed to delete {root}outside.txt.",
         {},
         {"{root}outside.txt"},
         {}},
        {"delete climbing out",
         {{"act", "DEL"}, {"filename", "{share}../outside.txt"}},
         Right::All,
         "Not allowed to delete {share}../outside.txt.",
         {},
         {"{root}outside.txt"},
         {}},
        {"delete a relative path",
         {{"act", "DEL"}, {"filename", "a.txt"}},
         Right::All,
         "Not allowed to delete a.txt.",
         {},
         {"{share}a.txt"},
         {}},
        {"delete a folder",
         {{"act", "DEL"}, {"filename", "{share}folder"}},
         Right::All,
         "File not found {share}folder.",
         {},
         {"{share}folder"},
         {}},
        {"delete a missing file",
         {{"act", "DEL"}, {"filename", "{share}nope.txt"}},
         Right::All,
         "File not found {share}nope.txt.",
         {},
         {},
         {}},
        {"delete a file",
         {{"act", "DEL"}, {"filename", "{share}a.txt"}},
         Right::All,
         std::nullopt,
         {"127.0.0.1, bob> File {share}a.txt deleted."},
         {},
         {"{share}a.txt"}},
        {"lower-case del is no action",
         {{"act", "del"}, {"filename", "{share}a.txt"}},
         Right::All,
         std::nullopt,
         {},
         {"{share}a.txt"},
         {}},
        {"make nested folders",
         {{"act", "MKD"}, {"curr", "{share}"}, {"dir", "new/sub"}},
         Right::All,
         std::nullopt,
         {"127.0.0.1, bob> Directory {share}new/sub created."},
         {"{share}new/sub"},
         {}},
        {"make an existing folder",
         {{"act", "MKD"}, {"curr", "{share}"}, {"dir", "folder"}},
         Right::All,
         std::nullopt,
         {"127.0.0.1, bob> Directory {share}folder created."},
         {"{share}folder"},
         {}},
        {"make without the right",
         {{"act", "MKD"}, {"curr", "{share}"}, {"dir", "new"}},
         Right::NoMake,
         "Not allowed to make {share}new.",
         {},
         {},
         {"{share}new"}},
        {"make outside",
         {{"act", "MKD"}, {"curr", "{share}"}, {"dir", "../escape"}},
         Right::All,
         "Not allowed to make {share}../escape.",
         {},
         {},
         {"{root}escape"}},
        {"make over a file",
         {{"act", "MKD"}, {"curr", "{share}"}, {"dir", "a.txt"}},
         Right::All,
         "Failed to make {share}a.txt.",
         {},
         {"{share}a.txt"},
         {}},
        {"remove an empty folder",
         {{"act", "RMD"}, {"dir", "{share}folder"}},
         Right::All,
         std::nullopt,
         {"127.0.0.1, bob> Directory {share}folder removed."},
         {},
         {"{share}folder"}},
        {"remove a missing folder", {{"act", "RMD"}, {"dir", "{share}nope"}}, Right::All, std::nullopt, {}, {}, {}},
        {"remove a folder with files",
         {{"act", "RMD"}, {"dir", "{share}full"}},
         Right::All,
         "Failed to remove directory {share}full.",
         {},
         {"{share}full/x.txt"},
         {}},
        {"remove without the right",
         {{"act", "RMD"}, {"dir", "{share}folder"}},
         Right::NoRemove,
         "Not allowed to remove {share}folder.",
         {},
         {"{share}folder"},
         {}},
        {"remove outside",
         {{"act", "RMD"}, {"dir", "{root}home"}},
         Right::All,
         "Not allowed to remove {root}home.",
         {},
         {"{root}home"},
         {}},
        {"no action", {{"filename", "{share}a.txt"}}, Right::All, std::nullopt, {}, {"{share}a.txt"}, {}},
        {"a form's action", {{"act", "UPLOAD"}}, Right::All, std::nullopt, {}, {"{share}a.txt"}, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        // Made anew for each case, since earlier ones delete "a.txt" or "folder" and make "new".
        populate();
        TUserData account = fullAccount();
        // Exactly one flag is off, or none, so a refusal can be traced to that right. A case with
        // All that is still refused is refused for its path.
        account.allow_deletefile = c.right != Right::NoDelete;
        account.allow_makedirectory = c.right != Right::NoMake;
        account.allow_deletedirectory = c.right != Right::NoRemove;
        const std::optional<std::string> message = runAction(c.params, account);
        // The expected text gets the same expansion as the parameters, because the message shows
        // the real path.
        EXPECT_EQ(message, c.message ? std::optional(expand(*c.message)) : std::nullopt);
        std::vector<std::string> lines;
        for (const std::string &line : c.lines)
            lines.push_back(expand(line));
        // Compared even when the list is empty: a refused or failed action must not log a success.
        EXPECT_EQ(takeLogLines(), lines);
        for (const std::string &path : c.present)
            EXPECT_TRUE(fs::exists(expand(path))) << path;
        for (const std::string &path : c.absent)
            EXPECT_FALSE(fs::exists(expand(path))) << path;
    }
}

// The two other files are decoys for a name decoded once too often. Reading "+" as a space and
// "%41" as "A" leads to "a b A.txt"; decoding only the escape leads to "a+b A.txt".
TEST_F(FileActions, DeletesExactlyTheNamedFileIntoTheHomeTrash)
{
    // The name holds a "+" and an escape that a second decoding would turn into "a b A.txt".
    struct Case
    {
        const char *label;
        bool dataHomeExists;
    };
    // The second round starts without the data home, so the trash folders have to be made together
    // with the folder above them.
    for (const Case &c : {Case{"with the data home", true}, Case{"before the data home exists", false}})
    {
        SCOPED_TRACE(c.label);
        // Also drops the trash of the round before; a file of the same name still lying there
        // would hide where the new one went.
        fs::remove_all(root() + "data");
        if (c.dataHomeExists) fs::create_directories(root() + "data");
        fs::remove_all(share());
        fs::create_directories(share());
        writeFile(share() + "a+b %41.txt", "the file");
        writeFile(share() + "a b A.txt", "a decoy");
        writeFile(share() + "a+b A.txt", "another decoy");
        EXPECT_EQ(runAction({{"act", "DEL"}, {"filename", "{share}a+b %41.txt"}}, fullAccount()), std::nullopt);
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"127.0.0.1, bob> File " + share() + "a+b %41.txt deleted."});
        // Both decoys remain and the named file is gone from the share.
        EXPECT_EQ(names(share()), (std::vector<std::string>{"a b A.txt", "a+b A.txt"}));
        // The trash keeps the name unchanged and the content with it. The matching ".trashinfo"
        // file is what lets a desktop put the file back in its place.
        EXPECT_EQ(readFile(root() + "data/Trash/files/a+b %41.txt"), "the file");
        EXPECT_TRUE(fs::exists(root() + "data/Trash/info/a+b %41.txt.trashinfo"));
    }
}

// A Linux file name is a string of bytes and need not be UTF-8. If the name passes through a text
// type that replaces the bad byte, it turns into the name of the second file, and a deletion would
// hit that one.
TEST_F(FileActions, ANameOutsideUtf8NeverReachesAnotherFile)
{
    // The bytes E9 and EF BF BD: the second is what a lossy decoding of the first would give.
    const std::string latin = share() + "caf\xe9.txt";
    // The three bytes are U+FFFD, the replacement character. In both names the dot ends the hex
    // escape, so the "t" of "txt" stays a plain letter.
    const std::string replaced = share() + "caf\xef\xbf\xbd.txt";
    writeFile(latin, "latin");
    writeFile(replaced, "utf-8");
    const auto message = runAction({{"act", "DEL"}, {"filename", latin}}, fullAccount());
    // The action gives up with a message instead of going on with a changed name, and both files
    // keep their content.
    EXPECT_EQ(message, "Failed to delete " + latin + ".");
    EXPECT_EQ(readFile(latin), "latin");
    EXPECT_EQ(readFile(replaced), "utf-8");
}
