// The copy at the store's pace: the writeback of what each call wrote, the
// ways of copying that the system refuses once and is not asked again, the
// read-ahead around one slow call, the looks at the cache and the cuts
// they make, the target's length set once, and a cut of the cache watch
// that stops where a hole begins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "injector.h"

using namespace restock_test;

namespace {

const char NO_INJECTOR[] = "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
const std::int64_t WAITED_WRITEBACK =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
const std::int64_t MOST_WRITTEN_AHEAD = std::int64_t{64} << 20;

int piece_named(const std::string& file)
{
    for (int i = 0; i < 3; ++i)
        if (file == PIECE_NAMES[i])
            return i;
    return -1;
}

// The bytes a call moved into stock.dbf: a kernel copy (logged by the piece
// it reads) or a write.
std::int64_t moved_into_target(const LoggedCall& call)
{
    const bool moves = call.kind == FAULT_COPY || (call.kind == FAULT_WRITE && call.file == TARGET);
    return moves && call.result > 0 ? call.result : 0;
}

// A stream of bytes that repeats `block`: a piece of 128 MiB is written,
// and stock.dbf compared with it, a block at a time, not held whole in
// memory. A block of an odd length, so that no copy that goes in spans of
// a power of two could lose or repeat a whole number of blocks unseen.
std::string stream_part(const std::string& block, std::int64_t from, std::int64_t size)
{
    std::string part;
    part.reserve(static_cast<std::size_t>(size));
    const std::int64_t length = static_cast<std::int64_t>(block.size());
    for (std::int64_t at = from; at < from + size;) {
        const std::int64_t offset = at % length;
        const std::int64_t count = std::min(length - offset, from + size - at);
        part.append(block, static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
        at += count;
    }
    return part;
}

// Writes the stream's bytes from `from` to `to` as the file at `path`.
void write_stream(const std::string& path, const std::string& block, std::int64_t from, std::int64_t to)
{
    std::ofstream file(path, std::ios::binary);
    for (std::int64_t at = from; at < to; at += static_cast<std::int64_t>(block.size())) {
        const std::string part = stream_part(block, at, std::min<std::int64_t>(block.size(), to - at));
        file.write(part.data(), static_cast<std::streamsize>(part.size()));
    }
    ASSERT_TRUE(file.good()) << path;
}

// Whether the file at `path` holds the stream's first `size` bytes, no more.
bool holds_stream(const std::string& path, const std::string& block, std::int64_t size)
{
    std::ifstream file(path, std::ios::binary);
    std::string read(block.size(), '\0');
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size())) {
        const std::int64_t count = std::min<std::int64_t>(block.size(), size - at);
        if (!file.read(&read[0], static_cast<std::streamsize>(count)) ||
            read.compare(0, static_cast<std::size_t>(count), stream_part(block, at, count)) != 0)
            return false;
    }
    return file.peek() == std::ifstream::traits_type::eof();
}

