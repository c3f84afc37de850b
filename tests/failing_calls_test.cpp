// Faults injected into the tool's system calls: whichever call fails, the
// run either succeeds in full or says so, ends with status 1 and keeps every
// piece. The injector is preloaded into the tool; see fault_injector.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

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
        if (start.logged)
            result.out = as_plain_text(dir.read("restock.log"));
        record = injector.read();
        return result;
    }
};

std::string folder_name(const ScratchDir& dir)
{
    return dir.path().substr(dir.path().rfind('/') + 1);
}

// Where in a clean run its file is made durable: the last byte written, the
// sync of stock.dbf, its close, the sync of its folder and the close of
// that, and the first deletion. Each comes after the one before, or a piece
// could go while its bytes are not yet safe.
struct DurablePoints {
    std::size_t last_write = 0, file_sync = 0, file_close = 0, folder_sync = 0, folder_close = 0,
                first_unlink = 0;
};

DurablePoints find_durable_points(const std::vector<LoggedCall>& calls, const std::string& folder)
{
    DurablePoints at;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const LoggedCall& call = calls[i];
        if (call.kind == FAULT_WRITE || call.kind == FAULT_COPY)
            at.last_write = i;
        if (call.kind == FAULT_FSYNC && call.file == TARGET && at.file_sync == 0)
            at.file_sync = i;
        if (call.kind == FAULT_CLOSE && call.file == TARGET && at.file_close == 0)
            at.file_close = i;
        if (call.kind == FAULT_FSYNC && call.file == folder && at.folder_sync == 0)
            at.folder_sync = i;
        if (call.kind == FAULT_CLOSE && call.file == folder && at.folder_close == 0 && at.folder_sync != 0)
            at.folder_close = i;
        if (call.kind == FAULT_UNLINK && at.first_unlink == 0)
            at.first_unlink = i;
    }
    return at;
}

testing::AssertionResult made_durable_before_deleting(const std::vector<LoggedCall>& calls,
                                                      const std::string& folder)
{
    const DurablePoints at = find_durable_points(calls, folder);
    if (at.file_sync == 0 || at.file_close == 0 || at.folder_sync == 0 || at.folder_close == 0 ||
        at.first_unlink == 0)
        return testing::AssertionFailure()
               << "a clean run does not sync and close stock.dbf, sync and close its folder and delete";
    if (!(at.last_write < at.file_sync && at.file_sync < at.file_close && at.file_close < at.folder_sync &&
          at.folder_sync < at.folder_close && at.folder_close < at.first_unlink))
        return testing::AssertionFailure()
               << "calls " << at.last_write + 1 << " (last write), " << at.file_sync + 1
               << " (sync of stock.dbf), " << at.file_close + 1 << " (its close), " << at.folder_sync + 1
               << " (sync of the folder), " << at.folder_close + 1 << " (its close), " << at.first_unlink + 1
               << " (first deletion) are out of order";
    return testing::AssertionSuccess();
}

int piece_index(const std::string& file)
{
    for (int i = 0; i < 3; ++i)
        if (file == PIECE_NAMES[i])
            return i;
    return -1;
}

// What a run prints before its error message when it stops in piece
// `piece` once `reached` bytes are in stock.dbf: the lines of the pieces
// begun, every number of the pieces before it, and of this one the totals
// seen at the ends of the blocks that reached the file (its end not being
// known).
std::string transcript_until(const std::size_t (&sizes)[3], int piece, std::int64_t reached)
{
    std::string printed;
    std::int64_t start = 0;
    for (int i = 0; i < piece; ++i) {
        printed += piece_line(PIECE_NAMES[i]) + progress_numbers(start, static_cast<std::int64_t>(sizes[i]));
        start += static_cast<std::int64_t>(sizes[i]);
    }
    return printed + piece_line(PIECE_NAMES[piece]) + numbers_before_the_end(start, reached);
}

// The line on standard error that says why a run failed, or why its
// transcript was lost.
const std::string READ_FAILED[3] = {"\n*** Error reading stocka.dbf *** \n",
                                    "\n*** Error reading stockb.dbf *** \n",
                                    "\n*** Error reading stockc.dbf *** \n"};

// How a run must end, exactly.
struct Outcome {
    int status = 0;
    std::string out;                       // all of standard output
    std::string err;                       // all of standard error
    std::optional<std::string> target;     // stock.dbf's bytes; none when it must be absent
    bool kept[3] = {false, false, false};  // the pieces left, each as it was
    std::string why;                       // the row of the failure table that applies
};

