// Pieces that another program changes, replaces or holds open while a run
// is about to delete them, made exact by holding the run at a chosen call
// through the fault injector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
        return run_held_in(
            dir_.path(), kind, static_cast<std::uint64_t>(at), [&](pid_t) { change(); }, {}, held_);
    }

    // The name the held run moves a piece to before deleting it.
    std::string private_name(const char* piece) const
    {
        return std::string(".") + piece + ".restock-" + std::to_string(held_);
    }

    ScratchDir dir_;
    pid_t held_ = -1;  // the tool's process in the last run_held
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

// Held after piece b was looked at by name and before its name moves, b is
// changed in place, its old modification time put back or not. The writer
// must wait for the run's lease, and the run, told so, gives b its name
// back: it stays, as changed, under its own name.
TEST_F(HeldDeletion, PieceChangedInPlaceJustBeforeItsNameMovesStays)
{
    const struct {
        const char* name;
        void (*change)(ScratchDir& dir);
    } cases[] = {
        {"bytes added, its modification time put back",
         [](ScratchDir& dir) {
             const fs::path piece_b = dir.file("stockb.dbf");
             const fs::file_time_type modified = fs::last_write_time(piece_b);
             dir.change_piece(1, dir.piece(1) + "bytes added after the copy");
             fs::last_write_time(piece_b, modified);
         }},
        {"rewritten at the same size, its modification time put back",
         [](ScratchDir& dir) {
             const fs::path piece_b = dir.file("stockb.dbf");
             const fs::file_time_type modified = fs::last_write_time(piece_b);
             dir.change_piece(1, random_bytes(dir.piece(1).size(), 85));
             fs::last_write_time(piece_b, modified);
         }},
        {"rewritten at the same size with a new modification time",
         [](ScratchDir& dir) {
             const fs::path piece_b = dir.file("stockb.dbf");
             const fs::file_time_type modified = fs::last_write_time(piece_b);
             dir.change_piece(1, random_bytes(dir.piece(1).size(), 86));
             fs::last_write_time(piece_b, modified + std::chrono::seconds(10));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write_pieces(random_bytes(70000, 81), random_bytes(40000, 82), random_bytes(9000, 83));
        std::thread writer;

        const RunResult run = run_held("rename", 2, [&] {
            writer = std::thread([&] { c.change(dir_); });
            EXPECT_TRUE(wait_for_lease_break(5)) << "the change did not wait for the run's lease";
        });
        writer.join();

        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(outcome_is_safe(dir_, run, 1));
        ASSERT_TRUE(dir_.exists("stockb.dbf"));
        EXPECT_EQ(dir_.read("stockb.dbf"), dir_.piece(1));
        EXPECT_FALSE(dir_.exists(private_name("stockb.dbf"))) << "b was not given its name back";
    }
}

// Between its move and its deletion a piece lies under the hidden name that
// says which run took it, and no longer under its own.
TEST_F(HeldDeletion, MovedPieceLiesUnderTheNameThatSaysWhoseItIs)
{
    bool under_its_own_name = true;
    bool under_the_private_name = false;
    std::string moved_bytes;

    const RunResult run = run_held("unlink", 2, [&] {
        under_its_own_name = dir_.exists("stockb.dbf");
        under_the_private_name = dir_.exists(private_name("stockb.dbf"));
        if (under_the_private_name)
            moved_bytes = dir_.read(private_name("stockb.dbf"));
    });

    EXPECT_FALSE(under_its_own_name);
    EXPECT_TRUE(under_the_private_name) << "nothing at " << private_name("stockb.dbf");
    EXPECT_EQ(moved_bytes, dir_.piece(1));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir_, run));
}

