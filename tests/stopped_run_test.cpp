// Stopped runs: a run killed or interrupted at any moment keeps every piece,
// the next run finishes the job, and a piece a stopped run left under a
// private name is put back or named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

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

// Every entry of the folder but stock.dbf, with the bytes of each file;
// a folder reads as "<folder>".
std::map<std::string, std::string> folder_contents(const ScratchDir& dir)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name != TARGET)
            contents[name] = entry.is_directory() ? "<folder>" : dir.read(name);
    }
    return contents;
}

using Files = std::map<std::string, std::string>;

// Two sets of three pieces: the one a stopped run joined into stock.dbf,
// and a newer one that arrives afterwards.
const std::string OLD_SET[3] = {random_bytes(3000, 34), random_bytes(2000, 35), random_bytes(1000, 36)};
const std::string NEW_SET[3] = {random_bytes(3100, 44), random_bytes(2100, 45), random_bytes(1100, 46)};
const std::string OLD_JOINED = OLD_SET[0] + OLD_SET[1] + OLD_SET[2];
const std::string NOT_IN_TARGET = "stock.dbf and the pieces here do not show that it belongs with them";

std::string not_put_back(const std::string& private_name, const std::string& piece, const std::string& why)
{
    return error_line(private_name, piece + " set aside by a stopped run, not put back: " + why);
}

enum LeftoverOutcome {
    REBUILT,             // a complete run over the three pieces
    REBUILT_WITH_NEW_B,  // the same, with piece b of the newer set
    REBUILT_WITHOUT_B,   // the same, with an empty piece b
    FINISHED,            // the stopped run's deletions finished: the success message alone
    REFUSED              // fopen failed.
};

struct LeftoverCase {
    const char* name;
    std::optional<std::string> target;  // stock.dbf before the run; none where unset
    Files before;  // the rest of the folder; "=NAME" makes a hard link to NAME, "->PATH" a symbolic link
    LeftoverOutcome outcome;
    std::string told;  // standard error
    Files after;       // the folder after the run, stock.dbf aside
};

void set_up(const ScratchDir& dir, const LeftoverCase& c)
{
    if (c.target)
        dir.write(TARGET, *c.target);
    for (const auto& [name, bytes] : c.before)
        if (bytes == "<folder>")
            fs::create_directory(dir.file(name));
        else if (bytes.rfind('=', 0) != 0 && bytes.rfind("->", 0) != 0)
            dir.write(name, bytes);
    for (const auto& [name, bytes] : c.before)
        if (bytes.rfind("->", 0) == 0)
            fs::create_symlink(bytes.substr(2), dir.file(name));
        else if (bytes.rfind('=', 0) == 0)
            fs::create_hard_link(dir.file(bytes.substr(1)), dir.file(name));
}