// What the failure table promises when call `failing` of a clean run, whose
// calls are `clean`, fails with `error`: decided by the call's kind, the
// file it concerns and where in the run it comes. The run is the clean one
// up to that call.
Outcome promised_outcome(const std::vector<LoggedCall>& clean, const std::string& folder, std::size_t failing,
                         int error, const StartState& start, const ScratchDir& dir)
{
    const std::string joined = dir.joined_pieces();
    const std::string whole = expected_transcript(SWEEP_SIZES[0], SWEEP_SIZES[1], SWEEP_SIZES[2]);
    const std::string before_success = whole.substr(0, whole.size() - std::strlen(SUCCEEDED));
    const LoggedCall& call = clean[failing];

    std::size_t first_open = clean.size(), first_lock = clean.size(), emptied = clean.size(),
                created = clean.size();
    for (std::size_t i = clean.size(); i-- > 0;) {
        const LoggedCall& c = clean[i];
        // The folder is listed first, for pieces that a stopped run set aside.
        if (c.kind == FAULT_OPEN && c.file != ".")
            first_open = i;
        if (c.kind == FAULT_LOCK)
            first_lock = i;
        if (c.kind == FAULT_TRUNCATE)
            emptied = i;
        if (c.kind == FAULT_OPEN && c.file == TARGET && c.result >= 0)
            created = i;
    }
    const DurablePoints durable = find_durable_points(clean, folder);
    // The deletions begin with the look at piece a.
    std::size_t first_deletion = clean.size();
    for (std::size_t i = clean.size(); i-- > durable.folder_close;)
        if (clean[i].kind == FAULT_FSTAT && clean[i].file == PIECE_NAMES[0])
            first_deletion = i;
    // The bytes in stock.dbf when the call is made.
    std::int64_t reached = 0;
    int copying = -1;  // the piece whose bytes were last moved
    for (std::size_t i = 0; i < failing; ++i) {
        if ((clean[i].kind == FAULT_COPY || clean[i].kind == FAULT_WRITE) && clean[i].result > 0)
            reached += clean[i].result;
        if (clean[i].kind == FAULT_COPY || clean[i].kind == FAULT_READ)
            copying = piece_index(clean[i].file);
    }

    Outcome success;
    success.out = whole;
    success.target = joined;
    Outcome failed;
    failed.status = 1;
    failed.target = joined.substr(0, static_cast<std::size_t>(reached));
    for (bool& kept : failed.kept)
        kept = true;

    // A failed print loses its part of the transcript, and says so, but for
    // a pipe that nobody reads; the run goes on as the clean one, and so
    // do the later prints.
    if (call.kind == FAULT_PRINT) {
        success.why = "a write of the transcript fails";
        std::size_t lost_from = 0;
        for (std::size_t i = 0; i < failing; ++i)
            if (clean[i].kind == FAULT_PRINT)
                lost_from += static_cast<std::size_t>(clean[i].result);
        success.out.erase(lost_from, static_cast<std::size_t>(call.result));
        if (error != EPIPE)
            success.err = error_line("standard output", std::strerror(error));
        return success;
    }
    // An interrupted call is made again, and the run goes on as the clean one.
    if (error == EINTR) {
        success.why = "an interrupted call";
        return success;
    }
    if (failing < first_open) {
        // Standard output is checked by name first; a name that cannot be
        // looked at is left to the check of the open files that follows. A
        // folder that cannot be listed holds no piece set aside that this
        // run could put back.
        success.why = "a look at a name, for standard output, that the open files are checked against again, "
                      "or the folder cannot be listed";
        return success;
    }
    if (failing == emptied) {
        success.why = "stock.dbf cannot be cut through the run's descriptor, and is cut through its name "
                      "opened again";
        return success;
    }
    if (failing < emptied) {
        // Refused before stock.dbf is emptied: it stays as it was, or as
        // the open that created it left it.
        failed.why = "stock.dbf cannot be opened, locked or emptied, or a piece cannot be opened";
        failed.out = OPEN_FAILED;
        failed.err = error_line(piece_index(call.file) >= 0 ? call.file : TARGET, std::strerror(error));
        // Once stock.dbf is locked, it is looked at beside each piece in
        // turn: one that cannot be looked at cannot be told apart from that
        // piece.
        const bool beside_piece = failing + 1 < clean.size() && clean[failing + 1].kind == FAULT_FSTAT &&
                                  call.file == TARGET && piece_index(clean[failing + 1].file) >= 0;
        const bool beside_target = clean[failing - 1].kind == FAULT_FSTAT &&
                                   clean[failing - 1].file == TARGET && piece_index(call.file) >= 0;
        if (call.kind == FAULT_FSTAT && failing > first_lock && (beside_piece || beside_target)) {
            const std::string piece = beside_piece ? clean[failing + 1].file : call.file;
            failed.err = error_line(TARGET, "is " + piece + " under another name");
        }
        if (start.old_target)
            failed.target = dir.old_target();
        else if (failing <= created || (failing + 1 == emptied && call.kind == FAULT_FSTAT) ||
                 (failing + 1 == first_lock && call.kind == FAULT_FSTAT) ||
                 (call.kind == FAULT_LOCK && call.file == TARGET))
            // A stock.dbf the run made goes when it cannot be locked or
            // emptied, the looks before the lock and the cut failing too.
            failed.target.reset();
        else
            failed.target = "";
        return failed;
    }
    if (failing < durable.file_sync) {
        switch (call.kind) {
        case FAULT_COPY:
            success.why = "a failed kernel copy, made again through the buffer";
            return success;
        case FAULT_READ:
        case FAULT_FSTAT:
            // A read, or the look at the piece that confirms its end. A read
            // that returns 0 before the end stops the copy there: the piece
            // is then shorter than it was.
            if (error == 0 && call.result == 0) {
                success.why = "a read at the end of a piece that finds its end";
                return success;
            }
            failed.why = "a piece cannot be read";
            failed.out = transcript_until(SWEEP_SIZES, piece_index(call.file), reached) +
                         READ_FAILED[piece_index(call.file)];
            failed.err =
                error_line(call.file, error == 0 ? "changed while it was copied" : std::strerror(error));
            return failed;
        case FAULT_WRITE:
            // A write that takes nothing, without an error, is no success.
            failed.why = "a write to stock.dbf fails";
            failed.out = transcript_until(SWEEP_SIZES, copying, reached) + WRITE_FAILED;
            failed.err = error_line(TARGET, std::strerror(error == 0 ? EIO : error));
            return failed;
        case FAULT_ADVICE:
            success.why = "advice on reading ahead that the system refuses";
            return success;
        case FAULT_WRITEBACK:
            // The final sync writes what is left, and tells of a failed write.
            success.why = "a writeback of stock.dbf that the system refuses";
            return success;
        case FAULT_CACHE:
            success.why = "a look at the cache that the system refuses";
            return success;
        case FAULT_SEEK:
            // A failed look for a piece's holes leaves it where it was, and
            // the piece is copied as data; one that cannot put the piece
            // back in its place loses it, a read error.
            if (call.count != SEEK_SET) {
                success.why = "a look for a piece's holes fails";
                return success;
            }
            failed.why = "a piece cannot be put back where its copy stands";
            failed.out = transcript_until(SWEEP_SIZES, piece_index(call.file), reached) +
                         READ_FAILED[piece_index(call.file)];
            failed.err = error_line(call.file, std::strerror(error));
            return failed;
        case FAULT_LOCK:
            // Whether another program still writes the piece cannot be
            // asked: nothing is refused on that ground.
            success.why = "a lease on a piece that cannot be asked for";
            return success;
        default:
            break;
        }
    } else if (call.kind == FAULT_CLOSE && call.file == folder && failing < durable.folder_sync) {
        success.why = "closing a folder that was only searched";
        return success;
    } else if (failing <= durable.folder_close) {
        failed.why = "flushing, syncing or closing stock.dbf fails, or syncing its folder";
        failed.out = before_success + WRITE_FAILED;
        // Past its close, stock.dbf is only looked up in its folder, to sync that.
        failed.err =
            error_line(failing <= durable.file_close ? TARGET : "folder of stock.dbf", std::strerror(error));
        return failed;
    } else if (failing < first_deletion) {
        // A failed look at stock.dbf says nothing of a file renamed over it:
        // each deletion looks again. A piece that cannot be closed was read
        // to its end.
        success.why = "a failed look at stock.dbf after the sync, or closing a piece fails";
        return success;
    } else {
        // Between the deletions, each piece is looked at, moved aside,
        // opened and looked at again, asked about for a lease, closed, and
        // deleted once stock.dbf is looked at too. A failed look, move,
        // open or deletion keeps that piece, under its own name; a failed
        // close, or a lease that cannot be asked for, changes nothing.
        int deleting = -1;
        for (std::size_t i = first_deletion; i <= failing; ++i)
            if (clean[i].kind == FAULT_FSTAT && piece_index(clean[i].file) >= 0)
                deleting = piece_index(clean[i].file);
        if (call.kind == FAULT_CLOSE || call.kind == FAULT_LOCK) {
            success.why = "closing a claimed piece fails, or its lease cannot be asked for";
            return success;
        }
        if (deleting >= 0 && (call.kind == FAULT_FSTAT || call.kind == FAULT_RENAME ||
                              call.kind == FAULT_OPEN || call.kind == FAULT_UNLINK)) {
            success.why = "a piece, or stock.dbf before its deletion, cannot be looked at, or the piece "
                          "cannot be moved aside, opened or deleted";
            success.kept[deleting] = true;
            return success;
        }
    }
    ADD_FAILURE() << FAULT_KIND_NAMES[call.kind] << " call " << call.nth << " on " << call.file
                  << " is none that the failure table speaks of";
    return failed;
}

