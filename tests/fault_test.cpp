// Faults injected into the tool's system calls: whichever call fails, the
// run either succeeds in full or says so, ends with status 1 and keeps every
// piece. The injector is preloaded into the tool; see fault_injector.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "injector.h"

using namespace restock_test;

namespace {

// Sizes that cross the progress interval and the copy buffer, and end in
// short blocks.
const std::size_t SWEEP_SIZES[3] = {300100, 70000, 700};

// The two ways the bytes can move: inside the kernel, and through the
// buffer, as on a kernel that cannot copy between files.
struct CopyMode {
    const char* name;
    std::vector<std::string> settings;
};

const CopyMode KERNEL_COPY = {"kernel_copy", {}};
const CopyMode BUFFER_COPY = {"buffer_copy", {"RESTOCK_FAULT_NO_KERNEL_COPY=1"}};

class Faults : public testing::TestWithParam<CopyMode> {
protected:
    void SetUp() override
    {
        if (fault_injector() == nullptr)
            GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    }

    // Runs the tool on fresh copies of the sweep's pieces with the mode's
    // settings and `settings` added to its environment; `record` receives
    // what the injector saw.
    static RunResult run(ScratchDir& dir, std::vector<std::string> settings, FaultRecord& record)
    {
        dir.write_pieces(random_bytes(SWEEP_SIZES[0], 51), random_bytes(SWEEP_SIZES[1], 52),
                         random_bytes(SWEEP_SIZES[2], 53));
        settings.insert(settings.end(), GetParam().settings.begin(), GetParam().settings.end());
        const InjectorRecord injector;
        const RunResult result = run_restock(dir.path(), injector.options(settings));
        record = injector.read();
        return result;
    }
};

TEST_P(Faults, CleanRunDeletesPiecesOnlyAfterTheFileIsOnStableStorage)
{
    ScratchDir dir;
    FaultRecord record;
    const RunResult result = run(dir, {}, record);
    ASSERT_EQ(result.status, 0) << result.out;
    ASSERT_TRUE(outcome_is_safe(dir, result));
    ASSERT_LT(record.logged, FAULT_LOG_SIZE);

    if (GetParam().settings.empty()) {
        EXPECT_GT(record.calls[FAULT_COPY], 0u) << "the bytes never moved inside the kernel";
        EXPECT_EQ(record.calls[FAULT_WRITE], 0u)
            << "bytes went through the buffer though the kernel could copy";
    } else {
        EXPECT_GT(record.calls[FAULT_WRITE], 0u);
    }
    // The file and its folder are both synced, after the last write to the
    // file and before the first deletion.
    EXPECT_EQ(record.calls[FAULT_FSYNC], 2u);
    EXPECT_EQ(record.calls[FAULT_UNLINK], 3u);
    std::uint64_t last_write = 0, last_sync = 0, first_unlink = 0;
    for (std::uint64_t i = 1; i <= record.logged; ++i) {
        const int kind = record.log[i - 1];
        if (kind == FAULT_WRITE || kind == FAULT_COPY)
            last_write = i;
        if (kind == FAULT_FSYNC)
            last_sync = i;
        if (kind == FAULT_UNLINK && first_unlink == 0)
            first_unlink = i;
    }
    EXPECT_LT(last_write, last_sync);
    EXPECT_LT(last_sync, first_unlink);
}

TEST_P(Faults, ShortTransfersStillGiveAnExactCopy)
{
    ScratchDir clean_dir;
    FaultRecord clean;
    ASSERT_EQ(run(clean_dir, {}, clean).status, 0);

    ScratchDir dir;
    FaultRecord record;
    const RunResult result = run(dir, {"RESTOCK_FAULT_SHORT=1"}, record);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, result));
    // The short counts made the tool go on from where each call stopped.
    if (GetParam().settings.empty()) {
        EXPECT_GT(record.calls[FAULT_COPY], clean.calls[FAULT_COPY]);
    } else {
        EXPECT_GT(record.calls[FAULT_READ], clean.calls[FAULT_READ]);
        EXPECT_GT(record.calls[FAULT_WRITE], clean.calls[FAULT_WRITE]);
    }
}

