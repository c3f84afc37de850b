// Ways a user could lose data without any fault of the disk: standard
// output aimed at one of the tool's files, a broken pipe, a read-only or
// aliased stock.dbf, a piece replaced during the run, two runs at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

const std::string OLD_TARGET = "an older stock.dbf that must survive";

void make_pieces(ScratchDir& dir)
{
    dir.write_pieces(random_bytes(70000, 91), random_bytes(33000, 92), random_bytes(900, 93));
}

// ---- standard output or error aimed at one of the four files ----

struct RedirectCase {
    const char* name;
    const char* output;   // the file standard output goes into, or null for the pipe
    const char* how;      // ">", ">>" or "<>" (read and write, at the start)
    const char* errors;   // the file standard error is added to, "&1" for output's, or null
    const char* missing;  // a piece removed first, or null
    // Which of the four the refusal on standard error says output prints
    // into, where standard error is the pipe.
    const char* printed_into;
};

const RedirectCase REDIRECT_CASES[] = {
    {"into_stock_dbf", "stock.dbf", ">", nullptr, nullptr, "stock.dbf"},
    {"appended_to_stock_dbf", "stock.dbf", ">>", nullptr, nullptr, "stock.dbf"},
    {"appended_to_piece_a", "stocka.dbf", ">>", nullptr, nullptr, "stocka.dbf"},
    {"appended_to_piece_c", "stockc.dbf", ">>", nullptr, nullptr, "stockc.dbf"},
    {"appended_to_piece_a_while_piece_b_is_missing", "stocka.dbf", ">>", nullptr, "stockb.dbf", "stocka.dbf"},
    {"appended_to_piece_c_while_piece_b_is_missing", "stockc.dbf", ">>", nullptr, "stockb.dbf", "stockc.dbf"},
    {"appended_to_piece_b_while_piece_c_is_missing", "stockb.dbf", ">>", nullptr, "stockc.dbf", "stockb.dbf"},
    {"appended_to_stock_dbf_while_piece_c_is_missing", "stock.dbf", ">>", nullptr, "stockc.dbf", "stock.dbf"},
    {"appended_to_another_name_of_piece_b", "linked.dbf", ">>", nullptr, nullptr, "stockb.dbf"},
    {"errors_appended_to_piece_b", nullptr, ">", "stockb.dbf", nullptr, nullptr},
    {"errors_appended_to_stock_dbf_while_piece_c_is_missing", nullptr, ">", "stock.dbf", "stockc.dbf",
     nullptr},
    {"errors_appended_to_piece_a_while_piece_c_is_missing", nullptr, ">", "stocka.dbf", "stockc.dbf",
     nullptr},
    {"both_appended_to_piece_a", "stocka.dbf", ">>", "&1", nullptr, nullptr},
    {"both_over_the_start_of_piece_a", "stocka.dbf", "<>", "&1", nullptr, nullptr},
    {"into_stock_dbf_errors_appended_to_piece_c", "stock.dbf", ">", "stockc.dbf", nullptr, nullptr},
};

class RedirectedOutput : public testing::TestWithParam<RedirectCase> {};

// The refusal is printed on the other stream, or nowhere when both go into
// the files; on standard error, the line that names the file follows it.
TEST_P(RedirectedOutput, IsRefusedAndNothingIsWrittenIntoTheFile)
{
    const RedirectCase& c = GetParam();
    ScratchDir dir;
    make_pieces(dir);
    dir.write_old_target(OLD_TARGET);
    fs::create_hard_link(dir.file("stockb.dbf"), dir.file("linked.dbf"));
    if (c.missing != nullptr)
        fs::remove(dir.file(c.missing));
    const std::string how = c.how;
    RunOptions options;
    if (c.output != nullptr) {
        options.output_file = c.output;
        options.append_output = how == ">>";
        options.output_read_write = how == "<>";
    }
    const bool errors_into_output = c.errors != nullptr && std::string(c.errors) == "&1";
    if (c.errors != nullptr && !errors_into_output) {
        options.error_file = c.errors;
        options.append_error = true;
    }
    options.error_into_output = errors_into_output;
    const std::string untouched = c.output != nullptr ? c.output : c.errors;
    const std::string before = how == ">" && c.output != nullptr ? std::string() : dir.read(untouched);

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 1);
    const bool output_named = c.output != nullptr;
    const bool errors_named = c.errors != nullptr;
    if (!output_named) {
        EXPECT_EQ(run.out, OPEN_FAILED);
    }
    if (!errors_named) {
        EXPECT_EQ(run.err, OPEN_FAILED + error_line("standard output", std::string("is ") + c.printed_into));
    }
    EXPECT_EQ(dir.read(untouched), before) << "the tool printed into " << untouched;
    if (c.errors != nullptr && !errors_into_output && c.output != nullptr) {
        EXPECT_EQ(dir.read(c.errors), c.errors == std::string(TARGET) ? OLD_TARGET : dir.piece(2));
    }
    for (int i = 0; i < 3; ++i) {
        if (c.missing == nullptr || PIECE_NAMES[i] != std::string(c.missing)) {
            EXPECT_EQ(dir.read(PIECE_NAMES[i]), dir.piece(i)) << PIECE_NAMES[i];
        }
    }
    if (how != ">" || c.output == nullptr || std::string(c.output) != TARGET) {
        EXPECT_EQ(dir.read(TARGET), OLD_TARGET);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RedirectedOutput, testing::ValuesIn(REDIRECT_CASES),
                         [](const testing::TestParamInfo<RedirectCase>& info) { return info.param.name; });

