// Stopped runs: a run killed or interrupted at any moment keeps every piece,
// the next run finishes the job, and a piece a stopped run left under a
// private name is put back or named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

using namespace restock_test;
namespace fs = std::filesystem;

namespace {

// ---- what a killed run may leave behind ----

std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A run killed between moving a piece aside and deleting it leaves the
// piece under a private name, and the next run puts it back. Where it
// cannot (the piece's name is taken, or two such names hold one piece), it
// says where the piece lies and leaves it there. An empty file at such a
// name is the mark of a run killed before it moved the piece, and goes.
TEST(LeftBehind, PieceUnderAPrivateNameIsPutBackOrNamed)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    const std::string pieces[3] = {random_bytes(3000, 34), random_bytes(2000, 35), random_bytes(1000, 36)};
    const std::string left = "a piece a killed run had moved aside";
    const struct {
        const char* name;
        bool piece_b_there;
        std::vector<std::pair<std::string, std::string>> left_behind;  // name, bytes
        bool completes;
        std::string told;  // on standard error
    } cases[] = {
        {"piece b only under a private name", false, {{".stockb.dbf.restock-4242", pieces[1]}}, true, ""},
        {"an empty file beside piece b", true, {{".stockb.dbf.restock-4242", ""}}, true, ""},
        {"piece b under a private name, and an empty one of c's",
         false,
         {{".stockb.dbf.restock-4242", pieces[1]}, {".stockc.dbf.restock-4242", ""}},
         true,
         ""},
        {"a file beside piece b",
         true,
         {{".stockb.dbf.restock-4242", left}},
         true,
         error_line(".stockb.dbf.restock-4242",
                    "stockb.dbf set aside by a stopped run, not put back: stockb.dbf is there")},
        {"two private names of piece b",
         false,
         {{".stockb.dbf.restock-4242", pieces[1]}, {".stockb.dbf.restock-4243", left}},
         false,
         error_line(".stockb.dbf.restock-4242",
                    "stockb.dbf set aside by a stopped run, not put back: it is one "
                    "of 2 such names of stockb.dbf") +
             error_line(".stockb.dbf.restock-4243",
                        "stockb.dbf set aside by a stopped run, not put back: it is "
                        "one of 2 such names of stockb.dbf") +
             error_line("stockb.dbf", "No such file or directory")},
        // Names that only look like the private ones are not the tool's.
        {"a name without the leading dot",
         false,
         {{"xstockb.dbf.restock-4242", pieces[1]}},
         false,
         error_line("stockb.dbf", "No such file or directory")},
        {"a name with another mark",
         false,
         {{".stockb.dbf.orig", pieces[1]}},
         false,
         error_line("stockb.dbf", "No such file or directory")},
        {"a folder at a private name",
         false,
         {{".stockb.dbf.restock-4242/", ""}},
         false,
         error_line("stockb.dbf", "No such file or directory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write_pieces(pieces[0], pieces[1], pieces[2]);
        if (!c.piece_b_there)
            fs::remove(dir.file("stockb.dbf"));
        // A name that ends in a slash is a folder.
        for (const auto& [name, bytes] : c.left_behind)
            if (name.back() == '/')
                fs::create_directory(dir.file(name));
            else
                dir.write(name, bytes);

        const RunResult run = run_restock(dir.path());

        if (c.completes) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, expected_transcript(3000, 2000, 1000));
            EXPECT_EQ(dir.read(TARGET), dir.joined_pieces());
            EXPECT_TRUE(dir.pieces_gone());
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, OPEN_FAILED);
            EXPECT_FALSE(dir.exists(TARGET));
        }
        // A line for each name, in the order the folder lists them.
        EXPECT_EQ(sorted_lines(run.err), sorted_lines(c.told));
        for (const auto& [name, bytes] : c.left_behind) {
            const bool stays = !c.told.empty();
            EXPECT_EQ(dir.exists(name), stays) << name;
            if (stays && name.back() == '/') {
                EXPECT_TRUE(fs::is_directory(dir.file(name))) << name;
            } else if (stays) {
                EXPECT_EQ(dir.read(name), bytes) << name;
            }
        }
    }
}

