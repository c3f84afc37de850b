// Races with another run or another program, made exact by pausing the
// tool at a chosen call through the fault injector.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "injector.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

const std::size_t PIECE_SIZE = 3 << 20;  // a few spans each

// Starts a run in `dir` that stops before the `at`th call of `kind`, with
// its output on a pipe unless it goes into the file named, and its errors
// into the file named, emptied first or added to.
StartedRun start_paused_in(const ScratchDir& dir, const InjectorRecord& injector, const char* kind, int at,
                           const std::string& output_file = {}, const std::string& error_file = {},
                           bool append_error = false)
{
    RunOptions options = injector.options(
        {std::string("RESTOCK_FAULT_PAUSE_KIND=") + kind, "RESTOCK_FAULT_PAUSE_AT=" + std::to_string(at)});
    options.output_file = output_file;
    options.error_file = error_file;
    options.append_error = append_error;
    const StartedRun run = start_restock_on_pipe(dir.path(), options);
    if (!injector.wait_for_pause(20)) {
        kill(run.child, SIGKILL);
        finish_restock(run);
        throw std::runtime_error("the run never reached its pause");
    }
    return run;
}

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
        return start_paused_in(dir_, injector, kind, at);
    }

    ScratchDir dir_;
};

struct PausePoint {
    const char* name;
    const char* kind;
    int at;
    const char* second_run_told;  // the second run's line on standard error
    const char* set_aside;        // the piece the first run has set aside there, or null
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
    // A piece that the held run has set aside is its own, to delete or give
    // back: the second run leaves it there, and says so.
    std::string told = GetParam().second_run_told;
    if (GetParam().set_aside != nullptr) {
        const std::string piece = GetParam().set_aside;
        told =
            error_line("." + piece + ".restock-" + std::to_string(first.child),
                       piece + " set aside by a run, left to it: stock.dbf is locked with flock, by another "
                               "restock run or another program") +
            told;
    }
    EXPECT_EQ(second.err, told);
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

// Between the deletions piece a is gone already.
const PausePoint PAUSE_POINTS[] = {
    {"mid_copy", "copy", 2,
     "restock: stock.dbf: locked with flock, by another restock run or another program\n", nullptr},
    {"before_syncing_the_file", "fsync", 1,
     "restock: stock.dbf: locked with flock, by another restock run or another program\n", nullptr},
    {"after_closing_the_file", "fsync", 2,
     "restock: stock.dbf: locked with flock, by another restock run or another program\n", nullptr},
    {"between_deletions", "unlink", 2,
     "restock: stocka.dbf: No such file or directory (stock.dbf is there; it may have been rebuilt "
     "already)\n",
     "stockb.dbf"},
};

INSTANTIATE_TEST_SUITE_P(Points, HeldRun, testing::ValuesIn(PAUSE_POINTS),
                         [](const testing::TestParamInfo<PausePoint>& info) { return info.param.name; });

// A run that opened the pieces just before another run finished with them
// must not empty the file that run rebuilt.
TEST_F(Races, RunThatOpenedPiecesLaterDeletedIsRefused)
{
    const InjectorRecord injector;
    const StartedRun late = start_paused_in(dir_, injector, "lock", 1, {}, "errors.log");

    const RunResult first = run_restock(dir_.path());
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(outcome_is_safe(dir_, first));

    injector.resume();
    const RunResult late_result = finish_restock(late);
    EXPECT_EQ(late_result.status, 1);
    EXPECT_EQ(late_result.out, OPEN_FAILED);
    EXPECT_EQ(dir_.read("errors.log"), error_line("stocka.dbf", "removed after it was opened"));
    EXPECT_EQ(dir_.read(TARGET), dir_.joined_pieces());
}

// ---- files changed by another program while a run is held ----

struct ChangeCase {
    const char* name;
    const char* kind;  // the run is held before this call
    int at;
    void (*change)(ScratchDir& dir);
    // How the run must end: 0 with these pieces kept, or 1 with this
    // message last and this line on standard error.
    int status;
    int may_stay;
    const char* message;
    const char* told;
};

void replace_piece_c(ScratchDir& dir)
{
    dir.change_piece(2, "a newer piece that was never copied", true);
}

void append_to_piece_b(ScratchDir& dir)
{
    std::ofstream(dir.file("stockb.dbf"), std::ios::binary | std::ios::app) << "bytes added after the copy";
    dir.change_piece(1, dir.piece(1) + "bytes added after the copy");
}

// What `cp fixed.dbf stockb.dbf` does: the same file, new bytes, same size.
void rewrite_piece_b_at_the_same_size(ScratchDir& dir)
{
    dir.change_piece(1, random_bytes(dir.piece(1).size(), 74));
}

// What `cp -p fixed.dbf stockb.dbf` or `rsync -t` do: new bytes, same size
// and the old modification time, so only the change time tells.
void rewrite_piece_b_keeping_its_times(ScratchDir& dir)
{
    const fs::path piece_b = dir.file("stockb.dbf");
    const fs::file_time_type modified = fs::last_write_time(piece_b);
    dir.change_piece(1, random_bytes(dir.piece(1).size(), 76));
    fs::last_write_time(piece_b, modified);
}

void replace_piece_a_at_the_same_size(ScratchDir& dir)
{
    dir.change_piece(0, random_bytes(dir.piece(0).size(), 75), true);
}

// Rewritten at the same size while it is copied, from some way past what
// the first span took: what was copied stays a prefix of what it now holds.
void rewrite_piece_a_past_its_first_span(ScratchDir& dir)
{
    const std::size_t kept = 1 << 20;
    dir.change_piece(0, dir.piece(0).substr(0, kept) + random_bytes(dir.piece(0).size() - kept, 77));
}

// The same, with its old modification time put back: only the change time
// tells, once the copy reaches the piece's end.
void rewrite_piece_a_keeping_its_times_past_its_first_span(ScratchDir& dir)
{
    const fs::path piece_a = dir.file("stocka.dbf");
    const fs::file_time_type modified = fs::last_write_time(piece_a);
    rewrite_piece_a_past_its_first_span(dir);
    fs::last_write_time(piece_a, modified);
}

void cut_piece_a_short(ScratchDir& dir)
{
    dir.change_piece(0, dir.piece(0).substr(0, 512 << 10));
}

void rename_over_target(ScratchDir& dir)
{
    dir.replace_target("another file renamed over stock.dbf");
}

void remove_target(ScratchDir& dir)
{
    fs::remove(dir.file(TARGET));
}

// A name that leads nowhere: the rebuilt bytes are under no name at all.
void replace_target_by_a_link_loop(ScratchDir& dir)
{
    fs::remove(dir.file(TARGET));
    fs::create_symlink(TARGET, dir.file(TARGET));
}

// A link through an ordinary file (ENOTDIR): a name that leads nowhere.
void replace_target_by_a_link_through_a_file(ScratchDir& dir)
{
    fs::remove(dir.file(TARGET));
    dir.write("afile", "an ordinary file, no folder");
    fs::create_symlink("afile/x", dir.file(TARGET));
}

// A link into a folder that is not there: the folder that would hold the
// rebuilt file cannot be opened to be synced.
void replace_target_by_a_link_into_a_missing_folder(ScratchDir& dir)
{
    fs::remove(dir.file(TARGET));
    fs::create_symlink("missing/stock.dbf", dir.file(TARGET));
}

void remove_piece_a(ScratchDir& dir)
{
    dir.remove_piece(0);
}

void remove_piece_b(ScratchDir& dir)
{
    dir.remove_piece(1);
}

void remove_piece_c(ScratchDir& dir)
{
    dir.remove_piece(2);
}

// What standard error is told when the rebuilt file is no longer under its
// name, and when piece a changed during its copy.
const char RENAMED_OR_REMOVED[] = "restock: stock.dbf: renamed over or removed during the run\n";
const char PIECE_A_CHANGED[] = "restock: stocka.dbf: changed while it was copied\n";

const ChangeCase CHANGE_CASES[] = {
    // While the rebuilt file is synced: a piece that is no longer the file
    // copied, as it was, stays, and the run still succeeds.
    {"piece_c_replaced", "fsync", 1, replace_piece_c, 0, 2, nullptr, ""},
    {"piece_b_appended_to", "fsync", 1, append_to_piece_b, 0, 1, nullptr, ""},
    {"piece_b_rewritten_at_the_same_size", "fsync", 1, rewrite_piece_b_at_the_same_size, 0, 1, nullptr, ""},
    {"piece_b_rewritten_keeping_its_times", "fsync", 1, rewrite_piece_b_keeping_its_times, 0, 1, nullptr, ""},
    {"piece_a_replaced_at_the_same_size", "fsync", 1, replace_piece_a_at_the_same_size, 0, 0, nullptr, ""},
    // The rebuilt bytes are no longer under the name stock.dbf.
    {"target_renamed_over", "fsync", 1, rename_over_target, 1, NO_PIECE_KEPT, WRITE_FAILED,
     RENAMED_OR_REMOVED},
    {"target_removed", "fsync", 2, remove_target, 1, NO_PIECE_KEPT, WRITE_FAILED, RENAMED_OR_REMOVED},
    {"target_replaced_by_a_link_loop", "fsync", 1, replace_target_by_a_link_loop, 1, NO_PIECE_KEPT,
     WRITE_FAILED, "restock: folder of stock.dbf: Too many levels of symbolic links\n"},
    {"target_replaced_by_a_link_into_a_missing_folder", "fsync", 1,
     replace_target_by_a_link_into_a_missing_folder, 1, NO_PIECE_KEPT, WRITE_FAILED,
     "restock: folder of stock.dbf: No such file or directory\n"},
    {"target_renamed_over_mid_copy", "copy", 2, rename_over_target, 1, NO_PIECE_KEPT, WRITE_FAILED,
     RENAMED_OR_REMOVED},
    // Once the folder is synced, only the look at the name is left to see it.
    {"target_replaced_by_a_link_through_a_file", "fsync", 2, replace_target_by_a_link_through_a_file, 1,
     NO_PIECE_KEPT, WRITE_FAILED, RENAMED_OR_REMOVED},
    {"target_replaced_by_a_link_loop_after_the_folder_sync", "fsync", 2, replace_target_by_a_link_loop, 1,
     NO_PIECE_KEPT, WRITE_FAILED, RENAMED_OR_REMOVED},
    // Once the run has succeeded, a stock.dbf that is no longer the rebuilt
    // file keeps the pieces not yet deleted.
    {"target_renamed_over_between_deletions", "unlink", 1, rename_over_target, 0, ANY_PIECES_KEPT, nullptr,
     ""},
    // A piece cut short while it is copied is no finished file.
    {"piece_a_cut_short_mid_copy", "copy", 2, cut_piece_a_short, 1, NO_PIECE_KEPT,
     "\n*** Error reading stocka.dbf *** \n", PIECE_A_CHANGED},
    {"piece_a_rewritten_at_the_same_size_mid_copy", "copy", 2, rewrite_piece_a_past_its_first_span, 1,
     NO_PIECE_KEPT, "\n*** Error reading stocka.dbf *** \n", PIECE_A_CHANGED},
    {"piece_a_rewritten_keeping_its_times_mid_copy", "copy", 2,
     rewrite_piece_a_keeping_its_times_past_its_first_span, 1, NO_PIECE_KEPT,
     "\n*** Error reading stocka.dbf *** \n", PIECE_A_CHANGED},
    // Removed after the run opened it: another run may have rebuilt
    // stock.dbf from it, so the file is not emptied.
    {"piece_a_removed_after_opening", "lock", 1, remove_piece_a, 1, NO_PIECE_KEPT, OPEN_FAILED,
     "restock: stocka.dbf: removed after it was opened\n"},
    {"piece_b_removed_after_opening", "lock", 1, remove_piece_b, 1, NO_PIECE_KEPT, OPEN_FAILED,
     "restock: stockb.dbf: removed after it was opened\n"},
    {"piece_c_removed_after_opening", "lock", 1, remove_piece_c, 1, NO_PIECE_KEPT, OPEN_FAILED,
     "restock: stockc.dbf: removed after it was opened\n"},
};

class ChangedDuringRun : public Races, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedDuringRun, EndsAsTheFilesNowAre)
{
    const ChangeCase& c = GetParam();
    dir_.write_old_target("an older stock.dbf");
    const InjectorRecord injector;
    const StartedRun run = start_paused_in(dir_, injector, c.kind, c.at, {}, "errors.log");

