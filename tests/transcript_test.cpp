// Complete runs: the transcript, the rebuilt file and the deleted pieces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "harness.h"

using namespace restock_test;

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
    // Sleeping in poll (7) or ppoll (271) is where the run waits for the
    // reader; without that wait it would lose what did not fit, and end.
    bool waited_for_reader = false;
    for (int tries = 0; tries < 1000 && !waited_for_reader; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream current("/proc/" + std::to_string(child) + "/syscall");
        long number = -1;
        current >> number;
        waited_for_reader = number == 7 || number == 271;
    }
    EXPECT_TRUE(waited_for_reader) << "the run never waited for the pipe to take more";
    const std::string printed = as_plain_text(read_to_end(pipe_ends[0]));
    const int status = wait_restock(child);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(errors_dir.read("errors"), "");
}

}  // namespace
