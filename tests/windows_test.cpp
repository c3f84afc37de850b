// Cases of the Windows build that the shared cases cannot reach under Wine:
// how the transcript reaches a pipe, when the file is synced, how the
// copy's spans follow the clock, and what the run does when another program
// acts between the copy and the deletions. The seccomp fault injector does
// not run under Wine, so these cases watch and hold the Windows process with
// strace: a Wine program's file calls are the Linux calls of its own
// process, on descriptors that lead to the files, while the deletions
// themselves are made by wineserver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

const char STRACE[] = "/usr/bin/strace";

// Empty when strace can trace here; else why not.
std::string why_strace_cannot_trace()
{
    if (access(STRACE, X_OK) != 0)
        return "strace is not installed";
    if (std::system((std::string(STRACE) + " -o /dev/null true").c_str()) != 0)
        return "strace cannot trace here (ptrace refused)";
    return "";
}

#define SKIP_UNLESS_WINDOWS_UNDER_STRACE()                                                                   \
    do {                                                                                                     \
        if (!tool_under_test().windows)                                                                      \
            GTEST_SKIP() << "a case of the Windows build; the native build has its own";                     \
        const std::string why = why_strace_cannot_trace();                                                   \
        if (!why.empty())                                                                                    \
            GTEST_SKIP() << why;                                                                             \
    } while (false)

