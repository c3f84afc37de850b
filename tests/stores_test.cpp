// The stores users keep dBASE files on: FAT32 sticks, exFAT cards and NTFS
// disks, as images through the FUSE drivers Debian ships, and the suite's
// passthrough where it imitates what a store does by its nature (no link,
// no cut through a descriptor that only writes, times in whole or 2-second
// steps with no change time). A plain run is exact on each; a second run
// tells that the job is done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

using namespace restock_test;

namespace {

class OnStore : public testing::TestWithParam<StorePlace> {};

std::string place_name(const testing::TestParamInfo<StorePlace>& info)
{
    return info.param.name;
}

// A Windows tool meets these stores through Windows' own drivers, which
// this machine lacks; Wine's file services over the Linux FUSE drivers show
// what neither has (fusefat fails Wine's writes after its cut of a new
// file). The passthrough's imitations hold for both.
std::string why_not_here(ScratchStorePlace& place, const StorePlace& store)
{
    if (tool_under_test().windows && store.on_image)
        return "a Windows tool is not tried on the Linux drivers of " + store_name(store.store);
    return place.why_not();
}

// The second run of a finished job: the pieces are gone, stock.dbf is there
// and stays as it is.
void expect_job_done(ScratchDir& dir, const std::string& rebuilt)
{
    const RunResult again = run_restock(dir.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, OPEN_FAILED);
    if (words_as_on_linux()) {
        EXPECT_EQ(again.err,
                  error_line("stocka.dbf", std::string("No such file or directory") + REBUILT_ALREADY));
    }
    EXPECT_TRUE(dir.read(TARGET) == rebuilt) << "stock.dbf";
}

TEST_P(OnStore, PlainRunIsExactAndTheNextRunFindsTheJobDone)
{
    ScratchStorePlace place(GetParam());
    if (!why_not_here(place, GetParam()).empty())
        GTEST_SKIP() << why_not_here(place, GetParam());
    ScratchDir& dir = place.dir();
    make_pieces(dir);

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_transcript(70000, 33000, 900));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces()) << "stock.dbf";
    EXPECT_TRUE(dir.pieces_gone());
    EXPECT_EQ(hidden_names(dir), std::vector<std::string>{});
    expect_job_done(dir, dir.joined_pieces());
}

// An older stock.dbf, longer than the pieces joined, is emptied first: on
// the passthrough that refuses to cut it through the run's own descriptor,
// by its name opened again. fusefat cannot write a file again once it has
// been cut to nothing: the first write past its first 512 bytes fails with
// EPERM, and the file cannot be read after. There the tool's part is to
// fail at that write, after the transcript up to it, and keep every piece;
// no second run is tried on that damaged image.
TEST_P(OnStore, OlderLongerTargetIsReplacedExactly)
{
    ScratchStorePlace place(GetParam());
    if (!why_not_here(place, GetParam()).empty())
        GTEST_SKIP() << why_not_here(place, GetParam());
    ScratchDir& dir = place.dir();
    make_pieces(dir);
    const std::string older = random_bytes(200000, 7);
    dir.write(TARGET, older);

    const RunResult run = run_restock(dir.path());

    if (GetParam().on_image && GetParam().store == ImageStore::FAT32) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, piece_line("stocka.dbf") + WRITE_FAILED);
        if (words_as_on_linux()) {
            EXPECT_EQ(run.err, error_line(TARGET, "Operation not permitted"));
        }
        EXPECT_TRUE(dir.pieces_intact());
        return;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_transcript(70000, 33000, 900));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces()) << "stock.dbf";
    EXPECT_TRUE(dir.pieces_gone());
    expect_job_done(dir, dir.joined_pieces());
}

INSTANTIATE_TEST_SUITE_P(Stores, OnStore, testing::ValuesIn(STORE_PLACES), place_name);

}  // namespace
