// The rate-limited file stream and the transfer table, on real files in a temporary folder.

#include <array>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/sendfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/u_data.h"
#include "support/loaded_core.h"
#include "transfers/u_filestream.h"

namespace fs = std::filesystem;

namespace
{
    // A tick counter that the test moves: each call returns `now` and then adds `step`.
    struct FakeClock
    {
        std::uint32_t now = 1000;
        // Added after each call and not before, so with `now` 1000 and `step` 5 the calls return
        // 1000, 1005, 1010. The sum is unsigned and wraps at 2^32.
        std::uint32_t step = 0;
        // The returned function keeps a pointer to this clock, so the clock must be declared
        // before the stream that uses it and must not be moved. In return, a test can change `now`
        // and `step` while the stream lives.
        tcustomfilestream::Ticks ticks()
        {
            return [this]
            {
                const std::uint32_t value = now;
                now += step;
                return value;
            };
        }
    };

    // Records every pause instead of sleeping.
    struct PauseLog
    {
        std::vector<std::int64_t> pauses;
        // Like the clock's function, this one points back to its object, so the log must outlive
        // the stream. Recording a pause does not move a FakeClock: the waited time never shows up
        // in later tick reads.
        tcustomfilestream::Pause pause()
        {
            return [this](std::chrono::milliseconds span) { pauses.push_back(span.count()); };
        }
    };

    class FileStream : public ::testing::Test
    {
    protected:
        // The expected texts such as "512.00 KB/s" have a point as the decimal sign, which another
        // locale could turn into a comma.
        void SetUp() override { std::setlocale(LC_ALL, "C"); }

        std::string makeFile(const std::string &name, const std::size_t size)
        {
            return m_core.makeFile(name, size, "q");
        }

        std::string debugLog() const { return m_core.debugLog(); }

        // Only the transfer table is brought up besides the settings and the log queue. GoogleTest
        // builds a new fixture for each test, so every test starts with an empty table.
        LoadedCore m_core{{.transfers = true}};
    };
} // namespace

TEST_F(FileStream, StretchesEachPieceToItsShareOfTheLimit)
{
    struct Case
    {
        std::int32_t limit;
        std::size_t fileSize;
        std::size_t readSize;
        std::uint32_t tickStep; // ms the clock moves per tick read
        std::uint32_t start;    // the tick count at creation
        std::vector<std::int64_t> expected;
    };
    // Each expected pause is bytes * 1000 / limit, rounded down, less the clock's movement during
    // the read. In the wrap case successive calls return 0xFFFFFFF8, 0xFFFFFFFD and 0x00000002,
    // and unsigned subtraction still gives 5 between neighbours. In the slow case 100 bytes at
    // 1000 bytes/s have a share of 100 ms, which the 200 ms of the read already exceed.
    const std::array Cases{
        Case{10000, 4096, 4096, 5, 1000, {404}},        // 4096 * 1000 / 10000 = 409, less the 5 ms of the read
        Case{10000, 4096, 4096, 5, 0xFFFFFFF8u, {404}}, // the same across the tick counter's wrap
        Case{10000, 4096, 4096, 0, 1000, {409}},
        Case{1000, 100, 4096, 200, 1000, {}}, // the read took longer than its share: no pause
        Case{0, 4096, 4096, 5, 1000, {}},     // no limit
        Case{-20, 4096, 4096, 5, 1000, {}},   // a negative limit is no limit either
        Case{10000, 0, 4096, 5, 1000, {}},    // a read of 0 bytes never sleeps
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", file " << c.fileSize << ", start " << c.start);
        const std::string file = makeFile("piece.bin", c.fileSize);
        FakeClock clock{c.start, c.tickStep};
        PauseLog log;
        tcustomfilestream stream("anna", file, c.limit, tcustomfilestream::TMode::Read, 0600, clock.ticks());
        // Has to come before the first read, or that read's wait would not reach the log.
        stream.SetPause(log.pause());
        std::vector<char> buffer(c.readSize);
        EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), std::min(c.fileSize, c.readSize));
        EXPECT_EQ(log.pauses, c.expected);
    }
}