std::vector<std::string> lines_of(const std::string& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The text as the Windows tool prints it: every line ends in CR LF.
std::string with_crlf(const std::string& text)
{
    std::string printed;
    for (const char c : text)
        printed += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return printed;
}

// The writes that take a transcript, as printed with CR LF, through the
// tool's 64 KiB output buffer: the whole buffer each time it fills, and what
// waits when a piece's line has been printed and after the success message.
std::vector<long> transcript_writes(const std::string& transcript)
{
    const long buffer = 65536;
    std::vector<long> writes;
    std::size_t from = 0;
    while (from < transcript.size()) {
        const std::size_t piece_line = transcript.find("switching to ", from);
        const std::size_t to =
            piece_line == std::string::npos ? transcript.size() : transcript.find("\r\n", piece_line) + 2;
        const long bytes = static_cast<long>(to - from);
        writes.insert(writes.end(), static_cast<std::size_t>(bytes / buffer), buffer);
        if (bytes % buffer != 0)
            writes.push_back(bytes % buffer);
        from = to;
    }
    return writes;
}

// A path as a regular expression that matches it alone.
std::string as_pattern(const std::string& path)
{
    return std::regex_replace(path, std::regex(R"([\]\[.^$|()*+?{}\\])"), "\\$&");
}

// The numbers that the calls in a trace written with -y returned, in order,
// for the calls `call` on the file `path` (a call cut in two by another
// thread's shows its result on its "resumed" line). `call` is a pattern:
// "(?:write|writev)" takes both kinds, in the order they were made.
std::vector<long> results_of(const std::vector<std::string>& trace, const std::string& call,
                             const std::string& path)
{
    const std::string file = as_pattern(path);
    const std::regex whole("^(\\d+) +" + call + "\\(\\d+<" + file + ">.*\\) += (-?\\d+).*$");
    const std::regex started("^(\\d+) +" + call + "\\(\\d+<" + file + ">.*<unfinished \\.\\.\\.>$");
    const std::regex resumed("^(\\d+) +<\\.\\.\\. " + call + " resumed>.*\\) += (-?\\d+).*$");
    std::vector<long> results;
    std::vector<std::string> waiting;  // threads whose call on the file has not returned yet
    for (const std::string& line : trace) {
        std::smatch match;
        if (std::regex_match(line, match, whole)) {
            results.push_back(std::stol(match[2]));
        } else if (std::regex_match(line, match, started)) {
            waiting.push_back(match[1]);
        } else if (std::regex_match(line, match, resumed)) {
            for (auto thread = waiting.begin(); thread != waiting.end(); ++thread)
                if (*thread == match[1]) {
                    waiting.erase(thread);
                    results.push_back(std::stol(match[2]));
                    break;
                }
        }
    }
    return results;
}

// The tool run under strace, which holds it (SIGSTOP, the way a shell's
// Ctrl-Z does) just after the `when`th of `calls` on the file `name` of the
// folder has returned: the test acts, then lets the run go on. Its
// standard error goes into a pipe of its own: a file there would be looked
// at, and compared with the four files by opening each of them, which
// closes them before the hold that the case means.
class HeldRun {
public:
    HeldRun(const ScratchDir& dir, const std::string& calls, const std::string& name, int when = 1)
    {
        const std::string path = fs::canonical(dir.path()).string() + "/" + name;
        RunOptions options;
        options.wrapper = {STRACE, "-f",
                           "-o",   trace_,
                           "-P",   path,
                           "-e",   "trace=" + calls,
                           "-e",   "inject=" + calls + ":signal=SIGSTOP:when=" + std::to_string(when)};
        int output[2];
        int errors[2];
        if (pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        if (pipe2(errors, O_CLOEXEC) != 0) {
            close(output[0]);
            close(output[1]);
            throw std::runtime_error("pipe");
        }
        try {
            run_.child = start_restock(dir.path(), options, output[1], errors[1]);
        } catch (...) {
            for (const int end : {output[0], output[1], errors[0], errors[1]})
                close(end);
            throw;
        }
        close(output[1]);
        close(errors[1]);
        run_.output = output[0];
        errors_ = errors[0];
    }

    ~HeldRun()
    {
        if (held_thread_ > 0)
            release();
        if (run_.output >= 0)
            finish();
    }

    HeldRun(const HeldRun&) = delete;
    HeldRun& operator=(const HeldRun&) = delete;

    // Waits until the tool is held; false when it ended without coming
    // there.
    bool held()
    {
        const std::regex stopped("^(\\d+) +--- stopped by SIGSTOP ---$");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& line : lines_of(trace_)) {
                std::smatch match;
                if (std::regex_match(line, match, stopped)) {
                    held_thread_ = std::stoi(match[1]);
                    return true;
                }
            }
            int status = 0;
            const pid_t ended = waitpid(run_.child, &status, WNOHANG);
            if (ended == run_.child) {
                status_ = exit_status(status);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Neither strace nor the tool it started is left behind, stopped.
        ADD_FAILURE() << "the tool was neither held nor ended within a minute";
        const std::vector<std::string> trace = lines_of(trace_);
        if (!trace.empty())
            kill(std::stoi(trace.front()), SIGKILL);
        kill(run_.child, SIGKILL);
        status_ = wait_restock(run_.child);
        return false;
    }

    void release()
    {
        kill(held_thread_, SIGCONT);
        held_thread_ = -1;
    }

    // Sends the held process a signal, which it takes once released: Wine
    // turns a SIGINT into the Ctrl-C of a console.
    void send(int signal) const { kill(held_thread_, signal); }

    RunResult finish()
    {
        RunResult result{0, read_to_end(run_.output), {}};
        run_.output = -1;
        result.status = status_ >= 0 ? status_ : wait_restock(run_.child);
        result.out = as_plain_text(result.out);
        // A line at most, which the pipe held while the run went on.
        result.err = as_plain_text(read_to_end(errors_));
        errors_ = -1;
        return result;
    }

private:
    ScratchDir traces_;
    const std::string trace_ = traces_.file("trace");
    StartedRun run_{-1, -1, -1};
    int errors_ = -1;  // the reading end of standard error's pipe
    pid_t held_thread_ = -1;
    int status_ = -1;
};

// ---- how the transcript reaches a pipe ----

// A pipe is no console: the transcript, under 64 KiB, waits in the buffer
// and reaches the pipe in four writes, one as each piece begins and one
// after the success message. Unbuffered, as on a
// console, it would take a write for each message and each call's batch of
// numbers; in text mode the runtime would hand the system at most 2047
// bytes a write, and under Wine MinGW's printf would send the buffer out at
// each line end it prints.
TEST(WindowsTool, PrintsIntoAPipeThroughItsBuffer)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    dir.write_pieces(random_bytes(4 * 131072, 61), random_bytes(65536, 62), random_bytes(1234, 63));
    ScratchDir traces;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    struct stat pipe_status;
    ASSERT_EQ(fstat(ends[0], &pipe_status), 0);
    RunOptions options;
    options.wrapper = {STRACE, "-f", "-y", "-e", "trace=write,writev,pwrite64", "-o", traces.file("trace")};

    const pid_t child = start_restock(dir.path(), options, ends[1]);
    close(ends[1]);
    const std::string printed = as_plain_text(read_to_end(ends[0]));
    const int status = wait_restock(child);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, expected_transcript(4 * 131072, 65536, 1234));
    const std::string pipe = "pipe:[" + std::to_string(pipe_status.st_ino) + "]";
    const std::vector<std::string> trace = lines_of(traces.file("trace"));
    std::vector<long> writes = results_of(trace, "write", pipe);
    for (const long written : results_of(trace, "writev", pipe))
        writes.push_back(written);
    for (const long written : results_of(trace, "pwrite64", pipe))
        writes.push_back(written);
    long bytes = 0;
    for (const long written : writes)
        bytes += written;
    const auto lines = static_cast<std::size_t>(std::count(printed.begin(), printed.end(), '\n'));
    // The count of bytes shows that every write to the pipe was seen.
    EXPECT_EQ(bytes, static_cast<long>(printed.size() + lines));
    EXPECT_EQ(writes, transcript_writes(with_crlf(printed)))
        << "the transcript reached the pipe in " << writes.size() << " writes";
}

// ---- how the transcript reaches a file ----

// What each write call that strace, run with -y, saw made on the file at
// `path` returned, in order.
std::vector<long> writes_into(const std::string& trace, const std::string& path)
{
    return results_of(lines_of(trace), "(?:write|writev|pwrite64)", path);
}

// Where `seen` first differs from `expected`: a failure then tells that
// rather than print both of them whole.
std::size_t first_difference(const std::string& seen, const std::string& expected)
{
    std::size_t at = 0;
    while (at < seen.size() && at < expected.size() && seen[at] == expected[at])
        ++at;
    return at;
}

