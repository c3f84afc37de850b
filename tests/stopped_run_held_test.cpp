// A run stopped while it deletes the pieces: a signal that can wait waits
// until the piece in hand is deleted or has its name back, and whatever a
// kill -9 leaves under a private name the next run finishes, puts back or
// names. Runs are held, stopped and killed at exact calls through the fault
// injector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "injector.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

const char NO_SUCH_FILE[] = "No such file or directory";
// The same, for a piece a stopped run deleted beside the stock.dbf it rebuilt.
const std::string DELETED_ALREADY = std::string(NO_SUCH_FILE) + REBUILT_ALREADY;

// Which call of its kind the first call of `kind` on `file` after the
// `after_nth`th call of `after_kind` is; 0 where the calls hold none.
std::uint64_t first_call_after(const std::vector<LoggedCall>& calls, int after_kind, std::uint64_t after_nth,
                               int kind, const std::string& file)
{
    bool past = false;
    for (const LoggedCall& call : calls) {
        if (past && call.kind == kind && call.file == file)
            return call.nth;
        past = past || (call.kind == after_kind && call.nth == after_nth);
    }
    return 0;
}

class StoppedRun : public testing::Test {
protected:
    void SetUp() override
    {
        if (fault_injector() == nullptr)
            GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
        dir_.write_pieces(random_bytes(70000, 91), random_bytes(40000, 92), random_bytes(9000, 93));
    }

    // The calls of a clean run of the same pieces in a folder of its own.
    std::vector<LoggedCall> clean_calls() const
    {
        ScratchDir clean;
        clean.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
        const InjectorRecord injector;
        EXPECT_EQ(run_restock(clean.path(), injector.options({})).status, 0);
        return logged_calls(injector.read());
    }

    // Runs the tool with `settings`, held before the `at`th call of `kind`
    // while `change` is done, then let go.
    template <typename Change>
    RunResult run_held(const char* kind, std::uint64_t at, Change change,
                       std::vector<std::string> settings = {})
    {
        return run_held_in(dir_.path(), kind, at, change, std::move(settings), held_);
    }

    std::string private_name(const char* piece) const
    {
        return std::string(".") + piece + ".restock-" + std::to_string(held_);
    }

    // After a stop, one more run. Where the stopped run had deleted no
    // piece, it rebuilds stock.dbf from the three; where it had, and left
    // the piece in hand under a private name, it finishes the deletions
    // and ends as a complete run ends; where it had and left none, it
    // refuses with the missing piece's name, each other piece back under
    // its own name, as it was. Nothing stays hidden.
    void expect_next_run_finishes(int deleted_before) const
    {
        const bool set_aside = !hidden_names(dir_).empty();
        const RunResult next = run_restock(dir_.path());
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
        EXPECT_EQ(dir_.read(TARGET), dir_.joined_pieces());
        if (deleted_before == 0 || set_aside) {
            EXPECT_EQ(next.status, 0);
            EXPECT_EQ(next.out, deleted_before > 0
                                    ? std::string(SUCCEEDED)
                                    : expected_transcript(static_cast<std::int64_t>(dir_.piece(0).size()),
                                                          static_cast<std::int64_t>(dir_.piece(1).size()),
                                                          static_cast<std::int64_t>(dir_.piece(2).size())));
            EXPECT_EQ(next.err, "");
            EXPECT_TRUE(dir_.pieces_gone());
            return;
        }
        EXPECT_EQ(next.status, 1);
        EXPECT_EQ(next.out, OPEN_FAILED);
        EXPECT_EQ(next.err, error_line(PIECE_NAMES[0], DELETED_ALREADY));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(dir_.exists(PIECE_NAMES[i]), i >= deleted_before) << PIECE_NAMES[i];
            if (i >= deleted_before) {
                EXPECT_EQ(dir_.read(PIECE_NAMES[i]), dir_.piece(i)) << PIECE_NAMES[i];
            }
        }
    }

    ScratchDir dir_;
    pid_t held_ = -1;  // the tool's process in the last run_held
};

// Killed before any one call of a clean run, as a kill -9 or a power cut
// would stop it, a run leaves nothing that the next run does not finish or
// name: the pieces the killed run had not yet deleted come back under their
// own names, those set aside in the middle of their deletion too.
TEST_F(StoppedRun, KilledAtAnyCallNextRunFinishesOrNamesTheDeletedPiece)
{
    const std::vector<LoggedCall> calls = clean_calls();
    ASSERT_EQ(
        std::count_if(calls.begin(), calls.end(), [](const LoggedCall& c) { return c.kind == FAULT_UNLINK; }),
        3);
    int deleted = 0;
    int tried = 0;
    for (const LoggedCall& call : calls) {
        SCOPED_TRACE(std::string("killed before ") + FAULT_KIND_NAMES[call.kind] + " call " +
                     std::to_string(call.nth) + " (on " + call.file + ")");
        dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
        fs::remove(dir_.file(TARGET));
        const InjectorRecord injector;

        const RunResult killed = run_restock(
            dir_.path(),
            injector.options({std::string("RESTOCK_FAULT_KILL_KIND=") + FAULT_KIND_NAMES[call.kind],
                              "RESTOCK_FAULT_KILL_AT=" + std::to_string(call.nth)}));

        ASSERT_EQ(killed.status, 128 + SIGKILL);
        expect_next_run_finishes(deleted);
        ++tried;
        if (call.kind == FAULT_UNLINK)
            ++deleted;
    }
    std::cout << "kills tried: " << tried << ", one before each call of a clean run, each finished or "
              << "named by the next run\n";
}

// What a killed run leaves, as each recovery case starts from it: stock.dbf
// complete, and the piece in hand under a private name.
struct LeftByAKill {
    const char* name;
    int set_aside;       // the piece under a private name
    int deleted_before;  // the pieces already deleted
};

const LeftByAKill LEFT_BY_A_KILL[] = {
    {"piece a set aside, b and c there", 0, 0},
    {"piece b set aside, a deleted", 1, 1},
    {"piece c set aside, a and b deleted", 2, 2},
};

// Writes `bytes` over the file's own, at its size, as a program that
// rewrites a file in place does.
void rewrite_in_place(const std::string& path, const std::string& bytes)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file is written afresh, as a store's driver may not write over one
// (fusefat cannot, once it was emptied).
void leave_as_a_kill_does(ScratchDir& dir, const LeftByAKill& left)
{
    for (const std::string& name : hidden_names(dir))
        fs::remove(dir.file(name));
    for (const char* name : {PIECE_NAMES[0], PIECE_NAMES[1], PIECE_NAMES[2], TARGET})
        fs::remove(dir.file(name));
    dir.write_pieces(dir.piece(0), dir.piece(1), dir.piece(2));
    dir.write(TARGET, dir.joined_pieces());
    for (int i = 0; i < left.deleted_before; ++i)
        fs::remove(dir.file(PIECE_NAMES[i]));
    fs::rename(dir.file(PIECE_NAMES[left.set_aside]),
               dir.file(std::string(".") + PIECE_NAMES[left.set_aside] + ".restock-77777"));
}