// Compares a run with the outcome it must have.
void expect_outcome(const ScratchDir& dir, const RunResult& result, const Outcome& expected)
{
    SCOPED_TRACE("expected: " + expected.why);
    EXPECT_EQ(result.status, expected.status);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    if (!expected.target) {
        EXPECT_FALSE(dir.exists(TARGET)) << "stock.dbf was created";
    } else {
        const std::string target = dir.exists(TARGET) ? dir.read(TARGET) : "(absent)";
        EXPECT_TRUE(target == *expected.target) << "stock.dbf holds " << target.size() << " bytes, not the "
                                                << expected.target->size() << " bytes expected";
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dir.exists(PIECE_NAMES[i]), expected.kept[i]) << PIECE_NAMES[i];
        if (expected.kept[i] && dir.exists(PIECE_NAMES[i])) {
            EXPECT_TRUE(dir.read(PIECE_NAMES[i]) == dir.piece(i)) << PIECE_NAMES[i] << " was changed";
        }
    }
}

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
    // file and before the first deletion; the file is closed between the
    // two, so that its close can fail the run too.
    EXPECT_EQ(record.calls[FAULT_FSYNC], 2u);
    EXPECT_EQ(record.calls[FAULT_UNLINK], 3u);
    EXPECT_TRUE(made_durable_before_deleting(logged_calls(record), folder_name(dir)));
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
        ASSERT_LT(clean.logged, FAULT_LOG_SIZE);
        const std::vector<LoggedCall> clean_calls = logged_calls(clean);
        // Faults are tried at the calls of a clean run: those that make the
        // file durable must be among them, or a run that never closed
        // stock.dbf, say, would never see its close fail.
        ASSERT_TRUE(made_durable_before_deleting(clean_calls, folder_name(clean_dir)));
        per_kind += std::string(per_kind.empty() ? "" : "; ") + start.name + ":";
        for (int kind = 0; kind < FAULT_KINDS; ++kind) {
            per_kind += std::string(" ") + std::to_string(clean.calls[kind]) + " " + FAULT_KIND_NAMES[kind];
            std::vector<int> errors = {EIO};
            // An interrupted call is made again.
            if (kind == FAULT_READ || kind == FAULT_WRITE || kind == FAULT_COPY)
                errors.push_back(EINTR);
            // 0 makes a read report the end of its piece too early, and a
            // write take nothing.
            if (kind == FAULT_READ || kind == FAULT_WRITE)
                errors.push_back(0);
            if (kind == FAULT_WRITE)
                errors.push_back(ENOSPC);
            // A print may also find a pipe that nobody reads.
            if (kind == FAULT_PRINT)
                errors = {EIO, ENOSPC, EPIPE};
            // 0 makes a kernel copy report the end of the piece too early,
            // as some file systems do: the tool must not take it for the end.
            if (kind == FAULT_COPY)
                errors = {EIO, ENOSPC, EXDEV, EINTR, 0};
            // Where every kernel copy is refused already, failing one more
            // changes nothing.
            if (kind == FAULT_COPY && !GetParam().settings.empty())
                errors.clear();
            for (std::size_t failing = 0; failing < clean_calls.size(); ++failing) {
                if (clean_calls[failing].kind != kind)
                    continue;
                const std::uint64_t at = clean_calls[failing].nth;
                for (int error : errors) {
                    SCOPED_TRACE(
                        std::string(FAULT_KIND_NAMES[kind]) + " call " + std::to_string(at) + " (on " +
                        clean_calls[failing].file + ")" +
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
                    // A refusal on standard error counts as printed, the
                    // line that says why does not. A failed print loses the
                    // transcript: the exact outcome below is all there is
                    // to check.
                    RunResult printed = result;
                    printed.out += result.err.substr(0, result.err.rfind("restock: "));
                    if (kind != FAULT_PRINT) {
                        EXPECT_TRUE(outcome_is_safe(dir, printed, may_stay));
                    }
                    // And exactly what the failure table promises for it.
                    expect_outcome(
                        dir, result,
                        promised_outcome(clean_calls, folder_name(clean_dir), failing, error, start, dir));
                    // A file that may not hold what was written to it is
                    // never reported as rebuilt. A failed kernel copy is
                    // exempt: the tool redoes it through a read and a
                    // write, and the checker above has seen the file exact
                    // if that succeeded, and so is a failed cut of
                    // stock.dbf, made again through its name opened anew.
                    // An interrupted call is no failure.
                    if (error == EINTR) {
                        EXPECT_EQ(result.status, 0) << result.out;
                        // The same call is made again, and the run goes
                        // on as the clean one did, copies in the kernel
                        // too.
                        EXPECT_EQ(record.calls[kind], clean.calls[kind] + 1);
                    } else if (kind == FAULT_FSYNC || (record.fired_on_writable && kind != FAULT_TRUNCATE)) {
                        EXPECT_EQ(result.status, 1);
                    }
                    ++tried;
                }
            }
        }
    }
    std::cout
        << "faults tried (" << GetParam().name << "): " << tried
        << ", each ended as the failure table says for its call (calls of a clean run from " << per_kind
        << "; kernel copies fail with EIO, ENOSPC, EXDEV and EINTR or return 0, writes with EIO, ENOSPC and "
           "EINTR or return 0, reads with EIO and EINTR or return 0, prints with EIO, ENOSPC and EPIPE, the "
           "rest with EIO)\n";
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
        EXPECT_EQ(result.err, c.status == 1 ? error_line(TARGET, std::strerror(c.error)) : "");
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
        EXPECT_EQ(result.err, error_line(TARGET, std::strerror(EFBIG)));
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

