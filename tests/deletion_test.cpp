// The end of a complete run: which pieces go, and which stay because
// something else has a claim on them or the file system says no.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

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

// ---- what a killed run may leave behind ----

std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A run killed between moving a piece aside and deleting it leaves the
// piece under a private name, and the next run puts it back. Where it
// cannot (the piece's name is taken, or two such names hold one piece), it
// says where the piece lies and leaves it there. An empty file at such a
// name is the mark of a run killed before it moved the piece, and goes.
TEST(LeftBehind, PieceUnderAPrivateNameIsPutBackOrNamed)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    const std::string pieces[3] = {random_bytes(3000, 34), random_bytes(2000, 35), random_bytes(1000, 36)};
    const std::string left = "a piece a killed run had moved aside";
    const struct {
        const char* name;
        bool piece_b_there;
        std::vector<std::pair<std::string, std::string>> left_behind;  // name, bytes
        bool completes;
        std::string told;  // on standard error
    } cases[] = {
        {"piece b only under a private name", false, {{".stockb.dbf.restock-4242", pieces[1]}}, true, ""},
        {"an empty file beside piece b", true, {{".stockb.dbf.restock-4242", ""}}, true, ""},
        {"piece b under a private name, and an empty one of c's",
         false,
         {{".stockb.dbf.restock-4242", pieces[1]}, {".stockc.dbf.restock-4242", ""}},
         true,
         ""},
        {"a file beside piece b",
         true,
         {{".stockb.dbf.restock-4242", left}},
         true,
         error_line(".stockb.dbf.restock-4242",
                    "stockb.dbf set aside by a stopped run, not put back: stockb.dbf is there")},
        {"two private names of piece b",
         false,
         {{".stockb.dbf.restock-4242", pieces[1]}, {".stockb.dbf.restock-4243", left}},
         false,
         error_line(".stockb.dbf.restock-4242",
                    "stockb.dbf set aside by a stopped run, not put back: it is one "
                    "of 2 such names of stockb.dbf") +
             error_line(".stockb.dbf.restock-4243",
                        "stockb.dbf set aside by a stopped run, not put back: it is "
                        "one of 2 such names of stockb.dbf") +
             error_line("stockb.dbf", "No such file or directory")},
        // Names that only look like the private ones are not the tool's.
        {"a name without the leading dot",
         false,
         {{"xstockb.dbf.restock-4242", pieces[1]}},
         false,
         error_line("stockb.dbf", "No such file or directory")},
        {"a name with another mark",
         false,
         {{".stockb.dbf.orig", pieces[1]}},
         false,
         error_line("stockb.dbf", "No such file or directory")},
        {"a folder at a private name",
         false,
         {{".stockb.dbf.restock-4242/", ""}},
         false,
         error_line("stockb.dbf", "No such file or directory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write_pieces(pieces[0], pieces[1], pieces[2]);
        if (!c.piece_b_there)
            fs::remove(dir.file("stockb.dbf"));
        // A name that ends in a slash is a folder.
        for (const auto& [name, bytes] : c.left_behind)
            if (name.back() == '/')
                fs::create_directory(dir.file(name));
            else
                dir.write(name, bytes);

        const RunResult run = run_restock(dir.path());

        if (c.completes) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, expected_transcript(3000, 2000, 1000));
            EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
            EXPECT_TRUE(dir.pieces_gone());
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, OPEN_FAILED);
            EXPECT_FALSE(dir.exists(TARGET));
        }
        // A line for each name, in the order the folder lists them.
        EXPECT_EQ(sorted_lines(run.err), sorted_lines(c.told));
        for (const auto& [name, bytes] : c.left_behind) {
            const bool stays = !c.told.empty();
            EXPECT_EQ(dir.exists(name), stays) << name;
            if (stays && name.back() == '/') {
                EXPECT_TRUE(fs::is_directory(dir.file(name))) << name;
            } else if (stays) {
                EXPECT_EQ(dir.read(name), bytes) << name;
            }
        }
    }
}