// After the run that followed a stop, and one more: nothing is lost,
// nothing stays hidden, and a status of 0 comes only with stock.dbf
// complete and every piece gone.
void expect_nothing_lost(const ScratchDir& dir, const RunResult& last)
{
    EXPECT_EQ(hidden_names(dir), std::vector<std::string>{});
    EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    for (int i = 0; i < 3; ++i) {
        if (dir.exists(PIECE_NAMES[i])) {
            EXPECT_EQ(dir.read(PIECE_NAMES[i]), dir.piece(i)) << PIECE_NAMES[i];
        }
    }
    if (last.status == 0) {
        EXPECT_TRUE(dir.pieces_gone());
        EXPECT_EQ(last.err, "");
    } else {
        EXPECT_EQ(last.status, 1);
        EXPECT_EQ(last.out, OPEN_FAILED);
    }
}

// The run that takes up what a killed run left is itself killed before
// each of its calls, as a kill -9 or a power cut would stop it: one more
// run then still leaves nothing lost and nothing hidden, and finishes the
// job wherever a piece was left to delete.
void sweep_kills_of_a_recovery(ScratchDir& dir, const LeftByAKill& left)
{
    SCOPED_TRACE(left.name);
    leave_as_a_kill_does(dir, left);
    const InjectorRecord clean;
    const RunResult recovered = run_restock(dir.path(), clean.options({}));
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    ASSERT_TRUE(dir.pieces_gone());
    const std::vector<LoggedCall> calls = logged_calls(clean.read());
    for (const LoggedCall& call : calls) {
        SCOPED_TRACE(std::string("killed before ") + FAULT_KIND_NAMES[call.kind] + " call " +
                     std::to_string(call.nth) + " (on " + call.file + ")");
        leave_as_a_kill_does(dir, left);
        const InjectorRecord injector;
        const RunResult killed = run_restock(
            dir.path(),
            injector.options({std::string("RESTOCK_FAULT_KILL_KIND=") + FAULT_KIND_NAMES[call.kind],
                              "RESTOCK_FAULT_KILL_AT=" + std::to_string(call.nth)}));
        ASSERT_EQ(killed.status, 128 + SIGKILL);
        // A name reserved for a piece not yet moved there is empty, and
        // holds nothing left to do.
        const std::vector<std::string> hidden = hidden_names(dir);
        const bool piece_hidden = std::any_of(
            hidden.begin(), hidden.end(), [&](const std::string& name) { return !dir.read(name).empty(); });
        const bool left_to_do = piece_hidden || (left.deleted_before == 0 && dir.exists("stocka.dbf") &&
                                                 dir.exists("stockb.dbf") && dir.exists("stockc.dbf"));
        const RunResult next = run_restock(dir.path());
        expect_nothing_lost(dir, next);
        if (left_to_do) {
            EXPECT_EQ(next.status, 0) << next.err;
        }
    }
    std::cout << "kills of a recovery run tried: " << calls.size() << " (" << left.name << ")\n";
}

TEST_F(StoppedRun, RunTakingUpAKilledOnesLeftoverIsKilledAtAnyCall)
{
    for (const LeftByAKill& left : LEFT_BY_A_KILL)
        sweep_kills_of_a_recovery(dir_, left);
}

// A piece of a complete set whose name cannot be given back (the store
// refuses the rename) stays where it lies, named, and the run goes on
// without it.
TEST_F(StoppedRun, PieceOfACompleteSetThatCannotBePutBackIsNamed)
{
    leave_as_a_kill_does(dir_, LEFT_BY_A_KILL[0]);
    const std::string left = ".stocka.dbf.restock-77777";
    const InjectorRecord injector;

    const RunResult run =
        run_restock(dir_.path(), injector.options({"RESTOCK_FAULT_KIND=rename", "RESTOCK_FAULT_AT=1",
                                                   "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)}));

    EXPECT_EQ(injector.read().fired, 1u);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err,
              error_line(left, "stocka.dbf set aside by a stopped run, not put back: Input/output error") +
                  error_line("stocka.dbf", DELETED_ALREADY));
    EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{left});
    EXPECT_EQ(dir_.read(left), dir_.piece(0));
    EXPECT_EQ(dir_.read(TARGET), dir_.joined_pieces());
    const RunResult next = run_restock(dir_.path());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(dir_.pieces_gone());
    EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
}

// A piece left under a private name, found in stock.dbf, is deleted only
// while it and stock.dbf are still the files found: rewritten, or with
// stock.dbf replaced, just before its deletion, it stays and is named.
TEST_F(StoppedRun, PieceLeftAsideChangedBeforeItsDeletionStays)
{
    const std::string left = ".stockb.dbf.restock-77777";
    leave_as_a_kill_does(dir_, LEFT_BY_A_KILL[1]);
    const InjectorRecord clean;
    ASSERT_EQ(run_restock(dir_.path(), clean.options({})).status, 0);
    // The last look at the piece before its deletion.
    std::uint64_t last_look = 0;
    for (const LoggedCall& call : logged_calls(clean.read())) {
        if (call.kind == FAULT_UNLINK && call.file == left)
            break;
        if (call.kind == FAULT_FSTAT && call.file == left)
            last_look = call.nth;
    }
    ASSERT_GT(last_look, 0u);
    enum Change { PIECE_REWRITTEN, TARGET_REPLACED, TARGET_REWRITTEN };
    for (const Change change : {PIECE_REWRITTEN, TARGET_REPLACED, TARGET_REWRITTEN}) {
        SCOPED_TRACE(change == PIECE_REWRITTEN   ? "the piece rewritten"
                     : change == TARGET_REPLACED ? "stock.dbf replaced"
                                                 : "stock.dbf rewritten in place");
        leave_as_a_kill_does(dir_, LEFT_BY_A_KILL[1]);
        const std::string rewritten =
            dir_.joined_pieces().substr(0, dir_.joined_pieces().size() - 4) + "XXXX";

        const RunResult run = run_held("fstat", last_look, [&](pid_t) {
            if (change == TARGET_REPLACED)
                dir_.replace_target("another program's stock.dbf");
            else if (change == TARGET_REWRITTEN)
                rewrite_in_place(dir_.file(TARGET), rewritten);
            else
                dir_.write(left, dir_.piece(1) + "more");
        });

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, SUCCEEDED);
        EXPECT_EQ(run.err,
                  error_line(left, "stockb.dbf set aside by a stopped run, kept: it or stock.dbf changed "
                                   "since stock.dbf was found to hold it"));
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{left});
        EXPECT_EQ(dir_.read(left), change == PIECE_REWRITTEN ? dir_.piece(1) + "more" : dir_.piece(1));
        // stockc.dbf goes only while stock.dbf is the file that holds it, as
        // it was.
        EXPECT_EQ(dir_.exists("stockc.dbf"), change != PIECE_REWRITTEN);
    }
}