// Read-ahead comes back as soon as a span reaches 8 MiB, not only past it.
// On a clock that gives every call 7.345 ms (two readings of 3.6725 ms: the
// move, then its write-behind), piece a's spans are 128 KiB,
// 512 KiB, 2.25 MiB and then exactly 8 MiB; the piece ends 4 MiB into that
// span, which moves less than it asked for and so lets the span grow no
// more. The writeback of stock.dbf is refused from the first, so that the
// spans follow the clock alone. strace carries the injector's settings to
// the tool alone.
TEST(ReadAhead, ComesBackAtASpanOfExactly8MiB)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchDir traces;
    const std::string why_not = why_strace_cannot_trace(traces);
    if (!why_not.empty())
        GTEST_SKIP() << why_not;
    ScratchDir dir;
    const std::int64_t before_the_8_mib_span = 3047424;
    dir.write_pieces(random_bytes(before_the_8_mib_span + (4 << 20), 71), random_bytes(1000, 72),
                     random_bytes(1000, 73));
    const InjectorRecord injector;
    RunOptions options = injector.options(
        {"RESTOCK_FAULT_CLOCK_STEP=3672500", "RESTOCK_FAULT_KIND=writeback", "RESTOCK_FAULT_AT=1"});
    options.wrapper = {
        STRACE, "-f", "-y", "-e", "trace=fadvise64,copy_file_range", "-o", traces.file("trace")};
    for (const std::string& setting : options.environment) {
        options.wrapper.push_back("-E");
        options.wrapper.push_back(setting);
    }
    options.environment.clear();

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run));
    const std::string trace = traces.read("trace");
    EXPECT_NE(trace.find(", 8388608, 0) = 4194304"), std::string::npos) << trace;
    EXPECT_EQ(read_ahead_advice(injector.read(), "stocka.dbf"), "RANDOM NORMAL") << trace;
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
    EXPECT_EQ(run.err, error_line("stockb.dbf", std::strerror(EIO)));
    EXPECT_TRUE(dir.pieces_intact());
    EXPECT_TRUE(outcome_is_safe(dir, run));
}

// Pieces with holes: a look for the next data that fails leaves the piece
// where it was, and the rest of it is copied as data; a piece that cannot
// be put back where its copy stands is a read error, and a pass over a hole
// in stock.dbf, or the length set after a hole at its end, that fails is a
// write error. Every such call of a clean run fails in turn.
TEST(HoleLooks, FailingCopyTheRestAsDataOrFailTheRun)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    const std::int64_t KIB = 1024;
    const SparsePiece pieces[3] = {
        {192 * KIB, {{64 * KIB, 64 * KIB}}}, {40000, {{0, 40000}}}, {136 * KIB, {{0, 8 * KIB}}}};
    const auto prepare = [&](ScratchDir& dir) { write_sparse_pieces(dir, pieces, 81); };
    const std::string whole = expected_transcript(pieces[0].size, pieces[1].size, pieces[2].size);

    ScratchDir clean_dir;
    prepare(clean_dir);
    const InjectorRecord clean_injector;
    ASSERT_EQ(run_restock(clean_dir.path(), clean_injector.options({})).status, 0);
    std::vector<LoggedCall> failing;
    bool passed_over = false;
    for (const LoggedCall& call : logged_calls(clean_injector.read())) {
        passed_over |= call.kind == FAULT_SEEK && call.file == TARGET;
        if (call.kind == FAULT_SEEK || (call.kind == FAULT_TRUNCATE && call.nth > 1))
            failing.push_back(call);
    }
    ASSERT_TRUE(passed_over) << "no hole was passed over in stock.dbf";

    for (const LoggedCall& call : failing) {
        SCOPED_TRACE(std::string(FAULT_KIND_NAMES[call.kind]) + " call " + std::to_string(call.nth) + " on " +
                     call.file + " (whence " + std::to_string(call.count) + ") fails");
        ScratchDir dir;
        prepare(dir);
        const InjectorRecord injector;
        const RunResult run = run_restock(
            dir.path(), injector.options({std::string("RESTOCK_FAULT_KIND=") + FAULT_KIND_NAMES[call.kind],
                                          "RESTOCK_FAULT_AT=" + std::to_string(call.nth),
                                          "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)}));
        ASSERT_EQ(injector.read().fired, 1u);
        EXPECT_TRUE(outcome_is_safe(dir, run));
        const bool lost = call.kind == FAULT_SEEK && call.count == SEEK_SET;
        const bool on_target = call.file == TARGET;
        if (!lost && !on_target) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, whole);
            EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces());
            EXPECT_TRUE(dir.pieces_gone());
            continue;
        }
        const std::string tail = on_target ? std::string(WRITE_FAILED) : READ_FAILED[piece_index(call.file)];
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), tail.size())), tail);
        EXPECT_EQ(run.err, error_line(on_target ? TARGET : call.file, std::strerror(EIO)));
        EXPECT_TRUE(dir.pieces_intact());
    }
}

