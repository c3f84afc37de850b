// The line on standard error that says which file a run failed on and why,
// for the causes that the tables of refusals and redirections elsewhere do
// not make; those check their lines where they make the cause.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

const std::size_t SIZES[3] = {40000, 100000, 5000};

// What a case runs in: the folder with the three pieces, how the tool is
// started, and a tmpfs that stock.dbf may lead to.
struct Scene {
    ScratchDir dir;
    RunOptions options;
    std::unique_ptr<ScratchTmpfs> tmpfs;
    // A piece's name that is a symbolic link to nothing, to be left so.
    std::string dangling_link;
};

// What standard output shows.
enum class Printed {
    open_failed,
    until_the_write_failed,  // the transcript up to what reached stock.dbf, then the write error
    unseen,                  // it goes into a device, which keeps nothing to compare
};

struct MessageCase {
    const char* name;
    // Makes the cause; empty, or why this machine cannot make it.
    std::string (*prepare)(Scene& scene);
    int status;
    Printed printed;
    const char* errors;  // all of standard error
    // Output and errors go into one log, as by `restock > restock.log 2>&1`:
    // the line must come after all that was printed on output.
    bool one_log;
};

// Hands the folder to the unprivileged user, with the folder's mode.
std::string run_unprivileged_in_folder_of_mode(Scene& scene, mode_t mode)
{
    if (!running_as_root())
        return "needs root to run the tool as a user whom the permission binds";
    scene.dir.give_to_unprivileged();
    fs::permissions(scene.dir.path(), static_cast<fs::perms>(mode));
    scene.options.unprivileged = true;
    return "";
}

// Names differ by case alone only where the system tells them apart.
template <int PIECE>
std::string piece_beside_a_name_differing_in_case(Scene& scene)
{
    const char* const other_names[3] = {"STOCKA.DBF", "StockB.Dbf", "stockC.dbf"};
    scene.dir.remove_piece(PIECE);
    scene.dir.write(other_names[PIECE], scene.dir.piece(PIECE));
    return "";
}

// Pieces copied from DOS media come all in upper case: one run names every
// piece that is there in another case. A piece there under its own name
// is not named.
template <bool B_TOO>
std::string pieces_in_upper_case(Scene& scene)
{
    const char* const upper[3] = {"STOCKA.DBF", "STOCKB.DBF", "STOCKC.DBF"};
    for (int piece = 0; piece < 3; ++piece)
        if (piece != 1 || B_TOO) {
            scene.dir.remove_piece(piece);
            scene.dir.write(upper[piece], scene.dir.piece(piece));
        }
    return "";
}

// The pieces gone and stock.dbf there, as after a complete run.
std::string run_again_after_a_complete_run(Scene& scene)
{
    const RunResult first = run_restock(scene.dir.path());
    for (int piece = 0; piece < 3; ++piece)
        scene.dir.remove_piece(piece);
    return first.status == 0 ? "" : "the first run failed: " + first.err;
}

// No hint where none holds: stock.dbf cannot be made, as it leads into a
// missing folder; a piece is missing beside a folder called stock.dbf.
std::string target_a_link_into_a_missing_folder(Scene& scene)
{
    fs::create_symlink("missing/stock.dbf", scene.dir.file(TARGET));
    return "";
}

// A copy of piece c in upper case beside the dangling link: the hint of a
// case belongs to a missing piece alone, never to stock.dbf, which is no
// piece (the same copy with piece c missing gets it).
std::string target_a_link_into_a_missing_folder_beside_STOCKC_DBF(Scene& scene)
{
    scene.dir.write("STOCKC.DBF", scene.dir.piece(2));
    return target_a_link_into_a_missing_folder(scene);
}

std::string piece_c_missing_beside_STOCKC_DBF(Scene& scene)
{
    scene.dir.write("STOCKC.DBF", scene.dir.piece(2));
    scene.dir.remove_piece(2);
    return "";
}

std::string piece_b_missing_beside_a_folder_called_stock_dbf(Scene& scene)
{
    fs::create_directory(scene.dir.file(TARGET));
    scene.dir.remove_piece(1);
    return "";
}

