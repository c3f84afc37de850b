// Races with another run or another program, made exact by pausing the
// tool at a chosen call through the fault injector.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "injector.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

const std::size_t PIECE_SIZE = 3 << 20;  // a few spans each

class Races : public testing::Test {
protected:
    void SetUp() override
    {
        if (fault_injector() == nullptr)
            GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
        dir_.write_pieces(random_bytes(PIECE_SIZE, 71), random_bytes(PIECE_SIZE, 72),
                          random_bytes(PIECE_SIZE + 300, 73));
    }

    // Starts a run that stops before the `at`th call of `kind`.
    StartedRun start_paused(const InjectorRecord& injector, const char* kind, int at)
    {
        const StartedRun run = start_restock_on_pipe(
            dir_.path(), injector.options({std::string("RESTOCK_FAULT_PAUSE_KIND=") + kind,
                                           "RESTOCK_FAULT_PAUSE_AT=" + std::to_string(at)}));
        if (!injector.wait_for_pause(20)) {
            kill(run.child, SIGKILL);
            finish_restock(run);
            throw std::runtime_error("the run never reached its pause");
        }
        return run;
    }

    ScratchDir dir_;
};

struct PausePoint {
    const char* name;
    const char* kind;
    int at;
};

class HeldRun : public Races, public testing::WithParamInterface<PausePoint> {};

// While one run is stopped anywhere between taking stock.dbf and deleting
// the last piece, a second run changes nothing and says it could not open.
TEST_P(HeldRun, RefusesASecondRunUntilItEnds)
{
    const InjectorRecord injector;
    const StartedRun first = start_paused(injector, GetParam().kind, GetParam().at);
    const std::string target_so_far = dir_.read(TARGET);

    const RunResult second = run_restock(dir_.path());

    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, OPEN_FAILED);
    EXPECT_EQ(dir_.read(TARGET), target_so_far);
    for (int i = 0; i < 3; ++i) {
        if (dir_.exists(PIECE_NAMES[i])) {
            EXPECT_EQ(dir_.read(PIECE_NAMES[i]), dir_.piece(i)) << PIECE_NAMES[i];
        }
    }
    injector.resume();
    const RunResult first_result = finish_restock(first);
    EXPECT_EQ(first_result.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir_, first_result));
}

const PausePoint PAUSE_POINTS[] = {
    {"mid_copy", "copy", 2},
    {"before_syncing_the_file", "fsync", 1},
    {"after_closing_the_file", "fsync", 2},
    {"between_deletions", "unlink", 2},
};

INSTANTIATE_TEST_SUITE_P(Points, HeldRun, testing::ValuesIn(PAUSE_POINTS),
                         [](const testing::TestParamInfo<PausePoint>& info) { return info.param.name; });

// A run that opened the pieces just before another run finished with them
// must not empty the file that run rebuilt.
TEST_F(Races, RunThatOpenedPiecesLaterDeletedIsRefused)
{
    const InjectorRecord injector;
    const StartedRun late = start_paused(injector, "lock", 1);

    const RunResult first = run_restock(dir_.path());
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(outcome_is_safe(dir_, first));

    injector.resume();
    const RunResult late_result = finish_restock(late);
    EXPECT_EQ(late_result.status, 1);
    EXPECT_EQ(late_result.out, OPEN_FAILED);
    EXPECT_EQ(dir_.read(TARGET), dir_.joined_pieces());
}

struct ChangeCase {
    const char* name;
    int piece;
    bool replace;  // renamed over; otherwise appended to
};

class ChangedDuringSync : public Races, public testing::WithParamInterface<ChangeCase> {};

// A piece changed while the rebuilt file is being synced is not the piece
// that was copied: it stays, and the run still succeeds.
TEST_P(ChangedDuringSync, PieceStaysInPlace)
{
    const ChangeCase& c = GetParam();
    const std::string name = PIECE_NAMES[c.piece];
    const InjectorRecord injector;
    const StartedRun run = start_paused(injector, "fsync", 1);

    std::string changed;
    if (c.replace) {
        changed = "a newer piece that was never copied";
        dir_.write("new.dbf", changed);
        fs::rename(dir_.file("new.dbf"), dir_.file(name));
    } else {
        changed = dir_.piece(c.piece) + "bytes added after the copy";
        std::ofstream(dir_.file(name), std::ios::binary | std::ios::app) << "bytes added after the copy";
    }
    injector.resume();
    const RunResult result = finish_restock(run);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected_transcript(PIECE_SIZE, PIECE_SIZE, PIECE_SIZE + 300));
    EXPECT_EQ(dir_.read(TARGET), dir_.joined_pieces());
    EXPECT_EQ(dir_.read(name), changed);
    for (int i = 0; i < 3; ++i) {
        if (i != c.piece) {
            EXPECT_FALSE(dir_.exists(PIECE_NAMES[i])) << PIECE_NAMES[i];
        }
    }
}

const ChangeCase CHANGE_CASES[] = {
    {"piece_c_replaced", 2, true},
    {"piece_c_appended_to", 2, false},
    {"piece_a_replaced", 0, true},
    {"piece_b_appended_to", 1, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChangedDuringSync, testing::ValuesIn(CHANGE_CASES),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

}  // namespace