// Where a piece went in one clone, both files are moved past it: a move that
// fails is a write error for stock.dbf, a read error for the piece.
TEST(OneCloneFailures, MovingPastTheCloneFailsTheRunAndKeepsThePieces)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchReflinkXfs xfs;
    if (!xfs.why_not().empty())
        GTEST_SKIP() << xfs.why_not();
    const struct {
        const char* file;
        std::string out_tail;
        const char* named;
    } cases[] = {{"stock.dbf", WRITE_FAILED, "stock.dbf"}, {"stocka.dbf", READ_FAILED[0], "stocka.dbf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("the first seek on ") + c.file + " fails");
        ScratchDir& dir = xfs.dir;
        dir.write_pieces(random_bytes(1 << 20, 41), random_bytes(64 << 10, 42), random_bytes(4096, 43));
        const InjectorRecord injector;
        RunOptions options = injector.options({"RESTOCK_FAULT_KIND=seek", "RESTOCK_FAULT_AT=1",
                                               std::string("RESTOCK_FAULT_FILE=") + c.file,
                                               "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)});
        options.output_file = "restock.log";

        RunResult run = run_restock(dir.path(), options);
        run.out = as_plain_text(dir.read("restock.log"));

        EXPECT_EQ(injector.read().fired, 1u);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, piece_line("stocka.dbf") + c.out_tail);
        EXPECT_EQ(run.err, error_line(c.named, std::strerror(EIO)));
        EXPECT_TRUE(dir.pieces_intact());
        ASSERT_EQ(unlink(dir.file("restock.log").c_str()), 0);
        ASSERT_EQ(unlink(dir.file(TARGET).c_str()), 0);
    }
}

// What the kernel copies of piece b asked for and moved, where its first
// `fast` bytes come at once and the `slow` ones after them slowly.
struct SlowPartCalls {
    std::int64_t calls_before_it = 0;  // that began in the first part
    std::int64_t first_ask = -1;       // of the slow part, by the first call that reached it
    std::int64_t most_asked = 0;       // of the slow part by one call
    std::int64_t cut_short = 0;        // calls that asked some of it and moved less than they asked
    std::int64_t calls_moving_it = 0;  // calls that moved some of it
    std::int64_t most_moved = 0;       // of it by one call
};

SlowPartCalls calls_on_slow_part(const FaultRecord& record, std::int64_t fast, std::int64_t slow)
{
    SlowPartCalls seen;
    std::int64_t copied = 0;
    for (const LoggedCall& call : logged_calls(record)) {
        if (call.kind != FAULT_COPY || call.file != "stockb.dbf" || call.result < 0)
            continue;
        seen.calls_before_it += copied < fast ? 1 : 0;
        const std::int64_t asked = std::min(copied + call.count, fast + slow) - std::max(copied, fast);
        if (asked > 0 && seen.first_ask < 0)
            seen.first_ask = asked;
        seen.most_asked = std::max(seen.most_asked, asked);
        seen.cut_short += asked > 0 && call.result < call.count ? 1 : 0;
        const std::int64_t moved = std::min(call.result, copied + call.result - fast);
        if (moved > 0) {
            ++seen.calls_moving_it;
            seen.most_moved = std::max(seen.most_moved, moved);
        }
        copied += call.result;
    }
    return seen;
}

// A piece whose first part comes at once, from the cache, and whose rest
// comes slowly: the spans have grown on the first part, and one call would
// ask for all the rest. On a terminal the cache is looked at before each
// span, and no call asks the slow part for more than its pace allows, the
// first no more than a piece's first span; what a call asks for is cut
// short by the time limit all the same, so that the numbers keep coming.
// Elsewhere no one watches, and the rest goes in one call.
TEST(Cadence, OnATerminalTheSlowPartOfAPieceComesInShortCalls)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    const std::int64_t two_mib = 2 << 20;
    const struct {
        const char* name;
        bool on_terminal;
        std::int64_t fast;  // the part in the cache
        std::int64_t slow;
        std::int64_t rate;  // of the slow part, in bytes a second
        const char* stall;  // before the slow part, in nanoseconds
        bool cache_seen;
        // Where the cache is looked at: what the first call into the slow
        // part asks of it at most, or exactly, and whether the part before
        // it takes no more calls than into a file (the first case).
        std::int64_t first_ask_at_most;
        bool first_ask_exact;
        bool as_many_calls_as_into_a_file;
    } cases[] = {
        {"into a file", false, 16 << 20, two_mib, two_mib, "0", true, 0, false, false},
        {"on a terminal", true, 16 << 20, two_mib, two_mib, "0", true, 128 << 10, false, true},
        // The slow part stalls first, for longer than the limit: a
        // call stopped before it has moved a byte is made again,
        // and the limit holds for that call too.
        {"on a terminal, the slow part stalling first", true, 16 << 20, two_mib, two_mib, "500000000", true,
         128 << 10, false, true},
        // After one call in the cache the next span would be 512
        // KiB, all of the slow part: it asks for a piece's first.
        {"on a terminal, the cache holding the first span", true, 128 << 10, two_mib, two_mib, "0", true,
         128 << 10, true, false},
        // The same, with the slow part ending a little past that
        // span, within a page, which counts whole.
        {"on a terminal, the slow part a page's part longer", true, 128 << 10, (128 << 10) + 100, two_mib,
         "0", true, 128 << 10, false, false},
        // What the cache lacks comes fast: the calls ask for more of it
        // as its pace shows.
        {"on a terminal, what the cache lacks fast", true, 16 << 20, 8 << 20, 64 << 20, "0", true, 128 << 10,
         false, false},
        // Where the system tells nothing of its cache, only the
        // time limit keeps the numbers coming.
        {"on a terminal, the cache not told", true, 16 << 20, two_mib, two_mib, "0", false, 0, false, false},
        {"on a terminal, the cache not told, the slow part stalling first", true, 16 << 20, two_mib, two_mib,
         "500000000", false, 0, false, false}};
    // The calls made on the part in the cache into a file, where no call is
    // cut for the slow part.
    std::int64_t calls_into_a_file = -1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool on_terminal = c.on_terminal;
        const std::int64_t fast = c.fast, slow = c.slow;
        ScratchDir dir;
        dir.write_pieces(random_bytes(64 << 10, 91), random_bytes(static_cast<std::size_t>(fast + slow), 92),
                         random_bytes(64 << 10, 93));
        const InjectorRecord injector;
        // The writeback of stock.dbf is refused from the first: the calls
        // follow the reads alone, as the disk under the test may be slow.
        std::vector<std::string> settings = {"RESTOCK_FAULT_SLOW_FILE=stockb.dbf",
                                             "RESTOCK_FAULT_SLOW_FROM=" + std::to_string(fast),
                                             "RESTOCK_FAULT_SLOW_RATE=" + std::to_string(c.rate),
                                             std::string("RESTOCK_FAULT_SLOW_STALL=") + c.stall,
                                             "RESTOCK_FAULT_KIND=writeback",
                                             "RESTOCK_FAULT_AT=1"};
        if (!c.cache_seen)
            settings.push_back("RESTOCK_FAULT_NO_CACHE_LOOK=1");
        RunOptions options = injector.options(settings);
        if (!on_terminal)
            options.output_file = "restock.log";

        RunResult run = on_terminal ? run_on_terminal(dir.path(), options) : run_restock(dir.path(), options);
        if (!on_terminal)
            run.out = as_plain_text(dir.read("restock.log"));

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_transcript(64 << 10, fast + slow, 64 << 10));
        // Where the cache is looked at, the system never reads ahead: not
        // over what the cache holds, where it gains nothing and would read
        // past it, nor on the slow part. Elsewhere it reads ahead while the
        // first part comes at once, and no longer from the first slow call
        // on.
        const bool looked = on_terminal && c.cache_seen;
        EXPECT_EQ(read_ahead_advice(injector.read(), "stockb.dbf"),
                  looked ? "RANDOM" : "RANDOM NORMAL RANDOM");
        const SlowPartCalls seen = calls_on_slow_part(injector.read(), fast, slow);
        if (!on_terminal)
            calls_into_a_file = seen.calls_before_it;
        if (looked) {
            // Each call is cut at the most the slow part may be asked, and
            // no shorter: the part in the cache takes no more calls than
            // into a file.
            if (c.as_many_calls_as_into_a_file) {
                EXPECT_LE(seen.calls_before_it, calls_into_a_file);
            }
            EXPECT_GT(seen.first_ask, 0);
            EXPECT_LE(seen.first_ask, c.first_ask_at_most);
            if (c.first_ask_exact) {
                EXPECT_EQ(seen.first_ask, c.first_ask_at_most);
            }
            // None asks for more than the slow part gives in the time limit,
            // 0.2 s; a fast one is asked for more than a first span.
            EXPECT_LE(seen.most_asked, c.rate / 5);
            if (c.rate > two_mib) {
                EXPECT_GT(seen.most_asked, 128 << 10);
            }
        }
        EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces());
        if (on_terminal) {
            // Each call stops within its time limit: 0.2 s, what the slow
            // part gives in that time and a share of 64 KiB more, with a
            // tenth of a second to spare.
            EXPECT_GE(seen.calls_moving_it, 2);
            EXPECT_LE(seen.most_moved, c.rate * 3 / 10 + (64 << 10));
        } else {
            EXPECT_EQ(seen.calls_moving_it, 1);
            EXPECT_EQ(seen.most_moved, slow);
        }
    }
}

