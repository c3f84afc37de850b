// Whatever the standard streams are: output or errors aimed at one of the
// four files is refused before anything is written, a closed stream or a
// broken pipe does not decide the outcome.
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

}  // namespace