TEST(RedirectedOutput, IntoAnotherFileOfTheFolderIsAllowed)
{
    ScratchDir dir;
    make_pieces(dir);
    RunOptions options;
    options.output_file = "restock.log";

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(as_plain_text(dir.read("restock.log")), expected_transcript(70000, 33000, 900));
    EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    EXPECT_TRUE(dir.pieces_gone());
}

// Started with descriptors 0 to 2 closed, the pieces would otherwise be
// opened onto them and one taken for standard output. With standard output
// alone closed (`restock >&-`), the null device put in its place must take
// the transcript, or every write of it fails and the user is told of a
// failure on a stream that was closed on purpose.
TEST(ClosedStandardStreams, RunStillCompletesSilently)
{
    for (const bool output_alone : {false, true}) {
        SCOPED_TRACE(output_alone ? "standard output alone closed" : "all three closed");
        ScratchDir dir;
        make_pieces(dir);
        RunOptions options;
        options.closed_standard_streams = !output_alone;
        options.closed_output = output_alone;

        const RunResult run = run_restock(dir.path(), options);

        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
        EXPECT_TRUE(dir.pieces_gone());
    }
}

// ---- a reader that has gone away ----

class BrokenPipe : public testing::TestWithParam<bool> {};

TEST_P(BrokenPipe, DoesNotDecideTheOutcome)
{
    const bool complete = GetParam();
    ScratchDir dir;
    make_pieces(dir);
    if (!complete)
        fs::remove(dir.file("stockc.dbf"));
    int ends[2];
    int errors[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
    close(ends[0]);

    const pid_t child = start_restock(dir.path(), {}, ends[1], errors[1]);
    close(ends[1]);
    close(errors[1]);
    const std::string printed_on_errors = read_to_end(errors[0]);
    const int status = wait_restock(child);

    // A reader that has gone is no news, as to `cat | head`: a failure's
    // line alone is written.
    if (complete) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(printed_on_errors, "");
        EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
        EXPECT_TRUE(dir.pieces_gone());
    } else {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(printed_on_errors, error_line("stockc.dbf", "No such file or directory"));
        EXPECT_EQ(dir.read("stocka.dbf"), dir.piece(0));
        EXPECT_EQ(dir.read("stockb.dbf"), dir.piece(1));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, BrokenPipe, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "complete" : "missing_piece";
                         });

// ---- stock.dbf made by the run itself ----

// A file the tool creates is its own to write, whatever the umask makes of
// its permission bits.
TEST(CreatedTarget, CompletesUnderAUmaskThatMakesItReadOnly)
{
    ScratchDir dir;
    make_pieces(dir);
    const mode_t saved = umask(0277);
    const RunResult run = run_restock(dir.path());
    umask(saved);

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run));
    EXPECT_EQ(fs::status(dir.file(TARGET)).permissions() & fs::perms::all, fs::perms::owner_read);
}

struct CreatedModeCase {
    const char* name;
    mode_t umask;
    mode_t mode;
};

class CreatedTargetMode : public testing::TestWithParam<CreatedModeCase> {};

