// The tool under valgrind's memory checker, on a complete and on a failing
// run: no invalid access, no uninitialised value used, no leak.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "harness.h"

using namespace restock_test;

namespace {

const char VALGRIND[] = "/usr/bin/valgrind";
// Distinct from the tool's own statuses, so that a valgrind finding shows.
const int VALGRIND_FOUND_ERRORS = 99;

class UnderValgrind : public testing::Test {
protected:
    void SetUp() override
    {
#ifdef RESTOCK_SANITIZED
        GTEST_SKIP() << "valgrind cannot run a tool built with sanitizers";
#endif
        if (access(VALGRIND, X_OK) != 0)
            GTEST_SKIP() << "valgrind is not installed";
        options_.wrapper = {VALGRIND, "--quiet", "--error-exitcode=" + std::to_string(VALGRIND_FOUND_ERRORS),
                            "--leak-check=full", "--errors-for-leak-kinds=definite,indirect"};
    }

    RunOptions options_;
};

TEST_F(UnderValgrind, CompleteRunIsClean)
{
    ScratchDir dir;
    dir.write_pieces(random_bytes(70000, 81), random_bytes(513, 82), random_bytes(100, 83));
    const RunResult run = run_restock(dir.path(), options_);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run));
}

TEST_F(UnderValgrind, FailingRunIsClean)
{
    ScratchDir dir;
    dir.write_pieces(random_bytes(70000, 84), random_bytes(513, 85), random_bytes(10, 86));
    std::filesystem::create_symlink("/dev/full", dir.file(TARGET));
    const RunResult run = run_restock(dir.path(), options_);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(outcome_is_safe(dir, run));
}

// A run that takes up what a stopped run left under private names: one
// whose deletions it finishes, and one whose names it only tells.
TEST_F(UnderValgrind, RunTakingUpLeftoversIsClean)
{
    for (const bool proven : {true, false}) {
        SCOPED_TRACE(proven ? "finished" : "named");
        ScratchDir dir;
        const std::string pieces[3] = {random_bytes(7000, 87), random_bytes(513, 88), random_bytes(100, 89)};
        dir.write(TARGET, pieces[0] + pieces[1] + (proven ? pieces[2] : "another c"));
        dir.write(".stockb.dbf.restock-4242", pieces[1]);
        dir.write(".stockc.dbf.restock-4242", pieces[2]);
        const RunResult run = run_restock(dir.path(), options_);
        EXPECT_EQ(run.status, proven ? 0 : 1) << run.err;
        EXPECT_EQ(dir.exists(".stockb.dbf.restock-4242"), !proven);
    }
}

}  // namespace