// More names set aside than a run looks at (a folder where many runs were
// killed): none is moved or lost, and each one looked at is named.
TEST(LeftBehind, ManyPrivateNamesOfOnePieceAreNamedAndStay)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    ScratchDir dir;
    dir.write_pieces(random_bytes(3000, 40), random_bytes(2000, 41), random_bytes(1000, 42));
    fs::remove(dir.file("stockc.dbf"));
    const int names = 20;
    for (int i = 1; i <= names; ++i)
        dir.write(".stockc.dbf.restock-" + std::to_string(i), "left by run " + std::to_string(i));

    const RunResult run = run_restock(dir.path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    std::vector<std::string> lines;
    for (std::size_t from = 0, to; (to = run.err.find('\n', from)) != std::string::npos; from = to + 1)
        lines.push_back(run.err.substr(from, to - from));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back() + "\n", error_line("stockc.dbf", "No such file or directory"));
    EXPECT_GE(lines.size(), 2u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("restock: .stockc.dbf.restock-", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find("not put back"), std::string::npos) << lines[i];
    }
    for (int i = 1; i <= names; ++i)
        EXPECT_EQ(dir.read(".stockc.dbf.restock-" + std::to_string(i)), "left by run " + std::to_string(i));
    EXPECT_FALSE(dir.exists("stockc.dbf"));
}

// While another program holds a lock on stock.dbf, even a shared one, a
// piece under a private name may be a run's at work: it is left there, and
// named.
TEST(LeftBehind, PieceUnderAPrivateNameIsLeftWhileStockDbfIsLocked)
{
    if (tool_under_test().windows)
        GTEST_SKIP() << "a Windows run sets no piece aside under another name, and looks for none";
    ScratchDir dir;
    dir.write_pieces(random_bytes(3000, 37), random_bytes(2000, 38), random_bytes(1000, 39));
    fs::rename(dir.file("stockb.dbf"), dir.file(".stockb.dbf.restock-4242"));
    dir.write_old_target("an old stock.dbf");
    const int holder = open(dir.file(TARGET).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);

    const RunResult run = run_restock(dir.path());
    close(holder);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, OPEN_FAILED);
    EXPECT_EQ(run.err,
              error_line(".stockb.dbf.restock-4242",
                         "stockb.dbf set aside by a run, left to it: stock.dbf is locked with flock, by "
                         "another restock run or another program") +
                  error_line("stockb.dbf", std::string("No such file or directory") + REBUILT_ALREADY));
    EXPECT_EQ(dir.read(".stockb.dbf.restock-4242"), dir.piece(1));
    EXPECT_FALSE(dir.exists("stockb.dbf"));
    EXPECT_EQ(dir.read(TARGET), "an old stock.dbf");
}

// The tool killed at random moments: the pieces survive every kill, and a
// second run then rebuilds the file.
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

// A run whose piece is a FIFO with no writer, or whose stock.dbf is a FIFO
// with no reader, waits where it opens that file. The tests see the wait in
// the kernel itself: /proc/PID/syscall shows the tool inside an open call,
// the path that call was given, read from the tool's memory, is the FIFO's
// name, and /proc/PID/wchan, where the kernel shows it, says the call
// sleeps waiting for the FIFO's other end. Then the other end comes, and the run completes; or Ctrl-C
// comes (SIGINT, at its default), and nothing has changed. Every wait of the
// test is bounded, and a run the test leaves behind is killed.
using Clock = std::chrono::steady_clock;
// Far longer than any of these runs takes; only a broken tool reaches it.
const std::chrono::seconds PATIENCE(30);

int milliseconds_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A run started on a pipe, killed and reaped if the test leaves it behind.
class GuardedRun {
public:
    explicit GuardedRun(const std::string& dir) : run_(start_restock_on_pipe(dir)) {}
    ~GuardedRun()
    {
        if (!finished_) {
            kill(run_.child, SIGKILL);
            waitpid(run_.child, nullptr, 0);
            close(run_.output);
            close(run_.errors);
        }
    }
    GuardedRun(const GuardedRun&) = delete;
    GuardedRun& operator=(const GuardedRun&) = delete;

