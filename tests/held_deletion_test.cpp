// Pieces that another program changes, replaces or holds open while a run
// is about to delete them, made exact by holding the run at a chosen call
// through the fault injector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "injector.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

class HeldDeletion : public testing::Test {
protected:
    void SetUp() override
    {
        if (fault_injector() == nullptr)
            GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
        dir_.write_pieces(random_bytes(70000, 81), random_bytes(40000, 82), random_bytes(9000, 83));
    }

    // Runs the tool held before the `at`th call of `kind`, does `change`
    // there, and lets it finish.
    template <typename Change>
    RunResult run_held(const char* kind, int at, Change change)
    {
        const InjectorRecord injector;
        const StartedRun run = start_restock_on_pipe(
            dir_.path(), injector.options({std::string("RESTOCK_FAULT_PAUSE_KIND=") + kind,
                                           "RESTOCK_FAULT_PAUSE_AT=" + std::to_string(at)}));
        const bool paused = injector.wait_for_pause(20);
        if (paused)
            change();
        else
            kill(run.child, SIGKILL);
        injector.resume();
        const RunResult result = finish_restock(run);
        EXPECT_TRUE(paused) << "the run never reached " << kind << " call " << at;
        return result;
    }

    ScratchDir dir_;
};

// Held just before piece b goes, a new file is put at its name, either
// renamed over it or written in place at the same size: the new bytes were
// never copied, so the new file must stay.
TEST_F(HeldDeletion, FilePutAtAPiecesNameJustBeforeItGoesStays)
{
    for (const bool renamed_over : {true, false}) {
        SCOPED_TRACE(renamed_over ? "renamed over" : "rewritten in place");
        dir_.write_pieces(random_bytes(70000, 81), random_bytes(40000, 82), random_bytes(9000, 83));
        const std::string newer = random_bytes(40000, 84);

        const RunResult run = run_held("unlink", 2, [&] { dir_.change_piece(1, newer, renamed_over); });

        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(outcome_is_safe(dir_, run, 1));
        ASSERT_TRUE(dir_.exists("stockb.dbf"));
        EXPECT_EQ(dir_.read("stockb.dbf"), newer);
    }
}

// Held before piece b is taken for deletion, another file is renamed over
// stock.dbf: the rebuilt file is gone from its name, so b and c stay.
TEST_F(HeldDeletion, StockDbfRenamedOverBeforeAPieceGoesKeepsTheRest)
{
    const RunResult run = run_held("rename", 2, [&] { dir_.replace_target("renamed over stock.dbf"); });

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir_, run, ANY_PIECES_KEPT));
    EXPECT_FALSE(dir_.exists("stocka.dbf"));
    EXPECT_EQ(dir_.read("stockb.dbf"), dir_.piece(1));
    EXPECT_EQ(dir_.read("stockc.dbf"), dir_.piece(2));
}

// A piece that another program opened for writing once its copy was done
// may still change: it stays, under its own name, and the others go.
TEST_F(HeldDeletion, PieceOpenedForWritingAfterItsCopyStays)
{
    int writer = -1;
    const RunResult run =
        run_held("fsync", 1, [&] { writer = open(dir_.file("stockb.dbf").c_str(), O_WRONLY | O_CLOEXEC); });
    ASSERT_GE(writer, 0) << std::strerror(errno);
    close(writer);

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir_, run, 1));
    EXPECT_EQ(dir_.read("stockb.dbf"), dir_.piece(1));
}

// A file system that cannot move a name without replacing another says
// EINVAL (or an old kernel ENOSYS): the piece is checked and deleted under
// its own name.
TEST_F(HeldDeletion, WithoutARenameThatCannotReplaceThePiecesStillGo)
{
    for (const int error : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(std::strerror(error));
        dir_.write_pieces(random_bytes(70000, 81), random_bytes(40000, 82), random_bytes(9000, 83));
        const InjectorRecord injector;

        const RunResult run =
            run_restock(dir_.path(), injector.options({"RESTOCK_FAULT_KIND=rename", "RESTOCK_FAULT_AT=2",
                                                       "RESTOCK_FAULT_ERRNO=" + std::to_string(error)}));

        EXPECT_EQ(injector.read().fired, 1u);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(outcome_is_safe(dir_, run));
    }
}

}  // namespace