// A piece under a private name is used again only where stock.dbf holds it
// as the stopped run left it: every earlier piece gone and stock.dbf ending
// with it and the pieces after it (the run had only the deletions left,
// which this run finishes), or all three there and making up stock.dbf
// exactly (it goes back under its own name, and the run goes on). Any
// other is named and stays as it is, and the run goes on as if it were
// not there. A name that holds nothing of its own beside its piece (the
// same file, the same bytes, the empty file that reserves a name) goes.
// One more run finds nothing left to change.
TEST(LeftBehind, PieceUnderAPrivateNameIsUsedOnlyWhereStockDbfHoldsIt)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    const std::string b_aside = ".stockb.dbf.restock-4242";
    const std::string c_aside = ".stockc.dbf.restock-4242";
    const std::string missing_a =
        error_line("stocka.dbf", std::string("No such file or directory") + REBUILT_ALREADY);
    const LeftoverCase cases[] = {
        {"killed while deleting a: all three there, stock.dbf complete",
         OLD_JOINED,
         {{".stocka.dbf.restock-4242", OLD_SET[0]}, {"stockb.dbf", OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}},
         REBUILT,
         "",
         {}},
        {"killed while deleting b: a deleted",
         OLD_JOINED,
         {{b_aside, OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}},
         FINISHED,
         "",
         {}},
        {"killed while deleting c: a and b deleted", OLD_JOINED, {{c_aside, OLD_SET[2]}}, FINISHED, "", {}},
        {"b and c set aside, a deleted",
         OLD_JOINED,
         {{b_aside, OLD_SET[1]}, {c_aside, OLD_SET[2]}},
         FINISHED,
         "",
         {}},
        {"b and c set aside beside a, stock.dbf complete",
         OLD_JOINED,
         {{"stocka.dbf", OLD_SET[0]}, {b_aside, OLD_SET[1]}, {c_aside, OLD_SET[2]}},
         REBUILT,
         "",
         {}},
        {"an empty piece set aside, the rest gone",
         OLD_SET[0] + OLD_SET[1],
         {{c_aside, ""}},
         FINISHED,
         "",
         {}},
        // A newer set arriving one file at a time beside an older piece.
        {"old b beside new a and new c",
         OLD_JOINED,
         {{"stocka.dbf", NEW_SET[0]}, {b_aside, OLD_SET[1]}, {"stockc.dbf", NEW_SET[2]}},
         REFUSED,
         not_put_back(b_aside, "stockb.dbf", NOT_IN_TARGET) +
             error_line("stockb.dbf", std::string("No such file or directory") + REBUILT_ALREADY),
         {{"stocka.dbf", NEW_SET[0]}, {b_aside, OLD_SET[1]}, {"stockc.dbf", NEW_SET[2]}}},
        {"old b beside new a and the old c",
         OLD_JOINED,
         {{"stocka.dbf", NEW_SET[0]}, {b_aside, OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}},
         REFUSED,
         not_put_back(b_aside, "stockb.dbf", NOT_IN_TARGET) +
             error_line("stockb.dbf", std::string("No such file or directory") + REBUILT_ALREADY),
         {{"stocka.dbf", NEW_SET[0]}, {b_aside, OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}}},
        {"old b beside new c, a deleted",
         OLD_JOINED,
         {{b_aside, OLD_SET[1]}, {"stockc.dbf", NEW_SET[2]}},
         REFUSED,
         not_put_back(b_aside, "stockb.dbf", NOT_IN_TARGET) + missing_a,
         {{b_aside, OLD_SET[1]}, {"stockc.dbf", NEW_SET[2]}}},
        {"old c beside new a and new b",
         OLD_JOINED,
         {{"stocka.dbf", NEW_SET[0]}, {"stockb.dbf", NEW_SET[1]}, {c_aside, OLD_SET[2]}},
         REFUSED,
         not_put_back(c_aside, "stockc.dbf", NOT_IN_TARGET) +
             error_line("stockc.dbf", std::string("No such file or directory") + REBUILT_ALREADY),
         {{"stocka.dbf", NEW_SET[0]}, {"stockb.dbf", NEW_SET[1]}, {c_aside, OLD_SET[2]}}},
        {"c set aside beside a, b gone (no run leaves that)",
         OLD_JOINED,
         {{"stocka.dbf", OLD_SET[0]}, {c_aside, OLD_SET[2]}},
         REFUSED,
         not_put_back(c_aside, "stockc.dbf", NOT_IN_TARGET) +
             error_line("stockb.dbf", std::string("No such file or directory") + REBUILT_ALREADY),
         {{"stocka.dbf", OLD_SET[0]}, {c_aside, OLD_SET[2]}}},
        {"all three there, stock.dbf holding more than them",
         "more" + OLD_JOINED,
         {{".stocka.dbf.restock-4242", OLD_SET[0]}, {"stockb.dbf", OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}},
         REFUSED,
         not_put_back(".stocka.dbf.restock-4242", "stocka.dbf", NOT_IN_TARGET) +
             error_line("stocka.dbf", std::string("No such file or directory") + REBUILT_ALREADY),
         {{".stocka.dbf.restock-4242", OLD_SET[0]}, {"stockb.dbf", OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}}},
        {"no stock.dbf at all",
         std::nullopt,
         {{"stocka.dbf", OLD_SET[0]}, {b_aside, OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}},
         REFUSED,
         not_put_back(b_aside, "stockb.dbf", NOT_IN_TARGET) +
             error_line("stockb.dbf", "No such file or directory"),
         {{"stocka.dbf", OLD_SET[0]}, {b_aside, OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}}},
        // Names beside the piece's own.
        {"an empty file beside piece b",
         std::nullopt,
         {{"stocka.dbf", OLD_SET[0]}, {"stockb.dbf", OLD_SET[1]}, {b_aside, ""}, {"stockc.dbf", OLD_SET[2]}},
         REBUILT,
         "",
         {}},
        {"piece a set aside beside an empty reservation of b's name",
         OLD_JOINED,
         {{".stocka.dbf.restock-4242", OLD_SET[0]},
          {"stockb.dbf", OLD_SET[1]},
          {b_aside, ""},
          {"stockc.dbf", OLD_SET[2]}},
         REBUILT,
         "",
         {}},
        {"a second name of piece b",
         std::nullopt,
         {{"stocka.dbf", OLD_SET[0]},
          {"stockb.dbf", OLD_SET[1]},
          {b_aside, "=stockb.dbf"},
          {"stockc.dbf", OLD_SET[2]}},
         REBUILT,
         "",
         {}},
        {"a copy of piece b's bytes beside it",
         OLD_JOINED,
         {{b_aside, OLD_SET[1]}, {"stockb.dbf", OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}},
         REFUSED,
         missing_a,
         {{"stockb.dbf", OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}}},
        {"other bytes beside piece b",
         std::nullopt,
         {{"stocka.dbf", OLD_SET[0]},
          {"stockb.dbf", OLD_SET[1]},
          {b_aside, "other bytes"},
          {"stockc.dbf", OLD_SET[2]}},
         REBUILT,
         not_put_back(b_aside, "stockb.dbf", "stockb.dbf is there"),
         {{b_aside, "other bytes"}}},
        {"a longer file beginning with piece b's bytes beside it",
         std::nullopt,
         {{"stocka.dbf", OLD_SET[0]},
          {"stockb.dbf", OLD_SET[1]},
          {b_aside, OLD_SET[1] + "more"},
          {"stockc.dbf", OLD_SET[2]}},
         REBUILT,
         not_put_back(b_aside, "stockb.dbf", "stockb.dbf is there"),
         {{b_aside, OLD_SET[1] + "more"}}},
        {"old b beside a new b, in a set stock.dbf holds with the old one",
         OLD_JOINED,
         {{"stocka.dbf", OLD_SET[0]},
          {"stockb.dbf", NEW_SET[1]},
          {b_aside, OLD_SET[1]},
          {"stockc.dbf", OLD_SET[2]}},
         REBUILT_WITH_NEW_B,
         not_put_back(b_aside, "stockb.dbf", "stockb.dbf is there"),
         {{b_aside, OLD_SET[1]}}},
        {"old a beside a new a, and old b set aside",
         OLD_JOINED,
         {{"stocka.dbf", NEW_SET[0]},
          {".stocka.dbf.restock-4242", OLD_SET[0]},
          {b_aside, OLD_SET[1]},
          {"stockc.dbf", OLD_SET[2]}},
         REFUSED,
         not_put_back(".stocka.dbf.restock-4242", "stocka.dbf", "stocka.dbf is there") +
             not_put_back(b_aside, "stockb.dbf", NOT_IN_TARGET) +
             error_line("stockb.dbf", std::string("No such file or directory") + REBUILT_ALREADY),
         {{"stocka.dbf", NEW_SET[0]},
          {".stocka.dbf.restock-4242", OLD_SET[0]},
          {b_aside, OLD_SET[1]},
          {"stockc.dbf", OLD_SET[2]}}},
        {"b set aside, and two private names of c",
         OLD_JOINED,
         {{b_aside, OLD_SET[1]}, {c_aside, OLD_SET[2]}, {".stockc.dbf.restock-4243", OLD_SET[2]}},
         REFUSED,
         not_put_back(b_aside, "stockb.dbf", NOT_IN_TARGET) +
             not_put_back(c_aside, "stockc.dbf", "it is one of 2 such names of stockc.dbf") +
             not_put_back(".stockc.dbf.restock-4243", "stockc.dbf",
                          "it is one of 2 such names of stockc.dbf") +
             missing_a,
         {{b_aside, OLD_SET[1]}, {c_aside, OLD_SET[2]}, {".stockc.dbf.restock-4243", OLD_SET[2]}}},
        {"a private name that leads to a device, the rest gone",
         OLD_SET[0] + OLD_SET[1],
         {{c_aside, "->/dev/null"}},
         REFUSED,
         not_put_back(c_aside, "stockc.dbf", NOT_IN_TARGET) + missing_a,
         {{c_aside, ""}}},
        {"an empty reservation beside piece c, a and b gone",
         OLD_JOINED,
         {{"stockc.dbf", OLD_SET[2]}, {c_aside, ""}},
         REFUSED,
         missing_a,
         {{"stockc.dbf", OLD_SET[2]}}},
        // The link is copied as the piece it leads to and deleted as a
        // piece is; the file it leads to stays.
        {"piece b's own name a symbolic link to its private name",
         std::nullopt,
         {{"stocka.dbf", OLD_SET[0]},
          {b_aside, OLD_SET[1]},
          {"stockb.dbf", "->" + b_aside},
          {"stockc.dbf", OLD_SET[2]}},
         REBUILT,
         not_put_back(b_aside, "stockb.dbf", "stockb.dbf is there"),
         {{b_aside, OLD_SET[1]}}},
        {"stock.dbf a symbolic link to the private name",
         std::nullopt,
         {{TARGET, "->" + c_aside}, {c_aside, OLD_JOINED}},
         REFUSED,
         not_put_back(c_aside, "stockc.dbf", NOT_IN_TARGET) + missing_a,
         {{c_aside, OLD_JOINED}}},
        {"stock.dbf another name of the private name",
         std::nullopt,
         {{c_aside, OLD_JOINED}, {TARGET, "=" + c_aside}},
         REFUSED,
         not_put_back(c_aside, "stockc.dbf", NOT_IN_TARGET) + missing_a,
         {{c_aside, OLD_JOINED}}},
        {"b set aside, and stockc.dbf another name of it",
         OLD_SET[0] + OLD_SET[1] + OLD_SET[1],
         {{b_aside, OLD_SET[1]}, {"stockc.dbf", "=" + b_aside}},
         FINISHED,
         "",
         {}},
        {"piece b's own name an empty file, the reservation of a name given back",
         OLD_JOINED,
         {{"stocka.dbf", OLD_SET[0]}, {b_aside, OLD_SET[1]}, {"stockb.dbf", ""}, {"stockc.dbf", OLD_SET[2]}},
         REBUILT,
         "",
         {}},
        {"piece b's own name a link to an empty file",
         OLD_JOINED,
         {{"stocka.dbf", OLD_SET[0]},
          {b_aside, OLD_SET[1]},
          {"empty", ""},
          {"stockb.dbf", "->empty"},
          {"stockc.dbf", OLD_SET[2]}},
         REBUILT_WITHOUT_B,
         not_put_back(b_aside, "stockb.dbf", "stockb.dbf is there"),
         {{b_aside, OLD_SET[1]}, {"empty", ""}}},
        {"two private names of piece b beside an empty stockb.dbf",
         OLD_JOINED,
         {{b_aside, OLD_SET[1]},
          {".stockb.dbf.restock-4243", OLD_SET[1]},
          {"stockb.dbf", ""},
          {"stockc.dbf", OLD_SET[2]}},
         REFUSED,
         not_put_back(b_aside, "stockb.dbf", "it is one of 2 such names of stockb.dbf") +
             not_put_back(".stockb.dbf.restock-4243", "stockb.dbf",
                          "it is one of 2 such names of stockb.dbf") +
             missing_a,
         {{b_aside, OLD_SET[1]},
          {".stockb.dbf.restock-4243", OLD_SET[1]},
          {"stockb.dbf", ""},
          {"stockc.dbf", OLD_SET[2]}}},
        {"two private names of piece b",
         OLD_JOINED,
         {{b_aside, OLD_SET[1]}, {".stockb.dbf.restock-4243", "other bytes"}, {"stockc.dbf", OLD_SET[2]}},
         REFUSED,
         not_put_back(b_aside, "stockb.dbf", "it is one of 2 such names of stockb.dbf") +
             not_put_back(".stockb.dbf.restock-4243", "stockb.dbf",
                          "it is one of 2 such names of stockb.dbf") +
             missing_a,
         {{b_aside, OLD_SET[1]}, {".stockb.dbf.restock-4243", "other bytes"}, {"stockc.dbf", OLD_SET[2]}}},
        {"two private names of piece b beside an only one of c",
         OLD_JOINED,
         {{b_aside, OLD_SET[1]}, {".stockb.dbf.restock-4243", OLD_SET[1]}, {c_aside, OLD_SET[2]}},
         REFUSED,
         not_put_back(b_aside, "stockb.dbf", "it is one of 2 such names of stockb.dbf") +
             not_put_back(".stockb.dbf.restock-4243", "stockb.dbf",
                          "it is one of 2 such names of stockb.dbf") +
             not_put_back(c_aside, "stockc.dbf", NOT_IN_TARGET) + missing_a,
         {{b_aside, OLD_SET[1]}, {".stockb.dbf.restock-4243", OLD_SET[1]}, {c_aside, OLD_SET[2]}}},
        // The names the tool makes: its process number, and a try's number.
        {"the first try's name", OLD_JOINED, {{".stockc.dbf.restock-1", OLD_SET[2]}}, FINISHED, "", {}},
        {"the last try's name",
         OLD_JOINED,
         {{".stockc.dbf.restock-4194304-99", OLD_SET[2]}},
         FINISHED,
         "",
         {}},
    };
    for (const LeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        set_up(dir, c);
        const std::optional<std::string> target_before = c.target;

        const RunResult run = run_restock(dir.path());

        if (c.outcome == REFUSED) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, OPEN_FAILED);
            // A stock.dbf made as a link stays the link it was.
            EXPECT_EQ(dir.exists(TARGET), target_before.has_value() || c.before.count(TARGET) > 0);
            if (target_before) {
                EXPECT_EQ(dir.read(TARGET), *target_before);
            }
        } else {
            EXPECT_EQ(run.status, 0);
            if (c.outcome == FINISHED) {
                EXPECT_EQ(run.out, SUCCEEDED);
                EXPECT_EQ(dir.read(TARGET), *target_before);
            } else {
                const std::string b = c.outcome == REBUILT_WITH_NEW_B  ? NEW_SET[1]
                                      : c.outcome == REBUILT_WITHOUT_B ? ""
                                                                       : OLD_SET[1];
                EXPECT_EQ(run.out, expected_transcript(3000, static_cast<std::int64_t>(b.size()), 1000));
                EXPECT_EQ(dir.read(TARGET), OLD_SET[0] + b + OLD_SET[2]);
            }
        }
        // A line for each name, in the order the folder lists them.
        EXPECT_EQ(sorted_lines(run.err), sorted_lines(c.told));
        EXPECT_EQ(folder_contents(dir), c.after);

        // One more run changes nothing that the first left.
        const std::string target_after = dir.exists(TARGET) ? dir.read(TARGET) : "<none>";
        const RunResult again = run_restock(dir.path());
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.out, OPEN_FAILED);
        EXPECT_EQ(folder_contents(dir), c.after);
        EXPECT_EQ(dir.exists(TARGET) ? dir.read(TARGET) : "<none>", target_after);
        if (c.outcome == REFUSED) {
            EXPECT_EQ(sorted_lines(again.err), sorted_lines(c.told));
        }
    }
}