TEST_F(FileStream, TimeSavedOnOnePieceIsNotCarriedOver)
{
    const std::string file = makeFile("two.bin", 2000);
    FakeClock clock{1000, 0};
    PauseLog log;
    tcustomfilestream stream("anna", file, 1000, tcustomfilestream::TMode::Read, 0600, clock.ticks());
    stream.SetPause(log.pause());
    std::array<char, 1000> buffer{};
    clock.step = 600; // the first piece is slow: 600 ms between the two tick reads of the limiter
    stream.Read(buffer.data(), buffer.size());
    clock.step = 0; // the second piece is instant and still gets its whole share
    stream.Read(buffer.data(), buffer.size());
    // 1000 bytes at 1000 bytes/s have a share of 1000 ms: the slow piece waits the 400 ms left of
    // it, the instant one all 1000.
    EXPECT_EQ(log.pauses, (std::vector<std::int64_t>{400, 1000}));
}

TEST_F(FileStream, RowAppearsAtTheFirstReadFollowsEveryReadAndLeavesWithTheStream)
{
    const std::string first = makeFile("first.bin", 3000);
    const std::string second = makeFile("second.bin", 5000);
    FakeClock clock{500, 0};
    // Held by pointers so that each stream can be destroyed at a chosen moment while the test goes
    // on looking at the table.
    auto a = std::make_unique<tcustomfilestream>("anna", first, 0, tcustomfilestream::TMode::Read, 0600, clock.ticks());
    auto b =
        std::make_unique<tcustomfilestream>("bert", second, 0, tcustomfilestream::TMode::Read, 0600, clock.ticks());
    EXPECT_TRUE(TransferData().empty()) << "creation adds no row";
    EXPECT_NE(a->Id(), b->Id());

    std::array<char, 1000> buffer{};
    clock.now += 100;
    b->Read(buffer.data(), buffer.size()); // b is read first, so it is the first row
    clock.now += 100;
    a->Read(buffer.data(), buffer.size());
    clock.now += 300;
    b->Read(buffer.data(), buffer.size());

    auto rows = TransferData();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, b->Id());
    EXPECT_EQ(rows[0].username, "bert");
    EXPECT_EQ(rows[0].filename, second);
    EXPECT_EQ(rows[0].size, 5000);
    EXPECT_EQ(rows[0].pos, 2000);
    // Elapsed time counts from the stream's creation at tick 500, not from its first read: b was
    // last read at tick 1000, which gives 500, and a at tick 700, which gives 200. The later read
    // of b leaves the row of a as it was.
    EXPECT_EQ(rows[0].elapsed, 500);
    EXPECT_EQ(rows[1].id, a->Id());
    EXPECT_EQ(rows[1].username, "anna");
    EXPECT_EQ(rows[1].pos, 1000);
    EXPECT_EQ(rows[1].elapsed, 200);

    b.reset(); // the first to finish leaves; the other row keeps its values
    rows = TransferData();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, a->Id());
    EXPECT_EQ(rows[0].pos, 1000);
    EXPECT_EQ(rows[0].elapsed, 200);
    const std::string log = debugLog();
    EXPECT_NE(log.find("File stream stopped: " + second + ".\r\n"), std::string::npos) << log;

    a.reset();
    EXPECT_TRUE(TransferData().empty());
}