// A store that cannot refuse to replace a name in a rename (many user-space
// file systems, NFS) refuses the first with EINVAL: the run then moves each
// piece over an empty file of its own at the private name, asking the store
// no more, and deletes the pieces as anywhere else.
TEST(ClaimWithoutNoReplace, MovesEachPieceOverAPlaceholderAndDeletesIt)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchDir dir;
    dir.write_pieces(random_bytes(70000, 85), random_bytes(40000, 86), random_bytes(9000, 87));
    const InjectorRecord injector;
    const RunResult run = run_restock(
        dir.path(),
        injector.options({"RESTOCK_FAULT_KIND=rename", "RESTOCK_FAULT_AT=1", "RESTOCK_FAULT_ERRNO=22"}));

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(outcome_is_safe(dir, run));
    EXPECT_EQ(hidden_names(dir), std::vector<std::string>{});
    std::vector<std::string> moves;
    std::vector<std::string> placeholders;
    for (const LoggedCall& call : logged_calls(injector.read())) {
        if (call.kind == FAULT_RENAME)
            moves.push_back(call.file + (call.result == 0 ? "" : " refused"));
        if (call.kind == FAULT_OPEN && call.file.rfind(".stock", 0) == 0)
            placeholders.push_back(call.file.substr(0, call.file.find(".restock-")));
    }
    const std::vector<std::string> expected_moves = {"stocka.dbf refused", "stocka.dbf", "stockb.dbf",
                                                     "stockc.dbf"};
    EXPECT_EQ(moves, expected_moves);
    const std::vector<std::string> expected_placeholders = {".stocka.dbf", ".stockb.dbf", ".stockc.dbf"};
    EXPECT_EQ(placeholders, expected_placeholders);
}

// On a FUSE store, which refuses the rename that cannot replace, a piece
// whose move over its placeholder fails keeps its name, and the placeholder
// goes.
TEST(ClaimWithoutNoReplace, PieceWhoseMoveFailsKeepsItsNameAndNoPlaceholderStays)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchPassthrough fuse;
    if (!fuse.why_not().empty())
        GTEST_SKIP() << fuse.why_not();
    ScratchDir& dir = fuse.dir;
    const std::string pieces[3] = {random_bytes(70000, 88), random_bytes(40000, 89), random_bytes(9000, 90)};
    dir.write_pieces(pieces[0], pieces[1], pieces[2]);
    const InjectorRecord clean;
    ASSERT_EQ(run_restock(dir.path(), clean.options({})).status, 0);
    const std::uint64_t move_of_b = nth_call_on(logged_calls(clean.read()), FAULT_RENAME, "stockb.dbf");
    ASSERT_GT(move_of_b, 1u) << "the first move, of a, should have been refused";

    fs::remove(dir.file("stock.dbf"));
    dir.write_pieces(pieces[0], pieces[1], pieces[2]);
    const InjectorRecord injector;
    const RunResult run = run_restock(
        dir.path(),
        injector.options({"RESTOCK_FAULT_KIND=rename", "RESTOCK_FAULT_AT=" + std::to_string(move_of_b)}));

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(outcome_is_safe(dir, run, 1));
    ASSERT_TRUE(dir.exists("stockb.dbf"));
    EXPECT_EQ(dir.read("stockb.dbf"), dir.piece(1));
    EXPECT_FALSE(dir.exists("stocka.dbf"));
    EXPECT_FALSE(dir.exists("stockc.dbf"));
    EXPECT_EQ(hidden_names(dir), std::vector<std::string>{});
}

// stock.dbf's lock outlives the stream the copy wrote through: once that
// stream is closed, until the run ends, a database program's fcntl write
// lock on the file is still refused.
TEST_F(HeldDeletion, StockDbfStaysLockedAgainstFcntlLocksAfterItsClose)
{
    const struct {
        const char* name;
        const char* kind;
        int at;
    } points[] = {
        {"while the folder is synced", "fsync", 2},
        {"before the first deletion", "unlink", 1},
        {"before the last deletion", "unlink", 3},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        dir_.write_pieces(random_bytes(70000, 81), random_bytes(40000, 82), random_bytes(9000, 83));
        int locked = 0;
        int error = 0;

        const RunResult run = run_held(point.kind, point.at, [&] {
            const int descriptor = open(dir_.file("stock.dbf").c_str(), O_RDWR | O_CLOEXEC);
            struct flock whole_file = {};
            whole_file.l_type = F_WRLCK;
            whole_file.l_whence = SEEK_SET;
            locked = descriptor < 0 ? -2 : fcntl(descriptor, F_SETLK, &whole_file);
            error = errno;
            if (descriptor >= 0)
                close(descriptor);
        });

        ASSERT_NE(locked, -2) << "cannot open stock.dbf: " << std::strerror(error);
        EXPECT_EQ(locked, -1) << "another process took a write lock on stock.dbf";
        if (locked == -1) {
            EXPECT_TRUE(error == EAGAIN || error == EACCES) << std::strerror(error);
        }
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(outcome_is_safe(dir_, run));
    }
}

}  // namespace