// The same where stock.dbf is rewritten in place while the run reads it to
// see whether it holds the pieces: what it found proves nothing, and the
// piece is named and left.
TEST_F(StoppedRun, StockDbfRewrittenWhileItIsReadProvesNothing)
{
    const std::string left = ".stockb.dbf.restock-77777";
    leave_as_a_kill_does(dir_, LEFT_BY_A_KILL[1]);
    const InjectorRecord clean;
    ASSERT_EQ(run_restock(dir_.path(), clean.options({})).status, 0);
    // The look at stock.dbf once the pieces were read against it, the second
    // of the run.
    const std::uint64_t look_after_reading = nth_call_on(logged_calls(clean.read()), FAULT_FSTAT, TARGET, 2);
    ASSERT_GT(look_after_reading, 0u);
    leave_as_a_kill_does(dir_, LEFT_BY_A_KILL[1]);
    const std::string rewritten = dir_.joined_pieces().substr(0, dir_.joined_pieces().size() - 4) + "XXXX";

    const RunResult run =
        run_held("fstat", look_after_reading, [&](pid_t) { rewrite_in_place(dir_.file(TARGET), rewritten); });

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err,
              error_line(left, "stockb.dbf set aside by a stopped run, not put back: stock.dbf and the "
                               "pieces here do not show that it belongs with them") +
                  error_line("stocka.dbf", DELETED_ALREADY));
    EXPECT_EQ(dir_.read(left), dir_.piece(1));
    EXPECT_EQ(dir_.read("stockc.dbf"), dir_.piece(2));
    EXPECT_EQ(dir_.read(TARGET), rewritten);
}

// stock.dbf holds the pieces' bytes from then on, so the deletions are
// finished only once it is on stable storage: where syncing it fails,
// nothing goes, and the piece is named with the reason.
TEST_F(StoppedRun, NothingIsFinishedWhereStockDbfCannotBeSynced)
{
    const std::string left = ".stockb.dbf.restock-77777";
    leave_as_a_kill_does(dir_, LEFT_BY_A_KILL[1]);
    const InjectorRecord injector;

    const RunResult run =
        run_restock(dir_.path(), injector.options({"RESTOCK_FAULT_KIND=fsync", "RESTOCK_FAULT_AT=1",
                                                   "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)}));

    EXPECT_EQ(injector.read().fired, 1u);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err,
              error_line(left, "stockb.dbf set aside by a stopped run, not put back: stock.dbf cannot be "
                               "synced: Input/output error") +
                  error_line("stocka.dbf", DELETED_ALREADY));
    EXPECT_EQ(dir_.read(left), dir_.piece(1));
    EXPECT_EQ(dir_.read("stockc.dbf"), dir_.piece(2));
    const RunResult next = run_restock(dir_.path());
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, SUCCEEDED);
    EXPECT_TRUE(dir_.pieces_gone());
    EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
}

// A kill just before a piece's deletion leaves it under its private name,
// with all three pieces there: the next run puts it back and makes that
// durable before it opens the pieces. A kill in the middle of giving a
// piece its name back (stock.dbf was replaced while the piece was claimed)
// leaves its only copy under the private name too; stock.dbf no longer
// holds it, so the next run names it and leaves it there.
TEST_F(StoppedRun, PieceSetAsideByAKilledRunIsPutBackDurablyOrNamed)
{
    const struct {
        const char* name;
        const char* kill_kind;
        int kill_at;
        bool replace_target;  // stock.dbf replaced before piece b is claimed
    } cases[] = {
        {"killed before piece a is deleted", "unlink", 1, false},
        {"killed while piece b gets its name back", "rename", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
        fs::remove(dir_.file(TARGET));
        const std::string set_aside = c.replace_target ? "stockb.dbf" : "stocka.dbf";

        const RunResult killed = run_held("unlink", 1,
                                          [&](pid_t) {
                                              if (c.replace_target)
                                                  dir_.replace_target("another program's stock.dbf");
                                          },
                                          {std::string("RESTOCK_FAULT_KILL_KIND=") + c.kill_kind,
                                           "RESTOCK_FAULT_KILL_AT=" + std::to_string(c.kill_at)});

        ASSERT_EQ(killed.status, 128 + SIGKILL);
        const std::string private_set_aside = private_name(set_aside.c_str());
        ASSERT_EQ(hidden_names(dir_), std::vector<std::string>{private_set_aside});
        EXPECT_FALSE(dir_.exists(set_aside));
        const InjectorRecord injector;
        const RunResult next = run_restock(dir_.path(), injector.options({}));
        const std::vector<LoggedCall> calls = logged_calls(injector.read());
        auto put_back = std::find_if(calls.begin(), calls.end(), [](const LoggedCall& call) {
            return call.kind == FAULT_RENAME && call.result == 0;
        });
        if (c.replace_target) {
            EXPECT_EQ(next.status, 1);
            EXPECT_EQ(next.err,
                      error_line(private_set_aside, "stockb.dbf set aside by a stopped run, not put "
                                                    "back: stock.dbf and the pieces here do not show "
                                                    "that it belongs with them") +
                          error_line("stocka.dbf", DELETED_ALREADY));
            EXPECT_EQ(put_back, calls.end()) << "a piece stock.dbf does not hold was put back";
            EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{private_set_aside});
            EXPECT_EQ(dir_.read(private_set_aside), dir_.piece(1));
            EXPECT_EQ(dir_.read("stockc.dbf"), dir_.piece(2));
            EXPECT_EQ(dir_.read(TARGET), "another program's stock.dbf");
            continue;
        }
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
        // The put-back rename, then the folder's sync, before any piece is
        // opened for its copy.
        ASSERT_NE(put_back, calls.end());
        EXPECT_EQ(put_back->file, private_set_aside);
        const auto synced = std::find_if(put_back, calls.end(), [&](const LoggedCall& call) {
            return call.kind == FAULT_FSYNC && call.file == fs::path(dir_.path()).filename().string();
        });
        const auto opened = std::find_if(put_back, calls.end(), [](const LoggedCall& call) {
            return call.kind == FAULT_OPEN && call.file == "stockb.dbf";
        });
        EXPECT_LT(synced - calls.begin(), opened - calls.begin()) << "the put-back is not synced first";
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err, "");
        EXPECT_TRUE(dir_.pieces_gone());
        EXPECT_EQ(dir_.read(TARGET), dir_.joined_pieces());
    }
}