TEST_F(FileStream, DebugLogNamesTheStreamAndAStreamNeverReadIsNotLocated)
{
    const std::string file = makeFile("empty.bin", 0);
    // Declared outside the inner block because the id is compared with the log after the stream is
    // gone; the message about the missing row is written only when the stream ends.
    std::int32_t id = -1;
    {
        tcustomfilestream stream("anna", file, 0);
        id = stream.Id();
        EXPECT_GE(id, 0);
        EXPECT_LT(id, 100000000);
        EXPECT_EQ(stream.Size(), 0);
    }
    EXPECT_TRUE(TransferData().empty());
    const std::string log = debugLog();
    EXPECT_NE(log.find("> File stream created for " + file + " (id: " + std::to_string(id) + ").\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("> Couldn't locate " + file + " from transfer list to stop it.\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("File stream stopped"), std::string::npos) << log;
}

TEST_F(FileStream, AFileThatCannotBeOpenedFailsWithoutARow)
{
    // A folder is a case of its own: on Linux a plain read-only open of a directory succeeds, so a
    // failing open call alone does not cover it.
    fs::create_directory(m_core.inRoot("folder"));
    const std::array Paths{m_core.inRoot("missing.bin"), m_core.inRoot("folder")};
    for (const std::string &path : Paths)
    {
        SCOPED_TRACE(path);
        try
        {
            tcustomfilestream stream("anna", path, 0);
            // Only records the failure and does not throw, so the catch below is not entered by
            // it.
            ADD_FAILURE() << "opened";
        }
        catch (const std::runtime_error &e)
        {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        EXPECT_TRUE(TransferData().empty());
        EXPECT_EQ(debugLog().find("File stream created for " + path), std::string::npos);
    }
}

TEST_F(FileStream, SizesAndPositionsPastFourGibibytesAreKept)
{
    constexpr std::int64_t Size = (std::int64_t{5} << 30) + 123; // sparse: takes no disk space
    const fs::path path = m_core.inRoot("big.bin");
    std::ofstream(path).close();
    fs::resize_file(path, static_cast<std::uintmax_t>(Size));
    FakeClock clock{1000, 0}; // a frozen clock: no time passes, so the speed column reads 0
    tcustomfilestream stream("anna", path.string(), 0, tcustomfilestream::TMode::Read, 0600, clock.ticks());
    // 5 * 2^30 + 123 is 5368709243; cut to 32 bits it would read 1073741947, so a narrow type
    // anywhere on the way shows up here and in the row's `size` and `pos`.
    EXPECT_EQ(stream.Size(), Size);
    EXPECT_EQ(stream.Seek(Size - 10), Size - 10);
    std::array<char, 64> buffer{};
    // The buffer asks for 64 bytes but only 10 lie between the position and the end; the read
    // after that gives 0, the sign of the end.
    EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), 10u);
    EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), 0u);
    const auto rows = TransferData();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size, Size);
    EXPECT_EQ(rows[0].pos, Size);
    // The columns are user, file, position, size and speed, each followed by the separator, the
    // last one too. The 123 extra bytes vanish in the rounding to 5.00 GB.
    EXPECT_EQ(TransferRows("||")[0], "anna||" + path.string() + "||5.00 GB||5.00 GB||0 Byte(s)/s||");
}