// On a terminal, each call's bytes have their writeback started as soon as
// they are written, and before anything is printed after them the
// writeback of all but a window behind has been waited for (the run's
// first call: of its own bytes too): no number comes more than the window,
// 64 MiB at most and four times what was waited for before at most, ahead
// of what is on its way to the store. Nor does a call write more than that
// window: each call after the first writes at most the window that the next
// wait shows (the window the call was cut to, since only a wait teaches the
// window anything), so that what is written ahead of the writeback waited
// for stays within twice the window, 128 MiB, even for a moment. Through
// the kernel copy and through the buffer alike; the injector's clock gives
// each wait 20 ms, as a store of a few tens of MB/s would, or next to
// nothing, as a store that takes all at once would. Only on such a store
// do the window and the copy's span grow past 64 MiB, after the piece's
// first 55 MiB, and only a piece of more than 119 MiB has a call after
// that long enough to meet the cap: that case copies 128 MiB, on a
// tmpfs, where writing it costs no disk and its writeback nothing.
TEST(WriteBehind, NoNumberIsPrintedMoreThanTheWindowAheadOfTheWritebackWaitedFor)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    const struct {
        const char* name;
        bool in_kernel;
        const char* step;  // of the clock, in nanoseconds
        std::int64_t first_piece;
        bool held;         // the copy goes faster than the window lets it
        bool reaches_cap;  // the window reaches 64 MiB, on a tmpfs
    } cases[] = {{"kernel copies", true, "20000000", (3 << 20) + 12345, false, false},
                 {"through the buffer", false, "20000000", (3 << 20) + 12345, false, false},
                 {"kernel copies, every wait quick", true, "1000", (3 << 20) + 12345, true, false},
                 {"kernel copies, every wait quick, 128 MiB", true, "1000", 128 << 20, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool in_kernel = c.in_kernel;
        std::optional<ScratchTmpfs> memory;
        if (c.reaches_cap)
            memory.emplace("300m");
        if (memory && !memory->why_not().empty())
            GTEST_SKIP() << memory->why_not();
        ScratchDir plain;
        ScratchDir& dir = memory ? memory->dir : plain;
        const std::string block = random_bytes(1000003, 111);
        const std::int64_t sizes[3] = {c.first_piece, 1 << 20, 70000};
        const std::int64_t total = sizes[0] + sizes[1] + sizes[2];
        write_stream(dir.file("stocka.dbf"), block, 0, sizes[0]);
        write_stream(dir.file("stockb.dbf"), block, sizes[0], sizes[0] + sizes[1]);
        write_stream(dir.file("stockc.dbf"), block, sizes[0] + sizes[1], total);
        const InjectorRecord injector;
        std::vector<std::string> settings = {std::string("RESTOCK_FAULT_CLOCK_STEP=") + c.step};
        if (!in_kernel)
            settings.push_back("RESTOCK_FAULT_NO_KERNEL_COPY=1");

        const RunResult run = run_on_terminal(dir.path(), injector.options(settings));

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_transcript(sizes[0], sizes[1], sizes[2]));
        EXPECT_TRUE(holds_stream(dir.file(TARGET), block, total));
        for (const char* name : PIECE_NAMES)
            EXPECT_FALSE(dir.exists(name)) << name;
        std::int64_t reached = 0, started = 0, waited = 0, waited_before = 0, widest = 0;
        int waits = 0, prints_checked = 0, prints_ahead = 0, calls_at_window = 0;
        // The bytes of each call since the last wait, which all went under
        // the window the next wait shows.
        std::vector<std::int64_t> calls;
        for (const LoggedCall& call : logged_calls(injector.read())) {
            const std::int64_t moved = moved_into_target(call);
            if (moved > 0) {
                EXPECT_EQ(started, reached)
                    << "bytes written before the writeback of the last call's started";
                reached += moved;
                waited_before = waited;
            }
            if (call.kind == FAULT_WRITEBACK && call.count == SYNC_FILE_RANGE_WRITE) {
                EXPECT_EQ(call.end, reached);
                calls.push_back(call.end - started);
                started = call.end;
            } else if (call.kind == FAULT_WRITEBACK) {
                EXPECT_EQ(call.count, WAITED_WRITEBACK);
                EXPECT_GT(call.end, waited);
                EXPECT_LE(call.end, started);
                const std::int64_t window = started - call.end;
                EXPECT_LE(window, MOST_WRITTEN_AHEAD);
                widest = std::max(widest, window);
                for (const std::int64_t bytes : calls) {
                    if (waits > 0) {
                        EXPECT_LE(bytes, window) << "a call before the wait up to " << call.end;
                        calls_at_window += bytes == window ? 1 : 0;
                    }
                }
                calls.clear();
                waited = call.end;
                ++waits;
            }
            if (call.kind == FAULT_PRINT && reached > 0) {
                EXPECT_EQ(started, reached);
                EXPECT_LE(reached - waited, std::min(4 * waited_before, MOST_WRITTEN_AHEAD))
                    << "a print with " << reached << " bytes in stock.dbf and " << waited << " written back";
                ++prints_checked;
                prints_ahead += reached > waited ? 1 : 0;
            }
        }
        EXPECT_GT(prints_checked, 3);
        EXPECT_GT(waits, 1);
        // The first wait was the first call's own; later calls leave the
        // window in flight, so that the store is never idle.
        EXPECT_GT(waited, 0);
        EXPECT_GT(prints_ahead, 0);
        // Where the copy went faster than the window, the window held it.
        if (c.held) {
            EXPECT_GT(calls_at_window, 0);
        }
        if (c.reaches_cap) {
            EXPECT_EQ(widest, MOST_WRITTEN_AHEAD);
        }
    }
}