// Every call of every kind that a clean run makes is made to fail once.
TEST_P(Faults, EveryFailingCallKeepsThePromise)
{
    ScratchDir clean_dir;
    FaultRecord clean;
    ASSERT_EQ(run(clean_dir, {}, clean).status, 0);

    int tried = 0;
    std::string per_kind;
    for (int kind = 0; kind < FAULT_KINDS; ++kind) {
        per_kind += std::string(per_kind.empty() ? "" : ", ") + std::to_string(clean.calls[kind]) + " " +
                    FAULT_KIND_NAMES[kind];
        std::vector<int> errors = {EIO};
        if (kind == FAULT_WRITE)
            errors.push_back(ENOSPC);
        // 0 makes a kernel copy report the end of the piece too early, as
        // some file systems do: the tool must not take it for the end.
        if (kind == FAULT_COPY)
            errors = {EIO, ENOSPC, EXDEV, 0};
        // Where every kernel copy is refused already, failing one more
        // changes nothing.
        if (kind == FAULT_COPY && !GetParam().settings.empty())
            errors.clear();
        for (std::uint64_t at = 1; at <= clean.calls[kind]; ++at)
            for (int error : errors) {
                SCOPED_TRACE(
                    std::string(FAULT_KIND_NAMES[kind]) + " call " + std::to_string(at) +
                    (error == 0 ? " returns 0" : " fails with " + std::string(std::strerror(error))));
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
                // A failed deletion keeps its piece; so does a failed look
                // at a piece before its deletion, which cannot then tell
                // that the piece is still the file that was copied.
                int may_stay = NO_PIECE_KEPT;
                if (kind == FAULT_UNLINK)
                    may_stay = static_cast<int>(at - 1);
                if (kind == FAULT_FSTAT)
                    may_stay = ANY_ONE_PIECE_KEPT;
                EXPECT_TRUE(outcome_is_safe(dir, result, may_stay));
                // A file that may not hold what was written to it is never
                // reported as rebuilt. A failed kernel copy is exempt: the
                // tool redoes it through a read and a write, and the checker
                // above has seen the file exact if that succeeded.
                if (kind == FAULT_FSYNC || record.fired_on_writable) {
                    EXPECT_EQ(result.status, 1);
                }
                ++tried;
            }
    }
    std::cout
        << "faults tried (" << GetParam().name << "): " << tried
        << ", every one kept the pieces or completed the run (calls of a clean run: " << per_kind
        << "; kernel copies fail with EIO, ENOSPC and EXDEV or return 0, writes with EIO and ENOSPC, the "
           "rest with EIO)\n";
    RecordProperty("faults_tried", tried);
}

// EINVAL is how fsync says that a file cannot be synced at all: no excuse
// for the rebuilt file, whose contents would then not be known to be safe,
// but one for a folder on a file system that cannot sync folders.
TEST_P(Faults, SyncNotSupportedFailsTheFileButNotItsFolder)
{
    const struct {
        const char* call;
        int status;
    } cases[] = {{"1", 1}, {"2", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("fsync call ") + c.call + " fails with EINVAL");
        ScratchDir dir;
        FaultRecord record;
        const RunResult result = run(
            dir,
            {"RESTOCK_FAULT_KIND=fsync", std::string("RESTOCK_FAULT_AT=") + c.call, "RESTOCK_FAULT_ERRNO=22"},
            record);
        EXPECT_EQ(record.fired, 1u);
        EXPECT_EQ(result.status, c.status) << result.out;
        EXPECT_TRUE(outcome_is_safe(dir, result));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Faults, testing::Values(KERNEL_COPY, BUFFER_COPY),
                         [](const testing::TestParamInfo<CopyMode>& info) { return info.param.name; });

}  // namespace
