// Runs that fail during the copy: a write limit, a full device, a piece
// shorter than its size or written through a mapping. Each tells the
// failure and keeps every piece.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

// ---- writes that fail part way ----

// Runs the tool under a file size limit of `limit` bytes, as `ulimit -f`
// sets it: the promise holds, and a failure shows in the piece whose bytes
// pass the limit, before the next piece's line.
void expect_write_limit_kept(const std::size_t (&sizes)[3], std::int64_t limit)
{
    SCOPED_TRACE("stock.dbf limited to " + std::to_string(limit) + " bytes");
    ScratchDir dir;
    make_pieces(dir, sizes[0], sizes[1], sizes[2]);
    RunOptions options;
    options.file_size_limit = limit;

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_TRUE(outcome_is_safe(dir, run));
    int failing = 0;
    for (std::int64_t end = 0; failing < 3; ++failing) {
        end += static_cast<std::int64_t>(sizes[failing]);
        if (end > limit)
            break;
    }
    if (failing == 3) {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        return;
    }
    EXPECT_EQ(run.status, 1);
    if (words_as_on_linux()) {
        EXPECT_EQ(run.err, error_line(TARGET, "File too large"));
    }
    EXPECT_NE(run.out.find(piece_line(PIECE_NAMES[failing])), std::string::npos)
        << "the run failed before the piece that passes the limit:\n"
        << run.out;
    if (failing < 2) {
        EXPECT_EQ(run.out.find(piece_line(PIECE_NAMES[failing + 1])), std::string::npos)
            << "the failure was not reported before the next piece:\n"
            << run.out;
    }
    // Every byte up to the limit reached the file, and every total due for
    // them was printed before the message.
    ASSERT_TRUE(dir.exists(TARGET));
    EXPECT_EQ(dir.read(TARGET).size(), static_cast<std::size_t>(limit));
    EXPECT_EQ(run.out, transcript_until_write_failure(sizes, limit) + WRITE_FAILED);
}

struct WriteLimitCase {
    const char* name;
    std::size_t sizes[3];
    std::int64_t limit;
};

const WriteLimitCase WRITE_LIMIT_CASES[] = {
    {"inside_first_piece", {100000, 1000, 1000}, 70000},
    {"inside_second_piece", {40000, 100000, 5000}, 90000},
    {"inside_small_second_piece", {1000, 3000, 1000}, 2000},
    {"at_end_of_second_piece", {32768, 32768, 32768}, 65535},
    {"inside_third_piece", {65536, 65536, 65536}, 140000},
};

class WriteLimit : public testing::TestWithParam<WriteLimitCase> {};

TEST_P(WriteLimit, IsReportedBeforeTheNextPieceAndKeepsThePieces)
{
    expect_write_limit_kept(GetParam().sizes, GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLimit, testing::ValuesIn(WRITE_LIMIT_CASES),
                         [](const testing::TestParamInfo<WriteLimitCase>& info) { return info.param.name; });

// Writes made to fail at and around every piece edge, block edge and
// progress edge of one set of pieces.
TEST(WriteLimit, AtEveryEdgeKeepsThePromise)
{
    const std::size_t sizes[3] = {33000, 32768, 1500};
    const std::int64_t end_a = 33000, end_b = end_a + 32768, end_c = end_b + 1500;
    const std::int64_t edges[] = {0, 512, 1024, 32768, end_a, end_a + 512, 65536, end_b, end_c};
    int tried = 0;
    for (const std::int64_t edge : edges)
        for (std::int64_t limit = std::max<std::int64_t>(edge - 1, 0); limit <= edge + 1; ++limit) {
            expect_write_limit_kept(sizes, limit);
            ++tried;
        }
    std::cout << "write limits tried: " << tried << "\n";
}

TEST(WriteFailure, FullDeviceIsReportedWhenTheBufferIsWrittenOut)
{
    ScratchDir dir;
    make_pieces(dir, 10, 20, 30);
    fs::create_symlink("/dev/full", dir.file(TARGET));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, piece_line("stocka.dbf") + WRITE_FAILED);
    EXPECT_EQ(run.err, error_line(TARGET, "No space left on device"));
    EXPECT_TRUE(dir.pieces_intact());
}

// A transcript that cannot be written never decides the outcome: a log
// already past the file size limit takes no more, and the run completes.
TEST(WriteLimit, OnTheLogAloneDoesNotStopTheRun)
{
    ScratchDir dir;
    make_pieces(dir, 3000, 2000, 1000);
    dir.write("restock.log", std::string(20000, 'x'));
    RunOptions options;
    options.file_size_limit = 10000;
    options.output_file = "restock.log";
    options.append_output = true;

    const RunResult run = run_restock(dir.path(), options);

    // The transcript went nowhere, so the rest is checked here; only the
    // line on standard error says so.
    EXPECT_EQ(run.status, 0);
    if (words_as_on_linux()) {
        EXPECT_EQ(run.err, error_line("standard output", "File too large"));
    }
    EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    EXPECT_TRUE(dir.pieces_gone());
    EXPECT_EQ(dir.read("restock.log"), std::string(20000, 'x'));
}

// ---- a piece that is not a finished file ----

// A file of /proc says it has no bytes and then gives some: what was copied
// is not known to be the piece.
TEST(UnfinishedPiece, WhoseSizeIsNotItsLengthIsAReadError)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a case of Linux's /proc";
    ScratchDir dir;
    make_pieces(dir, 100, 200, 300);
    fs::remove(dir.file("stockb.dbf"));
    fs::create_symlink("/proc/version", dir.file("stockb.dbf"));
    ASSERT_EQ(fs::file_size(dir.file("stockb.dbf")), 0u);

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              piece_line("stocka.dbf") + piece_line("stockb.dbf") + "\n*** Error reading stockb.dbf *** \n");
    EXPECT_EQ(run.err, error_line("stockb.dbf", "changed while it was copied"));
    EXPECT_EQ(dir.read("stocka.dbf"), dir.piece(0));
    EXPECT_EQ(dir.read("stockc.dbf"), dir.piece(2));
    EXPECT_TRUE(fs::is_symlink(dir.file("stockb.dbf")));
}

// ---- pieces that another program may still write ----

// Writes through a shared mapping whose page is already dirty change
// neither the size nor the times of the file; the mapping keeps the file
// open for writing, so a piece mapped so is no finished file.
TEST(MappedPiece, WrittenThroughASharedMappingIsAReadError)
{
    ScratchDir dir;
    dir.write_pieces(random_bytes(70000, 43), random_bytes(40000, 44), random_bytes(9000, 45));
    const int fd = open(dir.file("stockb.dbf").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* const mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* const bytes = static_cast<char*>(mapped);
    bytes[0] = 'x';  // dirties the page: the last write that the times see
    std::string piece_b = dir.piece(1);
    piece_b[0] = 'x';
    piece_b[1] = 'y';

    bytes[1] = 'y';  // seen by no size or time

    const RunResult run = run_restock(dir.path());
    munmap(mapped, 4096);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, piece_line("stocka.dbf") + "32768 65536 " + piece_line("stockb.dbf") +
                           "\n*** Error reading stockb.dbf *** \n");
    EXPECT_EQ(run.err, error_line("stockb.dbf", "open for writing in another program"));
    EXPECT_EQ(dir.read("stocka.dbf"), dir.piece(0));
    EXPECT_EQ(dir.read("stockb.dbf"), piece_b);
    EXPECT_EQ(dir.read("stockc.dbf"), dir.piece(2));
}

}  // namespace