// A piece given its name back keeps it through a power cut: the folder is
// synced after the rename, before the run goes on.
TEST_F(StoppedRun, PieceGivenItsNameBackIsSyncedUnderIt)
{
    const InjectorRecord injector;
    const StartedRun run = start_restock_on_pipe(
        dir_.path(), injector.options({"RESTOCK_FAULT_PAUSE_KIND=unlink", "RESTOCK_FAULT_PAUSE_AT=1"}));
    ASSERT_TRUE(injector.wait_for_pause(20));
    dir_.replace_target("another program's stock.dbf");
    injector.resume();
    const RunResult result = finish_restock(run);
    const std::vector<LoggedCall> calls = logged_calls(injector.read());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir_.read("stockb.dbf"), dir_.piece(1));
    EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
    const auto given_back = std::find_if(calls.begin(), calls.end(), [](const LoggedCall& call) {
        return call.kind == FAULT_RENAME && call.nth == 3;
    });
    ASSERT_NE(given_back, calls.end());
    EXPECT_EQ(given_back->result, 0);
    const std::string folder = fs::path(dir_.path()).filename().string();
    const auto synced = std::find_if(given_back, calls.end(), [&](const LoggedCall& call) {
        return call.kind == FAULT_FSYNC && call.file == folder;
    });
    const auto next_claim = std::find_if(given_back, calls.end(), [](const LoggedCall& call) {
        return call.kind == FAULT_OPEN && call.file == "stockc.dbf";
    });
    EXPECT_LT(synced - calls.begin(), next_claim - calls.begin())
        << "no sync of the folder after the give-back";
}

// A piece whose name cannot be given back (another file took it, or the
// store refused the rename) is not left unnamed: the run says where it
// lies and why. The next run names it too and leaves it there: stock.dbf,
// replaced, does not hold it.
TEST_F(StoppedRun, PieceThatCannotGetItsNameBackIsNamed)
{
    for (const int error : {EEXIST, EIO}) {
        SCOPED_TRACE(std::strerror(error));
        for (const std::string& left : hidden_names(dir_))
            fs::remove(dir_.file(left));
        dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
        fs::remove(dir_.file(TARGET));

        const RunResult run =
            run_held("unlink", 1, [&](pid_t) { dir_.replace_target("another program's stock.dbf"); },
                     {"RESTOCK_FAULT_KIND=rename", "RESTOCK_FAULT_AT=3",
                      "RESTOCK_FAULT_ERRNO=" + std::to_string(error)});

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err,
                  error_line(private_name("stockb.dbf"),
                             std::string("stockb.dbf lies here, as its name could not be given back: ") +
                                 std::strerror(error)));
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{private_name("stockb.dbf")});
        EXPECT_EQ(dir_.read(private_name("stockb.dbf")), dir_.piece(1));
        EXPECT_EQ(dir_.read("stockc.dbf"), dir_.piece(2));
        const RunResult next = run_restock(dir_.path());
        EXPECT_EQ(next.status, 1);
        EXPECT_EQ(next.err, error_line(private_name("stockb.dbf"),
                                       "stockb.dbf set aside by a stopped run, not put back: stock.dbf and "
                                       "the pieces here do not show that it belongs with them") +
                                error_line("stocka.dbf", DELETED_ALREADY));
        EXPECT_EQ(dir_.read(private_name("stockb.dbf")), dir_.piece(1));
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{private_name("stockb.dbf")});
    }
}

// A signal that ends a process by default (a stop asked for by SIGINT,
// SIGTERM, SIGHUP or SIGQUIT, and as surely SIGUSR1, SIGALRM from timeout,
// SIGXCPU from a CPU limit and the rest), sent while a piece is claimed,
// waits until that piece is deleted; the run then ends as the signal ends
// it, with no piece hidden. Sent while no piece is claimed, it ends the run
// at once.
TEST_F(StoppedRun, StopWaitsUntilThePieceInHandIsDeleted)
{
    const struct {
        const char* name;
        const char* kind;
        int at;
        int deleted;  // pieces gone when the run ends
    } points[] = {
        {"before piece b moves aside", "rename", 2, 2},
        {"before piece b is deleted", "unlink", 2, 2},
        {"while stock.dbf is synced", "fsync", 1, 0},
    };
    // A core dump on any of them is no file left in the folder.
    const struct rlimit no_core = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM,
                             SIGPROF, SIGPWR, SIGRTMIN, SIGRTMAX}) {
        for (const auto& point : points) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", " + point.name);
            dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
            fs::remove(dir_.file(TARGET));

            const RunResult stopped =
                run_held(point.kind, point.at, [&](pid_t child) { kill(child, signal); });

            EXPECT_EQ(stopped.status, 128 + signal);
            EXPECT_EQ(stopped.err, "");
            EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(dir_.exists(PIECE_NAMES[i]), i >= point.deleted) << PIECE_NAMES[i];
                if (i >= point.deleted) {
                    EXPECT_EQ(dir_.read(PIECE_NAMES[i]), dir_.piece(i)) << PIECE_NAMES[i];
                }
            }
            expect_next_run_finishes(point.deleted);
        }
    }
}

// The same on a terminal, where the run catches SIGALRM for the time limit
// of its copy's calls: one sent from outside while a piece is claimed still
// waits, and then ends the run.
TEST_F(StoppedRun, SigalrmWhileAPieceIsClaimedOnATerminalWaitsThenEndsTheRun)
{
    const InjectorRecord injector;
    const OutputEnds terminal = open_terminal();
    const pid_t child = start_restock(
        dir_.path(), injector.options({"RESTOCK_FAULT_PAUSE_KIND=unlink", "RESTOCK_FAULT_PAUSE_AT=2"}),
        terminal.tool_end);
    close(terminal.tool_end);
    const bool paused = injector.wait_for_pause(20);
    if (paused)
        kill(child, SIGALRM);
    injector.resume();
    const std::string shown = read_terminal_to_end(terminal.reader_end);
    const int status = wait_restock(child);

    ASSERT_TRUE(paused);
    EXPECT_EQ(status, 128 + SIGALRM);
    EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
    EXPECT_FALSE(dir_.exists("stocka.dbf"));
    EXPECT_FALSE(dir_.exists("stockb.dbf"));
    EXPECT_EQ(dir_.read("stockc.dbf"), dir_.piece(2));
}

// A piece that must stay does not take its name back from a file another
// program put there meanwhile: that file stays, and the run says where the
// piece lies. The next run then finds the name taken, and says so too.
TEST_F(StoppedRun, NewFileAtTheNameOfAPieceThatMustStayIsKept)
{
    // Held at the look at stock.dbf that decides b's fate, once b is aside.
    const std::vector<LoggedCall> clean = clean_calls();
    const std::uint64_t look_at_target = first_call_after(clean, FAULT_RENAME, 2, FAULT_FSTAT, TARGET);
    ASSERT_GT(look_at_target, 0u);
    const std::string newer = random_bytes(500, 94);
    const RunResult run = run_held("fstat", look_at_target, [&](pid_t) {
        dir_.replace_target("another program's stock.dbf");
        dir_.write("stockb.dbf", newer);
    });

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, error_line(private_name("stockb.dbf"),
                                  "stockb.dbf lies here, as its name could not be given back: File exists"));
    EXPECT_EQ(dir_.read("stockb.dbf"), newer);
    EXPECT_EQ(dir_.read(private_name("stockb.dbf")), dir_.piece(1));
    EXPECT_FALSE(dir_.exists("stocka.dbf"));
    EXPECT_EQ(dir_.read("stockc.dbf"), dir_.piece(2));

    const RunResult next = run_restock(dir_.path());
    EXPECT_EQ(next.err,
              error_line(private_name("stockb.dbf"),
                         "stockb.dbf set aside by a stopped run, not put back: stockb.dbf is there") +
                  error_line("stocka.dbf", DELETED_ALREADY));
    EXPECT_EQ(dir_.read("stockb.dbf"), newer);
    EXPECT_EQ(dir_.read(private_name("stockb.dbf")), dir_.piece(1));
}