// A user's own file whose name only looks like one the tool makes is no
// leftover: with everything else as a stopped run leaves it, it is neither
// used nor named, and stays as it is.
TEST(LeftBehind, NamesTheToolDoesNotMakeAreTheUsers)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    const std::string lookalikes[] = {
        "xstockc.dbf.restock-4242",     ".stockc.dbf.orig",
        ".stockc.dbf.restock-backup",   ".stockc.dbf.restock-",
        ".stockc.dbf.restock-04242",    ".stockc.dbf.restock-4242x",
        ".stockc.dbf.restock-4242-",    ".stockc.dbf.restock-4242-0",
        ".stockc.dbf.restock-4242-100", ".stockc.dbf.restock-4242-1-1",
        ".stockc.dbf.restock-12345678", ".stockc.dbf.restock-" + std::string(48, '7'),
        ".stockc.dbfx.restock-4242",    ".stockc.dbf.restock-4242/",
        ".stockc.dbf.restock-4242x1",   ".stockc.dbf.restack-4242",
        ".stockc.dbf-restock-4242",
    };
    for (const std::string& lookalike : lookalikes) {
        SCOPED_TRACE(lookalike);
        ScratchDir dir;
        dir.write(TARGET, OLD_JOINED);
        const bool folder = lookalike.back() == '/';
        const std::string name = folder ? lookalike.substr(0, lookalike.size() - 1) : lookalike;
        if (folder)
            fs::create_directory(dir.file(name));
        else
            dir.write(name, OLD_SET[2]);

        const RunResult run = run_restock(dir.path());

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, OPEN_FAILED);
        EXPECT_EQ(run.err,
                  error_line("stocka.dbf", std::string("No such file or directory") + REBUILT_ALREADY));
        EXPECT_EQ(folder_contents(dir), (Files{{name, folder ? "<folder>" : OLD_SET[2]}}));
        EXPECT_EQ(dir.read(TARGET), OLD_JOINED);
    }
}

