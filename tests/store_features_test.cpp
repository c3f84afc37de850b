// What a store offers the copy: holes, which stock.dbf keeps wherever the
// pieces had them, and shared extents, where each piece goes in one clone;
// the bytes and the transcript are those of any copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace restock_test;

namespace {

const std::int64_t KIB = 1024;
const std::int64_t MIB = 1024 * KIB;

struct HoleCase {
    const char* name;
    SparsePiece pieces[3];
};

const SparsePiece SMALL = {40000, {{0, 40000}}};

const HoleCase HOLE_CASES[] = {
    {"hole_at_the_start", {{MIB + 64 * KIB, {{MIB, 64 * KIB}}}, SMALL, SMALL}},
    {"hole_in_the_middle", {SMALL, {2 * MIB, {{0, 64 * KIB}, {MIB + 64 * KIB, MIB - 64 * KIB}}}, SMALL}},
    {"hole_at_the_end_of_the_first_piece", {{MIB, {{0, 64 * KIB}}}, SMALL, SMALL}},
    // No write reaches the end of stock.dbf: its length is set.
    {"hole_at_the_end_of_the_last_piece", {SMALL, SMALL, {MIB, {{0, 64 * KIB}}}}},
    {"holes_across_the_piece_boundaries",
     {{MIB, {{0, 64 * KIB}}}, {MIB, {{512 * KIB, 64 * KIB}}}, {MIB, {{MIB - 64 * KIB, 64 * KIB}}}}},
    {"piece_all_hole", {SMALL, {3 * MIB, {}}, SMALL}},
    {"every_piece_all_hole", {{MIB, {}}, {MIB, {}}, {MIB, {}}}},
    // Gaps within one block of the file system are no holes: they hold zeros.
    {"gaps_shorter_than_a_block", {{9000, {{0, 1000}, {3000, 1000}, {5000, 4000}}}, SMALL, SMALL}},
    // Piece a's length is no multiple of a block, so the data after it lie
    // across blocks of stock.dbf.
    {"unaligned_data_between_holes",
     {{100000 + 3 * MIB + 5000, {{0, 100000}, {100000 + 3 * MIB, 5000}}}, {MIB + 7, {{MIB, 7}}}, SMALL}},
    // Piece b ends in a hole at a length that is no multiple of a block,
    // where the running total is a multiple of 32768: its number is due at
    // the piece's end, once.
    {"hole_up_to_an_unaligned_end", {SMALL, {25536 + 31 * 32768, {{0, 8 * KIB}}}, SMALL}},
    // Several data ranges within one of the copy's spans.
    {"many_short_holes",
     {{MIB,
       {{0, 8 * KIB},
        {64 * KIB, 8 * KIB},
        {128 * KIB, 8 * KIB},
        {192 * KIB, 8 * KIB},
        {256 * KIB, 8 * KIB},
        {320 * KIB, 8 * KIB},
        {900 * KIB, 124 * KIB}}},
      SMALL,
      SMALL}},
};

struct Allocation {
    std::int64_t bytes;  // what the file system keeps for the file
    std::int64_t block;
};

Allocation allocation_of(const std::string& path)
{
    struct stat status = {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return {static_cast<std::int64_t>(status.st_blocks) * 512, static_cast<std::int64_t>(status.st_blksize)};
}

// Runs the case in `dir` and checks the bytes and the transcript, and, for
// the native build, that stock.dbf keeps no more than the pieces kept (a
// block more for each range of data, which may straddle one more block of
// stock.dbf than of its piece). `holes_kept` says the store keeps holes.
void expect_holes_kept(ScratchDir& dir, const HoleCase& c, bool holes_kept)
{
    write_sparse_pieces(dir, c.pieces, 61);
    std::int64_t pieces_allocated = 0, ranges = 0, block = 0;
    for (int i = 0; i < 3; ++i) {
        const Allocation piece = allocation_of(dir.file(PIECE_NAMES[i]));
        pieces_allocated += piece.bytes;
        block = piece.block;
        ranges += static_cast<std::int64_t>(c.pieces[i].data.size());
    }

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_transcript(c.pieces[0].size, c.pieces[1].size, c.pieces[2].size));
    EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces()) << "stock.dbf is not the pieces joined";
    EXPECT_TRUE(dir.pieces_gone());
    if (holes_kept && !tool_under_test().windows) {
        const Allocation target = allocation_of(dir.file(TARGET));
        EXPECT_LE(target.bytes, pieces_allocated + (ranges + 3) * block)
            << "stock.dbf keeps " << target.bytes << " bytes for pieces that kept " << pieces_allocated;
    }
}

class HolesKept : public testing::TestWithParam<HoleCase> {};

// Wherever the tests run: the bytes and the transcript, and the holes too
// where this store keeps those of the pieces.
TEST_P(HolesKept, InStockDbfWhereverThePiecesHadThem)
{
    ScratchDir dir;
    const std::string probe = dir.file("probe");
    {
        const int file = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(ftruncate(file, 4 * MIB), 0);
        ASSERT_EQ(close(file), 0);
    }
    const bool holes_kept = allocation_of(probe).bytes < 4 * MIB;
    ASSERT_EQ(unlink(probe.c_str()), 0);
    expect_holes_kept(dir, GetParam(), holes_kept);
}

