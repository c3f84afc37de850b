// Faults injected into the tool's system calls: whichever call fails, the
// run either succeeds in full or says so, ends with status 1 and keeps every
// piece. The injector is preloaded into the tool; see fault_injector.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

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

// Where a run starts: a folder with only the pieces and output on a pipe;
// or one that holds an older, longer stock.dbf (left longer by a failed
// emptying, it could never pass for the pieces joined) with output into a
// log file (so that the output checks look at the files, and fail there).
struct StartState {
    const char* name;
    bool old_target;
    bool logged;
};

const StartState FRESH_FOLDER = {"a fresh folder", false, false};
const StartState START_STATES[] = {FRESH_FOLDER, {"an old stock.dbf and a log file", true, true}};

class Faults : public testing::TestWithParam<CopyMode> {
protected:
    void SetUp() override
    {
        if (fault_injector() == nullptr)
            GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    }

    // Runs the tool on fresh copies of the sweep's pieces, from `start`, with
    // the mode's settings and `settings` added to its environment; `record`
    // receives what the injector saw.
    static RunResult run(ScratchDir& dir, std::vector<std::string> settings, FaultRecord& record,
                         const StartState& start = FRESH_FOLDER, std::optional<off_t> size_limit = {})
    {
        dir.write_pieces(random_bytes(SWEEP_SIZES[0], 51), random_bytes(SWEEP_SIZES[1], 52),
                         random_bytes(SWEEP_SIZES[2], 53));
        if (start.old_target)
            dir.write_old_target(random_bytes(SWEEP_SIZES[0] + SWEEP_SIZES[1] + SWEEP_SIZES[2] + 5000, 54));
        settings.insert(settings.end(), GetParam().settings.begin(), GetParam().settings.end());
        const InjectorRecord injector;
        RunOptions options = injector.options(settings);
        if (start.logged)
            options.output_file = "restock.log";
        options.file_size_limit = size_limit;
        RunResult result = run_restock(dir.path(), options);
        // A run that cannot tell that the log is none of its files says so
        // on standard error and nowhere else.
        if (start.logged)
            result.out = as_plain_text(dir.read("restock.log")) + result.err;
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

// Every call of every kind that a clean run makes is made to fail once,
// from each start.
TEST_P(Faults, EveryFailingCallKeepsThePromise)
{
    int tried = 0;
    std::string per_kind;
    for (const StartState& start : START_STATES) {
        SCOPED_TRACE(std::string("starting from ") + start.name);
        ScratchDir clean_dir;
        FaultRecord clean;
        ASSERT_EQ(run(clean_dir, {}, clean, start).status, 0);
        per_kind += std::string(per_kind.empty() ? "" : "; ") + start.name + ":";
        for (int kind = 0; kind < FAULT_KINDS; ++kind) {
            per_kind += std::string(" ") + std::to_string(clean.calls[kind]) + " " + FAULT_KIND_NAMES[kind];
            std::vector<int> errors = {EIO};
            // An interrupted call is made again.
            if (kind == FAULT_READ || kind == FAULT_WRITE || kind == FAULT_COPY)
                errors.push_back(EINTR);
            if (kind == FAULT_WRITE)
                errors.push_back(ENOSPC);
            // 0 makes a kernel copy report the end of the piece too early,
            // as some file systems do: the tool must not take it for the end.
            if (kind == FAULT_COPY)
                errors = {EIO, ENOSPC, EXDEV, EINTR, 0};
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
                                                 record, start);
                    // The run is the clean one up to the failing call, so
                    // that call is always reached.
                    EXPECT_EQ(record.fired, 1u);
                    // A failed deletion keeps its piece. A failed look at
                    // stock.dbf or at a piece before its deletion cannot
                    // tell that the file is still the one written or
                    // copied: it keeps that piece, or that one and the rest.
                    int may_stay = NO_PIECE_KEPT;
                    if (kind == FAULT_UNLINK)
                        may_stay = static_cast<int>(at - 1);
                    if (kind == FAULT_FSTAT)
                        may_stay = ANY_PIECES_KEPT;
                    // A piece that cannot be moved away from its name, or
                    // opened once moved, cannot be claimed for deletion.
                    if (kind == FAULT_RENAME || kind == FAULT_OPEN)
                        may_stay = ANY_PIECES_KEPT;
                    EXPECT_TRUE(outcome_is_safe(dir, result, may_stay));
                    // A file that may not hold what was written to it is
                    // never reported as rebuilt. A failed kernel copy is
                    // exempt: the tool redoes it through a read and a
                    // write, and the checker above has seen the file exact
                    // if that succeeded. An interrupted call is no failure.
                    if (error == EINTR) {
                        EXPECT_EQ(result.status, 0) << result.out;
                        // The same call is made again, and the run goes
                        // on as the clean one did, copies in the kernel
                        // too.
                        EXPECT_EQ(record.calls[kind], clean.calls[kind] + 1);
                    } else if (kind == FAULT_FSYNC || record.fired_on_writable) {
                        EXPECT_EQ(result.status, 1);
                    }
                    ++tried;
                }
        }
    }
    std::cout
        << "faults tried (" << GetParam().name << "): " << tried
        << ", every one kept the pieces or completed the run (calls of a clean run from " << per_kind
        << "; kernel copies fail with EIO, ENOSPC, EXDEV and EINTR or return 0, writes with EIO, ENOSPC and "
           "EINTR, reads with EIO and EINTR, the rest with EIO)\n";
    RecordProperty("faults_tried", tried);
}

