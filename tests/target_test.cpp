// stock.dbf, whatever it is: made new under any umask, an old file of any
// mode, a device or a FIFO that keeps no bytes, deep in folders or behind
// links; each run completes and its folder entry is made durable.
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
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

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
    FifoReader reader(dir.file(TARGET));

    const RunResult run = run_restock(dir.path());
    const std::string received = reader.received();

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

}  // namespace