TEST_F(FileStream, ReadsNeverPassTheSizeTakenAtOpening)
{
    const std::string file = makeFile("growing.bin", 100);
    tcustomfilestream stream("anna", file, 0);
    {
        // The inner block closes the writer, so the 50 added bytes have reached the file before
        // the reads. The file then holds 150 bytes and the buffer has room for all of them, yet
        // the read stops at 100.
        std::ofstream more(file, std::ios::binary | std::ios::app);
        more << std::string(50, 'x');
    }
    std::array<char, 400> buffer{};
    EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), 100u);
    EXPECT_EQ(stream.Read(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(stream.Size(), 100);
}

TEST_F(FileStream, OnlyAnUnlimitedDownloadOffersSendfileAndAdvanceReportsLikeARead)
{
    const std::string file = makeFile("send.bin", 10000);
    tcustomfilestream limited("anna", file, 5000);
    EXPECT_EQ(limited.SendfileDescriptor(), -1);

    FakeClock clock{0, 0};
    tcustomfilestream open("bert", file, 0, tcustomfilestream::TMode::Read, 0600, clock.ticks());
    EXPECT_GE(open.SendfileDescriptor(), 0);
    clock.now = 2000;
    // Bytes sent with sendfile never pass through Read, so Advance is how the stream learns of
    // them. The second call is cut from 1000000 to the 5904 bytes left, and BytesRead counts the
    // cut value as well.
    open.Advance(4096);
    open.Advance(1000000); // never past the end
    EXPECT_EQ(open.Position(), 10000);
    EXPECT_EQ(open.BytesRead(), 10000);
    const auto rows = TransferData();
    // One row, though two streams are alive: `limited` was never read or advanced.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pos, 10000);
    EXPECT_EQ(rows[0].elapsed, 2000);
}

TEST_F(FileStream, ALimitedDownloadOffersPacedSendfileWhoseAdvanceWaitsEachPiecesShare)
{
    const std::string file = makeFile("paced.bin", 2500);
    FakeClock clock{0, 0};
    PauseLog log;
    tcustomfilestream limited("anna", file, 1000, tcustomfilestream::TMode::Read, 0600, clock.ticks());
    // A limited stream refuses the plain descriptor and offers the paced one instead; an unlimited
    // one does the reverse. A caller that uses the paced descriptor must report each piece through
    // Advance, since that is where the wait happens.
    EXPECT_EQ(limited.SendfileDescriptor(), -1);
    ASSERT_GE(limited.PacedSendfileDescriptor(), 0);
    limited.SetPause(log.pause());
    // The 500 ms since creation are not credited to the first piece: it still waits its full 1000
    // ms.
    clock.now = 500;
    limited.Advance(1000);
    limited.Advance(1000);
    limited.Advance(1000); // only 500 bytes are left: only their share is waited
    EXPECT_EQ(log.pauses, (std::vector<std::int64_t>{1000, 1000, 500}));
    EXPECT_EQ(limited.Position(), 2500);
    ASSERT_EQ(TransferData().size(), 1u);
    EXPECT_EQ(TransferData()[0].pos, 2500);

    tcustomfilestream open("bert", file, 0);
    EXPECT_EQ(open.PacedSendfileDescriptor(), -1);
    const std::string created = m_core.inRoot("new.bin");
    // Has a limit like the first stream, but is opened for creating a file: the paced descriptor
    // exists for downloads only.
    tcustomfilestream writing("carl", created, 1000, tcustomfilestream::TMode::Create);
    EXPECT_EQ(writing.PacedSendfileDescriptor(), -1);
}

TEST_F(FileStream, WritesAreLimitedAndCountedToo)
{
    const std::string file = m_core.inRoot("made.bin");
    FakeClock clock{0, 5};
    PauseLog log;
    {
        tcustomfilestream stream("anna", file, 10000, tcustomfilestream::TMode::Create, 0600, clock.ticks());
        stream.SetPause(log.pause());
        const std::string piece(4096, 'w');
        EXPECT_EQ(stream.Write(piece.data(), piece.size()), piece.size());
        EXPECT_EQ(stream.BytesWritten(), 4096);
        // For a file being created the size follows the bytes written, unlike a download's, which
        // is fixed at opening.
        EXPECT_EQ(stream.Size(), 4096);
        EXPECT_EQ(stream.SendfileDescriptor(), -1);
    }
    EXPECT_EQ(log.pauses, (std::vector<std::int64_t>{404}));
    EXPECT_EQ(fs::file_size(file), 4096u);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileStream, RowsShowTheAverageSpeedSinceCreation)
{
    struct Case
    {
        std::int64_t pos;
        std::int32_t elapsed;
        std::string_view speed;
    };
    // Speed is pos * 1000 / elapsed: 1048576 bytes in 2000 ms are 524288 bytes/s, or 512 KB/s, and
    // 1000 bytes in 3 ms are 333333 bytes/s, or 325.52 KB/s. An elapsed time of 0 must give speed
    // 0 and not a division by zero.
    const std::array Cases{
        Case{1048576, 2000, "512.00 KB/s"}, Case{512, 1000, "512 Byte(s)/s"}, Case{0, 2000, "0 Byte(s)/s"},
        Case{4096, 0, "0 Byte(s)/s"},       Case{1000, 3, "325.52 KB/s"},
    };
    for (std::size_t i = 0; i < Cases.size(); ++i)
    {
        const Case &c = Cases[i];
        // The arguments after the names are elapsed, id, size and position. The index serves as
        // the id, so each case gets its own row and the rows keep the order of the cases.
        TransferUpdate("anna", "/srv/a.bin", c.elapsed, static_cast<std::int32_t>(i), 1048576, c.pos);
    }
    const std::vector<std::string> rows = TransferRows("||");
    ASSERT_EQ(rows.size(), Cases.size());
    for (std::size_t i = 0; i < Cases.size(); ++i)
    {
        SCOPED_TRACE(i);
        // The row ends with a separator, so the search starts three characters from the end to
        // skip it and finds the one before the speed. The cut text keeps the final "||".
        const std::string speed = rows[i].substr(rows[i].rfind("||", rows[i].size() - 3) + 2);
        EXPECT_EQ(speed, std::string(Cases[i].speed) + "||");
    }
    EXPECT_EQ(rows[1], "anna||/srv/a.bin||512 Byte(s)||1.00 MB||512 Byte(s)/s||");
}

TEST_F(FileStream, UpdateKeepsTheNamesAndStopKeepsTheOrder)
{
    TransferUpdate("anna", "/a", 10, 7, 100, 1);
    TransferUpdate("bert", "/b", 10, 8, 100, 1);
    TransferUpdate("carl", "/c", 10, 9, 100, 1);
    // The id alone picks the row: 8 is already there as bert's, so no fourth row is added for
    // "other".
    TransferUpdate("other", "/other", 20, 8, 200, 50); // only size, pos and elapsed change
    TransferStop(7, "/a");
    TransferStop(7, "/a"); // a second time: logged, nothing removed
    const auto rows = TransferData();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 8);
    EXPECT_EQ(rows[0].username, "bert");
    EXPECT_EQ(rows[0].filename, "/b");
    EXPECT_EQ(rows[0].size, 200);
    EXPECT_EQ(rows[0].pos, 50);
    EXPECT_EQ(rows[0].elapsed, 20);
    EXPECT_EQ(rows[1].id, 9);
    EXPECT_NE(debugLog().find("Couldn't locate /a from transfer list to stop it."), std::string::npos);
    TransfersClear();
    EXPECT_TRUE(TransferRows("||").empty());
}