    c.change(dir_);
    injector.resume();
    const RunResult result = finish_restock(run);

    EXPECT_EQ(result.status, c.status) << result.out;
    if (c.message != nullptr) {
        EXPECT_TRUE(
            result.out.size() >= std::strlen(c.message) &&
            result.out.compare(result.out.size() - std::strlen(c.message), std::string::npos, c.message) == 0)
            << result.out;
    }
    EXPECT_EQ(dir_.read("errors.log"), c.told);
    EXPECT_TRUE(outcome_is_safe(dir_, result, c.may_stay));
    if (c.status == 0 && c.may_stay >= 0 && c.may_stay < 3) {
        EXPECT_TRUE(dir_.exists(PIECE_NAMES[c.may_stay]));
    }
    if (c.may_stay == ANY_PIECES_KEPT) {
        EXPECT_FALSE(dir_.exists("stocka.dbf"));
        EXPECT_TRUE(dir_.exists("stockb.dbf") && dir_.exists("stockc.dbf"));
    }
}

// Standard output, or standard error, goes into a file that, once the names
// were checked and before the file named is opened, is renamed over
// stock.dbf or over a piece, as another program's `mv out.log stockb.dbf`
// would: the open files are checked again, and printing into the file
// would corrupt it. The renamed file is then stock.dbf, or that piece, and
// keeps what it held. The refusal goes to the other stream: output's to
// standard error, with the line that names the file; error's to standard
// output, and nothing to standard error, which is now one of the four.
struct RenamedOutputCase {
    const char* name;
    int open_at;          // the run is held before this open,
    const char* opening;  // which is of this file
    const char* renamed_over;
    bool errors_renamed;  // the file renamed is the one standard error is added to
};