// The window is what the store has shown it writes back in the time a span
// aims at (50 ms), shown by the waits alone: the run's first call waits for
// its own bytes, and the window that the next wait shows is those bytes at
// the pace of that wait. The move before a wait tells nothing of the store's
// writeback, nor does a call whose write-behind waited for nothing (the
// window covered its bytes, or it found a piece's end), and the calls in
// between are such calls. The injector's clock gives the move and the wait
// one step each; the steps keep the window within what one wait may grow or
// shrink it by.
TEST(WriteBehind, TheWindowIsTheBytesTheWaitsShowTheStoreWritesBackInASpansTime)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    const std::int64_t span_nanoseconds = 50000000;
    for (const std::int64_t step : {std::int64_t{12500000}, std::int64_t{25000000}, span_nanoseconds}) {
        SCOPED_TRACE("every wait takes " + std::to_string(step) + " ns");
        ScratchDir dir;
        dir.write_pieces(random_bytes(1 << 20, 191), random_bytes(300000, 192), random_bytes(5000, 193));
        const InjectorRecord injector;

        const RunResult run = run_on_terminal(
            dir.path(), injector.options({"RESTOCK_FAULT_CLOCK_STEP=" + std::to_string(step)}));

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(outcome_is_safe(dir, run));
        std::int64_t started = 0;
        std::vector<std::int64_t> waited, windows;  // by each wait
        int calls_between = 0;
        for (const LoggedCall& call : logged_calls(injector.read())) {
            if (call.kind == FAULT_WRITEBACK && call.count == SYNC_FILE_RANGE_WRITE) {
                started = call.end;
                calls_between += waited.size() == 1 ? 1 : 0;
            } else if (call.kind == FAULT_WRITEBACK) {
                waited.push_back(call.end - (waited.empty() ? 0 : waited.back()));
                windows.push_back(started - call.end);
            }
        }
        ASSERT_GE(waited.size(), 2U);
        EXPECT_EQ(windows[0], 0);
        EXPECT_EQ(windows[1], waited[0] * span_nanoseconds / step);
        // The second wait's own call, and one or more before it that waited
        // for nothing.
        EXPECT_GT(calls_between, 1);
    }
}

// Where the writeback cannot be asked for (stock.dbf a FIFO), or fails
// once, it is not asked for again, nothing is told of it, and the run
// keeps its promise.
TEST(WriteBehind, RefusedOnceIsNotAskedAgain)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    const struct {
        const char* name;
        bool into_fifo;
        const char* failing;  // which writeback call fails, or none
    } cases[] = {{"into a FIFO", true, nullptr},
                 {"the first start fails", false, "1"},
                 {"the first wait fails", false, "2"},
                 {"a later start fails", false, "5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write_pieces(random_bytes(2 << 20, 121), random_bytes(1 << 20, 122), random_bytes(5000, 123));
        std::vector<std::string> settings = {"RESTOCK_FAULT_CLOCK_STEP=1000000"};
        if (c.failing != nullptr)
            settings.insert(settings.end(),
                            {"RESTOCK_FAULT_KIND=writeback", std::string("RESTOCK_FAULT_AT=") + c.failing,
                             "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)});
        if (c.into_fifo) {
            ASSERT_EQ(mkfifo(dir.file(TARGET).c_str(), 0600), 0);
        }
        const InjectorRecord injector;
        std::string received;
        RunResult run;
        if (c.into_fifo) {
            FifoReader reader(dir.file(TARGET));
            run = run_restock(dir.path(), injector.options(settings));
            received = reader.received();
        } else {
            run = run_restock(dir.path(), injector.options(settings));
            received = dir.read(TARGET);
        }

        const FaultRecord record = injector.read();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, expected_transcript(2 << 20, 1 << 20, 5000));
        EXPECT_TRUE(received == dir.joined_pieces());
        const std::uint64_t refused_at = c.failing != nullptr ? std::strtoull(c.failing, nullptr, 10) : 1;
        EXPECT_EQ(record.calls[FAULT_WRITEBACK], refused_at);
        if (c.into_fifo) {
            const std::vector<LoggedCall> calls = logged_calls(record);
            const auto first = std::find_if(calls.begin(), calls.end(), [](const LoggedCall& call) {
                return call.kind == FAULT_WRITEBACK;
            });
            ASSERT_NE(first, calls.end());
            EXPECT_EQ(first->result, -ESPIPE);
        }
    }
}

// A kernel copy that the system refuses for a pair of files is asked for
// once a piece, not again for each of its spans: into a FIFO, and where the
// kernel has no such copy at all.
TEST(KernelCopy, RefusedOnceIsNotAskedAgainForThePiece)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    for (const bool into_fifo : {true, false}) {
        SCOPED_TRACE(into_fifo ? "into a FIFO" : "no kernel copy at all");
        ScratchDir dir;
        dir.write_pieces(random_bytes(1 << 20, 131), random_bytes(700000, 132), random_bytes(300000, 133));
        const InjectorRecord injector;
        std::vector<std::string> settings = {"RESTOCK_FAULT_CLOCK_STEP=1000000"};
        if (!into_fifo)
            settings.push_back("RESTOCK_FAULT_NO_KERNEL_COPY=1");
        RunResult run;
        std::string received;
        if (into_fifo) {
            ASSERT_EQ(mkfifo(dir.file(TARGET).c_str(), 0600), 0);
            FifoReader reader(dir.file(TARGET));
            run = run_restock(dir.path(), injector.options(settings));
            received = reader.received();
        } else {
            run = run_restock(dir.path(), injector.options(settings));
            received = dir.read(TARGET);
        }

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_transcript(1 << 20, 700000, 300000));
        EXPECT_TRUE(received == dir.joined_pieces());
        int copies[3] = {0, 0, 0}, reads[3] = {0, 0, 0};
        for (const LoggedCall& call : logged_calls(injector.read())) {
            const int piece = piece_named(call.file);
            if (piece >= 0 && call.kind == FAULT_COPY) {
                EXPECT_LT(call.result, 0);
                ++copies[piece];
            }
            if (piece >= 0 && call.kind == FAULT_READ)
                ++reads[piece];
        }
        for (int piece = 0; piece < 3; ++piece) {
            SCOPED_TRACE(PIECE_NAMES[piece]);
            EXPECT_EQ(copies[piece], 1);
            // The piece went in several spans through the buffer.
            EXPECT_GT(reads[piece], 2);
        }
    }
}