std::string unreadable_piece_b(Scene& scene)
{
    const std::string why_not = run_unprivileged_in_folder_of_mode(scene, 0755);
    if (why_not.empty())
        fs::permissions(scene.dir.file("stockb.dbf"), fs::perms::none);
    return why_not;
}

// Only a missing name is pointed to another case: a piece that is there
// but cannot be read is told as it is, though a name differing in case is
// there too.
std::string unreadable_piece_b_beside_StockB_Dbf(Scene& scene)
{
    scene.dir.write("StockB.Dbf", scene.dir.piece(1));
    return unreadable_piece_b(scene);
}

// The name is there, as a symbolic link to nothing: the open finds nothing,
// and the entry of that very name is no other case of it.
std::string piece_b_a_dangling_link(Scene& scene)
{
    scene.dir.remove_piece(1);
    scene.dangling_link = scene.dir.file("stockb.dbf");
    fs::create_symlink("no-such-target.dbf", scene.dangling_link);
    return "";
}

// stock.dbf is not there yet and may not be created.
std::string unwritable_folder(Scene& scene)
{
    return run_unprivileged_in_folder_of_mode(scene, 0555);
}

// The folder may be written and searched, but not opened to be synced.
std::string unreadable_folder(Scene& scene)
{
    return run_unprivileged_in_folder_of_mode(scene, 0333);
}

// stock.dbf leads to a tmpfs of 64 KiB, which fills up in piece b.
std::string target_on_a_small_tmpfs(Scene& scene)
{
    scene.tmpfs = std::make_unique<ScratchTmpfs>("64k");
    if (!scene.tmpfs->why_not().empty())
        return scene.tmpfs->why_not();
    fs::create_symlink(scene.tmpfs->dir.file(TARGET), scene.dir.file(TARGET));
    return "";
}

// `ulimit -f`: stock.dbf may not grow past piece b's start and some.
std::string file_size_limit_in_piece_b(Scene& scene)
{
    scene.options.file_size_limit = 70000;
    return "";
}

std::string piece_b_missing(Scene& scene)
{
    scene.dir.remove_piece(1);
    return "";
}

std::string output_into_a_full_device(Scene& scene)
{
    scene.options.output_file = "/dev/full";
    return "";
}

// A failed run tells its failure alone, not the transcript's as well.
std::string piece_b_missing_and_output_into_a_full_device(Scene& scene)
{
    piece_b_missing(scene);
    return output_into_a_full_device(scene);
}

