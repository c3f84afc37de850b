// Runs that cannot complete: each must say why, end with status 1 and leave
// every piece exactly as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

const std::string OLD_TARGET = "an older stock.dbf that must survive";

void make_pieces(ScratchDir& dir, std::size_t a, std::size_t b, std::size_t c)
{
    dir.write_pieces(random_bytes(a, 21), random_bytes(b, 22), random_bytes(c, 23));
}

// The line on standard error is checked as the Linux build words it: a
// Windows build gives the system's reasons in Windows' words.
bool words_as_on_linux()
{
    return !tool_under_test().windows;
}

// ---- a piece that is not there ----

struct MissingCase {
    int piece;
    bool target_exists;
};

class MissingPiece : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingPiece, FailsToOpenAndChangesNothing)
{
    const MissingCase& c = GetParam();
    ScratchDir dir;
    make_pieces(dir, 5000, 6000, 7000);
    fs::remove(dir.file(PIECE_NAMES[c.piece]));
    if (c.target_exists)
        dir.write(TARGET, OLD_TARGET);

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    if (words_as_on_linux()) {
        EXPECT_EQ(run.err, error_line(PIECE_NAMES[c.piece], std::string("No such file or directory") +
                                                                (c.target_exists ? REBUILT_ALREADY : "")));
    }
    for (int i = 0; i < 3; ++i) {
        if (i != c.piece) {
            EXPECT_EQ(dir.read(PIECE_NAMES[i]), dir.piece(i)) << PIECE_NAMES[i];
        }
    }
    if (c.target_exists) {
        EXPECT_EQ(dir.read(TARGET), OLD_TARGET);
    } else {
        EXPECT_FALSE(dir.exists(TARGET));
    }
}

INSTANTIATE_TEST_SUITE_P(EachPiece, MissingPiece,
                         testing::Values(MissingCase{0, true}, MissingCase{1, true}, MissingCase{2, true},
                                         MissingCase{1, false}),
                         [](const testing::TestParamInfo<MissingCase>& info) {
                             return std::string("piece_") + "abc"[info.param.piece] +
                                    (info.param.target_exists ? "_with_old_target" : "_without_target");
                         });

// ---- a target that must not be opened for writing ----

struct RefusedTargetCase {
    const char* name;
    // Prepares stock.dbf and says whether the run must drop privileges.
    bool (*prepare)(const ScratchDir& dir);
    // Checks stock.dbf afterwards.
    void (*check)(const ScratchDir& dir);
    const char* reason;  // why stock.dbf was refused, after "restock: stock.dbf: "
};

bool make_directory_target(const ScratchDir& dir)
{
    fs::create_directory(dir.file(TARGET));
    return false;
}

void check_directory_target(const ScratchDir& dir)
{
    EXPECT_TRUE(fs::is_directory(dir.file(TARGET)));
}