// Into a file, piece b's spans grow long on its first part, which comes at
// once, and the system reads ahead; then exactly one call meets 64 KiB that
// come slowly (a quarter of a second), and moves the rest of the piece at
// once after them: its span stays long, but the system reads no further
// ahead for the next call.
TEST(ReadAhead, StopsAfterExactlyOneSlowCall)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    const std::int64_t fast = 16 << 20, slow = 64 << 10, rest = 4 << 20;
    ScratchDir dir;
    dir.write_pieces(random_bytes(4096, 141), random_bytes(static_cast<std::size_t>(fast + slow + rest), 142),
                     random_bytes(4096, 143));
    const InjectorRecord injector;
    RunOptions options = injector.options({"RESTOCK_FAULT_SLOW_FILE=stockb.dbf",
                                           "RESTOCK_FAULT_SLOW_FROM=" + std::to_string(fast),
                                           "RESTOCK_FAULT_SLOW_UNTIL=" + std::to_string(fast + slow),
                                           "RESTOCK_FAULT_SLOW_RATE=" + std::to_string(256 << 10)});
    options.output_file = "restock.log";

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces());
    const FaultRecord record = injector.read();
    int slow_calls = 0;
    std::int64_t copied = 0;
    for (const LoggedCall& call : logged_calls(record)) {
        if (call.kind != FAULT_COPY || call.file != "stockb.dbf" || call.result <= 0)
            continue;
        slow_calls += copied < fast + slow && copied + call.result > fast ? 1 : 0;
        copied += call.result;
    }
    EXPECT_EQ(slow_calls, 1);
    EXPECT_EQ(read_ahead_advice(record, "stockb.dbf"), "RANDOM NORMAL RANDOM");
}