// Redirected into a file, as by `restock > log.txt`, the transcript passes
// the C runtime untouched, with the CR LF the tool writes itself, and goes
// out a full 64 KiB buffer at a time, besides what waits as each piece
// begins and after the success message. In text mode the runtime would hand
// the system 2047 bytes at a time as it turned each LF into CR LF, and
// under Wine a line printed with printf, which puts each character with
// fputc, would flush the buffer at its LF.
TEST(WindowsTool, TranscriptIntoAFileIsWrittenABufferAtATime)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    // Pieces that are holes, quick to make and to read, whose transcript
    // fills the buffer three times and part of a fourth.
    const std::int64_t size = 256 << 20;
    ScratchDir dir;
    for (const char* name : PIECE_NAMES) {
        dir.write(name, "");
        ASSERT_EQ(truncate(dir.file(name).c_str(), size), 0) << name;
    }
    const std::string transcript = with_crlf(expected_transcript(size, size, size));
    ASSERT_GT(transcript.size(), 3u * 65536) << "the transcript must fill the buffer more than once";
    ScratchDir traces;
    RunOptions options;
    options.output_file = "log.txt";
    options.wrapper = {STRACE, "-f", "-y", "-e", "trace=write,writev,pwrite64", "-o", traces.file("trace")};

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir.pieces_gone());
    EXPECT_EQ(fs::file_size(dir.file(TARGET)), 3 * static_cast<std::uintmax_t>(size));
    const std::string log = dir.read("log.txt");
    EXPECT_EQ(log.size(), transcript.size());
    EXPECT_TRUE(log == transcript) << "log.txt differs from the transcript from byte "
                                   << first_difference(log, transcript) << " on";
    const std::vector<long> writes =
        writes_into(traces.file("trace"), fs::canonical(dir.path()).string() + "/log.txt");
    EXPECT_EQ(writes, transcript_writes(transcript))
        << "the transcript reached log.txt in " << writes.size() << " writes";
}

// The line on standard error is put together before it is printed, and
// reaches a file, as by `2> err.txt`, in one write. Under Wine the C
// runtime buffers the stream unless it is a console, so the line would be
// cut only where the tool flushed it, or left it unbuffered and printed it
// with printf, a character at a time.
TEST(WindowsTool, LineOnStandardErrorIntoAFileIsWrittenAtOnce)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    make_pieces(dir);
    dir.remove_piece(1);
    ScratchDir traces;
    RunOptions options;
    options.error_file = "err.txt";
    options.wrapper = {STRACE, "-f", "-y", "-e", "trace=write,writev,pwrite64", "-o", traces.file("trace")};

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_TRUE(dir.pieces_intact());
    const std::string line = with_crlf("restock: stockb.dbf: File not found.\n");
    EXPECT_EQ(dir.read("err.txt"), line);
    EXPECT_EQ(writes_into(traces.file("trace"), fs::canonical(dir.path()).string() + "/err.txt"),
              std::vector<long>{static_cast<long>(line.size())});
}

// ---- when stock.dbf is synced ----

// Held at its last sync of stock.dbf, the run has written the whole file
// and deleted nothing yet. It is the second: the copy flushes the bytes of
// its first call behind it (piece a here), and the rest are fewer than the
// 64 KiB it then lets go ahead of a flush.
TEST(WindowsTool, SyncsTheFileBeforeTheFirstDeletion)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    make_pieces(dir);
    HeldRun run(dir, "fsync,fdatasync", TARGET, 2);

    ASSERT_TRUE(run.held()) << "the run ended without syncing stock.dbf";
    EXPECT_TRUE(dir.pieces_intact()) << "a piece went before stock.dbf was synced";
    EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    run.release();
    const RunResult result = run.finish();

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(outcome_is_safe(dir, result));
}

// What a trace written with -y shows of the tool's writes and flushes of
// the file at `path`: the bytes written in all, and how many had been
// written at each flush, in order. The tool's are the calls of the thread
// that flushes the file: a wineserver that the run starts writes to it too.
// A call cut in two by another thread's shows its result on its "resumed"
// line.
struct Flushes {
    long written;
    std::vector<long> at;
};

Flushes flushes_of(const std::vector<std::string>& trace, const std::string& path)
{
    const std::string calls = "(fsync|fdatasync|write|writev|pwrite64)";
    const std::string file = "\\(\\d+<" + as_pattern(path) + ">";
    const std::regex flush("^(\\d+) +f(?:data)?sync" + file + ".*$");
    std::string tool;
    for (const std::string& line : trace) {
        std::smatch match;
        if (tool.empty() && std::regex_match(line, match, flush))
            tool = match[1];
    }
    const std::regex whole("^" + tool + " +" + calls + file + ".*\\) += (-?\\d+).*$");
    const std::regex started("^" + tool + " +" + calls + file + ".*<unfinished \\.\\.\\.>$");
    const std::regex resumed("^" + tool + " +<\\.\\.\\. " + calls + " resumed>.*\\) += (-?\\d+).*$");
    Flushes flushes{0, {}};
    bool waiting = false;  // the tool's call on the file has not returned yet
    for (const std::string& line : trace) {
        std::smatch match;
        if (std::regex_match(line, match, started)) {
            waiting = true;
            continue;
        }
        if (!std::regex_match(line, match, whole) && !(waiting && std::regex_match(line, match, resumed)))
            continue;
        waiting = false;
        if (match[1].str()[0] == 'f')
            flushes.at.push_back(flushes.written);
        else
            flushes.written += std::max(0L, std::stol(match[2]));
    }
    return flushes;
}