// A piece whose name cannot be moved aside stays under it, and the name
// reserved for it goes.
TEST_F(StoppedRun, PieceThatCannotBeMovedAsideLeavesNoPrivateName)
{
    const InjectorRecord injector;
    const RunResult run =
        run_restock(dir_.path(), injector.options({"RESTOCK_FAULT_KIND=rename", "RESTOCK_FAULT_AT=1",
                                                   "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)}));

    EXPECT_EQ(injector.read().fired, 1u);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir_.read("stocka.dbf"), dir_.piece(0));
    EXPECT_FALSE(dir_.exists("stockb.dbf"));
    EXPECT_FALSE(dir_.exists("stockc.dbf"));
    EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
}

// A piece rewritten at its size with its old modification time put back
// stays as it now is: seen before the deletions it is not even moved, seen
// only by its claim, after its last look, it gets its name back.
TEST_F(StoppedRun, PieceRewrittenBeforeItsClaimStays)
{
    const std::vector<LoggedCall> clean = clean_calls();
    const std::string folder = fs::path(dir_.path()).filename().string();
    const struct {
        const char* name;
        const char* kind;
        std::uint64_t at;
        bool moved;  // the piece's name is moved aside and back
    } cases[] = {
        {"before the deletions", "fsync", nth_call_on(clean, FAULT_FSYNC, TARGET), false},
        {"after its last look, before its claim", "open", nth_call_on(clean, FAULT_OPEN, "stockb.dbf", 2),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.at, 0u);
        dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
        fs::remove(dir_.file(TARGET));
        const std::string rewritten = random_bytes(dir_.piece(1).size(), 95);
        const InjectorRecord injector;
        const StartedRun started = start_restock_on_pipe(
            dir_.path(), injector.options({std::string("RESTOCK_FAULT_PAUSE_KIND=") + c.kind,
                                           "RESTOCK_FAULT_PAUSE_AT=" + std::to_string(c.at)}));
        const bool paused = injector.wait_for_pause(20);
        if (paused) {
            const fs::file_time_type modified = fs::last_write_time(dir_.file("stockb.dbf"));
            dir_.change_piece(1, rewritten);
            fs::last_write_time(dir_.file("stockb.dbf"), modified);
        }
        injector.resume();
        const RunResult run = finish_restock(started);
        ASSERT_TRUE(paused);

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir_.read("stockb.dbf"), rewritten);
        EXPECT_FALSE(dir_.exists("stocka.dbf"));
        EXPECT_FALSE(dir_.exists("stockc.dbf"));
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
        const std::vector<LoggedCall> calls = logged_calls(injector.read());
        EXPECT_EQ(nth_call_on(calls, FAULT_RENAME, "stockb.dbf") != 0, c.moved);
    }
}

// Pieces a and b are one file. Deleting a moves the file's change time,
// which the run forgives b; its size and modification time still count:
// appended after a is gone, with its old modification time put back, b
// stays. And an a that is changed and kept forgives b nothing.
TEST_F(StoppedRun, HardLinkedPieceChangedAsTheOtherNameIsTakenStays)
{
    const std::string piece = random_bytes(40000, 96);
    const auto link_a_and_b = [&](const ScratchDir& dir) {
        dir.write("stocka.dbf", piece);
        dir.write("stockc.dbf", dir_.piece(2));
        fs::create_hard_link(dir.file("stocka.dbf"), dir.file("stockb.dbf"));
    };
    ScratchDir clean;
    link_a_and_b(clean);
    const InjectorRecord clean_injector;
    ASSERT_EQ(run_restock(clean.path(), clean_injector.options({})).status, 0);
    const std::vector<LoggedCall> calls = logged_calls(clean_injector.read());
    // The look at b that forgives it the change of a's deletion.
    const std::uint64_t look_after_deletion =
        first_call_after(calls, FAULT_UNLINK, 1, FAULT_FSTAT, "stockb.dbf");

    const struct {
        const char* name;
        const char* kind;
        std::uint64_t at;
        bool appended;  // else rewritten at its size
        bool old_time;  // its modification time put back
        bool a_deleted;
    } cases[] = {
        {"appended after a is gone", "fstat", look_after_deletion, true, true, true},
        {"rewritten at its size after a is gone", "fstat", look_after_deletion, false, false, true},
        {"rewritten at its size before a's claim", "open", nth_call_on(calls, FAULT_OPEN, "stocka.dbf", 2),
         false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.at, 0u);
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            fs::remove(entry.path());
        link_a_and_b(dir_);
        const std::string changed = c.appended ? piece + "bytes added" : random_bytes(piece.size(), 97);

        const RunResult run = run_held(c.kind, c.at, [&](pid_t) {
            const fs::file_time_type modified = fs::last_write_time(dir_.file("stockb.dbf"));
            std::ofstream(dir_.file("stockb.dbf"), std::ios::binary | std::ios::in | std::ios::out)
                << changed;
            fs::last_write_time(dir_.file("stockb.dbf"),
                                c.old_time ? modified : modified + std::chrono::seconds(10));
        });

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir_.read(TARGET), piece + piece + dir_.piece(2));
        EXPECT_EQ(dir_.exists("stocka.dbf"), !c.a_deleted);
        ASSERT_TRUE(dir_.exists("stockb.dbf"));
        EXPECT_EQ(dir_.read("stockb.dbf"), changed);
        EXPECT_FALSE(dir_.exists("stockc.dbf"));
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
    }
}

