// The transcript: what a complete run prints, byte for byte as the block
// loop would, into a file, a pipe or a terminal, and when its bytes are
// written out; and the rebuilt file, the pieces joined.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

// Checks everything a complete run promises for the pieces in `dir`.
void expect_complete_run(const ScratchDir& dir, const RunResult& run)
{
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run));
}

struct TranscriptCase {
    const char* name;
    std::size_t sizes[3];
    // The numbers printed after each piece's line, written out by hand.
    const char* numbers[3];
};

const TranscriptCase TRANSCRIPT_CASES[] = {
    {"three_empty_pieces", {0, 0, 0}, {"", "", ""}},
    {"three_pieces_of_64k", {65536, 65536, 65536}, {"32768 65536 ", "98304 131072 ", "163840 196608 "}},
    {"short_first_piece_shifts_all_later_totals", {100, 65536, 65536}, {"", "", ""}},
    {"total_lands_on_interval_with_full_block", {32768, 0, 0}, {"32768 ", "", ""}},
    {"total_lands_on_interval_with_short_block", {32000, 768, 0}, {"", "32768 ", ""}},
    {"short_blocks_realign_the_totals", {100, 412, 32256}, {"", "", "32768 "}},
    {"short_last_block_of_middle_piece_lands_on_interval", {32769, 65535, 1}, {"32768 ", "98304 ", ""}},
};

class Transcript : public testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcript, MatchesTheModelAndTheFileIsThePiecesJoined)
{
    const TranscriptCase& c = GetParam();
    const std::string by_hand = piece_line("stocka.dbf") + c.numbers[0] + piece_line("stockb.dbf") +
                                c.numbers[1] + piece_line("stockc.dbf") + c.numbers[2] + SUCCEEDED;
    ASSERT_EQ(expected_transcript(static_cast<std::int64_t>(c.sizes[0]),
                                  static_cast<std::int64_t>(c.sizes[1]),
                                  static_cast<std::int64_t>(c.sizes[2])),
              by_hand)
        << "the transcript model disagrees with the case written out by hand";

    ScratchDir dir;
    dir.write_pieces(random_bytes(c.sizes[0], 1), random_bytes(c.sizes[1], 2), random_bytes(c.sizes[2], 3));
    expect_complete_run(dir, run_restock(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Transcript, testing::ValuesIn(TRANSCRIPT_CASES),
                         [](const testing::TestParamInfo<TranscriptCase>& info) { return info.param.name; });

TEST(Transcript, RandomPieceSizesMatchTheModel)
{
    std::mt19937 generator(20261231);
    // Whole blocks keep the totals on multiples of 512, where numbers can
    // appear; odd sizes shift them off and back on again.
    std::uniform_int_distribution<std::size_t> blocks(0, 200);
    std::uniform_int_distribution<std::size_t> odd_bytes(0, 511);
    std::bernoulli_distribution whole_blocks(0.6);
    for (int round = 0; round < 16; ++round) {
        std::size_t sizes[3];
        for (std::size_t& size : sizes)
            size = blocks(generator) * 512 + (whole_blocks(generator) ? 0 : odd_bytes(generator));
        SCOPED_TRACE("sizes " + std::to_string(sizes[0]) + " " + std::to_string(sizes[1]) + " " +
                     std::to_string(sizes[2]));
        ScratchDir dir;
        dir.write_pieces(random_bytes(sizes[0], 10 + round), random_bytes(sizes[1], 40 + round),
                         random_bytes(sizes[2], 70 + round));
        expect_complete_run(dir, run_restock(dir.path()));
    }
}

TEST(Copy, LineEndsAndEndOfFileBytesPassUnchanged)
{
    ScratchDir dir;
    dir.write_pieces(std::string("\x1a"
                                 "ab\r\n",
                                 5),
                     std::string("\r\r\n\n\x1a\x1a\0\r", 8),
                     std::string("\n\x1a", 2) + random_bytes(1000, 4));
    expect_complete_run(dir, run_restock(dir.path()));
}

TEST(Copy, LongerExistingTargetIsReplacedWhole)
{
    ScratchDir dir;
    dir.write(TARGET, random_bytes(300000, 5));
    dir.write_pieces(random_bytes(1000, 6), random_bytes(2000, 7), random_bytes(513, 8));
    expect_complete_run(dir, run_restock(dir.path()));
}

TEST(Copy, CommandLineArgumentsAreIgnored)
{
    ScratchDir dir;
    dir.write_pieces(random_bytes(40000, 9), random_bytes(10, 10), random_bytes(0, 11));
    RunOptions options;
    options.arguments = {"stocka.dbf", "--help", "-x", "other.dbf", ""};
    expect_complete_run(dir, run_restock(dir.path(), options));
    EXPECT_FALSE(dir.exists("other.dbf"));
}

TEST(Transcript, TotalsPast2GiBStayPositive)
{
    // Sparse pieces read fast, and /dev/null takes the 2 GiB without a disk;
    // it keeps none of them, so the pieces stay.
    ScratchDir dir;
    const std::int64_t size_a = std::int64_t{1} << 31;
    for (const char* name : PIECE_NAMES)
        dir.write(name, "");
    std::filesystem::resize_file(dir.file("stocka.dbf"), static_cast<std::uintmax_t>(size_a));
    dir.write("stockb.dbf", random_bytes(40000, 12));
    std::filesystem::create_symlink("/dev/null", dir.file(TARGET));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_transcript(size_a, 40000, 0));
    EXPECT_NE(run.out.find(" 2147450880 2147483648 \nswitching to stockb.dbf\n2147516416 \nswitching"),
              std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(dir.file("stocka.dbf")), static_cast<std::uintmax_t>(size_a));
    EXPECT_EQ(dir.read("stockb.dbf"), random_bytes(40000, 12));
    EXPECT_TRUE(dir.exists("stockc.dbf"));
}

// Sleeping in poll (7) or ppoll (271) is where a run waits for a stream
// to take more.
bool waits_in_poll(pid_t child)
{
    std::ifstream current("/proc/" + std::to_string(child) + "/syscall");
    long number = -1;
    current >> number;
    return number == 7 || number == 271;
}

// Whether the run comes to wait there within ten seconds.
bool comes_to_wait_in_poll(pid_t child)
{
    for (int tries = 0; tries < 1000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waits_in_poll(child))
            return true;
    }
    return false;
}