// The new file may be read and written by everyone the umask lets, as any
// file a program creates for its user.
TEST_P(CreatedTargetMode, IsWhatTheUmaskLeavesOfReadAndWriteForAll)
{
    ScratchDir dir;
    make_pieces(dir);
    const mode_t saved = umask(GetParam().umask);
    const RunResult run = run_restock(dir.path());
    umask(saved);

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run));
    struct stat status;
    ASSERT_EQ(stat(dir.file(TARGET).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreatedTargetMode,
                         testing::Values(CreatedModeCase{"none", 0, 0666},
                                         CreatedModeCase{"others_write", 002, 0664}),
                         [](const testing::TestParamInfo<CreatedModeCase>& info) { return info.param.name; });

// ---- an old stock.dbf that someone may write ----

struct WritableModeCase {
    const char* name;
    mode_t mode;
};

class WritableOldTarget : public testing::TestWithParam<WritableModeCase> {};

// Root may write any file, so the tool reads the permission bits itself: a
// write bit for anyone, not only for the owner, makes the file writable.
TEST_P(WritableOldTarget, IsReplacedWhenRootRuns)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root, whom the permission bits do not bind";
    ScratchDir dir;
    make_pieces(dir);
    dir.write_old_target(OLD_TARGET);
    ASSERT_EQ(chmod(dir.file(TARGET).c_str(), GetParam().mode), 0);

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir, run));
    struct stat status;
    ASSERT_EQ(stat(dir.file(TARGET).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, WritableOldTarget,
                         testing::Values(WritableModeCase{"group_only", 0464},
                                         WritableModeCase{"others_only", 0446}),
                         [](const testing::TestParamInfo<WritableModeCase>& info) {
                             return info.param.name;
                         });

// ---- a piece that arrives through a FIFO ----

class FifoPiece : public testing::TestWithParam<bool> {};

// The last piece arrives through a FIFO, whose size and times say nothing.
// Left as it is, it is deleted after the run like any piece. When an
// ordinary file is renamed over its name before its writer finishes, that
// file was never copied, so it must stay.
TEST_P(FifoPiece, IsDeletedUnlessReplacedWhileTheRunGoesOn)
{
    const bool replaced = GetParam();
    ScratchDir dir;
    make_pieces(dir);
    const std::string piece_c = dir.piece(2);
    fs::remove(dir.file("stockc.dbf"));
    ASSERT_EQ(mkfifo(dir.file("stockc.dbf").c_str(), 0600), 0);

    const StartedRun run = start_restock_on_pipe(dir.path());
    const int feed = open(dir.file("stockc.dbf").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, piece_c.data(), piece_c.size()), static_cast<ssize_t>(piece_c.size()));
    // Once the FIFO is drained the run is copying piece c, past the checks
    // it makes when it starts (a piece replaced before those is refused).
    for (int unread = 1; unread > 0;) {
        ASSERT_EQ(ioctl(feed, FIONREAD, &unread), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string replacement = "a newer stockc.dbf that was never copied";
    if (replaced) {
        dir.write("new.dbf", replacement);
        fs::rename(dir.file("new.dbf"), dir.file("stockc.dbf"));
    }
    close(feed);
    const RunResult result = finish_restock(run);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected_transcript(70000, 33000, 900));
    EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    EXPECT_FALSE(dir.exists("stocka.dbf"));
    EXPECT_FALSE(dir.exists("stockb.dbf"));
    if (replaced) {
        EXPECT_EQ(dir.read("stockc.dbf"), replacement);
    } else {
        EXPECT_FALSE(dir.exists("stockc.dbf"));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, FifoPiece, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "replaced" : "left_as_it_is";
                         });

// ---- a stock.dbf that keeps no bytes ----

// The copy goes to a device or to whoever reads a FIFO: the run completes,
// but the pieces stay the only copy of the data.
TEST(TargetKeepingNoBytes, DeviceCompletesAndKeepsEveryPiece)
{
    ScratchDir dir;
    make_pieces(dir);
    fs::create_symlink("/dev/null", dir.file(TARGET));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run, EVERY_PIECE_KEPT));
}

// `restock > /dev/null` with stock.dbf leading there too: printing into a
// device changes no file, so this is no output into stock.dbf.
TEST(TargetKeepingNoBytes, DeviceThatOutputGoesToAsWellCompletes)
{
    ScratchDir dir;
    make_pieces(dir);
    fs::create_symlink("/dev/null", dir.file(TARGET));
    RunOptions options;
    options.output_file = "/dev/null";

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir.pieces_intact());
    EXPECT_EQ(fs::read_symlink(dir.file(TARGET)), "/dev/null");
}

