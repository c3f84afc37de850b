/*
 * Prepares runs of the tool with a preloaded fault injector and reads back what it recorded. The
 * record is a file in a scratch folder: a run gets its path through the environment, and the test
 * polls it for a pause and writes into it to let the run go on. The log functions work on a copy
 * of that record, and they share one decoding step that numbers the calls of each kind.
 */
#include "injector.h"

#include <fcntl.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace restock_test {

const char* fault_injector()
{
#ifdef FAULT_INJECTOR
    return FAULT_INJECTOR;
#else
    return nullptr;
#endif
}

std::vector<LoggedCall> logged_calls(const FaultRecord& record)
{
    std::vector<LoggedCall> calls;
    std::uint64_t seen[FAULT_KINDS] = {};
    // `logged` may exceed the log's size, so both bounds are needed; calls past the log's end are
    // left out.
    for (std::uint64_t i = 0; i < record.logged && i < FAULT_LOG_SIZE; ++i) {
        const int kind = record.log[i];
        const char* const file = record.files[i];
        // Numbers start at 1 within a kind, whatever the file. A name that fills its array has no
        // NUL, hence strnlen.
        calls.push_back({kind, ++seen[kind], std::string(file, strnlen(file, FAULT_NAME_SIZE)),
                         record.counts[i], record.results[i], record.ends[i], record.held[i]});
    }
    return calls;
}

std::string read_ahead_advice(const FaultRecord& record, const std::string& file)
{
    std::string advice;
    // WILLNEED is skipped here and counted by reads_started instead.
    for (const LoggedCall& call : logged_calls(record))
        if (call.kind == FAULT_ADVICE && call.file == file && call.count != POSIX_FADV_WILLNEED)
            advice += std::string(advice.empty() ? "" : " ") +
                      (call.count == POSIX_FADV_NORMAL ? "NORMAL" : "RANDOM");
    return advice;
}

int reads_started(const FaultRecord& record, const std::string& file)
{
    int started = 0;
    for (const LoggedCall& call : logged_calls(record))
        started +=
            call.kind == FAULT_ADVICE && call.file == file && call.count == POSIX_FADV_WILLNEED ? 1 : 0;
    return started;
}

std::uint64_t nth_call_on(const std::vector<LoggedCall>& calls, int kind, const std::string& file,
                          int occurrence)
{
    // `occurrence` drops only on a match. With calls of one kind on a, b, b, the second on b gives
    // 3, its number among all files' calls; 0 means no such call.
    for (const LoggedCall& call : calls)
        if (call.kind == kind && call.file == file && --occurrence == 0)
            return call.nth;
    return 0;
}

bool wait_for_lease_break(int seconds)
{
    // Looks about every 10 ms, 100 times per second asked for. The list is system-wide, so any
    // lease being broken counts.
    for (int waited = 0; waited < seconds * 100; ++waited) {
        std::ifstream locks("/proc/locks");
        std::stringstream text;
        text << locks.rdbuf();
        if (text.str().find("BREAKING") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

InjectorRecord::InjectorRecord()
{
    // Full size from the start, so that read() can copy a whole record, and zeroed, so that
    // `paused` begins at 0.
    folder_.write("record", std::string(sizeof(FaultRecord), '\0'));
}

RunOptions InjectorRecord::options(std::vector<std::string> settings) const
{
    RunOptions options;
    options.environment = std::move(settings);
    options.environment.push_back("LD_PRELOAD=" + injector_);
    options.environment.push_back("RESTOCK_FAULT_RECORD=" + folder_.file("record"));
    return options;
}

FaultRecord InjectorRecord::read() const
{
    FaultRecord record;
    std::memcpy(&record, folder_.read("record").data(), sizeof record);
    return record;
}

bool InjectorRecord::wait_for_pause(int seconds) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (read().paused == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void InjectorRecord::resume() const
{
    const std::uint64_t go = 1;
    // Opening for both reading and writing keeps the file's contents; output alone would truncate
    // the record.
    std::fstream record(folder_.file("record"), std::ios::binary | std::ios::in | std::ios::out);
    record.seekp(offsetof(FaultRecord, resume));
    record.write(reinterpret_cast<const char*>(&go), sizeof go);
    record.flush();
}

void InjectorRecord::share_with_unprivileged()
{
    // The copy is made before the folder is handed over, so that it goes along. Options built
    // earlier still name the former path.
    const std::string copy = folder_.file("injector.so");
    std::filesystem::copy_file(injector_, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    injector_ = copy;
    folder_.give_to_unprivileged();
}

}  // namespace restock_test