// The copy flushes stock.dbf behind itself, so that a number is printed
// once the bytes before it are on their way to the store: the first call
// (128 KiB) waits for its own bytes, and the copy waits again while it goes
// on, each time the writes pass the window it learnt (at most four times
// what it has waited for, 512 KiB after the first). A flush writes back all
// written so far, so the next comes only once a window's worth lies past
// it, not after the next call's 128 KiB: a flush at every call would cost a
// journal commit each. Flushed only at the end, a slow store would hold the
// last number back until the whole file was written. In RAM where it can be
// mounted, so that no flush takes long enough to shrink the window.
TEST(WindowsTool, FlushesTheFileBehindTheCopy)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    const long piece = 4 * 131072;
    ScratchTmpfs memory("16m");
    ScratchDir plain;
    ScratchDir& dir = memory.why_not().empty() ? memory.dir : plain;
    dir.write_pieces(random_bytes(piece, 81), random_bytes(piece, 82), random_bytes(piece, 83));
    ScratchDir traces;
    const std::string target = fs::canonical(dir.path()).string() + "/" + TARGET;
    RunOptions options;
    options.wrapper = {STRACE,
                       "-f",
                       "-y",
                       "-o",
                       traces.file("trace"),
                       "-P",
                       target,
                       "-e",
                       "trace=fsync,fdatasync,write,writev,pwrite64"};

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(outcome_is_safe(dir, run));
    const Flushes flushes = flushes_of(lines_of(traces.file("trace")), target);
    ASSERT_EQ(flushes.written, 3 * piece) << "the trace missed writes";
    ASSERT_FALSE(flushes.at.empty()) << "stock.dbf was never flushed";
    EXPECT_EQ(flushes.at.front(), 131072) << "the first call did not wait for its bytes";
    EXPECT_TRUE(std::any_of(flushes.at.begin(), flushes.at.end(), [&](long at) {
        return at > 131072 && at < 3 * piece;
    })) << "no flush within the copy after the first one";
    EXPECT_EQ(flushes.at.back(), 3 * piece) << "the file was not flushed after its last write";
    // In RAM every flush is at once, so each window is the most the pace
    // allows: 512 KiB after the first flush, and after the one at 768 KiB,
    // which wrote back 640 KiB, more than the rest of the copy.
    if (memory.why_not().empty()) {
        EXPECT_EQ(flushes.at, (std::vector<long>{131072, 786432, 3 * piece}));
    }
    for (std::size_t k = 2; k + 1 < flushes.at.size(); ++k)
        EXPECT_GT(flushes.at[k] - flushes.at[k - 1], 131072)
            << "flushes at " << flushes.at[k - 1] << " and " << flushes.at[k];
}

// ---- the copy's spans follow the clock ----

// With every read of the pieces made slow (90 ms, past the 50 ms a span is
// aimed at), the first span of piece a (128 KiB) is halved; the half took
// as long, as on a store bound by its cost per request, so the span goes
// back to 128 KiB and stays there. A clock that saw no part of a second
// would find every call quick and never halve it.
TEST(WindowsTool, SlowReadsShrinkTheSpans)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    dir.write_pieces(random_bytes(4 * 131072, 71), random_bytes(65536, 72), "");
    ScratchDir traces;
    const std::string folder = fs::canonical(dir.path()).string();
    RunOptions options;
    options.wrapper = {STRACE,
                       "-f",
                       "-y",
                       "-o",
                       traces.file("trace"),
                       "-P",
                       folder + "/stocka.dbf",
                       "-P",
                       folder + "/stockb.dbf",
                       "-e",
                       "trace=read",
                       "-e",
                       "inject=read:delay_exit=90000"};

    const RunResult run = run_restock(dir.path(), options);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(outcome_is_safe(dir, run));
    const std::vector<std::string> trace = lines_of(traces.file("trace"));
    const std::vector<long> reads_of_a = results_of(trace, "read", folder + "/stocka.dbf");
    ASSERT_GE(reads_of_a.size(), 4u);
    EXPECT_EQ(reads_of_a[0], 131072);
    EXPECT_EQ(reads_of_a[1], 65536) << "the span was not halved after a slow call";
    EXPECT_EQ(reads_of_a[2], 131072) << "the span went on shrinking though the half took as long";
    EXPECT_EQ(reads_of_a[3], 131072);
}

// ---- a stop asked for ----

// Ctrl-C in the copy of piece b: the run ends with a failure status and no
// success message, and every piece stays. The system's own handler would
// end the run with status 0 under Wine, as if it had succeeded. Windows
// handles a Ctrl-C on a thread it starts for it, which races the run: b and
// c are large enough that their copy and the sync take far longer than the
// start of that thread.
TEST(WindowsTool, CtrlCEndsTheRunAsAFailure)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    const std::int64_t size_a = 70000;
    const std::int64_t size_bc = 16 << 20;
    dir.write_pieces(random_bytes(size_a, 51), random_bytes(size_bc, 52), random_bytes(size_bc, 53));
    HeldRun run(dir, "read", "stockb.dbf");
    ASSERT_TRUE(run.held()) << "the run ended without reading stockb.dbf";

    run.send(SIGINT);
    run.release();
    const RunResult result = run.finish();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected_transcript(size_a, size_bc, size_bc).substr(0, result.out.size()));
    EXPECT_EQ(result.out.find("stockc.dbf"), std::string::npos) << result.out;
    EXPECT_TRUE(dir.pieces_intact());
}

// ---- another program between the copy and the deletions ----