const MessageCase MESSAGE_CASES[] = {
    {"piece_a_missing_beside_STOCKA_DBF", piece_beside_a_name_differing_in_case<0>, 1, Printed::open_failed,
     "restock: stocka.dbf: No such file or directory (STOCKA.DBF is there; names here are case-sensitive)\n",
     false},
    {"piece_b_missing_beside_StockB_Dbf", piece_beside_a_name_differing_in_case<1>, 1, Printed::open_failed,
     "restock: stockb.dbf: No such file or directory (StockB.Dbf is there; names here are case-sensitive)\n",
     false},
    {"every_piece_in_upper_case", pieces_in_upper_case<true>, 1, Printed::open_failed,
     "restock: stocka.dbf: No such file or directory (STOCKA.DBF, STOCKB.DBF and STOCKC.DBF are there; names "
     "here are case-sensitive)\n",
     false},
    {"pieces_a_and_c_in_upper_case", pieces_in_upper_case<false>, 1, Printed::open_failed,
     "restock: stocka.dbf: No such file or directory (STOCKA.DBF and STOCKC.DBF are there; names here are "
     "case-sensitive)\n",
     false},
    {"run_again_after_a_complete_run", run_again_after_a_complete_run, 1, Printed::open_failed,
     "restock: stocka.dbf: No such file or directory (stock.dbf is there; it may have been rebuilt "
     "already)\n",
     false},
    {"target_a_link_into_a_missing_folder", target_a_link_into_a_missing_folder, 1, Printed::open_failed,
     "restock: stock.dbf: No such file or directory\n", false},
    {"target_a_link_into_a_missing_folder_beside_STOCKC_DBF",
     target_a_link_into_a_missing_folder_beside_STOCKC_DBF, 1, Printed::open_failed,
     "restock: stock.dbf: No such file or directory\n", false},
    {"piece_c_missing_beside_STOCKC_DBF", piece_c_missing_beside_STOCKC_DBF, 1, Printed::open_failed,
     "restock: stockc.dbf: No such file or directory (STOCKC.DBF is there; names here are case-sensitive)\n",
     false},
    {"piece_b_missing_beside_a_folder_called_stock_dbf", piece_b_missing_beside_a_folder_called_stock_dbf, 1,
     Printed::open_failed, "restock: stockb.dbf: No such file or directory\n", false},
    {"piece_b_unreadable", unreadable_piece_b, 1, Printed::open_failed,
     "restock: stockb.dbf: Permission denied\n", false},
    {"piece_b_unreadable_beside_StockB_Dbf", unreadable_piece_b_beside_StockB_Dbf, 1, Printed::open_failed,
     "restock: stockb.dbf: Permission denied\n", false},
    {"piece_b_a_dangling_link", piece_b_a_dangling_link, 1, Printed::open_failed,
     "restock: stockb.dbf: No such file or directory\n", false},
    {"target_to_be_made_in_an_unwritable_folder", unwritable_folder, 1, Printed::open_failed,
     "restock: stock.dbf: Permission denied\n", false},
    {"target_on_a_full_tmpfs", target_on_a_small_tmpfs, 1, Printed::until_the_write_failed,
     "restock: stock.dbf: No space left on device\n", false},
    {"folder_of_target_unreadable", unreadable_folder, 1, Printed::until_the_write_failed,
     "restock: folder of stock.dbf: Permission denied\n", false},
    {"output_into_a_full_device", output_into_a_full_device, 0, Printed::unseen,
     "restock: standard output: No space left on device\n", false},
    {"piece_b_missing_and_output_into_a_full_device", piece_b_missing_and_output_into_a_full_device, 1,
     Printed::unseen, "restock: stockb.dbf: No such file or directory\n", false},
    {"piece_b_missing_into_one_log", piece_b_missing, 1, Printed::open_failed,
     "restock: stockb.dbf: No such file or directory\n", true},
    {"file_too_large_into_one_log", file_size_limit_in_piece_b, 1, Printed::until_the_write_failed,
     "restock: stock.dbf: File too large\n", true},
};

class ErrorLine : public testing::TestWithParam<MessageCase> {};

TEST_P(ErrorLine, SaysWhichFileAndWhy)
{
    const MessageCase& c = GetParam();
    if (tool_under_test().windows)
        GTEST_SKIP() << "causes and words of the Linux build";
    Scene scene;
    ScratchDir& dir = scene.dir;
    dir.write_pieces(random_bytes(SIZES[0], 51), random_bytes(SIZES[1], 52), random_bytes(SIZES[2], 53));
    if (c.one_log) {
        scene.options.output_file = "restock.log";
        scene.options.error_into_output = true;
    }
    const std::string why_not = c.prepare(scene);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;

    const RunResult run = run_restock(dir.path(), scene.options);

    EXPECT_EQ(run.status, c.status);
    std::string printed;
    switch (c.printed) {
    case Printed::open_failed:
        printed = OPEN_FAILED;
        break;
    case Printed::until_the_write_failed:
        ASSERT_TRUE(fs::is_regular_file(dir.file(TARGET)));
        printed = transcript_until_write_failure(SIZES, static_cast<std::int64_t>(dir.read(TARGET).size())) +
                  WRITE_FAILED;
        break;
    case Printed::unseen:
        break;
    }
    if (c.one_log) {
        EXPECT_EQ(dir.read("restock.log"), printed + c.errors);
    } else {
        if (c.printed != Printed::unseen) {
            EXPECT_EQ(run.out, printed);
        }
        EXPECT_EQ(run.err, c.errors);
    }
    if (c.status == 0) {
        EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
        EXPECT_TRUE(dir.pieces_gone());
    } else {
        if (!scene.dangling_link.empty()) {
            EXPECT_TRUE(fs::is_symlink(scene.dangling_link));
            EXPECT_FALSE(fs::exists(scene.dangling_link)) << "the link's target was made";
            fs::remove(scene.dangling_link);
        }
        EXPECT_TRUE(dir.pieces_intact());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorLine, testing::ValuesIn(MESSAGE_CASES),
                         [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

}  // namespace