// On a fresh tmpfs, which always keeps holes, and would otherwise spend
// memory on the zeros.
TEST_P(HolesKept, OnATmpfs)
{
    ScratchTmpfs tmpfs("32m");
    if (!tmpfs.why_not().empty())
        GTEST_SKIP() << tmpfs.why_not();
    expect_holes_kept(tmpfs.dir, GetParam(), true);
}

// A FIFO keeps no holes: what is read from it holds the zeros of every hole.
TEST(HolesIntoAFifo, ArriveAsZeros)
{
    ScratchDir dir;
    const HoleCase& c = HOLE_CASES[4];  // holes across the piece boundaries
    write_sparse_pieces(dir, c.pieces, 71);
    ASSERT_EQ(mkfifo(dir.file(TARGET).c_str(), 0600), 0);
    FifoReader reader(dir.file(TARGET));

    const RunResult run = run_restock(dir.path());
    const std::string received = reader.received();

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_transcript(c.pieces[0].size, c.pieces[1].size, c.pieces[2].size));
    EXPECT_TRUE(received == dir.joined_pieces()) << "read " << received.size() << " bytes";
    EXPECT_TRUE(outcome_is_safe(dir, run, EVERY_PIECE_KEPT));
}

// ---- one clone for a whole piece, where the store shares extents ----

// In an strace trace of ioctl and copy_file_range: the clones the store
// took, and the kernel copies that moved bytes.
struct CopyCalls {
    int clones = 0;
    int copies = 0;
};

CopyCalls copy_calls(const std::string& trace)
{
    CopyCalls calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t result = line.rfind(" = ");
        if (result == std::string::npos)
            continue;
        const bool moved = line.compare(result + 3, 1, "0") != 0 && line.compare(result + 3, 1, "-") != 0;
        if (line.find("FICLONERANGE") != std::string::npos && line.compare(result + 3, 2, "0") == 0)
            ++calls.clones;
        if (line.find("copy_file_range(") != std::string::npos && moved)
            ++calls.copies;
    }
    return calls;
}

struct CloneCase {
    const char* name;
    std::size_t sizes[3];
    bool on_terminal;
    int clones;  // the pieces that go in one clone each
};

const CloneCase CLONE_CASES[] = {
    {"pieces_at_block_boundaries", {1 << 20, 3 << 20, 64 << 10}, false, 3},
    // A piece that ends within a block leaves the next to start within
    // one, where no store can share an extent: it goes in spans.
    {"first_piece_ending_within_a_block", {(1 << 20) + 100, 1 << 20, 64 << 10}, false, 1},
    // A terminal shows the numbers as they come: the copy goes in spans.
    {"on_a_terminal", {1 << 20, 3 << 20, 64 << 10}, true, 0},
};

class OneClone : public testing::TestWithParam<CloneCase> {};

TEST_P(OneClone, TakesEachPieceThatStartsOnABlockWhereTheStoreSharesExtents)
{
    const CloneCase& c = GetParam();
    ScratchReflinkXfs xfs;
    if (!xfs.why_not().empty())
        GTEST_SKIP() << xfs.why_not();
    ScratchDir traces;
    const std::string why_not = why_strace_cannot_trace(traces);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
    ScratchDir& dir = xfs.dir;
    dir.write_pieces(random_bytes(c.sizes[0], 31), random_bytes(c.sizes[1], 32),
                     random_bytes(c.sizes[2], 33));
    RunOptions options;
    options.wrapper = {STRACE, "-e", "trace=ioctl,copy_file_range", "-o", traces.file("trace")};
    // LeakSanitizer cannot work under a tracer; the sanitized build would
    // fail at exit.
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    if (!c.on_terminal)
        options.output_file = "restock.log";

    RunResult run = c.on_terminal ? run_on_terminal(dir.path(), options) : run_restock(dir.path(), options);
    if (!c.on_terminal)
        run.out = as_plain_text(dir.read("restock.log"));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_transcript(static_cast<std::int64_t>(c.sizes[0]),
                                           static_cast<std::int64_t>(c.sizes[1]),
                                           static_cast<std::int64_t>(c.sizes[2])));
    EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces()) << "stock.dbf is not the pieces joined";
    EXPECT_TRUE(dir.pieces_gone());
    const std::string trace = traces.read("trace");
    const CopyCalls calls = copy_calls(trace);
    EXPECT_EQ(calls.clones, c.clones) << trace;
    if (c.clones == 3) {
        EXPECT_EQ(calls.copies, 0) << trace;
    } else {
        EXPECT_GT(calls.copies, 0) << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OneClone, testing::ValuesIn(CLONE_CASES),
                         [](const testing::TestParamInfo<CloneCase>& info) { return info.param.name; });

// A clone keeps the holes too.
TEST(OneClone, OfASparsePieceKeepsItsHoles)
{
    ScratchReflinkXfs xfs;
    if (!xfs.why_not().empty())
        GTEST_SKIP() << xfs.why_not();
    expect_holes_kept(xfs.dir, HOLE_CASES[4], true);  // holes across the piece boundaries
}

INSTANTIATE_TEST_SUITE_P(Cases, HolesKept, testing::ValuesIn(HOLE_CASES),
                         [](const testing::TestParamInfo<HoleCase>& info) { return info.param.name; });

}  // namespace