// Rewritten at its size with its old modification time put back, as `cp -p`
// leaves a file, a piece still shows its change in its change time: it
// stays, and the others go.
TEST(WindowsTool, PieceRewrittenWithItsOldTimeBeforeItsDeletionStays)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    make_pieces(dir);
    HeldRun run(dir, "close", TARGET);

    ASSERT_TRUE(run.held()) << "the run ended without closing stock.dbf";
    struct stat before;
    ASSERT_EQ(stat(dir.file("stockb.dbf").c_str(), &before), 0);
    dir.change_piece(1, random_bytes(dir.piece(1).size(), 54));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("stockb.dbf").c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(dir.file("stockb.dbf").c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    run.release();
    const RunResult result = run.finish();

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(outcome_is_safe(dir, result, 1));
    EXPECT_TRUE(dir.exists("stockb.dbf"));
}

// A symbolic link into a folder that does not exist, put at stock.dbf after
// the copy, leads to no file: the rebuilt bytes are no longer under the
// name, so the run fails and every piece stays.
TEST(WindowsTool, TargetReplacedByALinkIntoAMissingFolderIsAWriteError)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    make_pieces(dir);
    HeldRun run(dir, "close", TARGET);

    ASSERT_TRUE(run.held()) << "the run ended without closing stock.dbf";
    fs::create_symlink("missing/stock.dbf", dir.file("link.tmp"));
    fs::rename(dir.file("link.tmp"), dir.file(TARGET));
    run.release();
    const RunResult result = run.finish();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "restock: stock.dbf: renamed over or removed during the run\n");
    const std::string whole = expected_transcript(70000, 33000, 900);
    EXPECT_EQ(result.out, whole.substr(0, whole.size() - (sizeof SUCCEEDED - 1)) + WRITE_FAILED);
    EXPECT_TRUE(outcome_is_safe(dir, result));
    EXPECT_TRUE(fs::is_symlink(dir.file(TARGET)));
}

// The lock on stock.dbf outlasts its stream: a second run started after the
// first closed the file, before its deletions, is refused and leaves the
// rebuilt file alone; the first then completes.
TEST(WindowsTool, SecondRunAfterTheCloseOfTheFileIsRefused)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    make_pieces(dir);
    HeldRun first(dir, "close", TARGET);

    ASSERT_TRUE(first.held()) << "the run ended without closing stock.dbf";
    const RunResult second = run_restock(dir.path());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "restock: stock.dbf: Sharing violation.\n");
    EXPECT_EQ(second.out, OPEN_FAILED);
    EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
    EXPECT_TRUE(dir.pieces_intact());
    first.release();
    const RunResult result = first.finish();

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(outcome_is_safe(dir, result));
}

// ---- an old stock.dbf on another volume ----

// Wine shows a file of a tmpfs on volume 0 and one of another file system
// on a volume of its own, so an old stock.dbf elsewhere, of piece a's size
// (two of the comparison's chunks and more), is read and compared with the
// piece: other bytes make it no piece, and it is replaced, piece a copied
// from its start.
TEST(WindowsTool, OldFileOfAPiecesSizeOnAnotherVolumeIsReplaced)
{
    if (!tool_under_test().windows)
        GTEST_SKIP() << "a case of the Windows build; the native build has its own";
    std::string pattern = "/dev/shm/restock-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        GTEST_SKIP() << "no tmpfs at /dev/shm to lay the pieces on";
    struct Removed {
        std::string folder;
        ~Removed()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removed{pattern};
    const std::string pieces[3] = {random_bytes(200000, 81), random_bytes(3000, 82), random_bytes(700, 83)};
    for (int i = 0; i < 3; ++i)
        std::ofstream(pattern + "/" + PIECE_NAMES[i], std::ios::binary) << pieces[i];
    ScratchDir elsewhere;
    std::string old_target = pieces[0];
    old_target[150000] ^= 1;  // the same but for one byte in the second chunk
    elsewhere.write(TARGET, old_target);
    fs::create_symlink(elsewhere.file(TARGET), pattern + "/" + TARGET);
    ASSERT_NE(fs::status(pattern).type(), fs::file_type::not_found);

    const RunResult run = run_restock(pattern);

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected_transcript(200000, 3000, 700));
    EXPECT_EQ(elsewhere.read(TARGET), pieces[0] + pieces[1] + pieces[2]);
    for (const char* piece : PIECE_NAMES)
        EXPECT_FALSE(fs::exists(pattern + "/" + piece)) << piece;
}

// ---- another Windows program holding a piece ----

#ifdef PENDING_DELETE_HELPER
// The helper program, started under the runner in the folder with these
// arguments; `said` is its first line, once it holds the file.
struct HelperProgram {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string said;