// True while the run goes on; it is left for finish_restock to reap.
bool still_running(pid_t child)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// A device holds no contents to guard and is not locked: a second run into
// /dev/null completes while the first is still copying into it. The first
// is held there by its last piece, a FIFO that this test feeds.
TEST(TargetKeepingNoBytes, TwoRunsIntoOneDeviceBothComplete)
{
    const PipeSignalIgnored ignored;
    ScratchDir held_dir;
    ScratchDir second_dir;
    make_pieces(held_dir);
    make_pieces(second_dir);
    const std::string piece_c = held_dir.piece(2);
    fs::remove(held_dir.file("stockc.dbf"));
    ASSERT_EQ(mkfifo(held_dir.file("stockc.dbf").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", held_dir.file(TARGET));
    fs::create_symlink("/dev/null", second_dir.file(TARGET));
    RunOptions options;
    options.output_file = "/dev/null";

    const StartedRun held = start_restock_on_pipe(held_dir.path(), options);
    // Opened without waiting, so that a run that ended before opening its
    // FIFO cannot hold the test.
    int feed = -1;
    while (feed < 0 && still_running(held.child)) {
        feed = open(held_dir.file("stockc.dbf").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (feed < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Once the first half of piece c is drained, the first run has locked
    // whatever it locks and is waiting for the rest.
    const std::size_t half = piece_c.size() / 2;
    bool held_in_piece_c = false;
    if (feed >= 0 && fcntl(feed, F_SETFL, 0) == 0 &&
        write(feed, piece_c.data(), half) == static_cast<ssize_t>(half)) {
        for (int unread = 1; unread > 0 && still_running(held.child);) {
            if (ioctl(feed, FIONREAD, &unread) != 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        held_in_piece_c = still_running(held.child);
    }
    EXPECT_TRUE(held_in_piece_c) << "the first run ended before its last piece";
    const RunResult second =
        held_in_piece_c ? run_restock(second_dir.path(), options) : RunResult{-1, "", ""};
    if (feed >= 0) {
        EXPECT_EQ(write(feed, piece_c.data() + half, piece_c.size() - half),
                  static_cast<ssize_t>(piece_c.size() - half));
        close(feed);
    }
    const RunResult first = finish_restock(held);

    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(held_dir.read("stocka.dbf"), held_dir.piece(0));
    EXPECT_EQ(held_dir.read("stockb.dbf"), held_dir.piece(1));
    EXPECT_EQ(fs::status(held_dir.file("stockc.dbf")).type(), fs::file_type::fifo);
    EXPECT_TRUE(second_dir.pieces_intact());
}

TEST(TargetKeepingNoBytes, FifoWithAReaderCompletesAndKeepsEveryPiece)
{
    ScratchDir dir;
    make_pieces(dir);
    ASSERT_EQ(mkfifo(dir.file(TARGET).c_str(), 0600), 0);
    // Root may write a FIFO that grants writing to no one: only an ordinary
    // file is refused as read-only.
    if (running_as_root()) {
        ASSERT_EQ(chmod(dir.file(TARGET).c_str(), 0444), 0);
    }
    std::string received;
    std::thread reader([&] {
        const int fifo = open(dir.file(TARGET).c_str(), O_RDONLY | O_CLOEXEC);
        if (fifo >= 0)
            received = read_to_end(fifo);
    });

    const RunResult run = run_restock(dir.path());
    reader.join();

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run, EVERY_PIECE_KEPT));
    EXPECT_EQ(received, dir.joined_pieces());
}

// ---- folders that cannot be named by one path ----

// A folder deeper than any path can name, reached through three links of
// ten levels each: the run works from where it stands.
TEST(DeepFolder, BeyondThePathLimitCompletes)
{
    ScratchDir dir;
    const std::string top = dir.path();
    const std::string level(200, 'd');
    std::string stretch;
    for (int i = 0; i < 10; ++i)
        stretch += (i == 0 ? "" : "/") + level;
    for (int link = 0; link < 3; ++link) {
        fs::create_directories(dir.path() + "/" + stretch);
        fs::create_symlink(stretch, dir.file("deeper"));
        dir.descend("deeper");
    }
    ASSERT_GT(3 * 10 * (level.size() + 1), static_cast<std::size_t>(PATH_MAX));
    make_pieces(dir);

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir, run));
    // The folders are too deep for the scratch folder's own cleanup.
    EXPECT_EQ(std::system(("rm -rf " + top + "/" + level).c_str()), 0);
}

// The user may search the working folder but not one above it.
TEST(UnsearchableAncestor, DoesNotStopTheRun)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run the tool as a user whom the permission binds";
    ScratchDir dir;
    fs::create_directories(dir.file("locked/work"));
    const std::string locked = dir.file("locked");
    dir.descend("locked/work");
    make_pieces(dir);
    dir.give_to_unprivileged();
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    RunOptions options;
    options.unprivileged = true;

    const RunResult run = run_restock(dir.path(), options);
    chmod(locked.c_str(), 0700);

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir, run));
}

// ---- where the new entry of stock.dbf is synced ----

// What strace saw of the tool's fsync calls, one path a line.
std::string synced_paths(const std::string& trace)
{
    std::ifstream in(trace);
    std::string line, paths;
    while (std::getline(in, line)) {
        const std::size_t open = line.find("fsync(");
        const std::size_t start = line.find('<', open);
        const std::size_t end = line.find('>', start);
        if (open != std::string::npos && start != std::string::npos && end != std::string::npos &&
            line.find("= 0", end) != std::string::npos)
            paths += line.substr(start + 1, end - start - 1) + "\n";
    }
    return paths;
}

TEST(SymlinkTarget, SyncsTheFolderOfTheFileItLeadsTo)
{
    const char* const strace = STRACE;
    ScratchDir traces;
    const std::string why_not = why_strace_cannot_trace(traces);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;

    ScratchDir dir;
    ScratchDir elsewhere;
    make_pieces(dir);
    // A dangling link: the run creates the file at its end.
    fs::create_symlink(elsewhere.file("rebuilt.dbf"), dir.file(TARGET));
    RunOptions options;
    options.wrapper = {strace, "-f", "-y", "-e", "trace=fsync", "-o", traces.file("trace")};
    // LeakSanitizer cannot work under a tracer; the sanitized build would
    // fail at exit.
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(elsewhere.read("rebuilt.dbf"), dir.joined_pieces());
    const std::string real_elsewhere = fs::canonical(elsewhere.path()).string();
    EXPECT_EQ(synced_paths(traces.file("trace")), real_elsewhere + "/rebuilt.dbf\n" + real_elsewhere + "\n");
}