const RenamedOutputCase RENAMED_OUTPUT_CASES[] = {
    {"over_stock_dbf_before_its_open", 2, "stocka.dbf", TARGET, false},
    {"over_stocka_dbf_before_its_open", 2, "stocka.dbf", "stocka.dbf", false},
    {"over_stockb_dbf_before_its_open", 3, "stockb.dbf", "stockb.dbf", false},
    {"errors_over_stockc_dbf_before_its_open", 4, "stockc.dbf", "stockc.dbf", true},
};

class OutputFileRenamed : public Races, public testing::WithParamInterface<RenamedOutputCase> {};

TEST_P(OutputFileRenamed, IsRefused)
{
    const RenamedOutputCase& c = GetParam();
    // Standard error is added to a log that already holds a line, as by
    // `2>> errors.log`; output then goes into the pipe.
    const std::string earlier_errors = c.errors_renamed ? "an earlier run's errors\n" : "";
    dir_.write("errors.log", earlier_errors);
    const std::string renamed = c.errors_renamed ? "errors.log" : "out.log";
    const InjectorRecord injector;
    const StartedRun run = start_paused_in(dir_, injector, "open", c.open_at,
                                           c.errors_renamed ? "" : "out.log", "errors.log", c.errors_renamed);
    const FaultRecord paused = injector.read();
    ASSERT_GT(paused.logged, 0u);
    EXPECT_EQ(std::string(paused.files[paused.logged - 1]), c.opening) << "held before another open";

    fs::rename(dir_.file(renamed), dir_.file(c.renamed_over));
    int renamed_piece = -1;
    for (int i = 0; i < 3; ++i)
        if (c.renamed_over == std::string(PIECE_NAMES[i]))
            renamed_piece = i;
    injector.resume();
    const RunResult result = finish_restock(run);

    EXPECT_EQ(result.status, 1);
    if (c.errors_renamed) {
        EXPECT_EQ(result.out, OPEN_FAILED);
        EXPECT_EQ(dir_.read(c.renamed_over), earlier_errors)
            << "printed into the file standard error goes into";
    } else {
        EXPECT_EQ(dir_.read("errors.log"),
                  OPEN_FAILED + error_line("standard output", std::string("is ") + c.renamed_over));
        EXPECT_EQ(dir_.read(c.renamed_over).size(), 0u) << "printed into the file output goes into";
    }
    // stock.dbf, made by the run, is left empty (renamed over, it is checked above).
    if (c.renamed_over != std::string(TARGET)) {
        EXPECT_EQ(dir_.read(TARGET).size(), 0u) << "stock.dbf was written";
    }
    for (int i = 0; i < 3; ++i) {
        if (i != renamed_piece) {
            EXPECT_TRUE(dir_.exists(PIECE_NAMES[i]) && dir_.read(PIECE_NAMES[i]) == dir_.piece(i))
                << PIECE_NAMES[i] << " was changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFileRenamed, testing::ValuesIn(RENAMED_OUTPUT_CASES),
                         [](const testing::TestParamInfo<RenamedOutputCase>& info) {
                             return info.param.name;
                         });

// A fresh tmpfs mounted for one test, and unmounted when it goes.
class FreshTmpfs {
public:
    explicit FreshTmpfs(const std::string& path) : path_(path)
    {
        fs::create_directory(path);
        if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") == 0)
            mounted_ = true;
        else
            error_ = errno;
    }
    ~FreshTmpfs()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    FreshTmpfs(const FreshTmpfs&) = delete;
    FreshTmpfs& operator=(const FreshTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string path_;
    bool mounted_ = false;
    int error_ = 0;
};

// stock.dbf replaced during the sync by a file with its inode number on
// another file system (two fresh tmpfs number their files alike): only the
// device tells that the name no longer leads to the rebuilt file.
TEST(TargetReplaced, ByAFileWithItsInodeNumberOnAnotherFileSystemIsAWriteError)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchDir dir;
    const std::string other = dir.file("other");
    const FreshTmpfs first(dir.file("first"));
    const FreshTmpfs second(other);
    if (!first.mounted() || !second.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs: "
                     << std::strerror(first.mounted() ? second.error() : first.error());
    dir.descend("first");
    dir.write_pieces(random_bytes(300000, 78), random_bytes(70000, 79), random_bytes(700, 80));
    const InjectorRecord injector;
    const StartedRun run = start_paused_in(dir, injector, "fsync", 1);

    struct stat rebuilt;
    struct stat replacement = {};
    const bool found = stat(dir.file(TARGET).c_str(), &rebuilt) == 0;
    const std::string bytes = "a file of another file system";
    std::string twin;
    for (int i = 0; found && i < 64 && twin.empty(); ++i) {
        const std::string name = other + "/f" + std::to_string(i);
        std::ofstream(name, std::ios::binary) << bytes;
        if (stat(name.c_str(), &replacement) == 0 && replacement.st_ino == rebuilt.st_ino)
            twin = name;
    }
    if (twin.empty()) {
        kill(run.child, SIGKILL);
        finish_restock(run);
        GTEST_SKIP() << "the second tmpfs gave no file the inode number of stock.dbf";
    }
    ASSERT_NE(replacement.st_dev, rebuilt.st_dev);
    fs::remove(dir.file(TARGET));
    fs::create_symlink(twin, dir.file(TARGET));
    injector.resume();
    const RunResult result = finish_restock(run);

    EXPECT_EQ(result.status, 1);
    const std::string whole = expected_transcript(300000, 70000, 700);
    EXPECT_EQ(result.out, whole.substr(0, whole.size() - std::strlen(SUCCEEDED)) + WRITE_FAILED);
    EXPECT_TRUE(dir.pieces_intact());
    EXPECT_EQ(dir.read(TARGET), bytes);
}

// ---- an old stock.dbf of a piece's size on another file system ----

// A mount that numbers its own files could show a piece under another
// device and inode, so an old stock.dbf of exactly piece a's size on
// another file system is read through a second open and compared with the
// piece before it is emptied. Here it is a link into a fresh tmpfs, to a
// file of other bytes.
const std::size_t COMPARED_SIZES[3] = {200000, 70000, 700};
const char OLD_TARGET_ELSEWHERE[] = "old-stock.dbf";

class OldTargetElsewhere {
public:
    OldTargetElsewhere() : tmpfs_(dir_.file("elsewhere"))
    {
        if (!tmpfs_.mounted())
            return;
        dir_.write_pieces(random_bytes(COMPARED_SIZES[0], 91), random_bytes(COMPARED_SIZES[1], 92),
                          random_bytes(COMPARED_SIZES[2], 93));
        fs::create_symlink(dir_.file(std::string("elsewhere/") + OLD_TARGET_ELSEWHERE), dir_.file(TARGET));
        dir_.write_old_target(random_bytes(COMPARED_SIZES[0], 94));
    }
    bool mounted() const { return tmpfs_.mounted(); }
    int error() const { return tmpfs_.error(); }
    ScratchDir& dir() { return dir_; }

private:
    ScratchDir dir_;  // goes after the tmpfs is unmounted
    FreshTmpfs tmpfs_;
};

// Finishes a run, killing it first if it has not ended within `seconds`, so
// that a run caught in a loop fails its test instead of hanging it.
RunResult finish_within(const StartedRun& run, int seconds, bool& ended)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        siginfo_t info = {};
        ended = waitid(P_PID, static_cast<id_t>(run.child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == run.child;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended)
        kill(run.child, SIGKILL);
    return finish_restock(run);
}

class ComparedTarget : public testing::Test {
protected:
    // A clean run shows which calls the comparison makes: its first read is
    // the first on the old file, and the open just before that is the
    // second open of stock.dbf.
    void SetUp() override
    {
        if (fault_injector() == nullptr)
            GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
        OldTargetElsewhere clean;
        if (!clean.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(clean.error());
        const InjectorRecord injector;
        const RunResult run = run_restock(clean.dir().path(), injector.options({}));
        ASSERT_EQ(run.status, 0) << run.out;
        ASSERT_TRUE(outcome_is_safe(clean.dir(), run));
        const FaultRecord record = injector.read();
        ASSERT_LT(record.logged, FAULT_LOG_SIZE);
        std::string opened;
        for (const LoggedCall& call : logged_calls(record)) {
            if (call.kind == FAULT_OPEN) {
                reader_open_ = call.nth;
                opened = call.file;
            }
            if (call.kind == FAULT_READ && call.file == OLD_TARGET_ELSEWHERE) {
                first_read_ = call.nth;
                break;
            }
        }
        ASSERT_GT(first_read_, 0u) << "the clean run never read the old stock.dbf";
        ASSERT_EQ(opened, TARGET) << "the old stock.dbf was read through no open of its name";
    }

    std::uint64_t first_read_ = 0;   // the read call that starts the comparison
    std::uint64_t reader_open_ = 0;  // the open call that it reads through
};

// The comparison's first read is interrupted, which is made again, and the
// run goes on and replaces the old file; or it reports the end at once: the
// two files then cannot be told apart, and the run is refused.
TEST_F(ComparedTarget, ReadInterruptedIsMadeAgainAndOneEndingAtOnceRefusesTheRun)
{
    const struct {
        const char* name;
        int error;
        int status;
    } cases[] = {
        {"interrupted", EINTR, 0},
        {"ending at once", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("the comparison's first read ") + c.name);
        OldTargetElsewhere setup;
        ASSERT_TRUE(setup.mounted());
        const InjectorRecord injector;
        const StartedRun run = start_restock_on_pipe(
            setup.dir().path(),
            injector.options({"RESTOCK_FAULT_KIND=read", "RESTOCK_FAULT_AT=" + std::to_string(first_read_),
                              "RESTOCK_FAULT_ERRNO=" + std::to_string(c.error)}));
        bool ended = false;
        const RunResult result = finish_within(run, 20, ended);

        EXPECT_TRUE(ended) << "the run did not end";
        EXPECT_EQ(injector.read().fired, 1u);
        EXPECT_EQ(result.status, c.status) << result.out;
        EXPECT_TRUE(outcome_is_safe(setup.dir(), result));
        if (c.status == 1) {
            EXPECT_EQ(result.out, OPEN_FAILED);
            EXPECT_EQ(setup.dir().read(TARGET), *setup.dir().old_target());
        }
    }
}

// Held at the second open of stock.dbf, another file of other bytes and the
// same size is renamed over it on the same file system: what that open
// reaches is not the file the run holds, so nothing is compared and the run
// is refused; the file it holds keeps its bytes. A FIFO renamed there is
// opened without waiting for a writer, and refused alike.
TEST_F(ComparedTarget, FileRenamedOverStockDbfBeforeItsSecondOpenRefusesTheRun)
{
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a file of other bytes");
        OldTargetElsewhere setup;
        ASSERT_TRUE(setup.mounted());
        ScratchDir& dir = setup.dir();
        const InjectorRecord injector;
        const StartedRun run = start_paused_in(dir, injector, "open", static_cast<int>(reader_open_));

        const std::string old_file = dir.file(std::string("elsewhere/") + OLD_TARGET_ELSEWHERE);
        fs::create_hard_link(old_file, dir.file("elsewhere/held.dbf"));
        const std::string other = random_bytes(COMPARED_SIZES[0], 95);
        if (fifo)
            ASSERT_EQ(mkfifo(dir.file("elsewhere/other.dbf").c_str(), 0600), 0);
        else
            dir.write("elsewhere/other.dbf", other);
        fs::rename(dir.file("elsewhere/other.dbf"), old_file);
        injector.resume();
        const RunResult result = finish_restock(run);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, OPEN_FAILED);
        EXPECT_TRUE(dir.pieces_intact());
        if (fifo) {
            EXPECT_TRUE(fs::is_fifo(old_file));
        } else {
            EXPECT_EQ(dir.read(TARGET), other);
        }
        EXPECT_EQ(dir.read("elsewhere/held.dbf"), *dir.old_target()) << "the file the run held was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedDuringRun, testing::ValuesIn(CHANGE_CASES),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

}  // namespace