// Another program may leave a shared pipe or terminal non-blocking: a
// write that the stream refuses for now is no failure, and the run waits
// until the reader has taken enough, however slow it is. Here the reader
// reads nothing until the run waits for it.
TEST(SlowReader, OfANonBlockingPipeGetsTheWholeTranscript)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows pipe is never non-blocking";
    ScratchDir dir;
    const std::size_t size = 8 << 20;
    dir.write_pieces(random_bytes(size, 71), random_bytes(size, 72), random_bytes(size + 5, 73));
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const int pipe_size = fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipe_size, 0);
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, fcntl(pipe_ends[1], F_GETFL) | O_NONBLOCK), 0);
    const std::string expected = expected_transcript(size, size, size + 5);
    ASSERT_GT(expected.size(), static_cast<std::size_t>(pipe_size));

    ScratchDir errors_dir;
    const int errors = open(errors_dir.file("errors").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t child = start_restock(dir.path(), {}, pipe_ends[1], errors);
    close(pipe_ends[1]);
    close(errors);
    // Without that wait it would lose what did not fit, and end.
    const bool waited_for_reader = comes_to_wait_in_poll(child);
    EXPECT_TRUE(waited_for_reader) << "the run never waited for the pipe to take more";
    const std::string printed = as_plain_text(read_to_end(pipe_ends[0]));
    const int status = wait_restock(child);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(errors_dir.read("errors"), "");
}

// The same for the line on standard error, which is all that tells which
// file failed and why: left non-blocking and full of earlier output, the
// stream gets the line once its reader takes what came before.
TEST(SlowReader, OfANonBlockingFullErrorStreamGetsTheWholeLine)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows pipe is never non-blocking";
    ScratchDir dir;
    dir.write_pieces("a", "b", "c");
    dir.remove_piece(1);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, fcntl(pipe_ends[1], F_GETFL) | O_NONBLOCK), 0);
    const std::string earlier(4096, 'e');
    ASSERT_EQ(write(pipe_ends[1], earlier.data(), earlier.size()), static_cast<ssize_t>(earlier.size()));
    ASSERT_LT(write(pipe_ends[1], "e", 1), 0) << "the pipe is not full";
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);

    const pid_t child = start_restock(dir.path(), {}, null_out, pipe_ends[1]);
    close(pipe_ends[1]);
    close(null_out);
    const bool waited_for_reader = comes_to_wait_in_poll(child);
    EXPECT_TRUE(waited_for_reader) << "the run never waited for standard error to take more";
    const std::string errors = read_to_end(pipe_ends[0]);
    const int status = wait_restock(child);

    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, earlier + error_line("stockb.dbf", "No such file or directory"));
}

// Progress must show on a terminal as soon as it is printed, although the
// numbers end no line; redirected output may wait in a buffer.
OutputEnds open_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    return {ends[1], ends[0]};
}