// Removes a file outside any scratch folder when the test ends, however it
// ends.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd()
    {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// The folder of "/name" is "/" itself, which is synced like any other.
// Each link of a chain is read over the text of the link before the last:
// a shorter text must end where it ends.
TEST(SymlinkTarget, ChainOfEverShorterLinksCompletes)
{
    ScratchDir dir;
    make_pieces(dir);
    fs::create_symlink("a_link_with_a_long_name", dir.file(TARGET));
    fs::create_symlink("bb", dir.file("a_link_with_a_long_name"));
    fs::create_symlink("c", dir.file("bb"));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.read("c"), dir.joined_pieces());
    EXPECT_TRUE(dir.pieces_gone());
}

TEST(SymlinkTarget, ToAFileDirectlyInTheRootFolderCompletes)
{
    if (!running_as_root() || access("/", W_OK) != 0)
        GTEST_SKIP() << "needs root and a writable / to make a file there";
    const std::string rebuilt = "/restock-test-" + std::to_string(getpid()) + ".dbf";
    ASSERT_FALSE(fs::exists(fs::symlink_status(rebuilt))) << rebuilt << " is there already";
    const RemovedAtEnd removed{rebuilt};
    ScratchDir dir;
    make_pieces(dir);
    // A dangling link: the run creates the file.
    fs::create_symlink(rebuilt, dir.file(TARGET));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir, run));
    ASSERT_TRUE(fs::is_regular_file(rebuilt));
    EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
}

// ---- stock.dbf behind a chain of links ----

// The kernel follows at most this many symbolic links in one lookup.
const int KERNEL_LINK_LIMIT = 40;

class TargetBehindLinks : public testing::TestWithParam<int> {};

// stock.dbf is the first of a chain of links, the last of which leads to an
// old file. A chain the kernel follows must be followed to the end when the
// folder is synced as well; one link more cannot be opened at all, and the
// run is refused.
TEST_P(TargetBehindLinks, AreFollowedAsFarAsTheKernelFollowsThem)
{
    const int links = GetParam();
    ScratchDir dir;
    make_pieces(dir);
    dir.write("behind.dbf", OLD_TARGET);
    std::string next = "behind.dbf";
    for (int link = links; link >= 1; --link) {
        const std::string name = link == 1 ? std::string(TARGET) : "link" + std::to_string(link) + ".dbf";
        fs::create_symlink(next, dir.file(name));
        next = name;
    }
    const int opened = open(dir.file(TARGET).c_str(), O_RDONLY | O_CLOEXEC);
    const bool kernel_follows = opened >= 0;
    if (opened >= 0)
        close(opened);
    ASSERT_EQ(kernel_follows, links <= KERNEL_LINK_LIMIT) << "this kernel's limit is not 40 links";

    const RunResult run = run_restock(dir.path());

    if (links <= KERNEL_LINK_LIMIT) {
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(outcome_is_safe(dir, run));
        EXPECT_EQ(dir.read("behind.dbf"), dir.joined_pieces());
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, OPEN_FAILED);
        EXPECT_EQ(run.err, error_line(TARGET, "Too many levels of symbolic links"));
        EXPECT_TRUE(dir.pieces_intact());
        EXPECT_EQ(dir.read("behind.dbf"), OLD_TARGET);
    }
    EXPECT_EQ(fs::read_symlink(dir.file(TARGET)), "link2.dbf");
    EXPECT_EQ(fs::read_symlink(dir.file("link" + std::to_string(links) + ".dbf")), "behind.dbf");
}

INSTANTIATE_TEST_SUITE_P(Chains, TargetBehindLinks, testing::Values(KERNEL_LINK_LIMIT, KERNEL_LINK_LIMIT + 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "_links";
                         });

// ---- how often redirected output is written ----

// How many write calls on standard output strace saw.
int output_writes(const std::string& trace)
{
    std::ifstream in(trace);
    int writes = 0;
    for (std::string line; std::getline(in, line);) {
        // Each line starts with the process id.
        const std::size_t call = line.find_first_not_of("0123456789 ");
        if (call != std::string::npos && line.compare(call, 9, "write(1, ") == 0)
            ++writes;
    }
    return writes;
}

// Into a file, the transcript is written a 64 KiB buffer at a time, and
// what waits is written as each piece's copy begins and with the success
// message, before anything is deleted: one of several KiB reaches the file
// in four writes.
TEST(BufferedOutput, ShorterThanTheBufferIsWrittenAtEachPieceAndAtTheEnd)
{
    ScratchDir traces;
    const std::string why_not = why_strace_cannot_trace(traces);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
    const std::int64_t size = 8 << 20;
    const std::string transcript = expected_transcript(size, size, size);
    ASSERT_GT(transcript.size(), 4096u);
    ASSERT_LT(transcript.size(), 65536u);
    ScratchDir dir;
    dir.write_pieces(random_bytes(size, 31), random_bytes(size, 32), random_bytes(size, 33));
    RunOptions options;
    options.output_file = "restock.log";
    options.wrapper = {STRACE, "-f", "-e", "trace=write", "-o", traces.file("trace")};
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(dir.read("restock.log"), transcript);
    EXPECT_EQ(output_writes(traces.file("trace")), 4);
}

// ---- how far ahead the system reads a piece ----