// A call on what the cache lacks that the time limit cuts short says
// nothing of how much more could have gone: the share the next call asks
// does not grow, though the injector's clock makes every call look quick.
TEST(Cadence, CallsCutShortOnWhatTheCacheLacksDoNotGrowItsShare)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    const std::int64_t fast = 1 << 20, slow = 512 << 10;
    ScratchDir dir;
    dir.write_pieces(random_bytes(4096, 97), random_bytes(static_cast<std::size_t>(fast + slow), 98),
                     random_bytes(4096, 99));
    const InjectorRecord injector;
    // 64 KiB take a quarter of a second at this rate, past the limit.
    const RunResult run =
        run_on_terminal(dir.path(), injector.options({"RESTOCK_FAULT_SLOW_FILE=stockb.dbf",
                                                      "RESTOCK_FAULT_SLOW_FROM=" + std::to_string(fast),
                                                      "RESTOCK_FAULT_SLOW_RATE=" + std::to_string(256 << 10),
                                                      "RESTOCK_FAULT_CLOCK_STEP=1000000"}));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces());
    const SlowPartCalls seen = calls_on_slow_part(injector.read(), fast, slow);
    EXPECT_GT(seen.cut_short, 0);
    EXPECT_LE(seen.most_asked, 128 << 10);
}

// A piece that the cache holds whole goes in the same calls on a terminal as
// into a file: looking at the cache before each call shortens none, the
// last one's bytes past the piece's end included. The injector's clock
// makes each call take the same time, so that the spans do not depend on
// the machine.
TEST(Cadence, APieceInTheCacheGoesInTheSameCallsOnATerminalAsIntoAFile)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    std::vector<std::int64_t> asked[2];
    std::string advice[2];
    for (const bool on_terminal : {false, true}) {
        SCOPED_TRACE(on_terminal ? "on a terminal" : "into a file");
        ScratchDir dir;
        dir.write_pieces(random_bytes(64 << 10, 94), random_bytes((12 << 20) + 5000, 95),
                         random_bytes(4096, 96));
        const InjectorRecord injector;
        RunOptions options = injector.options({"RESTOCK_FAULT_CLOCK_STEP=1000000"});
        if (!on_terminal)
            options.output_file = "restock.log";
        const RunResult run =
            on_terminal ? run_on_terminal(dir.path(), options) : run_restock(dir.path(), options);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const LoggedCall& call : logged_calls(injector.read()))
            if (call.kind == FAULT_COPY && call.file == "stockb.dbf")
                asked[on_terminal].push_back(call.count);
        advice[on_terminal] = read_ahead_advice(injector.read(), "stockb.dbf");
    }
    EXPECT_GT(asked[0].size(), 2u);
    EXPECT_EQ(asked[1], asked[0]);
    // Into a file the system reads ahead once the spans are long; on a
    // terminal, over what the cache holds, never, up to the piece's end.
    EXPECT_EQ(advice[0], "RANDOM NORMAL");
    EXPECT_EQ(advice[1], "RANDOM");
}

// In the kernel copy, a piece's end is confirmed by a read through the
// buffer once copy_file_range reports 0: a failure of that read is a read
// error, and a 0 that came before the end, as some file systems report it,
// is no end at all: the rest goes through the buffer.
TEST(PieceEnd, IsConfirmedByARead)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    const std::size_t sizes[3] = {33000, 1000, 4000};
    const struct {
        const char* name;
        const char* kind;
        int error;
        int status;
        std::string out;
        std::string err;
        std::size_t target_size;  // of the pieces joined
    } cases[] = {
        {"the read after piece a's last copy fails", "read", EIO, 1,
         piece_line("stocka.dbf") + "32768 \n*** Error reading stocka.dbf *** \n",
         error_line("stocka.dbf", std::strerror(EIO)), sizes[0]},
        {"the first copy of piece a reports its end", "copy", 0, 0,
         expected_transcript(sizes[0], sizes[1], sizes[2]), "", sizes[0] + sizes[1] + sizes[2]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write_pieces(random_bytes(sizes[0], 24), random_bytes(sizes[1], 25), random_bytes(sizes[2], 26));
        const InjectorRecord injector;

        const RunResult run = run_restock(
            dir.path(), injector.options({std::string("RESTOCK_FAULT_KIND=") + c.kind, "RESTOCK_FAULT_AT=1",
                                          "RESTOCK_FAULT_ERRNO=" + std::to_string(c.error)}));

        EXPECT_EQ(injector.read().fired, 1u);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces().substr(0, c.target_size));
        if (c.status == 0) {
            EXPECT_TRUE(dir.pieces_gone());
        } else {
            EXPECT_TRUE(dir.pieces_intact());
        }
    }
}

