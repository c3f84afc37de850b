// The file services on Linux: the standard streams, the signals, the clock.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "os.h"

const char* system_reason()
{
    return std::strerror(errno);
}

// Only ASCII letters are compared without case: that is all the four names
// hold.
bool find_other_case(const char* name, char* found, std::size_t room)
{
    DIR* const folder = opendir(".");
    if (folder == nullptr)
        return false;
    bool seen = false;
    while (const struct dirent* entry = readdir(folder)) {
        const std::size_t length = std::strlen(entry->d_name);
        if (strcasecmp(entry->d_name, name) == 0 && std::strcmp(entry->d_name, name) != 0 && length < room) {
            std::memcpy(found, entry->d_name, length + 1);
            seen = true;
            break;
        }
    }
    closedir(folder);
    return seen;
}

void open_closed_standard_streams()
{
    // open takes the lowest free descriptor, so each closed one is filled
    // in turn.
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR);
}

// POSIX streams translate nothing.
void print_bytes_as_they_are() {}

void ignore_nonfatal_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGIO, SIG_IGN);
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT at their default end the process
// with a status that says so.
void make_stops_fail() {}

static sigset_t stops_before;

// Every signal that ends the process by default is held, not only those a
// user sends to stop a run (SIGUSR1 for progress, SIGALRM from timeout,
// SIGXCPU from a CPU limit end it as surely); those that a fault in the
// process itself raises are not, as they cannot wait.
void hold_stops()
{
    sigset_t stops;
    sigfillset(&stops);
    static const int FAULTS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
    for (const int fault : FAULTS)
        sigdelset(&stops, fault);
    sigprocmask(SIG_BLOCK, &stops, &stops_before);
}

void release_stops()
{
    sigprocmask(SIG_SETMASK, &stops_before, nullptr);
}

bool wait_until_writable(std::FILE* stream)
{
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
    struct pollfd writable = {fileno(stream), POLLOUT, 0};
    int ready;
    do
        ready = poll(&writable, 1, -1);
    while (ready < 0 && errno == EINTR);
    // A stream that has failed for good says so at the next write.
    return ready > 0;
}

std::int64_t monotonic_nanoseconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool is_terminal(std::FILE* stream)
{
    return isatty(fileno(stream)) != 0;
}