// Drops what the page cache holds of the file, as after a reboot.
void evict(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(fsync(descriptor), 0);
    ASSERT_EQ(posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(descriptor);
}

// Where the bytes of a call were asked for at once, they are the bytes the
// next call of their piece asks for, from where the piece's copy stands;
// a piece's first call is never one of them, nor one made while the system
// reads far ahead: "" where each holds, else what did not.
std::string reads_not_met(const FaultRecord& record)
{
    std::string not_met;
    std::int64_t copied[3] = {0, 0, 0};
    std::int64_t started_until[3] = {-1, -1, -1};
    bool far[3] = {false, false, false};
    for (const LoggedCall& call : logged_calls(record)) {
        const int piece = piece_named(call.file);
        if (piece < 0)
            continue;
        if (call.kind == FAULT_ADVICE && call.count != POSIX_FADV_WILLNEED)
            far[piece] = call.count == POSIX_FADV_NORMAL;
        if (call.kind == FAULT_ADVICE && call.count == POSIX_FADV_WILLNEED) {
            if (copied[piece] == 0 || far[piece])
                not_met +=
                    call.file + (far[piece] ? ": while read far ahead; " : ": before its first call; ");
            started_until[piece] = call.end;
        } else if (call.kind == FAULT_COPY) {
            if (started_until[piece] >= 0 && started_until[piece] != copied[piece] + call.count)
                not_met += call.file + ": read at once to " + std::to_string(started_until[piece]) +
                           ", the call asked to " + std::to_string(copied[piece] + call.count) + "; ";
            started_until[piece] = -1;
            copied[piece] += call.result > 0 ? call.result : 0;
        }
    }
    return not_met;
}

// On a terminal, with the pieces out of the cache: where the store clones
// what the kernel copy is asked for (XFS with reflink), the cache is looked
// at for a piece's first call and once after it, then no more, as the copy
// reads nothing through it, and nothing is read at once for it; where the
// kernel copies bytes, the copy fills the cache and it is looked at before
// each call, and while the system reads no further ahead than asked, the
// bytes of each call after the first are asked for at once.
TEST(CacheWatch, StopsForAPieceThatTheKernelCopiesPastTheCache)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    for (const bool clones : {false, true}) {
        SCOPED_TRACE(clones ? "XFS with reflink" : "the scratch folder's store, which copies bytes");
        ScratchReflinkXfs xfs;
        if (clones && !xfs.why_not().empty())
            GTEST_SKIP() << xfs.why_not();
        ScratchDir plain;
        ScratchDir& dir = clones ? xfs.dir : plain;
        dir.write_pieces(random_bytes(24 << 20, 181), random_bytes(2 << 20, 182), random_bytes(1 << 20, 183));
        for (const char* name : PIECE_NAMES)
            evict(dir.file(name));
        const InjectorRecord injector;

        // A clock on which every call takes as long lets the spans, and the
        // read-ahead, grow as on a fast store, however fast this one is.
        const RunResult run =
            run_on_terminal(dir.path(), injector.options({"RESTOCK_FAULT_CLOCK_STEP=3672500"}));

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_transcript(24 << 20, 2 << 20, 1 << 20));
        EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces());
        const FaultRecord record = injector.read();
        int looks[3] = {0, 0, 0}, copies[3] = {0, 0, 0};
        for (const LoggedCall& call : logged_calls(record)) {
            const int piece = piece_named(call.file);
            if (piece < 0)
                continue;
            looks[piece] += call.kind == FAULT_CACHE ? 1 : 0;
            copies[piece] += call.kind == FAULT_COPY && call.result > 0 ? 1 : 0;
        }
        for (int piece = 0; piece < 3; ++piece) {
            SCOPED_TRACE(PIECE_NAMES[piece]);
            EXPECT_GT(copies[piece], 2);
            if (clones) {
                EXPECT_LE(looks[piece], 2);
                EXPECT_EQ(reads_started(record, PIECE_NAMES[piece]), 0);
            } else {
                EXPECT_GE(looks[piece], copies[piece]);
                EXPECT_GT(reads_started(record, PIECE_NAMES[piece]), 0);
            }
        }
        EXPECT_EQ(reads_not_met(record), "");
        if (!clones) {
            EXPECT_EQ(read_ahead_advice(record, "stocka.dbf"), "RANDOM NORMAL");
        }
    }
}

// The pages the injector's cache holds or lacks, as the tool counts them.
const std::int64_t PAGE = 4096;
const std::int64_t INTERVAL = 32768;  // between two numbers

// A look at the cache, as the log tells it: its range, and the bytes of the
// pages it touches that the cache lacked.
struct Look {
    std::int64_t at;
    std::int64_t length;
    std::int64_t lacking;
};

// One call of a piece's copy, and the looks at the cache made for it: those
// from where it starts, between the piece's last call and this one.
struct WatchedCall {
    std::int64_t at;
    std::int64_t asked;
    std::int64_t moved;
    std::vector<Look> looks;
};

std::vector<WatchedCall> watched_calls(const FaultRecord& record, const std::string& file)
{
    std::vector<WatchedCall> calls;
    std::vector<Look> looks;
    std::int64_t at = 0;
    for (const LoggedCall& call : logged_calls(record)) {
        if (call.file != file)
            continue;
        if (call.kind == FAULT_CACHE && call.held >= 0 && call.end > 0) {
            const std::int64_t from = call.end - call.count;
            const std::int64_t pages = (call.end + PAGE - 1) / PAGE - from / PAGE;
            looks.push_back({from, call.count, (pages - call.held) * PAGE});
        } else if (call.kind == FAULT_COPY) {
            const std::int64_t moved = std::max<std::int64_t>(call.result, 0);
            WatchedCall made = {at, call.count, moved, {}};
            for (const Look& look : looks)
                if (look.at == at)
                    made.looks.push_back(look);
            calls.push_back(made);
            looks.clear();
            at += moved;
        }
    }
    return calls;
}

// What the cache lacked of the call's own bytes, as one of its looks found,
// or -1 where none covered them alone.
std::int64_t lacking_of_call(const WatchedCall& call, std::int64_t piece_size)
{
    for (const Look& look : call.looks)
        if (look.length == std::min(call.asked, piece_size - call.at))
            return look.lacking;
    return -1;
}