void write_read_only_target(const ScratchDir& dir)
{
    dir.write(TARGET, OLD_TARGET);
    fs::permissions(dir.file(TARGET), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// For a user whom the permission binds.
bool make_read_only_target(const ScratchDir& dir)
{
    write_read_only_target(dir);
    if (running_as_root()) {
        dir.give_to_unprivileged();
        return true;
    }
    return false;
}

// Root may write to any file; the tool refuses it all the same.
bool make_read_only_target_for_whoever_runs(const ScratchDir& dir)
{
    write_read_only_target(dir);
    return false;
}

void check_old_target(const ScratchDir& dir)
{
    EXPECT_EQ(dir.read(TARGET), OLD_TARGET);
}

template <int PIECE>
bool hard_link_target(const ScratchDir& dir)
{
    fs::create_hard_link(dir.file(PIECE_NAMES[PIECE]), dir.file(TARGET));
    return false;
}

template <int PIECE>
bool symlink_target(const ScratchDir& dir)
{
    fs::create_symlink(PIECE_NAMES[PIECE], dir.file(TARGET));
    return false;
}

template <int PIECE>
void check_hard_link(const ScratchDir& dir)
{
    EXPECT_TRUE(fs::equivalent(dir.file(TARGET), dir.file(PIECE_NAMES[PIECE])));
}

template <int PIECE>
void check_symlink(const ScratchDir& dir)
{
    EXPECT_EQ(fs::read_symlink(dir.file(TARGET)), PIECE_NAMES[PIECE]);
}

// The tool itself refuses a read-only file to root; anyone else cannot open
// it at all.
const RefusedTargetCase REFUSED_TARGET_CASES[] = {
    {"directory", make_directory_target, check_directory_target, "is a folder"},
    {"read_only", make_read_only_target, check_old_target, "Permission denied"},
    {"read_only_even_for_root", make_read_only_target_for_whoever_runs, check_old_target,
     running_as_root() ? "is marked read-only" : "Permission denied"},
    {"hard_link_to_piece_a", hard_link_target<0>, check_hard_link<0>, "is stocka.dbf under another name"},
    {"hard_link_to_piece_c", hard_link_target<2>, check_hard_link<2>, "is stockc.dbf under another name"},
    {"symlink_to_piece_a", symlink_target<0>, check_symlink<0>, "is stocka.dbf under another name"},
    {"symlink_to_piece_b", symlink_target<1>, check_symlink<1>, "is stockb.dbf under another name"},
};

class RefusedTarget : public testing::TestWithParam<RefusedTargetCase> {};

TEST_P(RefusedTarget, FailsToOpenAndChangesNothing)
{
    ScratchDir dir;
    make_pieces(dir, 3000, 40000, 512);
    RunOptions options;
    options.unprivileged = GetParam().prepare(dir);

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    if (words_as_on_linux()) {
        EXPECT_EQ(run.err, error_line(TARGET, GetParam().reason));
    }
    EXPECT_TRUE(dir.pieces_intact());
    GetParam().check(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTarget, testing::ValuesIn(REFUSED_TARGET_CASES),
                         [](const testing::TestParamInfo<RefusedTargetCase>& info) {
                             return info.param.name;
                         });

// ---- runs refused before anything is changed ----

// What a case holds while the run goes: a lock, a mount and the program
// that serves it. Released when the case ends, whatever happened.
struct Held {
    int locked = -1;
    std::unique_ptr<PassthroughMount> mount;
    std::string skip_reason;  // set when the case cannot be made here

    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        if (locked >= 0)
            close(locked);
    }
};

struct RefusalCase {
    const char* name;
    bool on_windows;  // the case means the same to a Windows build
    // Prepares the folder, which holds the pieces and an old stock.dbf.
    void (*prepare)(ScratchDir& dir, RunOptions& options, Held& held);
    // All that standard error shows: the refusal's line; null where it
    // goes into a piece, which the check of the pieces shows untouched.
    const char* errors;
};

void make_folder_piece_b(ScratchDir& dir, RunOptions&, Held&)
{
    fs::remove(dir.file("stockb.dbf"));
    fs::create_directory(dir.file("stockb.dbf"));
}

// A database program's lock: fcntl on the whole file, held by this process.
void lock_target_as_a_database_would(ScratchDir& dir, RunOptions&, Held& held)
{
    held.locked = open(dir.file(TARGET).c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole_file = {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    if (held.locked < 0 || fcntl(held.locked, F_SETLK, &whole_file) != 0)
        held.skip_reason = std::string("cannot lock stock.dbf: ") + std::strerror(errno);
}

// What `flock stock.dbf …` (or `flock -s`, for a shared lock) and programs
// that lock with flock hold. A reader's shared lock keeps a writer out too.
template <int KIND>
void lock_target_with_flock(ScratchDir& dir, RunOptions&, Held& held)
{
    held.locked = open(dir.file(TARGET).c_str(), O_RDONLY | O_CLOEXEC);
    if (held.locked < 0 || flock(held.locked, KIND | LOCK_NB) != 0)
        held.skip_reason = std::string("cannot lock stock.dbf: ") + std::strerror(errno);
}

void errors_appended_to_piece_c(ScratchDir&, RunOptions& options, Held&)
{
    options.error_file = "stockc.dbf";
    options.append_error = true;
}

// stock.dbf leads to piece a through a FUSE passthrough of the folder that
// numbers its own inodes: neither the device nor the inode matches.
void alias_piece_a_through_fuse(ScratchDir& dir, RunOptions&, Held& held)
{
    fs::create_directory(dir.file("mnt"));
    held.mount = std::make_unique<PassthroughMount>(dir.path(), dir.file("mnt"));
    held.skip_reason = held.mount->why_not();
    if (held.skip_reason.empty()) {
        fs::remove(dir.file(TARGET));
        fs::create_symlink("mnt/stocka.dbf", dir.file(TARGET));
    }
}

// The same with a piece a of several chunks of the 64 KiB in which the
// bytes are compared, none of them like another: each chunk of stock.dbf
// must be held against the same chunk of the piece.
void alias_large_piece_a_through_fuse(ScratchDir& dir, RunOptions& options, Held& held)
{
    const std::string piece_b = dir.piece(1);
    const std::string piece_c = dir.piece(2);
    dir.write_pieces(random_bytes(200000, 24), piece_b, piece_c);
    alias_piece_a_through_fuse(dir, options, held);
}

const RefusalCase REFUSAL_CASES[] = {
    {"folder_as_piece_b", true, make_folder_piece_b, "restock: stockb.dbf: is a folder\n"},
    {"target_locked_by_fcntl", false, lock_target_as_a_database_would,
     "restock: stock.dbf: locked by another program\n"},
    {"target_locked_by_flock", false, lock_target_with_flock<LOCK_EX>,
     "restock: stock.dbf: locked with flock, by another restock run or another program\n"},
    {"target_locked_by_shared_flock", false, lock_target_with_flock<LOCK_SH>,
     "restock: stock.dbf: locked with flock, by another restock run or another program\n"},
    {"errors_appended_to_piece_c", true, errors_appended_to_piece_c, nullptr},
    {"target_is_piece_a_through_fuse", true, alias_piece_a_through_fuse,
     "restock: stock.dbf: is stocka.dbf under another name\n"},
    {"target_is_a_large_piece_a_through_fuse", true, alias_large_piece_a_through_fuse,
     "restock: stock.dbf: is stocka.dbf under another name\n"},
};

class RefusedRun : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedRun, SaysItCannotOpenAndChangesNothing)
{
    const RefusalCase& c = GetParam();
    if (tool_under_test().windows && !c.on_windows)
        GTEST_SKIP() << "a case of Linux file systems and locks";
    ScratchDir dir;
    make_pieces(dir, 40000, 3000, 512);
    dir.write_old_target(OLD_TARGET);
    RunOptions options;
    Held held;
    c.prepare(dir, options, held);
    if (!held.skip_reason.empty())
        GTEST_SKIP() << held.skip_reason;
    const bool aliased = fs::is_symlink(dir.file(TARGET));

    RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    if (words_as_on_linux() && c.errors != nullptr) {
        EXPECT_EQ(run.err, c.errors);
    }
    for (int i = 0; i < 3; ++i) {
        if (fs::is_regular_file(dir.file(PIECE_NAMES[i]))) {
            EXPECT_EQ(dir.read(PIECE_NAMES[i]), dir.piece(i)) << PIECE_NAMES[i];
        }
    }
    if (aliased) {
        EXPECT_EQ(fs::read_symlink(dir.file(TARGET)), "mnt/stocka.dbf");
    } else {
        EXPECT_EQ(dir.read(TARGET), OLD_TARGET);
    }
    if (fs::is_regular_file(dir.file("stockb.dbf"))) {
        EXPECT_TRUE(outcome_is_safe(dir, run));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRun, testing::ValuesIn(REFUSAL_CASES),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---- writes that fail part way ----

// Runs the tool under a file size limit of `limit` bytes, as `ulimit -f`
// sets it: the promise holds, and a failure shows in the piece whose bytes
// pass the limit, before the next piece's line.
void expect_write_limit_kept(const std::size_t (&sizes)[3], std::int64_t limit)
{
    SCOPED_TRACE("stock.dbf limited to " + std::to_string(limit) + " bytes");
    ScratchDir dir;
    make_pieces(dir, sizes[0], sizes[1], sizes[2]);
    RunOptions options;
    options.file_size_limit = limit;

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_TRUE(outcome_is_safe(dir, run));
    int failing = 0;
    for (std::int64_t end = 0; failing < 3; ++failing) {
        end += static_cast<std::int64_t>(sizes[failing]);
        if (end > limit)
            break;
    }
    if (failing == 3) {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        return;
    }
    EXPECT_EQ(run.status, 1);
    if (words_as_on_linux()) {
        EXPECT_EQ(run.err, error_line(TARGET, "File too large"));
    }
    EXPECT_NE(run.out.find(piece_line(PIECE_NAMES[failing])), std::string::npos)
        << "the run failed before the piece that passes the limit:\n"
        << run.out;
    if (failing < 2) {
        EXPECT_EQ(run.out.find(piece_line(PIECE_NAMES[failing + 1])), std::string::npos)
            << "the failure was not reported before the next piece:\n"
            << run.out;
    }
    // Every byte up to the limit reached the file, and every total due for
    // them was printed before the message.
    ASSERT_TRUE(dir.exists(TARGET));
    EXPECT_EQ(dir.read(TARGET).size(), static_cast<std::size_t>(limit));
    EXPECT_EQ(run.out, transcript_until_write_failure(sizes, limit) + WRITE_FAILED);
}

struct WriteLimitCase {
    const char* name;
    std::size_t sizes[3];
    std::int64_t limit;
};

const WriteLimitCase WRITE_LIMIT_CASES[] = {
    {"inside_first_piece", {100000, 1000, 1000}, 70000},
    {"inside_second_piece", {40000, 100000, 5000}, 90000},
    {"inside_small_second_piece", {1000, 3000, 1000}, 2000},
    {"at_end_of_second_piece", {32768, 32768, 32768}, 65535},
    {"inside_third_piece", {65536, 65536, 65536}, 140000},
};

class WriteLimit : public testing::TestWithParam<WriteLimitCase> {};

TEST_P(WriteLimit, IsReportedBeforeTheNextPieceAndKeepsThePieces)
{
    expect_write_limit_kept(GetParam().sizes, GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLimit, testing::ValuesIn(WRITE_LIMIT_CASES),
                         [](const testing::TestParamInfo<WriteLimitCase>& info) { return info.param.name; });

// Writes made to fail at and around every piece edge, block edge and
// progress edge of one set of pieces.
TEST(WriteLimit, AtEveryEdgeKeepsThePromise)
{
    const std::size_t sizes[3] = {33000, 32768, 1500};
    const std::int64_t end_a = 33000, end_b = end_a + 32768, end_c = end_b + 1500;
    const std::int64_t edges[] = {0, 512, 1024, 32768, end_a, end_a + 512, 65536, end_b, end_c};
    int tried = 0;
    for (const std::int64_t edge : edges)
        for (std::int64_t limit = std::max<std::int64_t>(edge - 1, 0); limit <= edge + 1; ++limit) {
            expect_write_limit_kept(sizes, limit);
            ++tried;
        }
    std::cout << "write limits tried: " << tried << "\n";
}

TEST(WriteFailure, FullDeviceIsReportedWhenTheBufferIsWrittenOut)
{
    ScratchDir dir;
    make_pieces(dir, 10, 20, 30);
    fs::create_symlink("/dev/full", dir.file(TARGET));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, piece_line("stocka.dbf") + WRITE_FAILED);
    EXPECT_EQ(run.err, error_line(TARGET, "No space left on device"));
    EXPECT_TRUE(dir.pieces_intact());
}

// A transcript that cannot be written never decides the outcome: a log
// already past the file size limit takes no more, and the run completes.
TEST(WriteLimit, OnTheLogAloneDoesNotStopTheRun)
{
    ScratchDir dir;
    make_pieces(dir, 3000, 2000, 1000);
    dir.write("restock.log", std::string(20000, 'x'));
    RunOptions options;
    options.file_size_limit = 10000;
    options.output_file = "restock.log";
    options.append_output = true;

    const RunResult run = run_restock(dir.path(), options);

    // The transcript went nowhere, so the rest is checked here; only the
    // line on standard error says so.
    EXPECT_EQ(run.status, 0);
    if (words_as_on_linux()) {
        EXPECT_EQ(run.err, error_line("standard output", "File too large"));
    }
    EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    EXPECT_TRUE(dir.pieces_gone());
    EXPECT_EQ(dir.read("restock.log"), std::string(20000, 'x'));
}

// ---- a piece that is not a finished file ----

// A file of /proc says it has no bytes and then gives some: what was copied
// is not known to be the piece.
TEST(UnfinishedPiece, WhoseSizeIsNotItsLengthIsAReadError)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a case of Linux's /proc";
    ScratchDir dir;
    make_pieces(dir, 100, 200, 300);
    fs::remove(dir.file("stockb.dbf"));
    fs::create_symlink("/proc/version", dir.file("stockb.dbf"));
    ASSERT_EQ(fs::file_size(dir.file("stockb.dbf")), 0u);

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              piece_line("stocka.dbf") + piece_line("stockb.dbf") + "\n*** Error reading stockb.dbf *** \n");
    EXPECT_EQ(run.err, error_line("stockb.dbf", "changed while it was copied"));
    EXPECT_EQ(dir.read("stocka.dbf"), dir.piece(0));
    EXPECT_EQ(dir.read("stockc.dbf"), dir.piece(2));
    EXPECT_TRUE(fs::is_symlink(dir.file("stockb.dbf")));
}

// ---- a piece that cannot be deleted ----

class UndeletablePiece : public testing::TestWithParam<int> {};

TEST_P(UndeletablePiece, StaysWhileTheRunSucceedsAndTheOthersGo)
{
    const int kept = GetParam();
    ScratchDir dir;
    make_pieces(dir, 70000, 1000, 512);
    RunOptions options;
    if (tool_under_test().windows) {
        // Windows will not delete a read-only file.
        fs::permissions(dir.file(PIECE_NAMES[kept]),
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    } else {
        if (!running_as_root())
            GTEST_SKIP() << "needs root to make a piece that the tool's user cannot delete";
        // In a sticky folder a user may delete only the files that user
        // owns: the tool runs unprivileged and the kept piece stays root's.
        dir.give_to_unprivileged();
        ASSERT_EQ(chown(dir.path().c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        ASSERT_EQ(chown(dir.file(PIECE_NAMES[kept]).c_str(), 0, 0), 0);
        options.unprivileged = true;
    }

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run, kept));
    EXPECT_TRUE(dir.exists(PIECE_NAMES[kept]));
}

INSTANTIATE_TEST_SUITE_P(EachPiece, UndeletablePiece, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string("piece_") + "abc"[info.param];
                         });

}  // namespace