// A name the run would give a piece that is taken already (a file that a
// killed run of the same process number left, as in a fresh container
// each time; a folder; a link) is passed over: the piece still goes, and
// what is at that name stays as it was.
TEST_F(StoppedRun, TakenPrivateNameIsPassedOver)
{
    const struct {
        const char* name;
        void (*plant)(const std::string& path);
        bool (*is_as_planted)(const std::string& path);
    } takers[] = {
        {"a file",
         [](const std::string& path) { std::ofstream(path, std::ios::binary) << "a stopped run's piece"; },
         [](const std::string& path) {
             std::ifstream file(path, std::ios::binary);
             std::stringstream text;
             text << file.rdbuf();
             return fs::is_regular_file(fs::symlink_status(path)) && text.str() == "a stopped run's piece";
         }},
        {"a folder", [](const std::string& path) { fs::create_directory(path); },
         [](const std::string& path) { return fs::is_directory(fs::symlink_status(path)); }},
        {"a symbolic link", [](const std::string& path) { fs::create_symlink("stockc.dbf", path); },
         [](const std::string& path) {
             return fs::is_symlink(fs::symlink_status(path)) && fs::read_symlink(path) == "stockc.dbf";
         }},
    };
    // Where the store cannot refuse to replace a name in a rename, the
    // first such rename is refused, and the run moves each piece over a
    // placeholder that it makes at the name.
    const std::vector<std::string> no_replace_refused = {"RESTOCK_FAULT_KIND=rename", "RESTOCK_FAULT_AT=1",
                                                         "RESTOCK_FAULT_ERRNO=22"};
    for (const auto& taker : takers)
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(std::string(taker.name) + (refused ? ", no rename that cannot replace" : ""));
            dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
            fs::remove(dir_.file(TARGET));
            std::string taken;

            const RunResult run = run_held(
                "unlink", 1,
                [&](pid_t) {
                    taken = dir_.file(private_name("stockb.dbf"));
                    taker.plant(taken);
                },
                refused ? no_replace_refused : std::vector<std::string>{});

            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(outcome_is_safe(dir_, run));
            EXPECT_TRUE(dir_.pieces_gone());
            EXPECT_TRUE(taker.is_as_planted(taken));
            EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{private_name("stockb.dbf")});
            fs::remove(taken);
        }
}

// A file that another program renames over the private name of a piece,
// just before its deletion, is not the file that was copied: it is not
// deleted, and gets the piece's name.
TEST_F(StoppedRun, FileRenamedOverAPrivateNameIsNotDeleted)
{
    const std::vector<LoggedCall> clean = clean_calls();
    std::uint64_t last_look = 0;  // at b's private name, before its deletion
    for (const LoggedCall& call : clean)
        if (last_look == 0 && call.kind == FAULT_FSTAT && call.file.rfind(".stockb.dbf.restock-", 0) == 0)
            last_look = call.nth;
    ASSERT_GT(last_look, 0u);
    const std::string other = random_bytes(40000, 98);

    const RunResult run = run_held("fstat", last_look, [&](pid_t) {
        dir_.write("other", other);
        fs::rename(dir_.file("other"), dir_.file(private_name("stockb.dbf")));
    });

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(dir_.exists("stockb.dbf"));
    EXPECT_EQ(dir_.read("stockb.dbf"), other);
    EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
}

// A signal the tool was started with blocked stays blocked while the stops
// are held, and after: sent during the run, it ends nothing. (A shell
// starts the tool with no signal blocked; some programs start theirs so.)
TEST_F(StoppedRun, SignalBlockedFromTheStartStaysBlockedThroughTheHold)
{
    const InjectorRecord injector;
    RunOptions options = injector.options({"RESTOCK_FAULT_PAUSE_KIND=rename", "RESTOCK_FAULT_PAUSE_AT=1"});
    options.blocked_signal = SIGUSR1;
    const StartedRun started = start_restock_on_pipe(dir_.path(), options);
    const bool paused = injector.wait_for_pause(20);
    if (paused)
        kill(started.child, SIGUSR1);
    injector.resume();
    const RunResult run = finish_restock(started);

    ASSERT_TRUE(paused);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir_.pieces_gone());
    EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
}