// On a terminal, piece b's first part is in the cache and its rest is not,
// as the injector tells it, from `lacking_from` bytes into the call for
// which the spans have first grown past 1 MiB (a run with all of it in the
// cache shows where that call starts). The looks before each call cost in
// proportion to the bytes it will move, not to what it asked for: the
// first covers no more than twice the allowance of what the cache may lack,
// and the call moves at least the allowance, so the look covers at most
// twice the call's bytes and an interval; where a look finds its whole
// range lacking, the one look after it is over the call's own bytes; and
// no look covers a length no longer than one a look before it found within
// the allowance. The first call that meets what the cache lacks has the
// first allowance, 128 KiB: it moves no more of it than that, and no less
// than the allowance's last interval. Its move took one step of the
// injector's clock, 10 ms of the 50 a call aims at, and the whole call two
// steps: the next call may lack as much more as a span may grow at once,
// four times what has moved of it, as the move's time alone shows (the
// whole call's would allow two and a half times).
TEST(CacheWatch, LooksAndCutsFollowTheBytesTheCallMoves)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    const std::int64_t KIB = 1024;
    const std::int64_t size = 4 << 20, first_allowance = 128 * KIB;
    const struct {
        const char* name;
        std::int64_t lacking_from;
    } cases[] = {{"the cache lacks all from the call's start", 0},
                 {"the cache lacks all from 64 KiB into the call", 64 * KIB},
                 {"the cache lacks the last 112 KiB of the first look", 144 * KIB}};
    const auto run_lacking_from = [&](std::int64_t from, FaultRecord& record) {
        ScratchDir dir;
        dir.write_pieces(random_bytes(64 * KIB, 191), random_bytes(static_cast<std::size_t>(size), 192),
                         random_bytes(4096, 193));
        const InjectorRecord injector;
        const RunResult run =
            run_on_terminal(dir.path(), injector.options({"RESTOCK_FAULT_SLOW_FILE=stockb.dbf",
                                                          "RESTOCK_FAULT_SLOW_FROM=" + std::to_string(from),
                                                          "RESTOCK_FAULT_SLOW_RATE=1000000000",
                                                          "RESTOCK_FAULT_CLOCK_STEP=10000000"}));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_transcript(64 * KIB, size, 4096));
        EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces());
        record = injector.read();
    };
    FaultRecord record;
    run_lacking_from(size, record);
    std::int64_t long_call_at = -1;
    for (const WatchedCall& call : watched_calls(record, "stockb.dbf"))
        if (long_call_at < 0 && call.asked >= 1 << 20)
            long_call_at = call.at;
    ASSERT_GT(long_call_at, 0);
    ASSERT_LT(long_call_at, size - (2 << 20));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_lacking_from(long_call_at + c.lacking_from, record);
        std::int64_t first_lacking = -1, next_lacking = -1;
        for (const WatchedCall& call : watched_calls(record, "stockb.dbf")) {
            if (call.at >= size)
                continue;
            SCOPED_TRACE("the call at " + std::to_string(call.at) + " asked for " +
                         std::to_string(call.asked));
            ASSERT_FALSE(call.looks.empty());
            const std::int64_t lacking = lacking_of_call(call, size);
            ASSERT_GE(lacking, 0);
            const Look& first = call.looks.front();
            EXPECT_LE(first.length, 2 * call.asked + INTERVAL);
            if (first.lacking >= first.length && call.asked < first.length) {
                ASSERT_EQ(call.looks.size(), 2u);
                EXPECT_EQ(call.looks[1].length, call.asked);
            }
            for (std::size_t i = 0; i < call.looks.size(); ++i)
                for (std::size_t j = i + 1; j < call.looks.size(); ++j)
                    if (call.looks[i].lacking <= lacking) {
                        EXPECT_GT(call.looks[j].length, call.looks[i].length) << "look " << j;
                    }
            if (lacking > 0 && first_lacking < 0)
                first_lacking = lacking;
            else if (first_lacking > 0 && next_lacking < 0)
                next_lacking = lacking;
        }
        EXPECT_GT(first_lacking, first_allowance - INTERVAL);
        EXPECT_LE(first_lacking, first_allowance);
        EXPECT_GT(next_lacking, 3 * first_lacking);
        EXPECT_LE(next_lacking, 4 * first_lacking);
    }
}

// The KiB the file takes on its store.
std::int64_t allocated_kib(const std::string& path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_blocks) / 2 : -1;
}

