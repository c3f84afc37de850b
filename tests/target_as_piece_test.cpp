// A stock.dbf that is one of the pieces under another name (an overlay, a
// bind mount, a copy) is never written: the tool tells it apart from a file
// that only looks like a piece, which it replaces.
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

// What the run says where only the bytes could tell a piece seen through
// another mount from a copy of it.
const std::string MAY_BE_COPY_OF_A =
    "may be stocka.dbf under another name, or a copy of it on another store: "
    "if it is a copy, delete stock.dbf and run again";
const std::string MAY_BE_COPY_OF_B =
    "may be stockb.dbf under another name, or a copy of it on another store: "
    "if it is a copy, delete stock.dbf and run again";

// Pieces reached through symbolic links to another store, beside an old
// stock.dbf that holds piece a's bytes, as a run that failed right after
// piece a leaves: its bytes cannot tell a copy from piece a seen through a
// mount, so the run refuses, says it may be a copy and how to go on, and
// the run after the user deletes it completes, deleting the links.
TEST(CopyOfAPieceOnAnotherStore, IsNamedAsMaybeACopyAndDeletingItLetsTheRunComplete)
{
    ScratchTmpfs other;
    if (!other.why_not().empty())
        GTEST_SKIP() << other.why_not();
    make_pieces(other.dir);
    ScratchDir dir;
    for (const char* name : PIECE_NAMES)
        fs::create_symlink(other.dir.file(name), dir.file(name));
    dir.write(TARGET, other.dir.piece(0));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err, error_line(TARGET, MAY_BE_COPY_OF_A));
    EXPECT_TRUE(dir.read(TARGET) == other.dir.piece(0)) << "stock.dbf";
    EXPECT_TRUE(other.dir.pieces_intact());

    fs::remove(dir.file(TARGET));
    const RunResult again = run_restock(dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, expected_transcript(70000, 33000, 900));
    EXPECT_TRUE(dir.read(TARGET) == other.dir.joined_pieces()) << "stock.dbf";
    // The links go; the files they led to are no names of this folder. A
    // Windows build under Wine meets a Unix link as the file it leads to,
    // which is no Windows user's case.
    if (!tool_under_test().windows) {
        EXPECT_TRUE(dir.pieces_gone());
        EXPECT_TRUE(other.dir.pieces_intact());
    }
}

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
    EXPECT_EQ(run.err, error_line(TARGET, MAY_BE_COPY_OF_B));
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

}  // namespace