// More names set aside than a run looks at (a folder where many runs were
// killed): none is used, moved or lost; each one looked at is named with
// how many such names its piece has, all counted, and one line says how
// many more lie beside them.
TEST(LeftBehind, ManyPrivateNamesAreNamedAndStay)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    const struct {
        const char* name;
        int of_c;
        int of_b;  // holding b's bytes, as stock.dbf ends
    } cases[] = {
        {"20 of c", 20, 0},
        {"16 of c and 2 of b", 16, 2},
        {"17 of c and 1 of b", 17, 1},
        {"15 of c and 1 of b", 15, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write(TARGET, OLD_JOINED);
        dir.write("stocka.dbf", OLD_SET[0]);
        Files before = {{"stocka.dbf", OLD_SET[0]}};
        for (int i = 1; i <= c.of_c; ++i)
            before[".stockc.dbf.restock-" + std::to_string(i)] = "left by run " + std::to_string(i);
        for (int i = 1; i <= c.of_b; ++i)
            before[".stockb.dbf.restock-" + std::to_string(100 + i)] = OLD_SET[1];
        for (const auto& [name, bytes] : before)
            dir.write(name, bytes);
        const int total = c.of_c + c.of_b;

        const RunResult run = run_restock(dir.path());

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, OPEN_FAILED);
        const std::vector<std::string> lines = sorted_lines(run.err);
        const int named = std::min(total, 16);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(named + (total > 16 ? 1 : 0) + 1)) << run.err;
        int named_b = 0;
        int named_c = 0;
        for (const std::string& line : lines) {
            if (line.rfind("restock: .stockc.dbf.restock-", 0) == 0) {
                ++named_c;
                EXPECT_NE(line.find(": stockc.dbf set aside by a stopped run, not put back: it is one of " +
                                    std::to_string(c.of_c) + " such names of stockc.dbf"),
                          std::string::npos)
                    << line;
            } else if (line.rfind("restock: .stockb.dbf.restock-", 0) == 0) {
                ++named_b;
                const std::string why =
                    c.of_b > 1   ? "it is one of " + std::to_string(c.of_b) + " such names of stockb.dbf"
                    : total > 16 ? "it is one of " + std::to_string(total) + " such names of the pieces"
                                 : NOT_IN_TARGET;
                EXPECT_NE(line.find(": stockb.dbf set aside by a stopped run, not put back: " + why),
                          std::string::npos)
                    << line;
            } else if (line.rfind("restock: folder of stock.dbf: ", 0) == 0) {
                EXPECT_EQ(line,
                          "restock: folder of stock.dbf: " + std::to_string(total - 16) +
                              " more names of pieces set aside by stopped runs lie here, not looked at");
            } else {
                EXPECT_EQ(line + "\n", error_line("stockb.dbf", std::string("No such file or directory") +
                                                                    REBUILT_ALREADY));
            }
        }
        EXPECT_EQ(named_b + named_c, named);
        EXPECT_EQ(folder_contents(dir), before);
        EXPECT_EQ(dir.read(TARGET), OLD_JOINED);
    }
}