// The length of stock.dbf is set once, after the last piece, where a hole
// ends it: not after each piece that ends in a hole, since on XFS each
// setting first writes back the file's data. Its holes stay holes.
TEST(TargetLength, IsSetOnceAfterTheLastPieceWhereAHoleEndsIt)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    const std::int64_t KIB = 1024;
    const struct {
        const char* name;
        SparsePiece pieces[3];
        int lengths_set;
    } cases[] = {
        {"every piece ends in a hole",
         {{256 * KIB, {{0, 64 * KIB}}}, {256 * KIB, {{64 * KIB, 64 * KIB}}}, {256 * KIB, {{0, 4 * KIB}}}},
         1},
        {"pieces a and b end in holes, c in data",
         {{256 * KIB, {{0, 64 * KIB}}}, {256 * KIB, {{64 * KIB, 64 * KIB}}}, {64 * KIB, {{0, 64 * KIB}}}},
         0},
        {"piece b ends in a hole, c is empty",
         {{128 * KIB, {{0, 128 * KIB}}}, {512 * KIB, {{0, 64 * KIB}}}, {0, {}}},
         1},
        {"piece c is all hole",
         {{64 * KIB, {{0, 64 * KIB}}}, {64 * KIB, {{0, 64 * KIB}}}, {512 * KIB, {}}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_sparse_pieces(dir, c.pieces, 151);
        const InjectorRecord injector;

        const RunResult run = run_restock(dir.path(), injector.options({}));

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(outcome_is_safe(dir, run));
        int set = 0;
        for (const LoggedCall& call : logged_calls(injector.read()))
            set += call.kind == FAULT_TRUNCATE && call.file == TARGET && call.nth > 1 ? 1 : 0;
        EXPECT_EQ(set, c.lengths_set);
        std::int64_t data = 0, size = 0;
        for (const SparsePiece& piece : c.pieces) {
            size += piece.size;
            for (const Extent& extent : piece.data)
                data += extent.length;
        }
        EXPECT_LT(allocated_kib(dir.file(TARGET)), (data + size / 2) / KIB);
    }
}

// Where piece b goes in one clone after piece a ended in a hole, the clone
// makes stock.dbf as long as it must be: no length is set at all. Piece a
// lies on a tmpfs (stocka.dbf a link to it), so that it cannot be cloned
// and goes in spans.
TEST(TargetLength, IsNotSetWhereAClonePassesTheHoleAtTheEnd)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    ScratchReflinkXfs xfs;
    if (!xfs.why_not().empty())
        GTEST_SKIP() << xfs.why_not();
    ScratchTmpfs memory;
    if (!memory.why_not().empty())
        GTEST_SKIP() << memory.why_not();
    const std::int64_t KIB = 1024;
    const SparsePiece pieces[3] = {
        {256 * KIB, {{0, 64 * KIB}}}, {128 * KIB, {{0, 128 * KIB}}}, {64 * KIB, {{0, 64 * KIB}}}};
    write_sparse_pieces(xfs.dir, pieces, 171);
    ASSERT_EQ(std::system(("mv '" + xfs.dir.file("stocka.dbf") + "' '" + memory.dir.file("a") + "'").c_str()),
              0);
    ASSERT_EQ(symlink(memory.dir.file("a").c_str(), xfs.dir.file("stocka.dbf").c_str()), 0);
    const InjectorRecord injector;
    RunOptions options = injector.options({});
    options.output_file = "restock.log";

    const RunResult run = run_restock(xfs.dir.path(), options);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(as_plain_text(xfs.dir.read("restock.log")),
              expected_transcript(256 * KIB, 128 * KIB, 64 * KIB));
    EXPECT_TRUE(xfs.dir.read(TARGET) == xfs.dir.joined_pieces());
    int set = 0, copies_of_b = 0;
    for (const LoggedCall& call : logged_calls(injector.read())) {
        set += call.kind == FAULT_TRUNCATE && call.file == TARGET && call.nth > 1 ? 1 : 0;
        copies_of_b += call.kind == FAULT_COPY && call.file == "stockb.dbf" && call.result > 0 ? 1 : 0;
    }
    EXPECT_EQ(set, 0);
    // Piece b went in one clone: no kernel copy moved any of its bytes.
    EXPECT_EQ(copies_of_b, 0);
}

