// The tool killed at random moments: the pieces survive every kill, and a
// second run then rebuilds the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <thread>

#include "harness.h"

using namespace restock_test;

namespace {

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

}  // namespace