// While another program holds a lock on stock.dbf, even a shared one, a
// piece under a private name may be a run's at work: it is left there, and
// named. Where stock.dbf cannot be locked at all (another user's, that this
// one may not read), nothing is put back either, and the run says why.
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

// Output or errors sent into a private name would write into what may be
// the only copy of a piece: the run refuses, as it refuses to print into
// one of the four files, and changes nothing.
TEST(LeftBehind, OutputIntoAPrivateNameIsRefused)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    const std::string left = ".stockb.dbf.restock-4242";
    for (const bool errors : {false, true}) {
        SCOPED_TRACE(errors ? "errors appended to it" : "output appended to it");
        ScratchDir dir;
        // As a run killed while it deleted piece b leaves it.
        dir.write(TARGET, OLD_JOINED);
        dir.write(left, OLD_SET[1]);
        dir.write("stockc.dbf", OLD_SET[2]);
        RunOptions options;
        if (errors)
            options.error_file = left;
        else
            options.output_file = left;
        (errors ? options.append_error : options.append_output) = true;

        const RunResult run = run_restock(dir.path(), options);

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, errors ? std::string(OPEN_FAILED) : "");
        EXPECT_EQ(run.err,
                  errors ? "" : std::string(OPEN_FAILED) + error_line("standard output", "is " + left));
        EXPECT_EQ(folder_contents(dir), (Files{{left, OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}}));
        EXPECT_EQ(dir.read(TARGET), OLD_JOINED);
    }
}