// Output or error into a file whose status cannot be read may be printing
// into one of the four files: the one look at each stream, before any file
// is opened, refuses the run when it fails, on the other stream, before
// anything is printed into the file. Standard error then says why too;
// nothing more is printed into a standard error that may be one of the
// files.
TEST(OutputChecks, AFailedLookAtAStandardStreamRefusesTheRun)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    for (const bool output : {true, false}) {
        const std::string file = output ? "out.log" : "errors.log";
        SCOPED_TRACE(std::string("the look at ") + (output ? "standard output" : "standard error") +
                     ", which goes into " + file);
        ScratchDir dir;
        dir.write_pieces(random_bytes(40000, 27), random_bytes(1000, 28), random_bytes(700, 29));
        const InjectorRecord injector;
        RunOptions options =
            injector.options({"RESTOCK_FAULT_KIND=fstat", "RESTOCK_FAULT_FILE=" + file, "RESTOCK_FAULT_AT=1",
                              "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)});
        (output ? options.output_file : options.error_file) = file;

        const RunResult run = run_restock(dir.path(), options);

        EXPECT_EQ(injector.read().fired, 1u);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(dir.read(file), "");
        if (output) {
            EXPECT_EQ(run.err, OPEN_FAILED + error_line("standard output", std::strerror(EIO)));
        } else {
            EXPECT_EQ(run.out, OPEN_FAILED);
        }
        EXPECT_TRUE(dir.pieces_intact());
        EXPECT_FALSE(dir.exists(TARGET));
    }
}

// A whole-file write lock that another program holds may be refused with
// EACCES as well as with EAGAIN: either way stock.dbf is locked by another
// program, and nothing is changed. Of the run's locks, the first is the
// flock that keeps other runs out and the second is that write lock, both
// on stock.dbf.
TEST(ProgramLock, RefusedWithEitherErrorIsAnotherProgramsLock)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    for (const int error : {EACCES, EAGAIN}) {
        SCOPED_TRACE(std::string("the write lock is refused with ") + std::strerror(error));
        ScratchDir dir;
        dir.write_pieces(random_bytes(40000, 33), random_bytes(1000, 34), random_bytes(700, 35));
        dir.write_old_target("an older stock.dbf");
        const InjectorRecord injector;

        const RunResult run =
            run_restock(dir.path(), injector.options({"RESTOCK_FAULT_KIND=lock", "RESTOCK_FAULT_AT=2",
                                                      "RESTOCK_FAULT_ERRNO=" + std::to_string(error)}));

        const FaultRecord record = injector.read();
        EXPECT_EQ(record.fired, 1u);
        bool refused_on_target = false;
        for (const LoggedCall& call : logged_calls(record))
            refused_on_target = refused_on_target || (call.kind == FAULT_LOCK && call.nth == 2 &&
                                                      call.file == TARGET && call.result == -error);
        EXPECT_TRUE(refused_on_target) << "the second lock was not the one refused on stock.dbf";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, OPEN_FAILED);
        EXPECT_EQ(run.err, error_line(TARGET, "locked by another program"));
        EXPECT_TRUE(dir.pieces_intact());
        EXPECT_EQ(dir.read(TARGET), *dir.old_target());
    }
}

// A run that fails, and cannot print its transcript either, says only why
// it failed.
// The reason told is that of the first failed write, though every later
// write fails for another (a log on a full disk).
TEST(TranscriptLost, TheFirstFailuresReasonStandsOverLaterOnes)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchDir dir;
    dir.write_pieces(random_bytes(40000, 36), random_bytes(70000, 37), random_bytes(700, 38));
    const InjectorRecord injector;
    RunOptions options = injector.options(
        {"RESTOCK_FAULT_KIND=print", "RESTOCK_FAULT_AT=1", "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)});
    options.output_file = "/dev/full";

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(injector.read().fired, 1u);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, error_line("standard output", std::strerror(EIO)));
    EXPECT_TRUE(dir.pieces_gone());
}

// A write of the transcript that a signal interrupts before it wrote
// anything (a paused terminal or a slow pipe, and a signal the run
// catches) is made again: the whole transcript arrives, and no failure is
// told.
TEST(TranscriptLost, NotByAWriteThatASignalInterrupted)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    for (const int at : {1, 2, 4}) {
        SCOPED_TRACE("interrupted write " + std::to_string(at));
        ScratchDir dir;
        dir.write_pieces(random_bytes(40000, 36), random_bytes(70000, 37), random_bytes(700, 38));
        const InjectorRecord injector;

        const RunResult run =
            run_restock(dir.path(), injector.options({"RESTOCK_FAULT_KIND=print",
                                                      "RESTOCK_FAULT_AT=" + std::to_string(at),
                                                      "RESTOCK_FAULT_ERRNO=" + std::to_string(EINTR)}));

        EXPECT_EQ(injector.read().fired, 1u);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, expected_transcript(40000, 70000, 700));
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(dir.pieces_gone());
    }
}

TEST(TranscriptLost, InAFailedRunLeavesOnlyTheFailuresLine)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    ScratchDir dir;
    dir.write_pieces(random_bytes(1000, 30), random_bytes(1000, 31), random_bytes(1000, 32));
    dir.remove_piece(1);
    const InjectorRecord injector;

    const RunResult run =
        run_restock(dir.path(), injector.options({"RESTOCK_FAULT_KIND=print", "RESTOCK_FAULT_AT=1",
                                                  "RESTOCK_FAULT_ERRNO=" + std::to_string(ENOSPC)}));

    EXPECT_EQ(injector.read().fired, 1u);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, error_line("stockb.dbf", std::strerror(ENOENT)));
    EXPECT_TRUE(dir.pieces_intact());
    EXPECT_FALSE(dir.exists(TARGET));
}

// A user rebuilds, in their own folder, pieces that another user (root)
// left there: whether another program writes a piece cannot be asked then,
// as only a file's owner may take a lease on it. The refused lease (EACCES)
// changes nothing but errno, at the end of each piece and at each deletion.
// Runs the tool so, with the injector's `settings`, on a terminal.
RunResult run_on_others_pieces(const std::vector<std::string>& settings, FaultRecord& record)
{
    ScratchDir dir;
    dir.write_pieces(random_bytes(40000, 33), random_bytes(70000, 34), random_bytes(700, 35));
    dir.give_to_unprivileged();
    for (const char* piece : PIECE_NAMES)
        if (lchown(dir.file(piece).c_str(), 0, 0) != 0)
            throw std::runtime_error("cannot give the pieces back to root");
    InjectorRecord injector;
    injector.share_with_unprivileged();
    RunOptions options = injector.options(settings);
    options.unprivileged = true;
    const RunResult result = run_on_terminal(dir.path(), options);
    record = injector.read();
    if (result.status == 0) {
        EXPECT_TRUE(dir.read(TARGET) == dir.joined_pieces()) << "stock.dbf is not the pieces joined";
        EXPECT_TRUE(dir.pieces_gone());
    }
    return result;
}