// More names set aside than a run looks at (a folder where many runs were
// killed): none is moved or lost, and each one looked at is named.
TEST(LeftBehind, ManyPrivateNamesOfOnePieceAreNamedAndStay)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    ScratchDir dir;
    dir.write_pieces(random_bytes(3000, 40), random_bytes(2000, 41), random_bytes(1000, 42));
    fs::remove(dir.file("stockc.dbf"));
    const int names = 20;
    for (int i = 1; i <= names; ++i)
        dir.write(".stockc.dbf.restock-" + std::to_string(i), "left by run " + std::to_string(i));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    std::vector<std::string> lines;
    for (std::size_t from = 0, to; (to = run.err.find('\n', from)) != std::string::npos; from = to + 1)
        lines.push_back(run.err.substr(from, to - from));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back() + "\n", error_line("stockc.dbf", "No such file or directory"));
    EXPECT_GE(lines.size(), 2u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("restock: .stockc.dbf.restock-", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find("not put back"), std::string::npos) << lines[i];
    }
    for (int i = 1; i <= names; ++i)
        EXPECT_EQ(dir.read(".stockc.dbf.restock-" + std::to_string(i)), "left by run " + std::to_string(i));
    EXPECT_FALSE(dir.exists("stockc.dbf"));
}

// While another program holds a lock on stock.dbf, even a shared one, a
// piece under a private name may be a run's at work: it is left there, and
// named.
TEST(LeftBehind, PieceUnderAPrivateNameIsLeftWhileStockDbfIsLocked)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    ScratchDir dir;
    dir.write_pieces(random_bytes(3000, 37), random_bytes(2000, 38), random_bytes(1000, 39));
    fs::rename(dir.file("stockb.dbf"), dir.file(".stockb.dbf.restock-4242"));
    dir.write_old_target("an old stock.dbf");
    const int holder = open(dir.file(TARGET).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);

    const RunResult run = run_restock(dir.path());
    close(holder);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err,
              error_line(".stockb.dbf.restock-4242",
                         "stockb.dbf set aside by a run, left to it: stock.dbf is locked with flock, by "
                         "another restock run or another program") +
                  error_line("stockb.dbf", std::string("No such file or directory") + REBUILT_ALREADY));
    EXPECT_EQ(dir.read(".stockb.dbf.restock-4242"), dir.piece(1));
    EXPECT_FALSE(dir.exists("stockb.dbf"));
    EXPECT_EQ(dir.read(TARGET), "an old stock.dbf");
}

// ---- pieces that another program may still write ----

// Writes through a shared mapping whose page is already dirty change
// neither the size nor the times of the file; the mapping keeps the file
// open for writing, so a piece mapped so is no finished file.
TEST(MappedPiece, WrittenThroughASharedMappingIsAReadError)
{
    ScratchDir dir;
    dir.write_pieces(random_bytes(70000, 43), random_bytes(40000, 44), random_bytes(9000, 45));
    const int fd = open(dir.file("stockb.dbf").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* const mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* const bytes = static_cast<char*>(mapped);
    bytes[0] = 'x';  // dirties the page: the last write that the times see
    std::string piece_b = dir.piece(1);
    piece_b[0] = 'x';
    piece_b[1] = 'y';

    bytes[1] = 'y';  // seen by no size or time

    const RunResult run = run_restock(dir.path());
    munmap(mapped, 4096);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, piece_line("stocka.dbf") + "32768 65536 " + piece_line("stockb.dbf") +
                           "\n*** Error reading stockb.dbf *** \n");
    EXPECT_EQ(run.err, error_line("stockb.dbf", "open for writing in another program"));
    EXPECT_EQ(dir.read("stocka.dbf"), dir.piece(0));
    EXPECT_EQ(dir.read("stockb.dbf"), piece_b);
    EXPECT_EQ(dir.read("stockc.dbf"), dir.piece(2));
}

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
