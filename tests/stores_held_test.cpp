// What the stores users keep dBASE files on do by their nature, met at an
// exact point of a run through the fault injector: a store that refuses to
// cut stock.dbf through a descriptor that only writes (a Windows share
// through smbnetfs), and stores whose times cannot show a rewrite (FAT32 and
// exFAT through their FUSE drivers, and the passthrough imitating them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "injector.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

const char NO_INJECTOR[] = "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";

const StorePlace PLAIN_DISK = {"plain_disk", false, ImageStore::FAT32, {}, false};
const StorePlace REFUSING_TRUNCATE = {"refusing", false, ImageStore::FAT32, {false, true, 0}, false};

// A place: a plain scratch folder for the plain disk, the store otherwise.
struct Place {
    explicit Place(const StorePlace& place)
    {
        if (&place != &PLAIN_DISK)
            store = std::make_unique<ScratchStorePlace>(place);
    }
    std::string why_not() const { return store ? store->why_not() : ""; }
    ScratchDir& dir() { return store ? store->dir() : plain; }

    ScratchDir plain;
    std::unique_ptr<ScratchStorePlace> store;
};

// ---- stock.dbf emptied another way, and a created one gone on a refusal ----

struct EmptyingCase {
    const char* name;
    const StorePlace* place;
    int failing_truncate;  // which truncate call the injector fails, 0 for none
    int error;             // with this error
    int older_size;        // the size of an older stock.dbf there before the run, -1 for none
    bool completes;
    const char* reason;  // told on standard error when the run fails
};

const EmptyingCase EMPTYING_CASES[] = {
    // The store refuses the cut through the run's descriptor; its name
    // opened again for reading and writing takes it.
    {"store_refuses_the_first_way", &REFUSING_TRUNCATE, 0, 0, 200000, true, ""},
    // Any store: the first way fails as a failing disk would, the second
    // takes it.
    {"first_way_fails_on_a_plain_disk", &PLAIN_DISK, 1, EIO, 200000, true, ""},
    // Both ways refused: the reason is the second refusal, not the store's
    // EIO; a stock.dbf the run made goes, an older one stays as it was,
    // even an empty one.
    {"both_ways_refused_none_before", &REFUSING_TRUNCATE, 2, EPERM, -1, false, "Operation not permitted"},
    {"both_ways_refused_older_stays", &REFUSING_TRUNCATE, 2, EPERM, 200000, false, "Operation not permitted"},
    {"both_ways_refused_older_empty_stays", &REFUSING_TRUNCATE, 2, EPERM, 0, false,
     "Operation not permitted"},
};

class EmptyingTarget : public testing::TestWithParam<EmptyingCase> {};

TEST_P(EmptyingTarget, TakesAnotherWayOrFailsLeavingNoTargetItMade)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    const EmptyingCase& c = GetParam();
    Place place(*c.place);
    if (!place.why_not().empty())
        GTEST_SKIP() << place.why_not();
    ScratchDir& dir = place.dir();
    make_pieces(dir);
    if (c.older_size >= 0)
        dir.write_old_target(random_bytes(static_cast<std::size_t>(c.older_size), 5));
    const InjectorRecord injector;
    std::vector<std::string> settings;
    if (c.failing_truncate > 0)
        settings = {"RESTOCK_FAULT_KIND=truncate", "RESTOCK_FAULT_AT=" + std::to_string(c.failing_truncate),
                    "RESTOCK_FAULT_ERRNO=" + std::to_string(c.error)};

    const RunResult run = run_restock(dir.path(), injector.options(settings));

    if (c.completes) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_transcript(70000, 33000, 900));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces()) << "stock.dbf";
        EXPECT_TRUE(dir.pieces_gone());
        return;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err, error_line(TARGET, c.reason));
    EXPECT_TRUE(dir.pieces_intact());
    if (c.older_size >= 0)
        EXPECT_TRUE(dir.exists(TARGET) && dir.read(TARGET) == *dir.old_target()) << "the older stock.dbf";
    else
        EXPECT_FALSE(dir.exists(TARGET));
    // Nothing is left in the way of the next run, on a store that now lets
    // it empty stock.dbf.
    const RunResult again = run_restock(dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, expected_transcript(70000, 33000, 900));
    EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces()) << "stock.dbf";
    EXPECT_TRUE(dir.pieces_gone());
}

INSTANTIATE_TEST_SUITE_P(Stores, EmptyingTarget, testing::ValuesIn(EMPTYING_CASES),
                         [](const testing::TestParamInfo<EmptyingCase>& info) { return info.param.name; });