// A run that succeeds tells the reason of the transcript's first failed
// write, though calls after it fail for other reasons and leave errno so:
// the write that fails is the transcript's first (piece a's line) or its
// last (the success message, before the deletions).
TEST(TranscriptLost, InARunThatSucceedsIsToldWithTheReasonOfItsFirstFailedWrite)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run the tool as a user on another user's pieces";
    const std::string whole = expected_transcript(40000, 70000, 700);
    FaultRecord clean;
    const RunResult clean_run = run_on_others_pieces({}, clean);
    ASSERT_EQ(clean_run.status, 0) << clean_run.err;
    ASSERT_EQ(clean_run.out, whole);
    ASSERT_LT(clean.logged, FAULT_LOG_SIZE);
    std::vector<LoggedCall> prints;
    for (const LoggedCall& call : logged_calls(clean))
        if (call.kind == FAULT_PRINT)
            prints.push_back(call);
    ASSERT_GT(prints.size(), 2u);
    ASSERT_EQ(prints.front().count, static_cast<std::int64_t>(piece_line("stocka.dbf").size()));
    ASSERT_EQ(prints.back().count, static_cast<std::int64_t>(std::strlen(SUCCEEDED)));

    const struct {
        const char* name;
        std::uint64_t print;
        std::string shown;  // what the terminal shows: all but the failed write
    } cases[] = {
        {"piece a's line", 1, whole.substr(piece_line("stocka.dbf").size())},
        {"the success message", prints.back().nth, whole.substr(0, whole.size() - std::strlen(SUCCEEDED))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("the write of " + std::string(c.name) + " fails");
        FaultRecord record;
        const RunResult run =
            run_on_others_pieces({"RESTOCK_FAULT_KIND=print", "RESTOCK_FAULT_AT=" + std::to_string(c.print),
                                  "RESTOCK_FAULT_ERRNO=" + std::to_string(EIO)},
                                 record);

        EXPECT_EQ(record.fired, 1u);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.shown);
        EXPECT_EQ(run.err, error_line("standard output", std::strerror(EIO)));
        // The later failures that the reason must not be taken from.
        bool failed_print_seen = false;
        bool refused_lease_after = false;
        for (const LoggedCall& call : logged_calls(record)) {
            failed_print_seen = failed_print_seen || (call.kind == FAULT_PRINT && call.result == -EIO);
            refused_lease_after = refused_lease_after ||
                                  (failed_print_seen && call.kind == FAULT_LOCK && call.result == -EACCES);
        }
        EXPECT_TRUE(refused_lease_after) << "no call after the failed write failed for another reason";
    }
}

// Every span of the copy but a piece's last ends where the running total
// is a multiple of the progress interval, whatever the copy's speed: the
// count that each kernel copy asks for (or each read, through the buffer,
// unless the buffer's 128 KiB cut it) is the rest of its span.
TEST(Spans, EndOnTheProgressIntervalUntilAPieceEnds)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    const std::int64_t interval = 32768;
    const std::int64_t buffer_size = 131072;
    // Pieces b and c start off the interval.
    const std::size_t sizes[3] = {100000, (1 << 20) + 5000, 70000};
    const struct {
        const char* name;
        std::vector<std::string> settings;
        int data_kind;  // the calls that take a piece's bytes
    } cases[] = {
        {"kernel copy, slow", {"RESTOCK_FAULT_CLOCK_STEP=100000000"}, FAULT_COPY},
        {"kernel copy, quick", {"RESTOCK_FAULT_CLOCK_STEP=1000"}, FAULT_COPY},
        {"through the buffer, slow",
         {"RESTOCK_FAULT_CLOCK_STEP=100000000", "RESTOCK_FAULT_NO_KERNEL_COPY=1"},
         FAULT_READ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write_pieces(random_bytes(sizes[0], 64), random_bytes(sizes[1], 65), random_bytes(sizes[2], 66));
        const InjectorRecord injector;

        const RunResult run = run_restock(dir.path(), injector.options(c.settings));

        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(outcome_is_safe(dir, run));
        const FaultRecord record = injector.read();
        ASSERT_LT(record.logged, FAULT_LOG_SIZE);
        const std::int64_t piece_ends[3] = {static_cast<std::int64_t>(sizes[0]),
                                            static_cast<std::int64_t>(sizes[0] + sizes[1]),
                                            static_cast<std::int64_t>(sizes[0] + sizes[1] + sizes[2])};
        std::int64_t total = 0;
        int spans_checked = 0;
        for (const LoggedCall& call : logged_calls(record)) {
            const int piece = piece_index(call.file);
            if (piece < 0 || (call.kind != FAULT_COPY && call.kind != FAULT_READ) || call.result < 0)
                continue;
            const bool last_of_piece = total + call.count >= piece_ends[piece];
            const bool cut_by_buffer = call.kind == FAULT_READ && call.count == buffer_size;
            if (call.kind == c.data_kind && !last_of_piece && !cut_by_buffer) {
                ++spans_checked;
                EXPECT_EQ((total + call.count) % interval, 0)
                    << FAULT_KIND_NAMES[call.kind] << " call " << call.nth << " asks for " << call.count
                    << " bytes at the total " << total;
            }
            total += call.result;
        }
        EXPECT_EQ(total, piece_ends[2]);
        EXPECT_GT(spans_checked, 0) << "no span ended before its piece's end";
    }
}

// Each piece starts small, whatever pace the one before it reached: with
// every span looking quick, piece a's spans grow well past the first, and
// still the first kernel copy of pieces b and c asks for no more than the
// first span.
TEST(Spans, EachPieceStartsSmallAgain)
{
    if (fault_injector() == nullptr)
        GTEST_SKIP() << "no fault injector in this build (it needs Linux on x86-64 and no sanitizer)";
    const std::int64_t first_span = 128 << 10;
    ScratchDir dir;
    dir.write_pieces(random_bytes((4 << 20) + 1000, 67), random_bytes((1 << 20) + 5000, 68),
                     random_bytes(300000, 69));
    const InjectorRecord injector;

    const RunResult run = run_restock(dir.path(), injector.options({"RESTOCK_FAULT_CLOCK_STEP=1000"}));

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(outcome_is_safe(dir, run));
    const FaultRecord record = injector.read();
    ASSERT_LT(record.logged, FAULT_LOG_SIZE);
    std::int64_t first_asked[3] = {-1, -1, -1};
    std::int64_t most_asked[3] = {-1, -1, -1};
    for (const LoggedCall& call : logged_calls(record)) {
        const int piece = piece_index(call.file);
        if (piece < 0 || call.kind != FAULT_COPY)
            continue;
        if (first_asked[piece] < 0)
            first_asked[piece] = call.count;
        most_asked[piece] = std::max(most_asked[piece], call.count);
    }
    EXPECT_GT(most_asked[0], first_span) << "piece a's spans never grew";
    for (int piece = 0; piece < 3; ++piece) {
        SCOPED_TRACE(PIECE_NAMES[piece]);
        EXPECT_GT(first_asked[piece], 0) << "no kernel copy";
        EXPECT_LE(first_asked[piece], first_span);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Faults, testing::Values(KERNEL_COPY, BUFFER_COPY),
                         [](const testing::TestParamInfo<CopyMode>& info) { return info.param.name; });

}  // namespace
