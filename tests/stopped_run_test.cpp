// A run stopped while it deletes the pieces: a stop that can wait waits
// until the piece in hand is deleted or has its name back, and whatever a
// kill -9 leaves under a private name the next run puts back. Runs are
// held, stopped and killed at exact calls through the fault injector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "injector.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

const char NO_SUCH_FILE[] = "No such file or directory";

// The names in the folder that a run gives a piece while it deletes it.
std::vector<std::string> hidden_names(const ScratchDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".stock", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Which call of its kind the `occurrence`th call of `kind` on `file` is,
// counting from 1; 0 where the calls hold none.
std::uint64_t nth_call_on(const std::vector<LoggedCall>& calls, int kind, const std::string& file,
                          int occurrence = 1)
{
    for (const LoggedCall& call : calls)
        if (call.kind == kind && call.file == file && --occurrence == 0)
            return call.nth;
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
        const InjectorRecord injector;
        settings.push_back(std::string("RESTOCK_FAULT_PAUSE_KIND=") + kind);
        settings.push_back("RESTOCK_FAULT_PAUSE_AT=" + std::to_string(at));
        const StartedRun run = start_restock_on_pipe(dir_.path(), injector.options(settings));
        held_ = run.child;
        const bool paused = injector.wait_for_pause(20);
        if (paused)
            change(run.child);
        else
            kill(run.child, SIGKILL);
        injector.resume();
        const RunResult result = finish_restock(run);
        EXPECT_TRUE(paused) << "the run never reached " << kind << " call " << at;
        return result;
    }

    std::string private_name(const char* piece) const
    {
        return std::string(".") + piece + ".restock-" + std::to_string(held_);
    }

    // After a stop, one more run: it either finishes the job (stock.dbf
    // complete, every piece deleted) or, where the stopped run had deleted
    // a piece already, refuses with the missing piece's name, each other
    // piece back under its own name, as it was. Nothing stays hidden.
    void expect_next_run_finishes(int deleted_before) const
    {
        const RunResult next = run_restock(dir_.path());
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
        EXPECT_EQ(dir_.read(TARGET), dir_.joined_pieces());
        if (deleted_before == 0) {
            EXPECT_EQ(next.status, 0);
            EXPECT_EQ(next.out, expected_transcript(static_cast<std::int64_t>(dir_.piece(0).size()),
                                                    static_cast<std::int64_t>(dir_.piece(1).size()),
                                                    static_cast<std::int64_t>(dir_.piece(2).size())));
            EXPECT_EQ(next.err, "");
            EXPECT_TRUE(dir_.pieces_gone());
            return;
        }
        EXPECT_EQ(next.status, 1);
        EXPECT_EQ(next.out, OPEN_FAILED);
        EXPECT_EQ(next.err, error_line(PIECE_NAMES[0], NO_SUCH_FILE));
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
TEST_F(StoppedRun, KilledAtAnyCallIsFinishedByTheNextRun)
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

// A kill in the middle of giving a piece its name back (stock.dbf was
// replaced while the piece was claimed) leaves its only copy under the
// private name; and a kill just before a piece's deletion leaves it there
// too. The next run puts each back and makes that durable before it opens
// the pieces.
TEST_F(StoppedRun, PieceSetAsideByAKilledRunIsPutBackDurably)
{
    const struct {
        const char* name;
        const char* kill_kind;
        int kill_at;
        bool replace_target;  // stock.dbf replaced before piece b is claimed
        int deleted_before;   // pieces the killed run deleted
    } cases[] = {
        {"killed before piece a is deleted", "unlink", 1, false, 0},
        {"killed while piece b gets its name back", "rename", 3, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
        fs::remove(dir_.file(TARGET));
        const std::string set_aside = c.deleted_before == 0 ? "stocka.dbf" : "stockb.dbf";

        const RunResult killed = run_held("unlink", 1,
                                          [&](pid_t) {
                                              if (c.replace_target)
                                                  dir_.replace_target("another program's stock.dbf");
                                          },
                                          {std::string("RESTOCK_FAULT_KILL_KIND=") + c.kill_kind,
                                           "RESTOCK_FAULT_KILL_AT=" + std::to_string(c.kill_at)});

        ASSERT_EQ(killed.status, 128 + SIGKILL);
        ASSERT_EQ(hidden_names(dir_), std::vector<std::string>{private_name(set_aside.c_str())});
        EXPECT_FALSE(dir_.exists(set_aside));
        const InjectorRecord injector;
        const RunResult next = run_restock(dir_.path(), injector.options({}));
        const std::vector<LoggedCall> calls = logged_calls(injector.read());
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
        // The put-back rename, then the folder's sync, before any piece is
        // opened for its copy.
        auto put_back = std::find_if(calls.begin(), calls.end(), [](const LoggedCall& call) {
            return call.kind == FAULT_RENAME && call.result == 0;
        });
        ASSERT_NE(put_back, calls.end());
        EXPECT_EQ(put_back->file, private_name(set_aside.c_str()));
        const auto synced = std::find_if(put_back, calls.end(), [&](const LoggedCall& call) {
            return call.kind == FAULT_FSYNC && call.file == fs::path(dir_.path()).filename().string();
        });
        const auto opened = std::find_if(put_back, calls.end(), [](const LoggedCall& call) {
            return call.kind == FAULT_OPEN && call.file == "stockb.dbf";
        });
        EXPECT_LT(synced - calls.begin(), opened - calls.begin()) << "the put-back is not synced first";
        if (c.replace_target) {
            EXPECT_EQ(next.status, 1);
            EXPECT_EQ(next.err, error_line("stocka.dbf", NO_SUCH_FILE));
            EXPECT_EQ(dir_.read("stockb.dbf"), dir_.piece(1));
            EXPECT_EQ(dir_.read("stockc.dbf"), dir_.piece(2));
            EXPECT_EQ(dir_.read(TARGET), "another program's stock.dbf");
        } else {
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_EQ(next.err, "");
            EXPECT_TRUE(dir_.pieces_gone());
            EXPECT_EQ(dir_.read(TARGET), dir_.joined_pieces());
        }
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
// lies and why, and the next run puts it back.
TEST_F(StoppedRun, PieceThatCannotGetItsNameBackIsNamed)
{
    for (const int error : {EEXIST, EIO}) {
        SCOPED_TRACE(std::strerror(error));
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
        EXPECT_EQ(next.err, error_line("stocka.dbf", NO_SUCH_FILE));
        EXPECT_EQ(dir_.read("stockb.dbf"), dir_.piece(1));
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{});
    }
}

// A stop asked for by SIGINT, SIGTERM or SIGHUP while a piece is claimed
// waits until that piece is deleted; the run then ends as the signal ends
// it, with no piece hidden. Asked for while no piece is claimed, it ends
// the run at once.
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
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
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
    for (const auto& taker : takers) {
        SCOPED_TRACE(taker.name);
        dir_.write_pieces(dir_.piece(0), dir_.piece(1), dir_.piece(2));
        fs::remove(dir_.file(TARGET));
        std::string taken;

        const RunResult run = run_held("unlink", 1, [&](pid_t) {
            taken = dir_.file(private_name("stockb.dbf"));
            taker.plant(taken);
        });

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(outcome_is_safe(dir_, run));
        EXPECT_TRUE(dir_.pieces_gone());
        EXPECT_TRUE(taker.is_as_planted(taken));
        EXPECT_EQ(hidden_names(dir_), std::vector<std::string>{private_name("stockb.dbf")});
        fs::remove(taken);
    }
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
// while the piece is set aside is not the one deleted, and a piece that
// must stay gets its name back all the same.
TEST(StoppedRunOnFuse, NewFileAtAClaimedPiecesNameStaysAndAKeptPieceGetsItsNameBack)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    const struct {
        const char* name;
        const char* kind;
        int at;
        bool replace_b;  // else stock.dbf is replaced
    } cases[] = {
        {"a new stockb.dbf while b is set aside", "unlink", 2, true},
        {"stock.dbf replaced before b is claimed", "rename", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::create_directory(dir.file("real"));
        fs::create_directory(dir.file("mnt"));
        const PassthroughMount mount(dir.file("real"), dir.file("mnt"));
        if (!mount.why_not().empty())
            GTEST_SKIP() << mount.why_not();
        dir.descend("mnt");
        dir.write_pieces(random_bytes(70000, 94), random_bytes(40000, 95), random_bytes(9000, 96));
        const std::string newer = random_bytes(40000, 97);
        const InjectorRecord injector;
        const StartedRun run = start_restock_on_pipe(
            dir.path(), injector.options({std::string("RESTOCK_FAULT_PAUSE_KIND=") + c.kind,
                                          "RESTOCK_FAULT_PAUSE_AT=" + std::to_string(c.at)}));
        const bool paused = injector.wait_for_pause(20);
        if (paused && c.replace_b)
            dir.change_piece(1, newer, true);
        else if (paused)
            dir.replace_target("another program's stock.dbf");
        injector.resume();
        const RunResult result = finish_restock(run);

        ASSERT_TRUE(paused);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(dir.exists("stocka.dbf"));
        EXPECT_EQ(dir.read("stockb.dbf"), c.replace_b ? newer : dir.piece(1));
        EXPECT_EQ(dir.exists("stockc.dbf"), !c.replace_b);
        EXPECT_EQ(hidden_names(dir), std::vector<std::string>{});
    }
}

}  // namespace