// A stock.dbf the run made, into which another run wrote before this one
// held it (one that failed and kept the pieces), is no longer the run's
// own empty file: where emptying it fails both ways, it stays as that run
// left it.
TEST(EmptyingTargetByName, FailingBothWaysLeavesAMadeTargetThatAnotherRunWrote)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    ScratchStorePlace place(REFUSING_TRUNCATE);
    if (!place.why_not().empty())
        GTEST_SKIP() << place.why_not();
    ScratchDir& dir = place.dir();
    make_pieces(dir);
    const std::string left = dir.piece(0).substr(0, 5000);
    pid_t held = 0;
    const RunResult run = run_held_in(
        dir.path(), "truncate", 1, [&](pid_t) { dir.write(TARGET, left); },
        {"RESTOCK_FAULT_KIND=truncate", "RESTOCK_FAULT_AT=2", "RESTOCK_FAULT_ERRNO=" + std::to_string(EPERM)},
        held);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err, error_line(TARGET, "Operation not permitted"));
    EXPECT_TRUE(dir.read(TARGET) == left) << "stock.dbf";
    EXPECT_TRUE(dir.pieces_intact());
}

// The name stock.dbf leads to another file by the time the store's refusal
// sends the run to it: that file is not cut, and the user is told that
// stock.dbf was replaced.
TEST(EmptyingTargetByName, LeavesAFileRenamedOverItMeanwhile)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    ScratchStorePlace place(REFUSING_TRUNCATE);
    if (!place.why_not().empty())
        GTEST_SKIP() << place.why_not();
    ScratchDir& dir = place.dir();
    make_pieces(dir);
    dir.write_old_target(OLD_TARGET);
    pid_t held = 0;
    const RunResult run = run_held_in(
        dir.path(), "truncate", 1,
        [&](pid_t) { dir.replace_target("a newer stock.dbf put there meanwhile"); }, {}, held);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err, error_line(TARGET, "renamed over or removed during the run"));
    EXPECT_EQ(dir.read(TARGET), "a newer stock.dbf put there meanwhile");
    EXPECT_TRUE(dir.pieces_intact());
}

// ---- a rewrite that the store's times cannot show ----

// Rewrites the piece in place at its size and puts its modification time
// back, as a rewrite within one tick of a coarse clock shows it; `unseen`
// tells that its identity, size and times are then as they were.
std::string rewrite_within_a_tick(ScratchDir& dir, int index, bool& unseen)
{
    const std::string path = dir.file(PIECE_NAMES[index]);
    struct stat before = {};
    EXPECT_EQ(stat(path.c_str(), &before), 0);
    // Its last byte, which a comparison that stops one byte short misses.
    std::string bytes = dir.piece(index);
    bytes.back() = static_cast<char>(bytes.back() ^ 0x55);
    const int file = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(file, 0);
    EXPECT_EQ(pwrite(file, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(file);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
    struct stat after = {};
    EXPECT_EQ(stat(path.c_str(), &after), 0);
    unseen = after.st_ino == before.st_ino && after.st_size == before.st_size &&
             after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
             after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
             after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
    return bytes;
}

// The first call that reads piece c, by the kernel or through the buffer:
// the run is then copying it, past the ends of pieces a and b.
std::pair<const char*, std::uint64_t> first_read_of_piece_c(const ScratchDir& dir)
{
    const InjectorRecord clean;
    EXPECT_EQ(run_restock(dir.path(), clean.options({})).status, 0);
    for (const LoggedCall& call : logged_calls(clean.read()))
        if (call.file == "stockc.dbf" && (call.kind == FAULT_READ || call.kind == FAULT_COPY))
            return {FAULT_KIND_NAMES[call.kind], call.nth};
    return {"read", 0};
}

const time_t SETTLED_SECOND = 1767225600;  // 2026-01-01 00:00:00 UTC

struct RewriteCase {
    const char* name;
    bool during_copy;  // while piece c is copied; otherwise after the copy, before any deletion
    int piece;         // the piece rewritten: the first, at the start of stock.dbf, or one further on
};

const RewriteCase REWRITE_CASES[] = {{"piece_a_during_the_copy", true, 0},
                                     {"piece_b_before_the_deletions", false, 1}};

class RewriteWithinATick : public testing::TestWithParam<std::tuple<StorePlace, RewriteCase>> {};

// A piece rewritten after its bytes reached stock.dbf stays with its new
// bytes, under its name, whatever the store's times show: stock.dbf holds
// the old ones. On a store with coarse times the rewrite is unseen by its
// times (checked first), so the bytes decide. The run completes, as a check
// before a deletion keeps a piece quietly; the next run stops on the first
// piece that is gone and leaves the rewritten one as it is.
TEST_P(RewriteWithinATick, KeepsThePieceWithTheNewBytes)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    const StorePlace& store = std::get<0>(GetParam());
    const RewriteCase& c = std::get<1>(GetParam());
    ScratchStorePlace place(store);
    if (!place.why_not().empty())
        GTEST_SKIP() << place.why_not();
    ScratchDir& dir = place.dir();
    make_pieces(dir);
    std::pair<const char*, std::uint64_t> pause = {"fsync", 1};
    if (c.during_copy) {
        // Found in a clean run, whose pieces are then made anew (fusefat
        // cannot write a file again once it has been cut to nothing).
        pause = first_read_of_piece_c(dir);
        fs::remove(dir.file(TARGET));
        make_pieces(dir);
    }
    const auto [kind, at] = pause;
    ASSERT_GT(at, 0u);
    // The piece's times are set to a moment well past, on an even second,
    // so that every cache of them agrees before the run.
    const char* const name = PIECE_NAMES[c.piece];
    const struct timespec settled[2] = {{SETTLED_SECOND, 0}, {SETTLED_SECOND, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file(name).c_str(), settled, 0), 0) << std::strerror(errno);
    const std::string joined = dir.joined_pieces();
    std::string rewritten;
    bool unseen = false;
    pid_t held = 0;
    const RunResult run = run_held_in(
        dir.path(), kind, at, [&](pid_t) { rewritten = rewrite_within_a_tick(dir, c.piece, unseen); }, {},
        held);
    if (store.coarse_times) {
        ASSERT_TRUE(unseen) << "the rewrite shows in the piece's times here";
    }

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_transcript(70000, 33000, 900));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir.read(TARGET) == joined) << "stock.dbf";
    EXPECT_TRUE(dir.read(name) == rewritten) << name;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dir.exists(PIECE_NAMES[i]), i == c.piece) << PIECE_NAMES[i];
    EXPECT_EQ(hidden_names(dir), std::vector<std::string>{});

    const RunResult again = run_restock(dir.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, OPEN_FAILED);
    const char* const first_gone = PIECE_NAMES[c.piece == 0 ? 1 : 0];
    EXPECT_EQ(again.err, error_line(first_gone, std::string("No such file or directory") + REBUILT_ALREADY));
    EXPECT_TRUE(dir.read(TARGET) == joined) << "stock.dbf";
    EXPECT_TRUE(dir.read(name) == rewritten) << name;
}