// Each piece starts with the system told not to read far ahead, and is
// read ahead again once its spans reach 8 MiB: on storage as fast as this
// (the pieces were just written, and are in memory), spans of 128 KiB,
// 512 KiB, 2.5 MiB and then 12.5 MiB, which a piece of 4 MiB reaches before
// its last bytes. A piece of 1 KiB goes in its first span.
TEST(ReadAhead, IsOffAtEachPieceStartAndOnOnceTheSpansReach8MiB)
{
    ScratchDir traces;
    const std::string why_not = why_strace_cannot_trace(traces);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
    const std::int64_t sizes[3] = {4 << 20, 20 << 20, 1024};
    ScratchDir dir;
    dir.write_pieces(random_bytes(sizes[0], 61), random_bytes(sizes[1], 62), random_bytes(sizes[2], 63));
    RunOptions options;
    options.wrapper = {STRACE, "-f", "-y", "-e", "trace=fadvise64", "-o", traces.file("trace")};
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run));
    const std::map<std::string, std::string> expected = {
        {"stocka.dbf", "RANDOM NORMAL"}, {"stockb.dbf", "RANDOM NORMAL"}, {"stockc.dbf", "RANDOM"}};
    EXPECT_EQ(read_ahead_advice(traces.file("trace")), expected);
}

// ---- a piece reached through another mount ----

// A fresh tmpfs holding an overlay, whose upper layer `up` holds the
// pieces: seen through `merged`, each piece shows under another device
// number, with its own inode number, size and times.
class AliasedMount : public testing::Test {
protected:
    void SetUp() override
    {
        if (!running_as_root())
            GTEST_SKIP() << "mounting an overlay needs root";
        if (mount("tmpfs", top_.path().c_str(), "tmpfs", 0, "size=8m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_.push_back(top_.path());
        for (const char* sub : {"up", "low", "work", "merged"})
            fs::create_directory(top_.file(sub));
        const std::string layers =
            "lowerdir=" + top_.file("low") + ",upperdir=" + top_.file("up") + ",workdir=" + top_.file("work");
        if (mount("overlay", top_.file("merged").c_str(), "overlay", 0, layers.c_str()) != 0)
            GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
        mounted_.push_back(top_.file("merged"));
        for (int i = 0; i < 3; ++i)
            std::ofstream(top_.file("up/") + PIECE_NAMES[i], std::ios::binary) << pieces_[i];
    }

    void TearDown() override
    {
        for (auto mount_point = mounted_.rbegin(); mount_point != mounted_.rend(); ++mount_point)
            umount2(mount_point->c_str(), MNT_DETACH);
    }

    std::string read_up(const char* name) const
    {
        std::ifstream in(top_.file("up/") + name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    void expect_pieces_intact() const
    {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(read_up(PIECE_NAMES[i]), pieces_[i]) << PIECE_NAMES[i];
    }

    ScratchDir top_;
    std::vector<std::string> mounted_;
    const std::string pieces_[3] = {random_bytes(5000, 94), random_bytes(600, 95), random_bytes(7, 96)};
};

// stock.dbf as a link through the overlay is still that piece.
TEST_F(AliasedMount, PieceSeenThroughAnOverlayIsRefused)
{
    fs::create_symlink(top_.file("merged/stockb.dbf"), top_.file("up/stock.dbf"));
    ASSERT_NE(fs::status(top_.file("up/stockb.dbf")).type(), fs::file_type::not_found);

    const RunResult run = run_restock(top_.file("up"));

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err, error_line(TARGET, "is stockb.dbf under another name"));
    expect_pieces_intact();
}

// An empty piece a seen through the overlay: no bytes can be compared, so
// only its inode number, size and modification time show that stock.dbf is
// that piece. Emptying it changes nothing, but the pieces copied into it
// would be taken for piece a, which is then no longer the file copied.
TEST_F(AliasedMount, EmptyPieceSeenThroughAnOverlayIsRefused)
{
    std::ofstream(top_.file("up/stocka.dbf"), std::ios::binary | std::ios::trunc);
    fs::create_symlink(top_.file("merged/stocka.dbf"), top_.file("up/stock.dbf"));
    struct stat piece_a;
    struct stat through_overlay;
    ASSERT_EQ(stat(top_.file("up/stocka.dbf").c_str(), &piece_a), 0);
    ASSERT_EQ(stat(top_.file("up/stock.dbf").c_str(), &through_overlay), 0);
    ASSERT_EQ(piece_a.st_size, 0);
    ASSERT_NE(through_overlay.st_dev, piece_a.st_dev) << "the overlay shows the piece under its own device";
    ASSERT_EQ(through_overlay.st_ino, piece_a.st_ino) << "the overlay numbers its files itself";

    const RunResult run = run_restock(top_.file("up"));

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err, error_line(TARGET, "is stocka.dbf under another name"));
    EXPECT_EQ(read_up("stocka.dbf"), "");
    EXPECT_EQ(read_up("stockb.dbf"), pieces_[1]);
    EXPECT_EQ(read_up("stockc.dbf"), pieces_[2]);
}

// `restock >> ../merged/stocka.dbf` would print into piece a.
TEST_F(AliasedMount, OutputIntoAPieceThroughAnOverlayIsRefused)
{
    RunOptions options;
    options.output_file = "../merged/stocka.dbf";
    options.append_output = true;

    const RunResult run = run_restock(top_.file("up"), options);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, OPEN_FAILED + error_line("standard output", "is stocka.dbf"));
    expect_pieces_intact();
    EXPECT_FALSE(fs::exists(top_.file("up/stock.dbf")));
}

// An old stock.dbf on another file system, of a piece's size but with other
// bytes, is no piece: it is replaced, and the pieces go.
TEST_F(AliasedMount, OldFileOfAPiecesSizeOnAnotherFileSystemIsReplaced)
{
    ScratchDir elsewhere;
    elsewhere.write(TARGET, random_bytes(pieces_[1].size(), 97));
    fs::create_symlink(elsewhere.file(TARGET), top_.file("up/stock.dbf"));

    const RunResult run = run_restock(top_.file("up"));

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(elsewhere.read(TARGET), pieces_[0] + pieces_[1] + pieces_[2]);
    for (const char* piece : PIECE_NAMES)
        EXPECT_FALSE(fs::exists(top_.file("up/") + piece)) << piece;
}

// The same with a piece larger than the chunk of 64 KiB in which the bytes
// are compared: the old file is that piece in its first bytes, the whole of
// the first chunk and more, and not after them.
struct LaterDifferenceCase {
    const char* name;
    std::size_t size;
    std::size_t first_different;
};

class AliasedMountLargePiece : public AliasedMount,
                               public testing::WithParamInterface<LaterDifferenceCase> {};

TEST_P(AliasedMountLargePiece, OldFileDifferingPastTheFirstChunkIsReplaced)
{
    const std::string large_b = random_bytes(GetParam().size, 98);
    std::ofstream(top_.file("up/stockb.dbf"), std::ios::binary | std::ios::trunc) << large_b;
    std::string old = large_b;
    for (std::size_t at = GetParam().first_different; at < old.size(); ++at)
        old[at] = static_cast<char>(old[at] ^ 0x5a);
    ScratchDir elsewhere;
    elsewhere.write(TARGET, old);
    fs::create_symlink(elsewhere.file(TARGET), top_.file("up/stock.dbf"));

    const RunResult run = run_restock(top_.file("up"));

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(elsewhere.read(TARGET) == pieces_[0] + large_b + pieces_[2])
        << "stock.dbf is not the pieces joined";
    for (const char* piece : PIECE_NAMES)
        EXPECT_FALSE(fs::exists(top_.file("up/") + piece)) << piece;
}

// The second case's last byte is a chunk of its own.
INSTANTIATE_TEST_SUITE_P(
    Differences, AliasedMountLargePiece,
    testing::Values(LaterDifferenceCase{"from_the_second_chunk", 200000, 100000},
                    LaterDifferenceCase{"in_the_last_byte_alone", 2 * 65536 + 1, 2 * 65536}),
    [](const testing::TestParamInfo<LaterDifferenceCase>& info) { return info.param.name; });

// ---- old files that hold a piece's bytes or cannot be read ----

class CopyOfAPiece : public testing::TestWithParam<int> {};

// Two files on one file system are one file only if they have one inode:
// a copy of a piece there is an old stock.dbf like any other, replaced,
// however alike their bytes.
TEST_P(CopyOfAPiece, OnTheSameFileSystemIsReplaced)
{
    ScratchDir dir;
    make_pieces(dir);
    dir.write_old_target(dir.piece(GetParam()));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir, run));
    EXPECT_EQ(run.out, expected_transcript(70000, 33000, 900));
}