// A program that writes stock.dbf under a lock of its own (fcntl or lockf,
// as database programs take) keeps a run from finishing on it: the piece is
// named and left, and nothing is deleted.
TEST(LeftBehind, NothingIsFinishedWhileAProgramHoldsStockDbfLocked)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    ScratchDir dir;
    dir.write(TARGET, OLD_JOINED);
    dir.write(".stockb.dbf.restock-4242", OLD_SET[1]);
    dir.write("stockc.dbf", OLD_SET[2]);
    const int holder = open(dir.file(TARGET).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock whole_file = {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &whole_file), 0);

    const RunResult run = run_restock(dir.path());
    close(holder);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(
        run.err,
        not_put_back(".stockb.dbf.restock-4242", "stockb.dbf", "stock.dbf is locked by another program") +
            error_line("stocka.dbf", std::string("No such file or directory") + REBUILT_ALREADY));
    EXPECT_EQ(folder_contents(dir),
              (Files{{".stockb.dbf.restock-4242", OLD_SET[1]}, {"stockc.dbf", OLD_SET[2]}}));
}

// A private name that the run may not remove (a folder it may not write)
// stays, and the line says the system's reason.
TEST(LeftBehind, PrivateNameThatCannotBeRemovedSaysWhy)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    if (!running_as_root())
        GTEST_SKIP() << "only root can hand the folder to another user";
    ScratchDir dir;
    dir.write(TARGET, OLD_SET[0] + OLD_SET[1] + OLD_SET[2]);
    dir.write(".stockc.dbf.restock-4242", OLD_SET[2]);
    dir.give_to_unprivileged();
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    RunOptions options;
    options.unprivileged = true;

    const RunResult run = run_restock(dir.path(), options);
    fs::permissions(dir.path(), fs::perms::owner_all);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, SUCCEEDED);
    EXPECT_EQ(run.err, error_line(".stockc.dbf.restock-4242",
                                  "stockc.dbf set aside by a stopped run, kept: Permission denied"));
    EXPECT_EQ(folder_contents(dir), (Files{{".stockc.dbf.restock-4242", OLD_SET[2]}}));
}

TEST(LeftBehind, NothingIsPutBackWhereStockDbfCannotBeLocked)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    if (!running_as_root())
        GTEST_SKIP() << "only root can hand the folder to another user";
    ScratchDir dir;
    // As a killed run leaves it: piece a put back would make the set whole.
    dir.write(TARGET, OLD_JOINED);
    dir.write(".stocka.dbf.restock-4242", OLD_SET[0]);
    dir.write("stockb.dbf", OLD_SET[1]);
    dir.write("stockc.dbf", OLD_SET[2]);
    dir.give_to_unprivileged();
    fs::permissions(dir.file(TARGET), fs::perms::owner_write);
    RunOptions options;
    options.unprivileged = true;

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err,
              not_put_back(".stocka.dbf.restock-4242", "stocka.dbf",
                           "stock.dbf cannot be locked: Permission denied") +
                  error_line("stocka.dbf", std::string("No such file or directory") + REBUILT_ALREADY));
    EXPECT_EQ(folder_contents(dir), (Files{{".stocka.dbf.restock-4242", OLD_SET[0]},
                                           {"stockb.dbf", OLD_SET[1]},
                                           {"stockc.dbf", OLD_SET[2]}}));
    fs::permissions(dir.file(TARGET), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(dir.read(TARGET), OLD_JOINED);
}

// The tool killed at random moments: the pieces survive every kill, and a
// second run then rebuilds the file.
const std::size_t PIECE_SIZE = 12 << 20;

struct KillCase {
    const char* name;
    int signal;
    int rounds;
};

class Killed : public testing::TestWithParam<KillCase> {};

TEST_P(Killed, PiecesSurviveAndTheNextRunRebuildsTheFile)
{
    const std::string pieces[3] = {random_bytes(PIECE_SIZE, 61), random_bytes(PIECE_SIZE, 62),
                                   random_bytes(PIECE_SIZE + 777, 63)};
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_out, 0);

    // A clean run tells how long the kills may wait.
    std::chrono::microseconds run_time;
    {
        ScratchDir dir;
        dir.write_pieces(pieces[0], pieces[1], pieces[2]);
        const auto started = std::chrono::steady_clock::now();
        const RunResult clean = run_restock(dir.path());
        run_time =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(outcome_is_safe(dir, clean));
    }

    std::mt19937 generator(static_cast<unsigned>(GetParam().signal) * 7919u);
    // Within the first half of a clean run's time, so that the signals land
    // during the copy even when later runs are quicker than the first.
    std::uniform_int_distribution<long> delay(0, run_time.count() / 2);
    int during_run = 0;
    for (int round = 0; round < GetParam().rounds; ++round) {
        const long wait = delay(generator);
        SCOPED_TRACE("round " + std::to_string(round) + ", signal after " + std::to_string(wait) + " us");
        ScratchDir dir;
        dir.write_pieces(pieces[0], pieces[1], pieces[2]);

        const pid_t child = start_restock(dir.path(), {}, null_out);
        std::this_thread::sleep_for(std::chrono::microseconds(wait));
        kill(child, GetParam().signal);
        const int status = wait_restock(child);

        if (status == 0 || !dir.pieces_intact()) {
            // The signal came after the run had finished its copy: the file
            // must be whole, and what is left of the pieces intact.
            ASSERT_EQ(dir.read(TARGET), dir.joined_pieces()) << "status " << status;
            for (int i = 0; i < 3; ++i) {
                if (dir.exists(PIECE_NAMES[i])) {
                    EXPECT_EQ(dir.read(PIECE_NAMES[i]), dir.piece(i)) << PIECE_NAMES[i];
                }
            }
            continue;
        }
        EXPECT_EQ(status, 128 + GetParam().signal);
        ++during_run;
        const RunResult rerun = run_restock(dir.path());
        EXPECT_EQ(rerun.status, 0);
        EXPECT_TRUE(outcome_is_safe(dir, rerun));
    }
    close(null_out);
    std::cout << during_run << " of " << GetParam().rounds
              << " signals landed before the pieces were deleted\n";
    EXPECT_GT(during_run, 0) << "no signal landed during a run, so the rounds tested nothing";
}