    HelperProgram(const ScratchDir& dir, std::vector<std::string> arguments)
    {
        int to_helper[2];
        int from_helper[2];
        if (pipe2(to_helper, O_CLOEXEC) != 0 || pipe2(from_helper, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> words = {tool_under_test().runner, PENDING_DELETE_HELPER};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv = exec_vector(words);
        std::vector<std::string> settings = tool_environment();
        std::vector<char*> envp = exec_vector(settings);
        pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork");
        if (pid == 0) {
            if (dup2(to_helper[0], STDIN_FILENO) < 0 || dup2(from_helper[1], STDOUT_FILENO) < 0 ||
                chdir(dir.path().c_str()) != 0)
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(to_helper[0]);
        close(from_helper[1]);
        input = to_helper[1];
        output = from_helper[0];
        char byte;
        while (said.find('\n') == std::string::npos && read(output, &byte, 1) == 1)
            said += byte;
        said = as_plain_text(said);
    }

    // Lets it go, and gives back how it ended with what else it said.
    int finish()
    {
        close(input);
        said += as_plain_text(read_to_end(output));
        const int status = wait_restock(pid);
        pid = -1;
        return status;
    }

    ~HelperProgram()
    {
        if (pid > 0)
            finish();
    }
};
#endif

// Another program holds piece b open for writing through the whole run: the
// piece may still change, so it is no finished file, and the run says so
// after its copy.
TEST(WindowsTool, PieceHeldOpenForWritingIsAReadError)
{
#ifndef PENDING_DELETE_HELPER
    GTEST_SKIP() << "the Windows helper programs were not built";
#else
    if (!tool_under_test().windows)
        GTEST_SKIP() << "a case of the Windows build";
    ScratchDir dir;
    make_pieces(dir);
    HelperProgram writer(dir, {"write", "stockb.dbf"});
    ASSERT_EQ(writer.said, "writing\n");

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(writer.finish(), 0) << writer.said;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "restock: stockb.dbf: open for writing in another program\n");
    const std::string read_failed = "\n*** Error reading stockb.dbf *** \n";
    EXPECT_TRUE(run.out.size() > read_failed.size() &&
                run.out.compare(run.out.size() - read_failed.size(), std::string::npos, read_failed) == 0)
        << run.out;
    EXPECT_TRUE(dir.pieces_intact());
#endif
}

// Held at the close of piece a, after stock.dbf was found still to name the
// rebuilt file, another file is renamed over stock.dbf: the rebuilt bytes
// are under no name the run can vouch for, so every piece stays.
TEST(WindowsTool, StockDbfRenamedOverJustBeforeTheDeletionsKeepsThePieces)
{
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    make_pieces(dir);
    HeldRun run(dir, "close", "stocka.dbf");
    ASSERT_TRUE(run.held()) << "the run ended without closing stocka.dbf";

    dir.replace_target("another file renamed over stock.dbf");
    run.release();
    const RunResult result = run.finish();

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(outcome_is_safe(dir, result, EVERY_PIECE_KEPT));
    EXPECT_TRUE(dir.pieces_intact());
    EXPECT_EQ(dir.read(TARGET), "another file renamed over stock.dbf");
}

// Held after the close of stock.dbf, another program opens piece b for
// writing, letting others delete it: b may still change, so it stays, and
// the others go.
TEST(WindowsTool, PieceOpenedForWritingAfterItsCopyStays)
{
#ifndef PENDING_DELETE_HELPER
    GTEST_SKIP() << "the Windows helper programs were not built";
#else
    SKIP_UNLESS_WINDOWS_UNDER_STRACE();
    ScratchDir dir;
    make_pieces(dir);
    HeldRun run(dir, "close", TARGET);
    ASSERT_TRUE(run.held()) << "the run ended without closing stock.dbf";
    HelperProgram writer(dir, {"write", "stockb.dbf"});
    ASSERT_EQ(writer.said, "writing\n");

    run.release();
    const RunResult result = run.finish();
    EXPECT_EQ(writer.finish(), 0) << writer.said;

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(outcome_is_safe(dir, result, 1));
    EXPECT_TRUE(dir.exists("stockb.dbf"));
#endif
}

// ---- a piece whose deletion is pending ----

// Another program holds piece b with its delete disposition set: the piece
// is on its way out, so the run is refused, leaves no stock.dbf, and the
// piece stays once that program clears the disposition.
TEST(WindowsTool, PieceWhoseDeletionIsPendingRefusesTheRun)
{
#ifndef PENDING_DELETE_HELPER
    GTEST_SKIP() << "the Windows helper programs were not built";
#else
    if (!tool_under_test().windows)
        GTEST_SKIP() << "a case of the Windows build";
    ScratchDir dir;
    make_pieces(dir);
    HelperProgram pending(dir, {"stockb.dbf"});

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(pending.finish(), 0) << pending.said;
    ASSERT_EQ(pending.said, "pending\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "restock: stockb.dbf: Sharing violation.\n");
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_FALSE(dir.exists(TARGET));
    EXPECT_TRUE(dir.pieces_intact());
#endif
}

// ---- the line on standard error ----

// What a run printed on each stream, byte for byte, and how it ended.
struct RawRun {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool with standard output and error on pipes of their own.
// Standard error gets a line at most, which the pipe holds while
// standard output is read to its end.
RawRun run_raw(const std::string& dir, const RunOptions& options)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe");
    }
    pid_t child = -1;
    try {
        child = start_restock(dir, options, out[1], err[1]);
    } catch (...) {
        for (const int end : {out[0], out[1], err[0], err[1]})
            close(end);
        throw;
    }
    close(out[1]);
    close(err[1]);
    RawRun run{0, read_to_end(out[0]), read_to_end(err[0])};
    run.status = wait_restock(child);
    return run;
}

const std::size_t LINE_CASE_SIZES[3] = {70000, 33000, 900};
const std::string LINE_CASE_OLD_TARGET = "an older stock.dbf that must survive";

// What a case holds while the run goes: another Windows program, a mount.
// Released when the case ends, before its folder goes.
struct LineCaseHeld {
#ifdef PENDING_DELETE_HELPER
    std::unique_ptr<HelperProgram> helper;
#endif
    std::string mount_point;
    std::string read_only_folder;  // given back its write permission
    std::string skip_reason;       // set when the case cannot be made here
    std::string problem;           // set when making the case went wrong

    LineCaseHeld() = default;
    LineCaseHeld(const LineCaseHeld&) = delete;
    LineCaseHeld& operator=(const LineCaseHeld&) = delete;
    ~LineCaseHeld()
    {
#ifdef PENDING_DELETE_HELPER
        helper.reset();
#endif
        if (!mount_point.empty())
            umount2(mount_point.c_str(), MNT_DETACH);
        if (!read_only_folder.empty()) {
            std::error_code ignored;
            fs::permissions(read_only_folder, fs::perms::owner_write, fs::perm_options::add, ignored);
        }
    }
};

// Each case starts from the pieces and an old stock.dbf, and changes them.
using LineCasePreparation = void (*)(ScratchDir& dir, RunOptions& options, LineCaseHeld& held);

void remove_piece_b(ScratchDir& dir, RunOptions&, LineCaseHeld&)
{
    dir.remove_piece(1);
}

void make_folder_piece_b(ScratchDir& dir, RunOptions&, LineCaseHeld&)
{
    fs::remove(dir.file("stockb.dbf"));
    fs::create_directory(dir.file("stockb.dbf"));
}

void make_folder_target(ScratchDir& dir, RunOptions&, LineCaseHeld&)
{
    fs::remove(dir.file(TARGET));
    fs::create_directory(dir.file(TARGET));
}

// Wine shows a folder that no one may write with the read-only attribute.
// On Windows that attribute keeps no one from writing into a folder
// (Explorer sets it on the folders it customises), so the line still says
// that stock.dbf is a folder. The helper program, where it was built, shows
// that Wine sees the attribute; without it the case would be the plain
// folder's.
void make_read_only_folder_target(ScratchDir& dir, RunOptions&, LineCaseHeld& held)
{
    fs::remove(dir.file(TARGET));
    fs::create_directory(dir.file(TARGET));
    fs::permissions(dir.file(TARGET), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    held.read_only_folder = dir.file(TARGET);
#ifdef PENDING_DELETE_HELPER
    HelperProgram attributes(dir, {"attributes", TARGET});
    const int status = attributes.finish();
    if (status != 0 || attributes.said != "folder, read-only\n")
        held.problem = "Wine does not show stock.dbf as a read-only folder: " + attributes.said;
#endif
}

// Wine shows a file that no one may write as marked read-only.
void mark_target_read_only(ScratchDir& dir, RunOptions&, LineCaseHeld&)
{
    fs::permissions(dir.file(TARGET),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

// Another Windows program holds stock.dbf open for writing, letting others
// read, write and delete it: the tool, which lets no one else write the
// file, cannot open it beside that program.
void hold_target_open_for_writing(ScratchDir& dir, RunOptions&, LineCaseHeld& held)
{
#ifndef PENDING_DELETE_HELPER
    (void)dir;
    held.skip_reason = "the Windows helper programs were not built";
#else
    held.helper = std::make_unique<HelperProgram>(dir, std::vector<std::string>{"write", TARGET});
    if (held.helper->said != "writing\n")
        held.problem = "the helper program did not hold stock.dbf: " + held.helper->said;
#endif
}

void hard_link_piece_a_as_target(ScratchDir& dir, RunOptions&, LineCaseHeld&)
{
    fs::remove(dir.file(TARGET));
    fs::create_hard_link(dir.file("stocka.dbf"), dir.file(TARGET));
}

void symlink_piece_c_as_target(ScratchDir& dir, RunOptions&, LineCaseHeld&)
{
    fs::remove(dir.file(TARGET));
    fs::create_symlink("stockc.dbf", dir.file(TARGET));
}

void output_appended_to_piece_b(ScratchDir&, RunOptions& options, LineCaseHeld&)
{
    options.output_file = "stockb.dbf";
    options.append_output = true;
}

// The file size limit, as the shared write-limit cases set it under Wine:
// the write past it fails.
void limit_file_size_inside_piece_b(ScratchDir&, RunOptions& options, LineCaseHeld&)
{
    options.file_size_limit = 90000;
}

// The pieces on a small tmpfs that holds them and only part of their copy.
void put_pieces_on_a_small_disk(ScratchDir& dir, RunOptions&, LineCaseHeld& held)
{
    if (!running_as_root()) {
        held.skip_reason = "mounting a tmpfs needs root";
        return;
    }
    const std::string disk = dir.file("disk");
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=160k") != 0) {
        held.skip_reason = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        return;
    }
    held.mount_point = disk;
    const std::string a = dir.piece(0), b = dir.piece(1), c = dir.piece(2);
    dir.descend("disk");
    dir.write_pieces(a, b, c);
}

void leave_as_it_is(ScratchDir&, RunOptions&, LineCaseHeld&) {}

struct LineCase {
    const char* name;
    LineCasePreparation prepare;
    int status;
    std::string out;  // with "\n" for each line end; see until_write_failure
    std::string err;
    // The run fails at a write: standard output is what is due for the
    // bytes that reached stock.dbf, then the write error.
    bool until_write_failure;
};

std::vector<LineCase> line_cases()
{
    const std::string whole = expected_transcript(70000, 33000, 900);
    return {
        {"piece_missing", remove_piece_b, 1, OPEN_FAILED,
         "restock: stockb.dbf: File not found. (stock.dbf is there; it may have been rebuilt already)\n",
         false},
        {"piece_is_a_folder", make_folder_piece_b, 1, OPEN_FAILED, "restock: stockb.dbf: is a folder\n",
         false},
        {"target_is_a_folder", make_folder_target, 1, OPEN_FAILED, "restock: stock.dbf: is a folder\n",
         false},
        {"target_is_a_folder_with_the_read_only_attribute", make_read_only_folder_target, 1, OPEN_FAILED,
         "restock: stock.dbf: is a folder\n", false},
        {"target_with_the_read_only_attribute", mark_target_read_only, 1, OPEN_FAILED,
         "restock: stock.dbf: is marked read-only\n", false},
        {"target_open_for_writing_in_another_program", hold_target_open_for_writing, 1, OPEN_FAILED,
         "restock: stock.dbf: Sharing violation.\n", false},
        {"target_is_a_hard_link_of_piece_a", hard_link_piece_a_as_target, 1, OPEN_FAILED,
         "restock: stock.dbf: is stocka.dbf under another name\n", false},
        {"target_is_a_symbolic_link_to_piece_c", symlink_piece_c_as_target, 1, OPEN_FAILED,
         "restock: stock.dbf: is stockc.dbf under another name\n", false},
        {"output_appended_to_piece_b", output_appended_to_piece_b, 1, "",
         std::string(OPEN_FAILED) + "restock: standard output: is stockb.dbf\n", false},
        {"write_past_the_file_size_limit", limit_file_size_inside_piece_b, 1, "",
         "restock: stock.dbf: General failure.\n", true},
        {"write_into_a_full_disk", put_pieces_on_a_small_disk, 1, "", "restock: stock.dbf: Disk full.\n",
         true},
        {"complete_run", leave_as_it_is, 0, whole, "", false},
    };
}

class WindowsErrorLine : public testing::TestWithParam<LineCase> {};

// Every run that fails ends with one line on standard error that names the
// file and the reason, in Windows' words where a system call failed; a
// complete run prints none. Standard output is the transcript as ever.
TEST_P(WindowsErrorLine, NamesTheFileAndTheReason)
{
    const LineCase& c = GetParam();
    if (!tool_under_test().windows)
        GTEST_SKIP() << "a case of the Windows build; the native build has its own";
    ScratchDir dir;
    dir.write_pieces(random_bytes(LINE_CASE_SIZES[0], 91), random_bytes(LINE_CASE_SIZES[1], 92),
                     random_bytes(LINE_CASE_SIZES[2], 93));
    dir.write_old_target(LINE_CASE_OLD_TARGET);
    RunOptions options;
    LineCaseHeld held;
    c.prepare(dir, options, held);
    if (!held.skip_reason.empty())
        GTEST_SKIP() << held.skip_reason;
    ASSERT_TRUE(held.problem.empty()) << held.problem;
    std::error_code no_file;
    const bool target_was_a_file = fs::is_regular_file(dir.file(TARGET), no_file);
    const bool target_was_a_folder = fs::is_directory(dir.file(TARGET), no_file);
    const std::string target_before = target_was_a_file ? dir.read(TARGET) : "";

    const RawRun run = run_raw(dir.path(), options);

    EXPECT_EQ(run.status, c.status);
    std::string out = c.out;
    if (c.until_write_failure) {
        ASSERT_TRUE(dir.exists(TARGET));
        const std::int64_t reached = static_cast<std::int64_t>(dir.read(TARGET).size());
        EXPECT_GT(reached, 0);
        EXPECT_LT(reached, static_cast<std::int64_t>(dir.joined_pieces().size()));
        out = transcript_until_write_failure(LINE_CASE_SIZES, reached) + WRITE_FAILED;
    }
    EXPECT_EQ(run.out, with_crlf(out));
    EXPECT_EQ(run.err, with_crlf(c.err));
    if (run.status == 0) {
        EXPECT_TRUE(outcome_is_safe(dir, RunResult{run.status, as_plain_text(run.out), run.err}));
        return;
    }
    for (int i = 0; i < 3; ++i) {
        if (fs::is_regular_file(dir.file(PIECE_NAMES[i]), no_file)) {
            EXPECT_EQ(dir.read(PIECE_NAMES[i]), dir.piece(i)) << PIECE_NAMES[i];
        }
    }
    if (c.until_write_failure) {
        const std::string target = dir.read(TARGET);
        EXPECT_EQ(target, dir.joined_pieces().substr(0, target.size()))
            << "stock.dbf is no prefix of the pieces";
    } else if (target_was_a_file) {
        EXPECT_EQ(dir.read(TARGET), target_before);
    } else if (target_was_a_folder) {
        EXPECT_TRUE(fs::is_directory(dir.file(TARGET), no_file)) << "stock.dbf is no longer a folder";
        EXPECT_TRUE(fs::is_empty(dir.file(TARGET), no_file)) << "the run wrote into the folder stock.dbf";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsErrorLine, testing::ValuesIn(line_cases()),
                         [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

}  // namespace