INSTANTIATE_TEST_SUITE_P(EachPiece, CopyOfAPiece, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string("piece_") + "abc"[info.param];
                         });

// An old stock.dbf of a piece's size on another file system, which the
// tool's user may write but not read: it might be that piece seen through a
// mount that numbers its own inodes, and its bytes cannot say otherwise.
TEST(UnreadableOldTarget, OfAPiecesSizeOnAnotherFileSystemIsRefused)
{
    ScratchTmpfs other;
    if (!other.why_not().empty())
        GTEST_SKIP() << other.why_not();
    ScratchDir dir;
    make_pieces(dir);
    other.dir.write(TARGET, dir.piece(1));
    const std::string old_target = other.dir.file(TARGET);
    ASSERT_EQ(chown(old_target.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
    ASSERT_EQ(chmod(old_target.c_str(), 0200), 0);
    fs::create_symlink(old_target, dir.file(TARGET));
    dir.give_to_unprivileged();
    RunOptions options;
    options.unprivileged = true;

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err, error_line(TARGET, "is stockb.dbf under another name"));
    EXPECT_TRUE(dir.pieces_intact());
    EXPECT_EQ(fs::read_symlink(dir.file(TARGET)), old_target);
    EXPECT_TRUE(other.dir.read(TARGET) == dir.piece(1)) << "the old stock.dbf was changed";
    struct stat status;
    ASSERT_EQ(stat(old_target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0200u);
}

// On two fresh tmpfs mounts piece a and a file on the other have the same
// inode number, and that file is given piece a's modification time: only
// its size shows it is another file. Whether output is appended to it, or
// it is an old stock.dbf that stock.dbf leads to, it is no piece, and the
// run completes.
class InodeTwinOnAnotherFileSystem : public testing::TestWithParam<bool> {};

TEST_P(InodeTwinOnAnotherFileSystem, WithAPiecesTimeButNotItsSizeIsNoPiece)
{
    const bool as_target = GetParam();
    ScratchTmpfs pieces;
    ScratchTmpfs others;
    if (!pieces.why_not().empty())
        GTEST_SKIP() << pieces.why_not();
    if (!others.why_not().empty())
        GTEST_SKIP() << others.why_not();
    ScratchDir& dir = pieces.dir;
    make_pieces(dir);
    const std::string earlier = "an earlier file of another size\n";
    others.dir.write("twin", earlier);
    const std::string twin = others.dir.file("twin");
    struct stat piece_a;
    struct stat before;
    ASSERT_EQ(stat(dir.file("stocka.dbf").c_str(), &piece_a), 0);
    ASSERT_EQ(stat(twin.c_str(), &before), 0);
    if (before.st_ino != piece_a.st_ino)
        GTEST_SKIP() << "the fresh mounts numbered their files differently: inode " << before.st_ino
                     << " and " << piece_a.st_ino;
    const struct timespec times[2] = {piece_a.st_atim, piece_a.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, twin.c_str(), times, 0), 0);
    ASSERT_NE(before.st_dev, piece_a.st_dev);
    ASSERT_NE(before.st_size, piece_a.st_size);
    RunOptions options;
    if (as_target) {
        fs::create_symlink(twin, dir.file(TARGET));
    } else {
        options.output_file = twin;
        options.append_output = true;
    }

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    const std::string transcript = expected_transcript(70000, 33000, 900);
    if (as_target) {
        EXPECT_EQ(run.out, transcript);
        EXPECT_TRUE(others.dir.read("twin") == dir.joined_pieces()) << "stock.dbf is not the pieces joined";
    } else {
        EXPECT_EQ(others.dir.read("twin"), earlier + transcript);
        EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    }
    EXPECT_TRUE(dir.pieces_gone());
}

INSTANTIATE_TEST_SUITE_P(Uses, InodeTwinOnAnotherFileSystem, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "old_stock_dbf" : "log_output_is_appended_to";
                         });