// A piece that its claim keeps under its own name is let go at once: the
// run closes it before it goes on to the next piece, so that no lease of
// its holds up the next program to write it. Kept because it cannot be
// looked at, or because another program opened it for writing.
TEST_F(StoppedRun, PieceKeptByItsClaimIsLetGo)
{
    const std::vector<LoggedCall> clean = clean_calls();
    const std::uint64_t claims_open = nth_call_on(clean, FAULT_OPEN, "stockb.dbf", 2);
    // The look at b through its claim.
    const std::uint64_t claims_look =
        first_call_after(clean, FAULT_OPEN, claims_open, FAULT_FSTAT, "stockb.dbf");
    ASSERT_GT(claims_open, 0u);
    ASSERT_GT(claims_look, 0u);
    for (const bool written_elsewhere : {false, true}) {
        SCOPED_TRACE(written_elsewhere ? "opened for writing elsewhere" : "its look fails");
        dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
        fs::remove(dir_.file(TARGET));
        const InjectorRecord injector;
        std::vector<std::string> settings = {"RESTOCK_FAULT_PAUSE_KIND=open",
                                             "RESTOCK_FAULT_PAUSE_AT=" + std::to_string(claims_open)};
        if (!written_elsewhere)
            settings = {"RESTOCK_FAULT_KIND=fstat", "RESTOCK_FAULT_AT=" + std::to_string(claims_look),
                        "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)};
        const StartedRun started = start_restock_on_pipe(dir_.path(), injector.options(settings));
        int writer = -1;
        if (written_elsewhere && injector.wait_for_pause(20))
            writer = open(dir_.file("stockb.dbf").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        injector.resume();
        const RunResult run = finish_restock(started);
        if (writer >= 0)
            close(writer);
        const std::vector<LoggedCall> calls = logged_calls(injector.read());

        EXPECT_TRUE(!written_elsewhere || writer >= 0);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(dir_.read("stockb.dbf"), dir_.piece(1));
        EXPECT_FALSE(dir_.exists("stockc.dbf"));
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
        bool claimed = false;
        bool closed = false;
        bool moved = false;
        for (const LoggedCall& call : calls) {
            claimed = claimed || (call.kind == FAULT_OPEN && call.nth == claims_open);
            if (claimed && call.kind == FAULT_CLOSE && call.file == "stockb.dbf")
                closed = true;
            if (claimed && call.kind == FAULT_RENAME && call.file == "stockb.dbf")
                moved = true;
            if (claimed && call.kind == FAULT_OPEN && call.file == "stockc.dbf")
                break;
        }
        EXPECT_TRUE(claimed);
        EXPECT_TRUE(closed) << "b's claim was not closed before c's";
        // It never leaves its name, not even for a moment.
        EXPECT_FALSE(moved) << "b's name was moved though the piece stays";
    }
}

// The lease on a piece at the end of its copy lasts only for the look:
// while later pieces are copied, another program opens it for writing at
// once, without waiting for the run.
TEST_F(StoppedRun, PieceCopiedIsNotLeasedWhileTheNextIsCopied)
{
    const std::uint64_t next_piece_ends = nth_call_on(clean_calls(), FAULT_LOCK, "stockb.dbf");
    ASSERT_GT(next_piece_ends, 0u);
    int writer = -1;
    int why = 0;

    const RunResult run = run_held("lock", next_piece_ends, [&](pid_t) {
        writer = open(dir_.file("stocka.dbf").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        why = errno;
        if (writer >= 0)
            close(writer);
    });

    EXPECT_GE(writer, 0) << "piece a is still leased: " << std::strerror(why);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(dir_.pieces_gone());
}

// Another program that opens a piece for writing while the run holds its
// lease waits, and the run is told by a signal it does not die of: at the
// end of the piece's copy and while the piece is claimed, the run ends
// complete, with that piece kept under its own name.
TEST_F(StoppedRun, WriterMeetingTheLeaseKillsNoRun)
{
    const std::vector<LoggedCall> calls = clean_calls();
    const struct {
        const char* name;
        const char* kind;
        std::uint64_t at;
    } points[] = {
        {"at the end of its copy", "lock", nth_call_on(calls, FAULT_LOCK, "stockb.dbf", 2)},
        {"while it is claimed", "rename", 2},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        ASSERT_NE(point.at, 0u);
        dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
        fs::remove(dir_.file(TARGET));
        int writer = -1;
        std::thread opener;
        bool breaking = false;

        const RunResult run = run_held(point.kind, point.at, [&](pid_t) {
            const std::string piece_b = dir_.file("stockb.dbf");
            opener =
                std::thread([&writer, piece_b] { writer = open(piece_b.c_str(), O_WRONLY | O_CLOEXEC); });
            breaking = wait_for_lease_break(5);
        });
        opener.join();
        if (writer >= 0)
            close(writer);

        EXPECT_TRUE(breaking) << "the writer's open did not wait for the run's lease";
        EXPECT_GE(writer, 0) << std::strerror(errno);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(outcome_is_safe(dir_, run, 1));
        ASSERT_TRUE(dir_.exists("stockb.dbf"));
        EXPECT_EQ(dir_.read("stockb.dbf"), dir_.piece(1));
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
    }
}

// On a store that cannot refuse to replace a name (a FUSE server on
// libfuse 2; NFS, 9p and others alike), a file renamed over a piece's name
// while the piece is set aside is not the one deleted, a piece that must
// stay gets its name back all the same, and one whose name another file
// took meanwhile does not take it from that file.
TEST(StoppedRunOnFuse, NewFileAtAClaimedPiecesNameStaysAndAKeptPieceGetsItsNameBack)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchPassthrough fuse;
    if (!fuse.why_not().empty())
        GTEST_SKIP() << fuse.why_not();
    ScratchDir& dir = fuse.dir;
    const std::string pieces[3] = {random_bytes(70000, 94), random_bytes(40000, 95), random_bytes(9000, 96)};
    const std::string newer = random_bytes(40000, 97);

    // The look at stock.dbf that decides b's fate, once b is aside.
    dir.write_pieces(pieces[0], pieces[1], pieces[2]);
    const InjectorRecord clean;
    ASSERT_EQ(run_restock(dir.path(), clean.options({})).status, 0);
    const std::vector<LoggedCall> calls = logged_calls(clean.read());
    const std::uint64_t move_of_b = nth_call_on(calls, FAULT_RENAME, "stockb.dbf");
    const std::uint64_t look_at_target =
        first_call_after(calls, FAULT_RENAME, move_of_b, FAULT_FSTAT, TARGET);
    ASSERT_GT(look_at_target, 0u);

    const struct {
        const char* name;
        const char* kind;
        std::uint64_t at;
        bool replace_b;
        bool replace_target;
    } cases[] = {
        {"a new stockb.dbf while b is set aside", "unlink", 2, true, false},
        {"stock.dbf replaced before b is claimed", "rename", move_of_b, false, true},
        {"both, while b is set aside", "fstat", look_at_target, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.file(TARGET));
        dir.write_pieces(pieces[0], pieces[1], pieces[2]);
        const InjectorRecord injector;
        const StartedRun run = start_restock_on_pipe(
            dir.path(), injector.options({std::string("RESTOCK_FAULT_PAUSE_KIND=") + c.kind,
                                          "RESTOCK_FAULT_PAUSE_AT=" + std::to_string(c.at)}));
        const bool paused = injector.wait_for_pause(20);
        if (paused && c.replace_target)
            dir.replace_target("another program's stock.dbf");
        if (paused && c.replace_b)
            dir.write("stockb.dbf", newer);
        injector.resume();
        const RunResult result = finish_restock(run);

        ASSERT_TRUE(paused);
        const std::string set_aside = ".stockb.dbf.restock-" + std::to_string(run.child);
        const bool left_aside = c.replace_b && c.replace_target;
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.err, left_aside
                                  ? error_line(set_aside, "stockb.dbf lies here, as its name could not "
                                                          "be given back: File exists")
                                  : "");
        EXPECT_FALSE(dir.exists("stocka.dbf"));
        EXPECT_EQ(dir.read("stockb.dbf"), c.replace_b ? newer : pieces[1]);
        EXPECT_EQ(dir.exists("stockc.dbf"), c.replace_target);
        EXPECT_EQ(hidden_names(dir),
                  left_aside ? std::vector<std::string>{set_aside} : std::vector<std::string>{});
        if (left_aside) {
            EXPECT_EQ(dir.read(set_aside), pieces[1]);
            fs::remove(dir.file(set_aside));
        }
    }
}

// The same on a store that cannot refuse to replace a name in a rename,
// where a name is given back by a link and an unlink, and shows each name
// of a file as a file of its own.
TEST(StoppedRunOnFuse, RunTakingUpAKilledOnesLeftoverIsKilledAtAnyCall)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchPassthrough fuse;
    if (!fuse.why_not().empty())
        GTEST_SKIP() << fuse.why_not();
    fuse.dir.write_pieces(random_bytes(70000, 191), random_bytes(40000, 192), random_bytes(9000, 193));
    for (const LeftByAKill& left : LEFT_BY_A_KILL)
        sweep_kills_of_a_recovery(fuse.dir, left);
}

// ---- stores that can refuse to replace a name neither in a rename nor in
// a link (FAT32, exFAT through their FUSE drivers, and the passthrough
// made to refuse links) ----

class StoppedRunOnStore : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (fault_injector() == nullptr)
            GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
        for (const StorePlace& place : STORE_PLACES)
            if (std::string(place.name) == GetParam())
                store_ = std::make_unique<ScratchStorePlace>(place);
        ASSERT_NE(store_, nullptr);
        if (!store_->why_not().empty())
            GTEST_SKIP() << store_->why_not();
        store_->dir().write_pieces(random_bytes(70000, 291), random_bytes(40000, 292),
                                   random_bytes(9000, 293));
    }

    ScratchDir& dir() { return store_->dir(); }

    std::unique_ptr<ScratchStorePlace> store_;
};