// EINVAL and ENOTSUP are how fsync says that a file cannot be synced at
// all: no excuse for the rebuilt file, whose contents would then not be
// known to be safe, but one for a folder on a file system that cannot sync
// folders.
TEST_P(Faults, SyncNotSupportedFailsTheFileButNotItsFolder)
{
    const struct {
        const char* call;
        int error;
        int status;
    } cases[] = {{"1", EINVAL, 1}, {"2", EINVAL, 0}, {"1", ENOTSUP, 1}, {"2", ENOTSUP, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("fsync call ") + c.call + " fails with " + std::strerror(c.error));
        ScratchDir dir;
        FaultRecord record;
        const RunResult result = run(dir,
                                     {"RESTOCK_FAULT_KIND=fsync", std::string("RESTOCK_FAULT_AT=") + c.call,
                                      "RESTOCK_FAULT_ERRNO=" + std::to_string(c.error)},
                                     record);
        EXPECT_EQ(record.fired, 1u);
        EXPECT_EQ(result.status, c.status) << result.out;
        EXPECT_TRUE(outcome_is_safe(dir, result));
    }
}

// Under a file size limit, every byte up to it reaches stock.dbf and every
// total due for them is printed before the message, on either path.
TEST_P(Faults, WriteLimitPrintsTheTotalsOfEveryByteThatReachedTheFile)
{
    for (const off_t limit : {off_t{65536}, off_t{200000}, off_t{300100 + 40000}}) {
        SCOPED_TRACE("stock.dbf limited to " + std::to_string(limit) + " bytes");
        ScratchDir dir;
        FaultRecord record;
        const RunResult result = run(dir, {}, record, FRESH_FOLDER, limit);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(outcome_is_safe(dir, result));
        EXPECT_EQ(dir.read(TARGET).size(), static_cast<std::size_t>(limit));
        EXPECT_EQ(result.out, transcript_until_write_failure(SWEEP_SIZES, limit) + WRITE_FAILED);
    }
}

// The copy's spans follow its speed, but the transcript never does: made to
// look quick at every span (so the spans grow to whole pieces), slow at
// every span (so they shrink to one interval), or quick with every kernel
// copy cut short (which must not grow them), the run prints what the block
// loop would.
TEST(Spans, OfAnyLengthLeaveTheTranscriptAsItIs)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    const struct {
        const char* name;
        std::vector<std::string> settings;
        std::uint64_t least_asked;  // the largest kernel copy is at least this
        std::uint64_t most_asked;   // and at most this
    } cases[] = {
        {"quick", {"RESTOCK_FAULT_CLOCK_STEP=1000"}, 4u << 20, 1u << 30},
        {"slow", {"RESTOCK_FAULT_CLOCK_STEP=100000000"}, 1, 1u << 20},
        {"quick, cut short", {"RESTOCK_FAULT_CLOCK_STEP=1000", "RESTOCK_FAULT_SHORT=1"}, 1, 1u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("spans ") + c.name);
        ScratchDir dir;
        dir.write_pieces(random_bytes((9 << 20) + 123, 61), random_bytes(3 << 20, 62),
                         random_bytes(70005, 63));
        const InjectorRecord injector;

        const RunResult run = run_restock(dir.path(), injector.options(c.settings));

        const FaultRecord record = injector.read();
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(outcome_is_safe(dir, run));
        EXPECT_GE(record.largest_copy, c.least_asked);
        EXPECT_LE(record.largest_copy, c.most_asked);
    }
}

// A read that fails is reported with the piece's name, after the numbers
// of the bytes read before it. Through the buffer, piece a takes two reads
// (its bytes, then its end), so the third read is piece b's first.
TEST(ReadFailure, IsReportedWithThePieceNameAndKeepsThePieces)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchDir dir;
    dir.write_pieces(random_bytes(33000, 21), random_bytes(1000, 22), random_bytes(4000, 23));
    dir.write_old_target("an older stock.dbf");
    const InjectorRecord injector;

    const RunResult run = run_restock(
        dir.path(), injector.options({"RESTOCK_FAULT_NO_KERNEL_COPY=1", "RESTOCK_FAULT_KIND=read",
                                      "RESTOCK_FAULT_AT=3", "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)}));

    EXPECT_EQ(injector.read().fired, 1u);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, piece_line("stocka.dbf") + "32768 " + piece_line("stockb.dbf") +
                           "\n*** Error reading stockb.dbf *** \n");
    EXPECT_TRUE(dir.pieces_intact());
    EXPECT_TRUE(outcome_is_safe(dir, run));
}

INSTANTIATE_TEST_SUITE_P(Modes, Faults, testing::Values(KERNEL_COPY, BUFFER_COPY),
                         [](const testing::TestParamInfo<CopyMode>& info) { return info.param.name; });

}  // namespace