TEST_F(FileStream, NewIdsAreInRangeAndAvoidRowsPresent)
{
    std::set<std::int32_t> seen;
    for (int i = 0; i < 200; ++i)
    {
        const std::int32_t id = TransferNewId();
        ASSERT_GE(id, 0);
        ASSERT_LT(id, 100000000);
        ASSERT_EQ(seen.count(id), 0u) << "an id of a present row was drawn again";
        seen.insert(id);
        // The row has to be in the table before the next draw, because a new id is compared with
        // the rows present, not with ids handed out earlier.
        TransferUpdate("anna", "/a", 0, id, 0, 0);
    }
}

TEST_F(FileStream, ParallelDownloadsShareTheTableSafely)
{
    constexpr int Threads = 4;
    constexpr int Pieces = 50;
    std::vector<std::string> files;
    for (int i = 0; i < Threads; ++i)
        files.push_back(makeFile("p" + std::to_string(i) + ".bin", Pieces * 100));
    std::atomic<bool> done{false};
    std::thread reader(
        [&]
        {
            // Ends after 2000 rounds or as soon as `done` is set, whichever comes first. The rows
            // are thrown away; what counts is reading the table while other threads change it.
            for (int i = 0; i < 2000 && !done; ++i) // the status timer's view, bounded
                (void)TransferRows("||");
        });
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
    {
        workers.emplace_back(
            [&, t]
            {
                tcustomfilestream stream("user" + std::to_string(t), files[static_cast<std::size_t>(t)], 0);
                std::array<char, 100> buffer{};
                for (int p = 0; p < Pieces; ++p)
                    stream.Read(buffer.data(), buffer.size());
                EXPECT_EQ(stream.Position(), Pieces * 100);
            });
    }
    // Workers first, then the flag, then the reader, so the table is read for as long as the
    // downloads run, up to the bound. Use no ASSERT between starting and joining: its early return
    // would destroy a joinable thread and end the whole program.
    for (std::thread &w : workers)
        w.join();
    done = true;
    reader.join();
    EXPECT_TRUE(TransferData().empty());
}

