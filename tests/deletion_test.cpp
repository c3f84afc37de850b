// The end of a complete run: exactly the pieces that were copied go, and
// those stay that something else has a claim on or the file system keeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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
#include <utility>
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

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

// ---- pieces that are other names of one another ----

struct HardLinkCase {
    const char* name;
    int linked;  // this piece is made a hard link of
    int to;      // this one
    bool all_three;
};

const HardLinkCase HARD_LINK_CASES[] = {
    {"b_of_a", 1, 0, false},
    {"c_of_a", 2, 0, false},
    {"c_of_b", 2, 1, false},
    {"all_three_one_file", 1, 0, true},
};

class HardLinkedPieces : public testing::TestWithParam<HardLinkCase> {};

// Deleting one name moves the shared file's change time; that change is
// the run's own, so the other names go too.
TEST_P(HardLinkedPieces, AreAllDeleted)
{
    const HardLinkCase& c = GetParam();
    ScratchDir dir;
    std::string pieces[3] = {random_bytes(40000, 31), random_bytes(5000, 32), random_bytes(700, 33)};
    pieces[c.linked] = pieces[c.to];
    if (c.all_three)
        pieces[2] = pieces[0];
    dir.write_pieces(pieces[0], pieces[1], pieces[2]);
    fs::remove(dir.file(PIECE_NAMES[c.linked]));
    fs::create_hard_link(dir.file(PIECE_NAMES[c.to]), dir.file(PIECE_NAMES[c.linked]));
    if (c.all_three) {
        fs::remove(dir.file(PIECE_NAMES[2]));
        fs::create_hard_link(dir.file(PIECE_NAMES[0]), dir.file(PIECE_NAMES[2]));
    }

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir, run));
    EXPECT_TRUE(dir.pieces_gone());
}

INSTANTIATE_TEST_SUITE_P(Cases, HardLinkedPieces, testing::ValuesIn(HARD_LINK_CASES),
                         [](const testing::TestParamInfo<HardLinkCase>& info) { return info.param.name; });

// ---- permissions that bind the tool's user ----

// Pieces that belong to someone else can be read and, in the user's own
// folder, deleted, though the user may not take a lease on them to learn
// whether another program writes them: that question is then not asked.
TEST(OthersPieces, InTheUsersFolderAreDeleted)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to make pieces that belong to another user";
    ScratchDir dir;
    dir.write_pieces(random_bytes(3000, 37), random_bytes(2000, 38), random_bytes(1000, 39));
    ASSERT_EQ(chown(dir.path().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
    RunOptions options;
    options.unprivileged = true;

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(outcome_is_safe(dir, run));
}

// stock.dbf is a link to a link in a folder that the user may search but
// not read, or a link out of such a working folder: only the folder that
// holds the rebuilt file is read, to be synced.
struct SearchOnlyCase {
    const char* name;
    const char* link;         // what stock.dbf leads to, from the working folder
    const char* search_only;  // the folder of mode 0711 (or 0333: write and search)
    mode_t mode;
};

const SearchOnlyCase SEARCH_ONLY_CASES[] = {
    {"folder_on_the_way", "../passage/next.dbf", "passage", 0711},
    {"working_folder", "../out/stock.dbf", "work", 0333},
};

class SearchOnlyFolder : public testing::TestWithParam<SearchOnlyCase> {};

TEST_P(SearchOnlyFolder, OnTheWayToStockDbfDoesNotFailTheRun)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run the tool as a user whom the permission binds";
    const SearchOnlyCase& c = GetParam();
    ScratchDir dir;
    const std::string top = dir.path();
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    // The passage stays root's: its mode binds the tool's user.
    fs::create_directory(top + "/passage");
    for (const char* folder : {"work", "out"}) {
        fs::create_directory(top + "/" + folder);
        ASSERT_EQ(chown((top + "/" + folder).c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
    }
    dir.descend("work");
    dir.write_pieces(random_bytes(3000, 40), random_bytes(2000, 41), random_bytes(1000, 42));
    fs::create_symlink(c.link, dir.file(TARGET));
    fs::create_symlink("../out/stock.dbf", top + "/passage/next.dbf");
    dir.give_to_unprivileged();
    const std::string restricted = top + "/" + c.search_only;
    ASSERT_EQ(chmod(restricted.c_str(), c.mode), 0);
    RunOptions options;
    options.unprivileged = true;

    const RunResult run = run_restock(dir.path(), options);
    chmod(restricted.c_str(), 0755);

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, expected_transcript(3000, 2000, 1000));
    EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    EXPECT_TRUE(dir.pieces_gone());
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchOnlyFolder, testing::ValuesIn(SEARCH_ONLY_CASES),
                         [](const testing::TestParamInfo<SearchOnlyCase>& info) { return info.param.name; });

}  // namespace
