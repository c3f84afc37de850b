// Running the tool with the fault injector preloaded (see fault_injector.cpp).
#ifndef RESTOCK_TESTS_INJECTOR_H
#define RESTOCK_TESTS_INJECTOR_H

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fault_record.h"
#include "harness.h"

namespace restock_test {

// The injector of this build, or null where there is none: it needs Linux
// on x86-64 and no sanitizer.
const char* fault_injector();

// One call of a run, as the injector logged it.
struct LoggedCall {
    int kind;
    std::uint64_t nth;    // which call of its kind, counting from 1
    std::string file;     // the last part of the name of the file it concerns
    std::int64_t count;   // the bytes it asked for, or -1
    std::int64_t result;  // what it returned, -errno on a failure
    // Where a writeback's, an advice's or a look at the cache's range ends,
    // 0 for one to the file's end; else -1. A look's count is its length.
    std::int64_t end;
    std::int64_t held;  // the pages of its range a look at the cache found held, or -1
};

// The calls of the record's log, in their order.
std::vector<LoggedCall> logged_calls(const FaultRecord& record);
// Which call of its kind the `occurrence`th call of `kind` on `file` is,
// counting from 1; 0 where the calls hold none.
std::uint64_t nth_call_on(const std::vector<LoggedCall>& calls, int kind, const std::string& file,
                          int occurrence = 1);

// The advice on how far to read ahead given for `file`, in order: "RANDOM
// NORMAL" for a piece read ahead again after its start. The advice that
// starts reading a call's bytes at once is not among them.
std::string read_ahead_advice(const FaultRecord& record, const std::string& file);
// How often the bytes of a call of `file` were asked for at once.
int reads_started(const FaultRecord& record, const std::string& file);

// Waits until some process waits for a lease on a file to be given up, as
// a writer that opens a file under the tool's read lease does; false after
// `seconds`.
bool wait_for_lease_break(int seconds);

// A shared record of what the injector sees in one run of the tool.
class InjectorRecord {
public:
    InjectorRecord();
    // Options that preload the injector with `settings` and this record.
    RunOptions options(std::vector<std::string> settings) const;
    FaultRecord read() const;
    // Waits until the tool stands at its pause; false after `seconds`.
    bool wait_for_pause(int seconds) const;
    void resume() const;
    // Lets a tool run as UNPRIVILEGED_ID fill in the record, and load the
    // injector: a copy of it is put beside the record, as the build tree
    // may lie in a folder that only its owner can enter.
    void share_with_unprivileged();

private:
    ScratchDir folder_;
    std::string injector_ = fault_injector() != nullptr ? fault_injector() : "";
};

// Runs the tool in `dir` with `settings`, held before the `at`th call of
// `kind` while `change(pid)` is done, then let go; `held` is the tool's
// process, which names its private names.
template <typename Change>
RunResult run_held_in(const std::string& dir, const char* kind, std::uint64_t at, Change change,
                      std::vector<std::string> settings, pid_t& held)
{
    const InjectorRecord injector;
    settings.push_back(std::string("RESTOCK_FAULT_PAUSE_KIND=") + kind);
    settings.push_back("RESTOCK_FAULT_PAUSE_AT=" + std::to_string(at));
    const StartedRun run = start_restock_on_pipe(dir, injector.options(settings));
    held = run.child;
    const bool paused = injector.wait_for_pause(20);
    if (paused)
        change(run.child);
    else
        kill(run.child, SIGKILL);
    injector.resume();
    const RunResult result = finish_restock(run);
    EXPECT_TRUE(paused) << "the run never reached " << kind << " call " << at;
    return result;
}

}  // namespace restock_test

#endif