// Reads what has arrived within `wait` and appends it to `seen`; false at the
// end of the output (a closed pipe, or a terminal with no writer left).
bool read_for(int fd, std::chrono::milliseconds wait, std::string& seen)
{
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
        return true;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
        return got < 0 && errno == EINTR;
    seen.append(buffer, static_cast<std::size_t>(got));
    return true;
}

// Reads until `wanted` has arrived or `patience` has passed.
bool arrives(int fd, const std::string& wanted, std::chrono::milliseconds patience, std::string& seen)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (seen.find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_for(fd, left, seen))
            return false;
    }
    return true;
}

void write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno != EINTR)
            throw std::runtime_error("cannot feed the piece");
        if (put > 0)
            done += static_cast<std::size_t>(put);
    }
}

struct OutputCase {
    const char* name;
    OutputEnds (*open)();
    bool shown_at_once;
};

class ProgressOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(ProgressOutput, NumberShowsWhilePieceIsStillArriving)
{
    ScratchDir dir;
    // Piece a arrives through a FIFO: the first 32768 bytes, then nothing
    // until the number for them has been seen (or not), then the rest.
    const std::string piece_a = random_bytes(32768 + 700, 31);
    dir.write_pieces(piece_a, random_bytes(900, 32), random_bytes(10, 33));
    std::remove(dir.file("stocka.dbf").c_str());
    ASSERT_EQ(mkfifo(dir.file("stocka.dbf").c_str(), 0600), 0);