const StorePlace REWRITE_PLACES[] = {
    STORE_PLACES[0], STORE_PLACES[1], STORE_PLACES[2],
    STORE_PLACES[5], STORE_PLACES[6], {"passthrough", false, ImageStore::FAT32, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Stores, RewriteWithinATick,
                         testing::Combine(testing::ValuesIn(REWRITE_PLACES),
                                          testing::ValuesIn(REWRITE_CASES)),
                         [](const testing::TestParamInfo<std::tuple<StorePlace, RewriteCase>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Where no lease watches the claimed piece (the passthrough's file changed
// behind it, in the folder it shows), the piece may be cut short between
// its claim and the comparison: the comparison's read then ends early,
// which tells no match, and the piece keeps what is left of it.
TEST(ComparedPiece, CutShortBeforeItsComparisonStays)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << NO_INJECTOR;
    ScratchPassthrough fuse({false, false, 1});
    if (!fuse.why_not().empty())
        GTEST_SKIP() << fuse.why_not();
    ScratchDir& dir = fuse.dir;
    make_pieces(dir);
    // The comparison's first read of piece b, found in a clean run.
    const InjectorRecord clean;
    ASSERT_EQ(run_restock(dir.path(), clean.options({})).status, 0);
    std::uint64_t read_of_b = 0;
    for (const LoggedCall& call : logged_calls(clean.read()))
        if (read_of_b == 0 && call.kind == FAULT_READ && call.file.rfind(".stockb.dbf.restock-", 0) == 0)
            read_of_b = call.nth;
    ASSERT_GT(read_of_b, 0u) << "piece b was never compared";
    fs::remove(dir.file(TARGET));
    make_pieces(dir);
    const std::string joined = dir.joined_pieces();
    const std::string real = dir.path() + "/../real/";
    pid_t held = 0;
    const RunResult run = run_held_in(
        dir.path(), "read", read_of_b,
        [&](pid_t pid) {
            EXPECT_EQ(truncate((real + ".stockb.dbf.restock-" + std::to_string(pid)).c_str(), 1000), 0)
                << std::strerror(errno);
        },
        {}, held);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_transcript(70000, 33000, 900));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir.read(TARGET) == joined) << "stock.dbf";
    EXPECT_TRUE(dir.read("stockb.dbf") == dir.piece(1).substr(0, 1000)) << "piece b";
    EXPECT_FALSE(dir.exists("stocka.dbf"));
    EXPECT_FALSE(dir.exists("stockc.dbf"));
    EXPECT_EQ(hidden_names(dir), std::vector<std::string>{});
}

}  // namespace