const KillCase KILL_CASES[] = {
    {"sigkill", SIGKILL, 8},
    {"sigint", SIGINT, 4},
};

INSTANTIATE_TEST_SUITE_P(Signals, Killed, testing::ValuesIn(KILL_CASES),
                         [](const testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// A run whose piece is a FIFO with no writer, or whose stock.dbf is a FIFO
// with no reader, waits where it opens that file. The tests see the wait in
// the kernel itself: /proc/PID/syscall shows the tool inside an open call,
// the path that call was given, read from the tool's memory, is the FIFO's
// name, and /proc/PID/wchan, where the kernel shows it, says the call
// sleeps waiting for the FIFO's other end. Then the other end comes, and the run completes; or Ctrl-C
// comes (SIGINT, at its default), and nothing has changed. Every wait of the
// test is bounded, and a run the test leaves behind is killed.
using Clock = std::chrono::steady_clock;
// Far longer than any of these runs takes; only a broken tool reaches it.
const std::chrono::seconds PATIENCE(30);

int milliseconds_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A run started on a pipe, killed and reaped if the test leaves it behind.
class GuardedRun {
public:
    explicit GuardedRun(const std::string& dir) : run_(start_restock_on_pipe(dir)) {}
    ~GuardedRun()
    {
        if (!finished_) {
            kill(run_.child, SIGKILL);
            waitpid(run_.child, nullptr, 0);
            close(run_.output);
            close(run_.errors);
        }
    }
    GuardedRun(const GuardedRun&) = delete;
    GuardedRun& operator=(const GuardedRun&) = delete;

    pid_t child() const { return run_.child; }
    bool running() const
    {
        siginfo_t info = {};
        return waitid(P_PID, static_cast<id_t>(run_.child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // Waits, for a bounded time, for the run to end, then collects it; a run
    // still going at the deadline is killed and reported as a failure.
    testing::AssertionResult finish(RunResult& result)
    {
        const Clock::time_point deadline = Clock::now() + PATIENCE;
        while (running() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (running())
            return testing::AssertionFailure() << "the run did not end within " << PATIENCE.count() << " s";
        result = finish_restock(run_);
        finished_ = true;
        return testing::AssertionSuccess();
    }

private:
    StartedRun run_;
    bool finished_ = false;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path an open call of the process was given: the string at `address`
// in its memory.
std::string string_in_process(pid_t process, unsigned long address)
{
    const int memory = open(("/proc/" + std::to_string(process) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return {};
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t got = pread(memory, buffer, sizeof buffer, static_cast<off_t>(address + text.size()));
        if (got <= 0)
            break;
        const std::string part(buffer, static_cast<std::size_t>(got));
        const std::size_t end = part.find('\0');
        text += part.substr(0, end);
        if (end != std::string::npos || text.size() > 4096)
            break;
    }
    close(memory);
    return text;
}

enum class Seen { not_yet, opening, no_proc };

// Whether the process is blocked in an open call of `name` right now. The
// kernel fills /proc/PID/syscall only for a process blocked in a call, with
// the call's number and its arguments; /proc/PID/wchan names the kernel
// function it sleeps in.
Seen opening(pid_t process, const std::string& name)
{
    const std::string proc = "/proc/" + std::to_string(process) + "/syscall";
    if (access(proc.c_str(), R_OK) != 0)
        return Seen::no_proc;
    std::istringstream fields(read_file(proc));
    long number = -1;
    if (!(fields >> number))
        return Seen::not_yet;  // "running"
    unsigned long arguments[2] = {0, 0};
    fields >> std::hex >> arguments[0] >> arguments[1];
    unsigned long path = 0;
#ifdef SYS_open
    if (number == SYS_open)
        path = arguments[0];
#endif
    if (number == SYS_openat)
        path = arguments[1];
#ifdef SYS_openat2
    if (number == SYS_openat2)
        path = arguments[1];
#endif
    if (path == 0)
        return Seen::not_yet;
    const std::string opened = string_in_process(process, path);
    const bool same = opened == name ||
                      (opened.size() > name.size() &&
                       opened.compare(opened.size() - name.size() - 1, std::string::npos, "/" + name) == 0);
    if (!same)
        return Seen::not_yet;
    // Where the kernel shows it, the open sleeps until the FIFO's other end
    // comes; a "0" is a kernel that hides it.
    const std::string sleeping_in = read_file("/proc/" + std::to_string(process) + "/wchan");
    return sleeping_in.empty() || sleeping_in == "0" || sleeping_in == "wait_for_partner" ? Seen::opening
                                                                                          : Seen::not_yet;
}

// Writes all the bytes into a descriptor opened without waiting.
bool feed(int fd, const std::string& bytes, Clock::time_point deadline)
{
    for (std::size_t done = 0; done < bytes.size();) {
        pollfd ready = {fd, POLLOUT, 0};
        if (poll(&ready, 1, milliseconds_left(deadline)) <= 0)
            return false;
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (put < 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Reads a descriptor opened without waiting until its writer closes it.
bool drain(int fd, std::string& received, Clock::time_point deadline)
{
    char buffer[65536];
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, milliseconds_left(deadline)) <= 0)
            return false;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got < 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

struct WaitCase {
    const char* name;
    const char* fifo;  // the file that is a FIFO: a piece, or stock.dbf
};

class FifoWait : public testing::TestWithParam<WaitCase> {
protected:
    bool fifo_is_target() const { return std::string(GetParam().fifo) == TARGET; }

    // Pieces of 70000, 33000 and 900 bytes, one of them or stock.dbf a
    // FIFO; a piece's bytes fit in the FIFO's buffer at once. An old
    // stock.dbf sits beside a FIFO piece, to be kept by a refused run.
    void SetUp() override
    {
        dir_.write_pieces(random_bytes(70000, 91), random_bytes(33000, 92), random_bytes(900, 93));
        if (fifo_is_target()) {
            ASSERT_EQ(mkfifo(dir_.file(TARGET).c_str(), 0600), 0);
        } else {
            dir_.write_old_target("an older stock.dbf");
            fs::remove(dir_.file(GetParam().fifo));
            ASSERT_EQ(mkfifo(dir_.file(GetParam().fifo).c_str(), 0600), 0);
        }
    }

    // Waits, for a bounded time, until the run is blocked opening the FIFO.
    void see_the_wait(const GuardedRun& run)
    {
        const Clock::time_point deadline = Clock::now() + PATIENCE;
        Seen seen = Seen::not_yet;
        while (run.running() && Clock::now() < deadline &&
               (seen = opening(run.child(), GetParam().fifo)) == Seen::not_yet)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (seen == Seen::no_proc)
            GTEST_SKIP() << "/proc/PID/syscall cannot be read here, so the wait cannot be seen";
        ASSERT_EQ(seen, Seen::opening) << "the run was never seen waiting in its open of " << GetParam().fifo
                                       << (run.running() ? "" : ": it ended first");
    }

    int piece_index() const
    {
        for (int i = 0; i < 3; ++i)
            if (std::string(PIECE_NAMES[i]) == GetParam().fifo)
                return i;
        return -1;
    }

    ScratchDir dir_;
};

TEST_P(FifoWait, CompletesOnceTheOtherEndComes)
{
    const PipeSignalIgnored ignored;
    GuardedRun run(dir_.path());
    see_the_wait(run);
    if (IsSkipped() || HasFatalFailure())
        return;

    const Clock::time_point deadline = Clock::now() + PATIENCE;
    std::string received;
    if (fifo_is_target()) {
        // A reader opened without waiting: the run's open then returns, and
        // the reader sees the end once the run closes the file.
        const int reader = open(dir_.file(TARGET).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_TRUE(drain(reader, received, deadline)) << "stock.dbf was never closed";
        close(reader);
    } else {
        // The run is the FIFO's reader, so this open does not wait.
        const int writer = open(dir_.file(GetParam().fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0) << "no reader on the FIFO";
        EXPECT_TRUE(feed(writer, dir_.piece(piece_index()), deadline));
        close(writer);
    }
    RunResult result;
    ASSERT_TRUE(run.finish(result));

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected_transcript(70000, 33000, 900));
    if (fifo_is_target()) {
        EXPECT_EQ(received, dir_.joined_pieces());
        EXPECT_TRUE(outcome_is_safe(dir_, result, EVERY_PIECE_KEPT));
    } else {
        EXPECT_TRUE(outcome_is_safe(dir_, result));
    }
}

TEST_P(FifoWait, CtrlCThereChangesNothing)
{
    GuardedRun run(dir_.path());
    see_the_wait(run);
    if (IsSkipped() || HasFatalFailure())
        return;

    ASSERT_EQ(kill(run.child(), SIGINT), 0);
    RunResult result;
    ASSERT_TRUE(run.finish(result));

    EXPECT_EQ(result.status, 128 + SIGINT);
    EXPECT_EQ(fs::status(dir_.file(GetParam().fifo)).type(), fs::file_type::fifo);
    for (int i = 0; i < 3; ++i) {
        if (i != piece_index()) {
            EXPECT_EQ(dir_.read(PIECE_NAMES[i]), dir_.piece(i)) << PIECE_NAMES[i];
        }
    }
    if (!fifo_is_target()) {
        EXPECT_EQ(dir_.read(TARGET), *dir_.old_target());
    }
    EXPECT_EQ(result.out.find("Successful"), std::string::npos) << result.out;
}

const WaitCase WAIT_CASES[] = {
    {"piece_with_no_writer", "stockb.dbf"},
    {"target_with_no_reader", "stock.dbf"},
};

INSTANTIATE_TEST_SUITE_P(Runs, FifoWait, testing::ValuesIn(WAIT_CASES),
                         [](const testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

}  // namespace