    const OutputEnds output = GetParam().open();
    const pid_t child = start_restock(dir.path(), {}, output.tool_end);
    close(output.tool_end);
    const int feed = open(dir.file("stocka.dbf").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    write_all(feed, piece_a.substr(0, 32768));

    std::string seen;
    const bool shown = arrives(output.reader_end, piece_line("stocka.dbf") + "32768 ",
                               std::chrono::milliseconds(GetParam().shown_at_once ? 20000 : 300), seen);
    EXPECT_EQ(shown, GetParam().shown_at_once) << "seen so far: " << seen;

    write_all(feed, piece_a.substr(32768));
    close(feed);
    while (read_for(output.reader_end, std::chrono::milliseconds(20000), seen) &&
           seen.find(SUCCEEDED) == std::string::npos) {
    }
    close(output.reader_end);
    EXPECT_EQ(wait_restock(child), 0);
    EXPECT_EQ(seen, expected_transcript(32768 + 700, 900, 10));
    EXPECT_TRUE(dir.read(TARGET) == piece_a + dir.piece(1) + dir.piece(2));
}

const OutputCase OUTPUT_CASES[] = {
    {"terminal_shows_it_at_once", open_terminal, true},
    {"pipe_keeps_it_buffered", open_pipe, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProgressOutput, testing::ValuesIn(OUTPUT_CASES),
                         [](const testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

// A terminal that shows nothing for a while (its window scrolled back, or
// held with Ctrl-S): the tool's writes wait for it, and no signal of the
// tool's own (the time limit on the copy's calls) makes one of them fail.
TEST(PausedTerminal, GetsTheWholeTranscriptOnceItReadsAgain)
{
    ScratchDir dir;
    // More transcript than a terminal holds unread (some 18 KiB here).
    dir.write_pieces(random_bytes(32 << 20, 61), random_bytes(32 << 20, 62), random_bytes(32 << 20, 63));
    const OutputEnds terminal = open_terminal();
    int errors[2];
    ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
    const pid_t child = start_restock(dir.path(), {}, terminal.tool_end, errors[1]);
    close(terminal.tool_end);
    close(errors[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::string shown = read_terminal_to_end(terminal.reader_end);
    const std::string err = read_to_end(errors[0]);

    EXPECT_EQ(wait_restock(child), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(shown == expected_transcript(32 << 20, 32 << 20, 32 << 20))
        << "the terminal showed " << shown.size() << " bytes";
    EXPECT_TRUE(dir.pieces_gone());
}

// The same terminal left non-blocking by another program: the run waits in
// poll for it to take more, and gets the whole transcript through.
TEST(PausedTerminal, LeftNonBlockingGetsTheWholeTranscriptOnceItReadsAgain)
{
    ScratchDir dir;
    dir.write_pieces(random_bytes(32 << 20, 64), random_bytes(32 << 20, 65), random_bytes(32 << 20, 66));
    const OutputEnds terminal = open_terminal();
    ASSERT_EQ(fcntl(terminal.tool_end, F_SETFL, fcntl(terminal.tool_end, F_GETFL) | O_NONBLOCK), 0);
    int errors[2];
    ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
    const pid_t child = start_restock(dir.path(), {}, terminal.tool_end, errors[1]);
    close(terminal.tool_end);
    close(errors[1]);
    const bool waited = comes_to_wait_in_poll(child);
    const std::string shown = read_terminal_to_end(terminal.reader_end);
    const std::string err = read_to_end(errors[0]);

    EXPECT_TRUE(waited) << "the run never waited in poll for the terminal";
    EXPECT_EQ(wait_restock(child), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(shown == expected_transcript(32 << 20, 32 << 20, 32 << 20))
        << "the terminal showed " << shown.size() << " bytes";
    EXPECT_TRUE(dir.pieces_gone());
}

// On a terminal the copy's calls run under a time limit whose SIGALRM the
// run catches; one sent by another program (timeout -s ALRM) still ends the
// run as it ends any other, and every piece stays.
TEST(PausedTerminal, SigalrmFromAnotherProgramEndsTheRunOnATerminalToo)
{
    ScratchDir dir;
    dir.write_pieces(random_bytes(32 << 20, 67), random_bytes(32 << 20, 68), random_bytes(32 << 20, 69));
    const OutputEnds terminal = open_terminal();
    const pid_t child = start_restock(dir.path(), {}, terminal.tool_end);
    close(terminal.tool_end);
    // Once the run catches SIGALRM, while it copies.
    bool caught = false;
    for (int tries = 0; tries < 1000 && !caught; ++tries) {
        std::ifstream status("/proc/" + std::to_string(child) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0)
                caught = (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGALRM - 1))) != 0;
        if (!caught)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(caught) << "the run never came to catch SIGALRM";
    kill(child, SIGALRM);
    const std::string shown = read_terminal_to_end(terminal.reader_end);

    EXPECT_EQ(wait_restock(child), 128 + SIGALRM);
    EXPECT_TRUE(dir.pieces_intact());
}

// ---- how often redirected output is written ----

// How many write calls on standard output strace saw.
int output_writes(const std::string& trace)
{
    std::ifstream in(trace);
    int writes = 0;
    for (std::string line; std::getline(in, line);) {
        // Each line starts with the process id.
        const std::size_t call = line.find_first_not_of("0123456789 ");
        if (call != std::string::npos && line.compare(call, 9, "write(1, ") == 0)
            ++writes;
    }
    return writes;
}

// Into a file, the transcript is written a 64 KiB buffer at a time, and
// what waits is written as each piece's copy begins and with the success
// message, before anything is deleted: one of several KiB reaches the file
// in four writes.
TEST(BufferedOutput, ShorterThanTheBufferIsWrittenAtEachPieceAndAtTheEnd)
{
    ScratchDir traces;
    const std::string why_not = why_strace_cannot_trace(traces);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
    const std::int64_t size = 8 << 20;
    const std::string transcript = expected_transcript(size, size, size);
    ASSERT_GT(transcript.size(), 4096u);
    ASSERT_LT(transcript.size(), 65536u);
    ScratchDir dir;
    dir.write_pieces(random_bytes(size, 31), random_bytes(size, 32), random_bytes(size, 33));
    RunOptions options;
    options.output_file = "restock.log";
    options.wrapper = {STRACE, "-f", "-e", "trace=write", "-o", traces.file("trace")};
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(dir.read("restock.log"), transcript);
    EXPECT_EQ(output_writes(traces.file("trace")), 4);
}

// ---- how far ahead the system reads a piece ----

// Each piece starts with the system told not to read far ahead, and is
// read ahead again once its spans reach 8 MiB: on storage as fast as this
// (the pieces were just written, and are in memory, and so is stock.dbf,
// whose writeback is then at once), spans of 128 KiB, 512 KiB twice (the
// window of writeback learnt so far), 2.5 MiB, 4.5 MiB and then 8 MiB or
// more, which a piece of 12 MiB reaches before its last bytes. A piece of 1 KiB
// goes in its first span.
TEST(ReadAhead, IsOffAtEachPieceStartAndOnOnceTheSpansReach8MiB)
{
    ScratchDir traces;
    const std::string why_not = why_strace_cannot_trace(traces);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
    ScratchTmpfs memory("128m");
    if (!memory.why_not().empty())
        GTEST_SKIP() << memory.why_not();
    const std::int64_t sizes[3] = {12 << 20, 20 << 20, 1024};
    ScratchDir& dir = memory.dir;
    dir.write_pieces(random_bytes(sizes[0], 61), random_bytes(sizes[1], 62), random_bytes(sizes[2], 63));
    RunOptions options;
    options.wrapper = {STRACE, "-f", "-y", "-e", "trace=fadvise64", "-o", traces.file("trace")};
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run));
    const std::map<std::string, std::string> expected = {
        {"stocka.dbf", "RANDOM NORMAL"}, {"stockb.dbf", "RANDOM NORMAL"}, {"stockc.dbf", "RANDOM"}};
    EXPECT_EQ(read_ahead_advice(traces.file("trace")), expected);
}

}  // namespace
