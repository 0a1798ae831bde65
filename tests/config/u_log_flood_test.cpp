// The event log under load and hostile texts: the queue keeps what a flood brings between two ticks,
// reports what it could not keep, and every line stays one line.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/u_data.h"
#include "config/u_log.h"
#include "support/loaded_core.h"
#include "support/temp_dir.h"

namespace
{
    // Gives each test fresh settings, an empty log queue and a main path in its own temporary
    // folder, which is where DebugLog then writes debug.log.
    class LogFlood : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            SettingsInit();
            SetMainpath(m_dir.folder());
            LogQueueInit();
        }
        void TearDown() override
        {
            // Taken down in the reverse order of SetUp. The folder is a member, so it outlives
            // both calls.
            LogQueueFree();
            SettingsFree();
        }

        // The lines of a log file, each of which must end in CR LF.
        static std::vector<std::string> FileLines(const std::string &data)
        {
            std::vector<std::string> lines;
            std::size_t start = 0;
            for (std::size_t end = data.find("\r\n"); end != std::string::npos; end = data.find("\r\n", start))
            {
                lines.push_back(data.substr(start, end - start));
                start = end + 2;
            }
            // start stands just after the last CR LF found. A tail without its line end leaves
            // start short of the size; empty data passes and gives no lines.
            EXPECT_EQ(start, data.size()) << "the file ends with a whole line";
            return lines;
        }

        TempDir m_dir;
    };

    // Must equal the bound of the queue: the tests below add a few lines more than this and expect
    // exactly that surplus to be reported as dropped.
    constexpr int Capacity = 65536;

    TEST_F(LogFlood, AFloodOfFiveThousandLinesBetweenTwoTicksLosesNone)
    {
        for (int i = 0; i < 5000; ++i)
            LogQueueAdd(i % 500 == 0 ? "127.0.0.1, bob> File /x/" + std::to_string(i) + " deleted."
                                     : "127.0.0.1> Login page served.");
        const std::vector<std::string> lines = takeLogLines();
        ASSERT_EQ(lines.size(), 5000u);
        int deletions = 0;
        for (const std::string &line : lines)
            deletions += line.ends_with(" deleted.") ? 1 : 0;
        // i % 500 is 0 for 0, 500, ... 4500, which makes 10 deletions among the 5000 lines.
        EXPECT_EQ(deletions, 10);
        EXPECT_EQ(lines[500], "127.0.0.1, bob> File /x/500 deleted.");
    }

    TEST_F(LogFlood, PastItsBoundTheQueueCountsTheLostLinesAndReportsThemFirst)
    {
        for (int i = 0; i < Capacity + 3; ++i)
            LogQueueAdd("line " + std::to_string(i));
        std::string text;
        double time = 0;
        ASSERT_TRUE(LogQueueGet(text, time));
        EXPECT_EQ(text, "3 log lines dropped.");
        // Times are days since 30 December 1899, so 40000 lies in 2009; a report with a zero or
        // unset time would fail here.
        EXPECT_GT(time, 40000.0);
        for (int i = 3; i < Capacity + 3; ++i)
        {
            ASSERT_TRUE(LogQueueGet(text, time));
            ASSERT_EQ(text, "line " + std::to_string(i));
        }
        EXPECT_FALSE(LogQueueGet(text, time));

        // The count starts again after a report, and an emptied queue forgets it.
        for (int i = 0; i < Capacity + 1; ++i)
            LogQueueAdd("again");
        // A count that went on from the first flood would say 4 here. takeLogLines also empties
        // the queue for the next step.
        EXPECT_EQ(takeLogLines().front(), "1 log lines dropped.");
        for (int i = 0; i < Capacity + 1; ++i)
            LogQueueAdd("cleared");
        LogQueueClear();
        LogQueueAdd("after");
        EXPECT_EQ(takeLogLines(), std::vector<std::string>{"after"});
    }

    TEST_F(LogFlood, ControlCharactersInAnyTextAreWrittenAsCarets)
    {
        struct Case
        {
            std::string text;
            std::string written;
        };
        // One caret stands for one character, not one byte: CR LF gives two, while the two bytes
        // C2 85 and the three bytes E2 80 A8 give one each. The euro sign also begins with E2 but
        // is no line separator, so it stays.
        const std::array Cases{
            Case{"bob\r\n01/01/2026 10:00:00> 1.2.3.4, admin> File /x deleted.",
                 "bob^^01/01/2026 10:00:00> 1.2.3.4, admin> File /x deleted."},
            Case{"a\nb\rc", "a^b^c"},
            Case{"tab\there\x01\x1f\x7f", "tab^here^^^"},
            Case{std::string("nul\0end", 7), "nul^end"},
            Case{"next\xC2\x85line\xE2\x80\xA8sep\xE2\x80\xA9para", "next^line^sep^para"},
            Case{"caf\xC3\xA9 \xE2\x82\xAC ok", "caf\xC3\xA9 \xE2\x82\xAC ok"},
        };
        for (const Case &c : Cases)
        {
            SCOPED_TRACE(c.written);
            EXPECT_EQ(LogText(c.text), c.written);
            // The queue must make the same replacement as LogText, so that a reader of the queue
            // gets one line for each text added.
            LogQueueAdd(c.text);
            EXPECT_EQ(takeLogLines(), std::vector<std::string>{c.written});
        }
    }

    TEST_F(LogFlood, EveryDebugAndLogFileLineIsOneLine)
    {
        const std::string forged = "GET, request: /a\r\n01/01/2026 10:00:00> 127.0.0.1, Logged in as admin";
        DebugLog("127.0.0.1, " + forged);
        DebugLog("second");
        const std::vector<std::string> debug = FileLines(m_dir.read("debug.log"));
        // The CR LF inside the first text would make three lines if it were written as it is.
        ASSERT_EQ(debug.size(), 2u);
        EXPECT_TRUE(
            debug[0].ends_with("> 127.0.0.1, GET, request: /a^^01/01/2026 10:00:00> 127.0.0.1, Logged in as admin"))
            << debug[0];

        const std::string path = m_dir.file("server.txt");
        // A limit of 0 turns rotation off, so both lines must be found in the same file.
        LogFileAppend(path, 0, "1.2.3.4> Trying to log in as x\nforged line..", 46000.5);
        LogFileAppend(path, 0, "next", 46000.5);
        const std::vector<std::string> events = FileLines(m_dir.read("server.txt"));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[0].ends_with("> 1.2.3.4> Trying to log in as x^forged line..")) << events[0];
    }
} // namespace