// ---- two runs at once ----

// Started together on the same pieces, one run rebuilds the file and the
// other is refused, whichever wins; never both, and the file is whole.
TEST(TwoRuns, StartedTogetherOneCompletesAndTheFileIsWhole)
{
    const std::size_t size = 8 << 20;
    const std::string pieces[3] = {random_bytes(size, 97), random_bytes(size, 98),
                                   random_bytes(size + 5, 99)};
    const int rounds = 6;
    int refused_while_the_other_ran = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchDir dir;
        dir.write_pieces(pieces[0], pieces[1], pieces[2]);
        const StartedRun runs[2] = {start_restock_on_pipe(dir.path()), start_restock_on_pipe(dir.path())};
        // The pipes hold the short transcripts whole, so the runs never
        // wait for this reader; which run ends first is noted.
        int statuses[2];
        int first_to_end = -1;
        for (int ended = 0; ended < 2; ++ended) {
            int status = 0;
            const pid_t child = wait(&status);
            ASSERT_GT(child, 0);
            const int i = child == runs[0].child ? 0 : 1;
            statuses[i] = exit_status(status);
            if (first_to_end < 0)
                first_to_end = i;
        }
        const std::string printed[2] = {as_plain_text(read_to_end(runs[0].output)),
                                        as_plain_text(read_to_end(runs[1].output))};
        close(runs[0].errors);
        close(runs[1].errors);
        const int winner = statuses[0] == 0 ? 0 : 1;
        EXPECT_EQ(statuses[winner], 0);
        EXPECT_EQ(statuses[1 - winner], 1);
        EXPECT_EQ(printed[1 - winner], OPEN_FAILED);
        EXPECT_EQ(printed[winner], expected_transcript(size, size, size + 5));
        EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
        for (int i = 0; i < 3; ++i) {
            // Windows cannot delete a piece that the other run holds open
            // at that moment: it stays, intact.
            if (tool_under_test().windows && dir.exists(PIECE_NAMES[i])) {
                EXPECT_EQ(dir.read(PIECE_NAMES[i]), dir.piece(i));
            } else {
                EXPECT_FALSE(dir.exists(PIECE_NAMES[i])) << PIECE_NAMES[i];
            }
        }
        // A run that ended first was refused while the other was at work,
        // not because the pieces were already gone.
        if (first_to_end == 1 - winner)
            ++refused_while_the_other_ran;
    }
    std::cout << refused_while_the_other_ran << " of " << rounds
              << " rounds had a run refused while the other ran\n";
    EXPECT_GT(refused_while_the_other_ran, 0) << "the runs never overlapped, so the lock was not tried";
}

}  // namespace