    pid_t child() const { return run_.child; }
    bool running() const
    {
        siginfo_t info = {};
        return waitid(P_PID, static_cast<id_t>(run_.child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // Waits, for a bounded time, for the run to end, then collects it; a run
    // still going at the deadline is killed and reported as a failure.
    testing::AssertionResult finish(RunResult& result)
    {
        const Clock::time_point deadline = Clock::now() + PATIENCE;
        while (running() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (running())
            return testing::AssertionFailure() << "the run did not end within " << PATIENCE.count() << " s";
        result = finish_restock(run_);
        finished_ = true;
        return testing::AssertionSuccess();
    }

private:
    StartedRun run_;
    bool finished_ = false;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path an open call of the process was given: the string at `address`
// in its memory.
std::string string_in_process(pid_t process, unsigned long address)
{
    const int memory = open(("/proc/" + std::to_string(process) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return {};
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t got = pread(memory, buffer, sizeof buffer, static_cast<off_t>(address + text.size()));
        if (got <= 0)
            break;
        const std::string part(buffer, static_cast<std::size_t>(got));
        const std::size_t end = part.find('\0');
        text += part.substr(0, end);
        if (end != std::string::npos || text.size() > 4096)
            break;
    }
    close(memory);
    return text;
}

enum class Seen { not_yet, opening, no_proc };

// Whether the process is blocked in an open call of `name` right now. The
// kernel fills /proc/PID/syscall only for a process blocked in a call, with
// the call's number and its arguments; /proc/PID/wchan names the kernel
// function it sleeps in.
Seen opening(pid_t process, const std::string& name)
{
    const std::string proc = "/proc/" + std::to_string(process) + "/syscall";
    if (access(proc.c_str(), R_OK) != 0)
        return Seen::no_proc;
    std::istringstream fields(read_file(proc));
    long number = -1;
    if (!(fields >> number))
        return Seen::not_yet;  // "running"
    unsigned long arguments[2] = {0, 0};
    fields >> std::hex >> arguments[0] >> arguments[1];
    unsigned long path = 0;
#ifdef SYS_open
    if (number == SYS_open)
        path = arguments[0];
#endif
    if (number == SYS_openat)
        path = arguments[1];
#ifdef SYS_openat2
    if (number == SYS_openat2)
        path = arguments[1];
#endif
    if (path == 0)
        return Seen::not_yet;
    const std::string opened = string_in_process(process, path);
    const bool same = opened == name ||
                      (opened.size() > name.size() &&
                       opened.compare(opened.size() - name.size() - 1, std::string::npos, "/" + name) == 0);
    if (!same)
        return Seen::not_yet;
    // Where the kernel shows it, the open sleeps until the FIFO's other end
    // comes; a "0" is a kernel that hides it.
    const std::string sleeping_in = read_file("/proc/" + std::to_string(process) + "/wchan");
    return sleeping_in.empty() || sleeping_in == "0" || sleeping_in == "wait_for_partner" ? Seen::opening
                                                                                          : Seen::not_yet;
}

// Writes all the bytes into a descriptor opened without waiting.
bool feed(int fd, const std::string& bytes, Clock::time_point deadline)
{
    for (std::size_t done = 0; done < bytes.size();) {
        pollfd ready = {fd, POLLOUT, 0};
        if (poll(&ready, 1, milliseconds_left(deadline)) <= 0)
            return false;
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (put < 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Reads a descriptor opened without waiting until its writer closes it.
bool drain(int fd, std::string& received, Clock::time_point deadline)
{
    char buffer[65536];
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, milliseconds_left(deadline)) <= 0)
            return false;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got < 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

struct WaitCase {
    const char* name;
    const char* fifo;  // the file that is a FIFO: a piece, or stock.dbf
};

class FifoWait : public testing::TestWithParam<WaitCase> {
protected:
    bool fifo_is_target() const { return std::string(GetParam().fifo) == TARGET; }

    // Pieces of 70000, 33000 and 900 bytes, one of them or stock.dbf a
    // FIFO; a piece's bytes fit in the FIFO's buffer at once. An old
    // stock.dbf sits beside a FIFO piece, to be kept by a refused run.
    void SetUp() override
    {
        dir_.write_pieces(random_bytes(70000, 91), random_bytes(33000, 92), random_bytes(900, 93));
        if (fifo_is_target()) {
            ASSERT_EQ(mkfifo(dir_.file(TARGET).c_str(), 0600), 0);
        } else {
            dir_.write_old_target("an older stock.dbf");
            fs::remove(dir_.file(GetParam().fifo));
            ASSERT_EQ(mkfifo(dir_.file(GetParam().fifo).c_str(), 0600), 0);
        }
    }

    // Waits, for a bounded time, until the run is blocked opening the FIFO.
    void see_the_wait(const GuardedRun& run)
    {
        const Clock::time_point deadline = Clock::now() + PATIENCE;
        Seen seen = Seen::not_yet;
        while (run.running() && Clock::now() < deadline &&
               (seen = opening(run.child(), GetParam().fifo)) == Seen::not_yet)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (seen == Seen::no_proc)
            GTEST_SKIP() << "/proc/PID/syscall cannot be read here, so the wait cannot be seen";
        ASSERT_EQ(seen, Seen::opening) << "the run was never seen waiting in its open of " << GetParam().fifo
                                       << (run.running() ? "" : ": it ended first");
    }

    int piece_index() const
    {
        for (int i = 0; i < 3; ++i)
            if (std::string(PIECE_NAMES[i]) == GetParam().fifo)
                return i;
        return -1;
    }

    ScratchDir dir_;
};

TEST_P(FifoWait, CompletesOnceTheOtherEndComes)
{
    const PipeSignalIgnored ignored;
    GuardedRun run(dir_.path());
    see_the_wait(run);
    if (IsSkipped() || HasFatalFailure())
        return;

    const Clock::time_point deadline = Clock::now() + PATIENCE;
    std::string received;
    if (fifo_is_target()) {
        // A reader opened without waiting: the run's open then returns, and
        // the reader sees the end once the run closes the file.
        const int reader = open(dir_.file(TARGET).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_TRUE(drain(reader, received, deadline)) << "stock.dbf was never closed";
        close(reader);
    } else {
        // The run is the FIFO's reader, so this open does not wait.
        const int writer = open(dir_.file(GetParam().fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0) << "no reader on the FIFO";
        EXPECT_TRUE(feed(writer, dir_.piece(piece_index()), deadline));
        close(writer);
    }
    RunResult result;
    ASSERT_TRUE(run.finish(result));

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected_transcript(70000, 33000, 900));
    if (fifo_is_target()) {
        EXPECT_EQ(received, dir_.joined_pieces());
        EXPECT_TRUE(outcome_is_safe(dir_, result, EVERY_PIECE_KEPT));
    } else {
        EXPECT_TRUE(outcome_is_safe(dir_, result));
    }
}

TEST_P(FifoWait, CtrlCThereChangesNothing)
{
    GuardedRun run(dir_.path());
    see_the_wait(run);
    if (IsSkipped() || HasFatalFailure())
        return;

    ASSERT_EQ(kill(run.child(), SIGINT), 0);
    RunResult result;
    ASSERT_TRUE(run.finish(result));

    EXPECT_EQ(result.status, 128 + SIGINT);
    EXPECT_EQ(fs::status(dir_.file(GetParam().fifo)).type(), fs::file_type::fifo);
    for (int i = 0; i < 3; ++i) {
        if (i != piece_index()) {
            EXPECT_EQ(dir_.read(PIECE_NAMES[i]), dir_.piece(i)) << PIECE_NAMES[i];
        }
    }
    if (!fifo_is_target()) {
        EXPECT_EQ(dir_.read(TARGET), *dir_.old_target());
    }
    EXPECT_EQ(result.out.find("Successful"), std::string::npos) << result.out;
}

const WaitCase WAIT_CASES[] = {
    {"piece_with_no_writer", "stockb.dbf"},
    {"target_with_no_reader", "stock.dbf"},
};

INSTANTIATE_TEST_SUITE_P(Runs, FifoWait, testing::ValuesIn(WAIT_CASES),
                         [](const testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

}  // namespace