// An ext4 image with 1 KiB blocks, loop-mounted: holes that begin and end
// within a page.
class ScratchSmallBlocks {
public:
    ScratchSmallBlocks()
    {
        const std::string image = image_.file("ext4.img");
        if (!running_as_root()) {
            why_not_ = "mounting an ext4 image needs root";
            return;
        }
        std::ofstream(image).close();
        if (truncate(image.c_str(), 32 << 20) != 0 ||
            std::system(("mkfs.ext4 -q -F -b 1024 '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
            why_not_ = "mkfs.ext4 cannot make an image with 1 KiB blocks (Debian: e2fsprogs)";
            return;
        }
        if (std::system(("mount -o loop '" + image + "' '" + dir.path() + "' >/dev/null 2>&1").c_str()) != 0)
            why_not_ = "cannot loop-mount an ext4 image here";
    }
    ~ScratchSmallBlocks()
    {
        if (why_not_.empty())
            umount2(dir.path().c_str(), MNT_DETACH);
    }
    ScratchSmallBlocks(const ScratchSmallBlocks&) = delete;
    ScratchSmallBlocks& operator=(const ScratchSmallBlocks&) = delete;
    const std::string& why_not() const { return why_not_; }

private:
    ScratchDir image_;

public:
    ScratchDir dir;

private:
    std::string why_not_;
};

// On a terminal, the call after piece b's first hole is cut on what the
// cache lacks, and the next hole limits it to within a page of the
// allowance: the data after the hole begin 3 KiB into a page, and their
// 127 KiB touch 33 pages that the cache lacks, 132 KiB, past the first
// allowance of 128 KiB. The cut stops where the hole begins, as the call
// asked, and does not run on into it: else the later holes would be
// written as zeros. (Piece a's 1 KiB puts piece b's spans off the pages,
// and the running total on a multiple of the interval where the data
// begin; the cache lacks all from the first hole on, as the injector tells
// it, but what the copies read. The writeback of stock.dbf is refused from
// the first, so that the spans follow the piece's calls alone, not what the
// writeback of piece a's one call showed.)
TEST(HolesKept, WhereTheCacheWatchCutsACallThatAHoleLimits)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    ScratchSmallBlocks store;
    if (!store.why_not().empty())
        GTEST_SKIP() << store.why_not();
    const std::int64_t KIB = 1024;
    const SparsePiece pieces[3] = {
        {KIB, {{0, KIB}}},
        {640 * KIB, {{0, 64 * KIB}, {127 * KIB, 127 * KIB}, {512 * KIB, 64 * KIB}}},
        {4 * KIB, {{0, 4 * KIB}}}};
    write_sparse_pieces(store.dir, pieces, 161);
    const InjectorRecord injector;

    const RunResult run = run_on_terminal(
        store.dir.path(),
        injector.options(
            {"RESTOCK_FAULT_SLOW_FILE=stockb.dbf", "RESTOCK_FAULT_SLOW_FROM=" + std::to_string(64 * KIB),
             "RESTOCK_FAULT_SLOW_RATE=" + std::to_string(1 << 30), "RESTOCK_FAULT_CLOCK_STEP=1000000",
             "RESTOCK_FAULT_KIND=writeback", "RESTOCK_FAULT_AT=1"}));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_transcript(KIB, 640 * KIB, 4 * KIB));
    EXPECT_TRUE(store.dir.read(TARGET) == store.dir.joined_pieces());
    // The data take 260 KiB; the holes after the cut, written as zeros,
    // would add 322.
    EXPECT_LT(allocated_kib(store.dir.file(TARGET)), 300);
    // Each call of piece b starts where the last look at the cache before
    // it did, and ends within the data it starts in.
    const std::vector<Extent>& data = pieces[1].data;
    std::int64_t looked_at = -1;
    bool past_allowance = false;
    for (const LoggedCall& call : logged_calls(injector.read())) {
        if (call.file != "stockb.dbf")
            continue;
        if (call.kind == FAULT_CACHE && call.held >= 0) {
            looked_at = call.end - call.count;
            const std::int64_t pages = (call.end + PAGE - 1) / PAGE - looked_at / PAGE;
            past_allowance = past_allowance ||
                             (looked_at == 127 * KIB && call.count == 127 * KIB && pages - call.held == 33);
        }
        if (call.kind != FAULT_COPY || call.result <= 0)
            continue;
        SCOPED_TRACE("the call at " + std::to_string(looked_at));
        const auto within = std::find_if(data.begin(), data.end(), [&](const Extent& extent) {
            return extent.offset <= looked_at && looked_at < extent.offset + extent.length;
        });
        ASSERT_NE(within, data.end()) << "a call starts in a hole";
        EXPECT_LE(looked_at + call.count, within->offset + within->length);
    }
    EXPECT_TRUE(past_allowance) << "no look found the call after the first hole past the allowance";
}

}  // namespace
