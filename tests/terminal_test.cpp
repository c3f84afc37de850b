// Progress must show on a terminal as soon as it is printed, although the
// numbers end no line; redirected output may wait in a buffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "harness.h"

using namespace restock_test;

namespace {

// The two ends of what the tool writes its standard output to.
struct Output {
    int tool_end;
    int reader_end;
};

Output open_terminal()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings;
    if (slave < 0 || tcgetattr(slave, &settings) != 0)
        throw std::runtime_error("cannot open the pseudo-terminal");
    // Raw, so that line ends arrive as the tool wrote them.
    cfmakeraw(&settings);
    tcsetattr(slave, TCSANOW, &settings);
    return {slave, master};
}

Output open_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    return {ends[1], ends[0]};
}

// Reads what has arrived within `wait` and appends it to `seen`; false at the
// end of the output (a closed pipe, or a terminal with no writer left).
bool read_for(int fd, std::chrono::milliseconds wait, std::string& seen)
{
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
        return true;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
        return got < 0 && errno == EINTR;
    seen.append(buffer, static_cast<std::size_t>(got));
    return true;
}

// Reads until `wanted` has arrived or `patience` has passed.
bool arrives(int fd, const std::string& wanted, std::chrono::milliseconds patience, std::string& seen)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (seen.find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_for(fd, left, seen))
            return false;
    }
    return true;
}

void write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno != EINTR)
            throw std::runtime_error("cannot feed the piece");
        if (put > 0)
            done += static_cast<std::size_t>(put);
    }
}

struct OutputCase {
    const char* name;
    Output (*open)();
    bool shown_at_once;
};

class ProgressOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(ProgressOutput, NumberShowsWhilePieceIsStillArriving)
{
    ScratchDir dir;
    // Piece a arrives through a FIFO: the first 32768 bytes, then nothing
    // until the number for them has been seen (or not), then the rest.
    const std::string piece_a = random_bytes(32768 + 700, 31);
    dir.write_pieces(piece_a, random_bytes(900, 32), random_bytes(10, 33));
    std::remove(dir.file("stocka.dbf").c_str());
    ASSERT_EQ(mkfifo(dir.file("stocka.dbf").c_str(), 0600), 0);

    const Output output = GetParam().open();
    const pid_t child = start_restock(dir.path(), {}, output.tool_end);
    close(output.tool_end);
    const int feed = open(dir.file("stocka.dbf").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    write_all(feed, piece_a.substr(0, 32768));

    std::string seen;
    const bool shown = arrives(output.reader_end, piece_line("stocka.dbf") + "32768 ",
                               std::chrono::milliseconds(GetParam().shown_at_once ? 20000 : 300), seen);
    EXPECT_EQ(shown, GetParam().shown_at_once) << "seen so far: " << seen;

    write_all(feed, piece_a.substr(32768));
    close(feed);
    while (read_for(output.reader_end, std::chrono::milliseconds(20000), seen) &&
           seen.find(SUCCEEDED) == std::string::npos) {
    }
    close(output.reader_end);
    EXPECT_EQ(wait_restock(child), 0);
    EXPECT_EQ(seen, expected_transcript(32768 + 700, 900, 10));
    EXPECT_TRUE(dir.read(TARGET) == piece_a + dir.piece(1) + dir.piece(2));
}

const OutputCase OUTPUT_CASES[] = {
    {"terminal_shows_it_at_once", open_terminal, true},
    {"pipe_keeps_it_buffered", open_pipe, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProgressOutput, testing::ValuesIn(OUTPUT_CASES),
                         [](const testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

}  // namespace