// Killed before each call of a clean run, then run again: nothing the kill
// left stays unnamed, and the job is finished wherever only deletions were
// left.
TEST_P(StoppedRunOnStore, KilledAtAnyCallLeavesNothingTheNextRunDoesNotFinishOrName)
{
    if (std::string(GetParam()) == "fat32")
        GTEST_SKIP()
            << "fusefat cannot write a file again once it was emptied, nor always read back one a killed "
               "run was writing: the kills are tried on exFAT and the passthrough that refuses links";
    const InjectorRecord clean;
    ASSERT_EQ(run_restock(dir().path(), clean.options({})).status, 0);
    const std::vector<LoggedCall> calls = logged_calls(clean.read());
    for (const LoggedCall& call : calls) {
        SCOPED_TRACE(std::string("killed before ") + FAULT_KIND_NAMES[call.kind] + " call " +
                     std::to_string(call.nth) + " (on " + call.file + ")");
        for (const std::string& name : hidden_names(dir()))
            fs::remove(dir().file(name));
        for (const char* name : {PIECE_NAMES[0], PIECE_NAMES[1], PIECE_NAMES[2], TARGET})
            fs::remove(dir().file(name));
        dir().write_pieces(dir().piece(0), dir().piece(1), dir().piece(2));
        const InjectorRecord injector;
        const RunResult killed = run_restock(
            dir().path(),
            injector.options({std::string("RESTOCK_FAULT_KILL_KIND=") + FAULT_KIND_NAMES[call.kind],
                              "RESTOCK_FAULT_KILL_AT=" + std::to_string(call.nth)}));
        ASSERT_EQ(killed.status, 128 + SIGKILL);
        if (!dir().exists(TARGET) || dir().read(TARGET) != dir().joined_pieces())
            continue;  // killed before the copy was whole: every piece is as it was
        const std::vector<std::string> hidden = hidden_names(dir());
        const bool piece_hidden = std::any_of(
            hidden.begin(), hidden.end(), [&](const std::string& name) { return !dir().read(name).empty(); });
        const RunResult next = run_restock(dir().path());
        expect_nothing_lost(dir(), next);
        if (piece_hidden) {
            EXPECT_EQ(next.status, 0) << next.err;
        }
    }
    std::cout << "kills tried on " << GetParam() << ": " << calls.size() << "\n";
}

// The run that takes up what a kill left is itself killed before each of
// its calls; one more run then finishes the job: nothing lost, nothing
// hidden. A kill between the exclusive create that reserves a piece's own
// name and the rename that gives the piece back over it leaves the empty
// reservation beside the piece, which the next run removes.
TEST_P(StoppedRunOnStore, RunTakingUpAKilledOnesLeftoverIsKilledAtAnyCall)
{
    if (std::string(GetParam()) == "fat32")
        GTEST_SKIP()
            << "fusefat cannot write a file again once it was emptied, nor always read back one a killed "
               "run was writing: the kills are tried on exFAT and the passthrough that refuses links";
    for (const LeftByAKill& left : LEFT_BY_A_KILL)
        sweep_kills_of_a_recovery(dir(), left);
}

// A piece that must stay (stock.dbf replaced while it was claimed) gets
// its own name back over a reservation: no private name is left, and the
// next run has the piece where the user expects it.
TEST_P(StoppedRunOnStore, PieceThatMustStayGetsItsNameBack)
{
    pid_t held = -1;
    const RunResult run = run_held_in(
        dir().path(), "unlink", 1, [&](pid_t) { dir().replace_target("another program's stock.dbf"); }, {},
        held);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(hidden_names(dir()), std::vector<std::string>{});
    EXPECT_FALSE(dir().exists("stocka.dbf"));
    EXPECT_EQ(dir().read("stockb.dbf"), dir().piece(1));
    EXPECT_EQ(dir().read("stockc.dbf"), dir().piece(2));
    EXPECT_EQ(dir().read(TARGET), "another program's stock.dbf");
}

// Rewrites the file in place at its size and puts its old times back, so
// that a store whose times are whole seconds, with no change time of its
// own, shows it as it was.
void rewrite_keeping_times(const std::string& path, const std::string& bytes)
{
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    rewrite_in_place(path, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Where the store's times cannot show a rewrite, the run that finishes a
// stopped run's deletions reads each piece once more against its place in
// stock.dbf before it goes: a piece rewritten at its size within a tick,
// between the proof and its deletion, stays; one that was not goes.
TEST(StoppedRunOnCoarseTimes, PieceRewrittenBeforeTheFinishingDeletionStays)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    const StorePlace* coarse = nullptr;
    for (const StorePlace& place : STORE_PLACES)
        if (std::string(place.name) == "passthrough_whole_second_times")
            coarse = &place;
    ASSERT_NE(coarse, nullptr);
    ScratchStorePlace store(*coarse);
    if (!store.why_not().empty())
        GTEST_SKIP() << store.why_not();
    ScratchDir& dir = store.dir();
    dir.write_pieces(random_bytes(70000, 391), random_bytes(40000, 392), random_bytes(9000, 393));
    const std::string left = ".stockb.dbf.restock-77777";
    leave_as_a_kill_does(dir, LEFT_BY_A_KILL[1]);
    const InjectorRecord clean;
    const RunResult finished = run_restock(dir.path(), clean.options({}));
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out, SUCCEEDED);
    EXPECT_TRUE(dir.pieces_gone()) << "a piece that stock.dbf holds at its place was kept";
    EXPECT_EQ(hidden_names(dir), std::vector<std::string>{});
    const std::vector<LoggedCall> calls = logged_calls(clean.read());
    // The claim of piece c, after its read in the proof; and the last look
    // at piece b before it goes.
    const std::uint64_t claim_of_c = nth_call_on(calls, FAULT_OPEN, "stockc.dbf", 2);
    std::uint64_t last_look_at_b = 0;
    for (const LoggedCall& call : calls) {
        if (call.kind == FAULT_UNLINK && call.file == left)
            break;
        if (call.kind == FAULT_FSTAT && call.file == left)
            last_look_at_b = call.nth;
    }
    ASSERT_GT(claim_of_c, 0u);
    ASSERT_GT(last_look_at_b, 0u);
    for (const bool rewrite_b : {false, true}) {
        SCOPED_TRACE(rewrite_b ? "piece b rewritten under its private name" : "piece c rewritten");
        leave_as_a_kill_does(dir, LEFT_BY_A_KILL[1]);
        const std::string path = dir.file(rewrite_b ? left : "stockc.dbf");
        const std::string rewritten = random_bytes(rewrite_b ? 40000 : 9000, 394);
        pid_t held = -1;
        const RunResult run = run_held_in(
            dir.path(), rewrite_b ? "fstat" : "open", rewrite_b ? last_look_at_b : claim_of_c,
            [&](pid_t) { rewrite_keeping_times(path, rewritten); }, {}, held);

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, SUCCEEDED);
        EXPECT_EQ(dir.read(rewrite_b ? left : "stockc.dbf"), rewritten);
        EXPECT_EQ(run.err, rewrite_b
                               ? error_line(left, "stockb.dbf set aside by a stopped run, kept: it or "
                                                  "stock.dbf changed since stock.dbf was found to hold it")
                               : "");
        EXPECT_EQ(dir.exists(left), rewrite_b);
        EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoppedRunOnStore,
                         testing::Values("passthrough_refusing_link", "exfat", "fat32"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
