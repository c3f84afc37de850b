// The file services on Linux: the copy of a piece, its holes, and what the
// cache holds of it.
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

// Puts the descriptor back at `at`, or says the stream is lost.
static DataLookup back_at(int descriptor, off_t at, DataLookup outcome)
{
    return lseek(descriptor, at, SEEK_SET) == at ? outcome : DATA_LOST;
}

DataLookup find_data(std::FILE* stream, std::int64_t at, DataRange& range)
{
    const int descriptor = fileno(stream);
    off_t hole = lseek(descriptor, at, SEEK_HOLE);
    if (hole < 0)
        return DATA_UNKNOWN;
    off_t data = at;
    if (hole == at) {
        data = lseek(descriptor, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {  // a hole up to the end
            data = lseek(descriptor, 0, SEEK_END);
            hole = data;
        } else if (data >= 0) {
            hole = lseek(descriptor, data, SEEK_HOLE);
        }
        if (data < 0 || hole < 0)
            return back_at(descriptor, at, DATA_UNKNOWN);
    }
    range = {data, hole};
    return back_at(descriptor, data, DATA_FOUND);
}

bool pass_over(std::FILE* stream, std::int64_t count)
{
    return lseek(fileno(stream), count, SEEK_CUR) >= 0;
}

bool set_length(std::FILE* stream, std::int64_t length)
{
    return ftruncate(fileno(stream), length) == 0;
}

std::int64_t read_some(int descriptor, unsigned char* bytes, std::size_t count)
{
    ssize_t got;
    do
        got = read(descriptor, bytes, count);
    while (got < 0 && errno == EINTR);
    return got;
}

std::int64_t write_some(int descriptor, const unsigned char* bytes, std::size_t count)
{
    ssize_t put;
    do
        put = write(descriptor, bytes, count);
    while (put < 0 && errno == EINTR);
    if (put == 0)
        errno = EIO;
    return put == 0 ? -1 : put;
}

// The timer's own signal comes from the kernel; one sent by another
// program (timeout -s ALRM) ends the run as it would have without the
// limit, at once or, while stops are held, at their release.
static void call_timed_out(int signal, siginfo_t* sent, void* /*context*/)
{
    if (sent->si_code == SI_KERNEL)
        return;
    struct sigaction ends = {};
    ends.sa_handler = SIG_DFL;
    sigaction(signal, &ends, nullptr);
    raise(signal);
}

void limit_call_time(std::int64_t nanoseconds)
{
    static bool caught = false;
    if (!caught) {
        // No SA_RESTART: the call the signal lands in returns.
        struct sigaction action = {};
        action.sa_sigaction = call_timed_out;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        caught = true;
    }
    // Again every half of the limit, for a call made again after moving
    // nothing.
    const struct timeval first = {static_cast<time_t>(nanoseconds / 1000000000),
                                  static_cast<suseconds_t>(nanoseconds % 1000000000 / 1000)};
    const struct timeval again = {static_cast<time_t>(nanoseconds / 2 / 1000000000),
                                  static_cast<suseconds_t>(nanoseconds / 2 % 1000000000 / 1000)};
    const struct itimerval timer = {again, first};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

bool clone_whole(std::FILE* from, std::FILE* to, std::int64_t to_offset)
{
#ifdef FICLONERANGE
    // A length of 0 shares all to the end of `from`.
    struct file_clone_range whole = {fileno(from), 0, 0, static_cast<__u64>(to_offset)};
    return ioctl(fileno(to), FICLONERANGE, &whole) == 0;
#else
    (void)from;
    (void)to;
    (void)to_offset;
    return false;
#endif
}

bool move_in_kernel(std::FILE* from, std::FILE* to, std::int64_t count, std::int64_t& moved)
{
#ifdef __linux__
    for (;;) {
        moved =
            copy_file_range(fileno(from), nullptr, fileno(to), nullptr, static_cast<std::size_t>(count), 0);
        if (moved > 0)
            return true;
        if (moved < 0 && errno == EINTR)
            continue;
        return false;
    }
#else
    (void)from;
    (void)to;
    (void)count;
    (void)moved;
    return false;
#endif
}

#ifdef __linux__
// The page cache's look at a range of a file, from Linux 6.5 on, which the C
// library here does not name yet: the same number on every architecture.
static const long CACHESTAT_CALL = 451;
struct CachestatRange {
    std::uint64_t offset;
    std::uint64_t length;
};
struct Cachestat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};
#endif

std::int64_t bytes_not_in_cache(std::FILE* stream, std::int64_t at, std::int64_t count)
{
#ifdef __linux__
    const CachestatRange range = {static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(count)};
    Cachestat held = {};
    if (syscall(CACHESTAT_CALL, fileno(stream), &range, &held, 0) != 0)
        return -1;
    const std::int64_t page = getpagesize();
    const std::int64_t pages = (at + count + page - 1) / page - at / page;
    const std::int64_t missing = pages - static_cast<std::int64_t>(held.cached);
    return missing > 0 ? missing * page : 0;
#else
    (void)stream;
    (void)at;
    (void)count;
    return -1;
#endif
}

bool start_writeback(std::FILE* stream, std::int64_t at, std::int64_t count)
{
#ifdef __linux__
    return sync_file_range(fileno(stream), at, count, SYNC_FILE_RANGE_WRITE) == 0;
#else
    (void)stream;
    (void)at;
    (void)count;
    return false;
#endif
}

std::int64_t wait_for_writeback(std::FILE* stream, std::int64_t at, std::int64_t count,
                                std::int64_t /*written*/)
{
#ifdef __linux__
    const unsigned int whole =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    return sync_file_range(fileno(stream), at, count, whole) == 0 ? at + count : -1;
#else
    (void)stream;
    (void)at;
    (void)count;
    return -1;
#endif
}

void read_far_ahead(std::FILE* stream, bool far)
{
    posix_fadvise(fileno(stream), 0, 0, far ? POSIX_FADV_NORMAL : POSIX_FADV_RANDOM);
}

void read_soon(std::FILE* stream, std::int64_t at, std::int64_t count)
{
    posix_fadvise(fileno(stream), at, count, POSIX_FADV_WILLNEED);
}
