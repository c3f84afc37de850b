// Faults injected into the tool's system calls: whichever call fails, the
// run either succeeds in full or says so, ends with status 1 and keeps every
// piece. The injector is preloaded into the tool; see fault_injector.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "fault_record.h"
#include "harness.h"

using namespace restock_test;

namespace {

#ifndef FAULT_INJECTOR
const char* const INJECTOR = nullptr;
#else
const char* const INJECTOR = FAULT_INJECTOR;
#endif

// Sizes that cross the progress interval and the stream buffers, and end in
// short blocks.
const std::size_t SWEEP_SIZES[3] = {300100, 70000, 700};

class Faults : public testing::Test {
protected:
    void SetUp() override
    {
        if (INJECTOR == nullptr)
            GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    }

    // Runs the tool on fresh copies of the sweep's pieces with `settings`
    // added to its environment; `record` receives what the injector saw.
    RunResult run(ScratchDir& dir, std::vector<std::string> settings, FaultRecord& record)
    {
        dir.write_pieces(random_bytes(SWEEP_SIZES[0], 51), random_bytes(SWEEP_SIZES[1], 52),
                         random_bytes(SWEEP_SIZES[2], 53));
        records_.write("record", std::string(sizeof(FaultRecord), '\0'));
        RunOptions options;
        options.environment = std::move(settings);
        options.environment.push_back(std::string("LD_PRELOAD=") + INJECTOR);
        options.environment.push_back("RESTOCK_FAULT_RECORD=" + records_.file("record"));
        const RunResult result = run_restock(dir.path(), options);
        std::memcpy(&record, records_.read("record").data(), sizeof record);
        return result;
    }

private:
    ScratchDir records_;
};

TEST_F(Faults, CleanRunDeletesPiecesOnlyAfterTheFileIsOnStableStorage)
{
    ScratchDir dir;
    FaultRecord record;
    const RunResult result = run(dir, {}, record);
    ASSERT_EQ(result.status, 0) << result.out;
    ASSERT_TRUE(outcome_is_safe(dir, result));
    ASSERT_LT(record.logged, FAULT_LOG_SIZE);

    // The file and its folder are both synced, after the last write to the
    // file and before the first deletion.
    EXPECT_EQ(record.calls[FAULT_FSYNC], 2u);
    EXPECT_EQ(record.calls[FAULT_UNLINK], 3u);
    std::uint64_t last_write = 0, last_sync = 0, first_unlink = 0;
    for (std::uint64_t i = 1; i <= record.logged; ++i) {
        const int kind = record.log[i - 1];
        if (kind == FAULT_WRITE)
            last_write = i;
        if (kind == FAULT_FSYNC)
            last_sync = i;
        if (kind == FAULT_UNLINK && first_unlink == 0)
            first_unlink = i;
    }
    EXPECT_LT(last_write, last_sync);
    EXPECT_LT(last_sync, first_unlink);
}

TEST_F(Faults, ShortReadsAndWritesStillGiveAnExactCopy)
{
    ScratchDir clean_dir;
    FaultRecord clean;
    ASSERT_EQ(run(clean_dir, {}, clean).status, 0);

    ScratchDir dir;
    FaultRecord record;
    const RunResult result = run(dir, {"RESTOCK_FAULT_SHORT=1"}, record);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, result));
    // Short transfers made the streams call again.
    EXPECT_GT(record.calls[FAULT_READ], clean.calls[FAULT_READ]);
    EXPECT_GT(record.calls[FAULT_WRITE], clean.calls[FAULT_WRITE]);
}

// Every call of every kind that a clean run makes is made to fail once.
TEST_F(Faults, EveryFailingCallKeepsThePromise)
{
    ScratchDir clean_dir;
    FaultRecord clean;
    ASSERT_EQ(run(clean_dir, {}, clean).status, 0);

    int tried = 0;
    std::string per_kind;
    for (int kind = 0; kind < FAULT_KINDS; ++kind) {
        per_kind += std::string(per_kind.empty() ? "" : ", ") + FAULT_KIND_NAMES[kind] + " " +
                    std::to_string(clean.calls[kind]);
        std::vector<int> errors = {EIO};
        if (kind == FAULT_WRITE)
            errors.push_back(ENOSPC);
        for (std::uint64_t at = 1; at <= clean.calls[kind]; ++at)
            for (int error : errors) {
                SCOPED_TRACE(std::string(FAULT_KIND_NAMES[kind]) + " call " + std::to_string(at) +
                             " fails with " + std::strerror(error));
                ScratchDir dir;
                FaultRecord record;
                const RunResult result = run(dir,
                                             {std::string("RESTOCK_FAULT_KIND=") + FAULT_KIND_NAMES[kind],
                                              "RESTOCK_FAULT_AT=" + std::to_string(at),
                                              "RESTOCK_FAULT_ERRNO=" + std::to_string(error)},
                                             record);
                // The run is the clean one up to the failing call, so that
                // call is always reached.
                EXPECT_EQ(record.fired, 1u);
                const int deletion_hit = kind == FAULT_UNLINK ? static_cast<int>(at - 1) : -1;
                EXPECT_TRUE(outcome_is_safe(dir, result, deletion_hit));
                // A file that may not hold what was written to it is never
                // reported as rebuilt.
                if (kind == FAULT_FSYNC || record.fired_on_writable) {
                    EXPECT_EQ(result.status, 1);
                }
                ++tried;
            }
    }
    std::cout << "faults tried: " << tried
              << ", every one kept the pieces or completed the run (calls of a clean run: " << per_kind
              << "; writes fail with EIO and ENOSPC, the rest with EIO)\n";
    RecordProperty("faults_tried", tried);
    EXPECT_GT(tried, 30);
}

}  // namespace
