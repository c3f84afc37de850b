// Runs that are refused before the copy: a piece missing, a stock.dbf that
// cannot be written, a lock held, a second run. Each says why, ends with
// status 1 and leaves every file exactly as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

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
    // The passthrough numbers its own inodes: only the bytes tell, and a
    // copy on another store would hold the same.
    {"target_is_piece_a_through_fuse", true, alias_piece_a_through_fuse,
     "restock: stock.dbf: may be stocka.dbf under another name, or a copy of it on another store: if it is a "
     "copy, delete stock.dbf and run again\n"},
    {"target_is_a_large_piece_a_through_fuse", true, alias_large_piece_a_through_fuse,
     "restock: stock.dbf: may be stocka.dbf under another name, or a copy of it on another store: if it is a "
     "copy, delete stock.dbf and run again\n"},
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

}  // namespace