TEST_F(FileStream, SendfileAndReadsContinueFromOneAnother)
{
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>('a' + i % 26);
    const fs::path path = m_core.inRoot("letters.txt");
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    tcustomfilestream stream("anna", path.string(), 0);
    EXPECT_EQ(stream.Seek(100), 100);
    int pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipe), 0);
    // With a null offset, sendfile starts at the descriptor's own file offset and moves it on, so
    // this works only if Seek moved that offset too. The 50 bytes fit in the pipe's buffer, so the
    // call does not block although nobody is reading yet.
    const ssize_t sent = ::sendfile(pipe[1], stream.SendfileDescriptor(), nullptr, 50); // from the offset
    ASSERT_EQ(sent, 50);
    // The offset already stands at 150 after sendfile; Advance has to bring only the stream's own
    // count there. Moving the offset again would make the next read start at 200.
    stream.Advance(static_cast<std::size_t>(sent));
    std::string piped(50, '\0');
    EXPECT_EQ(::read(pipe[0], piped.data(), piped.size()), 50);
    ::close(pipe[0]);
    ::close(pipe[1]);
    EXPECT_EQ(piped, content.substr(100, 50));
    std::string next(10, '\0');
    EXPECT_EQ(stream.Read(next.data(), next.size()), 10u);
    EXPECT_EQ(next, content.substr(150, 10));
    EXPECT_EQ(stream.Position(), 160);
    EXPECT_EQ(TransferData().at(0).pos, 160);
}

TEST_F(FileStream, EachPieceWaitsItsOwnWholeMillisecondsAndDroppedFractionsAreNotCarried)
{
    // 4096 bytes at 10,000 bytes/s is 409.6 ms: every piece waits 409 less the 5 ms its read took.
    const std::string file = makeFile("pieces.bin", 3 * 4096 + 1000);
    FakeClock clock{1000, 5};
    PauseLog log;
    tcustomfilestream stream("anna", file, 10000, tcustomfilestream::TMode::Read, 0600, clock.ticks());
    stream.SetPause(log.pause());
    std::vector<char> buffer(4096);
    std::size_t total = 0;
    // The fifth read returns 0 and ends the loop without a pause, hence four entries for five
    // reads.
    while (const std::size_t n = stream.Read(buffer.data(), buffer.size()))
        total += n;
    EXPECT_EQ(total, 3 * 4096 + 1000u);
    // Rounded piece by piece, the shares add up to 3 * 409 + 100 = 1327 ms, while the whole 13288
    // bytes at once would give 1328.
    EXPECT_EQ(log.pauses, (std::vector<std::int64_t>{404, 404, 404, 95})); // the last: 1000 bytes, 100 - 5
}

TEST_F(FileStream, PreferredPiecesTakeAWholeNumberOfMillisecondsAtTheirLimit)
{
    struct Case
    {
        std::int32_t limit;
        std::size_t piece;
        bool whole; // the piece's share at the limit is a whole number of milliseconds
    };
    // The target is a tenth of a second's bytes, held between 1024 and 4194304, then cut to a
    // multiple of the smallest byte count that takes whole milliseconds. For 1536 that count is
    // 1536 / 8 = 192, as 8 is the greatest common divisor of 1536 and 1000; five of them, 960, fit
    // below 1024. When not even one fits, the target stays uncut.
    constexpr std::array Cases{
        Case{100000, 10000, true},     // a tenth of a second
        Case{10000, 1020, true},       // the smallest target, 1024, cut to a multiple of 10 bytes
        Case{10000000, 1000000, true}, //
        Case{3, 1023, true},           // the smallest target, 1024, cut to a multiple of 3 bytes: 341000 ms
        Case{1536, 960, true},         // a multiple of 192 bytes (125 ms) below the target of 1024: 625 ms
        Case{100003, 10000, false},    // no multiple of 100003 bytes fits: the tenth of a second is kept
        Case{1 << 30, 4194304, false}, // the largest piece
        Case{0, 0, false},             // no limit: the server chooses
        Case{-5, 0, false},            //
    };
    for (const Case &c : Cases)
    {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(LimitedPiece(c.limit), c.piece);
        // The check on `whole` also keeps the limit 0 away from the remainder, which would divide
        // by zero.
        if (c.whole) EXPECT_EQ(static_cast<std::int64_t>(c.piece) * 1000 % c.limit, 0);
    }
    const std::string file = makeFile("limited.bin", 10);
    // The piece depends on the limit alone: the file holds 10 bytes and the answer is still 10000.
    EXPECT_EQ(tcustomfilestream("anna", file, 100000).PreferredPiece(), 10000u);
    EXPECT_EQ(tcustomfilestream("anna", file, 0).PreferredPiece(), 0u);
}
