// The file services on Linux and other POSIX systems.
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

// The most symbolic links followed from one name, as the kernel allows.
static const int MOST_LINKS_FOLLOWED = 40;

// How a folder that is only passed through is opened: searching it needs no
// right to read it.
#ifdef O_PATH
static const int SEARCH_ONLY = O_PATH;
#else
static const int SEARCH_ONLY = O_RDONLY;
#endif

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

void hold_stops()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGQUIT);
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

static std::int64_t nanoseconds(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

static void fill_snapshot(const struct stat& status, FileSnapshot& snapshot)
{
    snapshot.volume = status.st_dev;
    snapshot.id[0] = status.st_ino;
    snapshot.id[1] = 0;
    snapshot.size = status.st_size;
    snapshot.modified = nanoseconds(status.st_mtim);
    snapshot.changed = nanoseconds(status.st_ctim);
    snapshot.regular = S_ISREG(status.st_mode);
    snapshot.folder = S_ISDIR(status.st_mode);
}

bool take_snapshot(std::FILE* stream, FileSnapshot& snapshot)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return false;
    fill_snapshot(status, snapshot);
    return true;
}

NameLookup look_up(const char* name, FileSnapshot& snapshot)
{
    struct stat status;
    if (stat(name, &status) == 0) {
        fill_snapshot(status, snapshot);
        return NAME_FOUND;
    }
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? NAME_MISSING : NAME_UNKNOWN;
}

// Some mounts (an overlay) show one file under two device numbers. The same
// inode number, size and modification time are then taken for one file: a
// false match only refuses a run, a missed one would let a piece be emptied.
bool may_be_same_file(const FileSnapshot& first, const FileSnapshot& second)
{
    if (first.id[0] != second.id[0])
        return false;
    return first.volume == second.volume || (first.size == second.size && first.modified == second.modified);
}

bool look_at_stream(std::FILE* stream, FileSnapshot& snapshot)
{
    return take_snapshot(stream, snapshot);
}

std::FILE* open_target(const char* name, bool& read_only)
{
    const int access = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    bool created = false;
    int descriptor = open(name, access);
    if (descriptor < 0 && errno == ENOENT) {
        descriptor = open(name, access | O_CREAT, 0666);
        created = true;
    }
    if (descriptor < 0)
        return nullptr;
    // Root may write any file, so the permission bits are checked here too.
    struct stat status;
    if (!created && fstat(descriptor, &status) != 0) {
        close(descriptor);
        return nullptr;
    }
    read_only = !created && S_ISREG(status.st_mode) && (status.st_mode & 0222) == 0;
    std::FILE* const stream = read_only ? nullptr : fdopen(descriptor, "wb");
    if (stream == nullptr)
        close(descriptor);
    return stream;
}

LockOutcome lock_file(std::FILE* stream)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return LOCK_FAILED;
    if (!S_ISREG(status.st_mode))
        return LOCK_TAKEN;
    // Both locks belong to the open file, which this duplicate keeps open,
    // on purpose, after the stream is closed: the process exit releases
    // them. flock is what another run takes; a write lock on the whole file
    // is what database programs take with fcntl or lockf, and the two do not
    // see each other.
    const int holder = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
    if (holder < 0)
        return LOCK_FAILED;
    if (flock(holder, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? LOCK_HELD_BY_RUN : LOCK_FAILED;
    struct flock whole_file = {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    if (fcntl(holder, F_OFD_SETLK, &whole_file) != 0)
        return errno == EAGAIN || errno == EACCES ? LOCK_HELD_BY_PROGRAM : LOCK_FAILED;
    return LOCK_TAKEN;
}

bool look_for_deletion(std::FILE* stream, bool& deleted)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return false;
    deleted = status.st_nlink == 0;
    return true;
}

int descriptor_of(std::FILE* stream)
{
    return fileno(stream);
}

int open_to_compare(const char* name)
{
    return open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

void close_compared(int descriptor)
{
    close(descriptor);
}

bool look_at_descriptor(int descriptor, FileSnapshot& snapshot)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return false;
    fill_snapshot(status, snapshot);
    return true;
}

std::int64_t read_at(int descriptor, unsigned char* bytes, std::size_t count, std::int64_t offset)
{
    ssize_t got;
    do
        got = pread(descriptor, bytes, count, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

// A read lease is refused exactly while some process has the file open, or
// mapped, for writing, and once held it is broken by any open for writing
// (the opener waits until the lease is given up). Where it cannot be asked
// for (another user's file, a file system or a kernel without leases, no
// ordinary file) nothing is refused on that ground.
enum Lease { LEASE_HELD, LEASE_REFUSED, LEASE_UNAVAILABLE };

static Lease take_read_lease(int descriptor)
{
#ifdef F_SETLEASE
    if (fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0)
        return LEASE_HELD;
    return errno == EAGAIN ? LEASE_REFUSED : LEASE_UNAVAILABLE;
#else
    (void)descriptor;
    return LEASE_UNAVAILABLE;
#endif
}

// A broken lease reads as the kind that the opener can live with.
static bool lease_broken(int descriptor)
{
#ifdef F_GETLEASE
    return fcntl(descriptor, F_GETLEASE) != F_RDLCK;
#else
    (void)descriptor;
    return false;
#endif
}

static void give_up_lease(int descriptor)
{
#ifdef F_SETLEASE
    fcntl(descriptor, F_SETLEASE, F_UNLCK);
#else
    (void)descriptor;
#endif
}

// A program that opens the file for writing once the lease is held waits
// until it is given up, after the piece's last read: its change is then
// seen when the piece is claimed, which keeps it.
static bool written_elsewhere(int descriptor)
{
    const Lease lease = take_read_lease(descriptor);
    if (lease == LEASE_HELD)
        give_up_lease(descriptor);
    return lease == LEASE_REFUSED;
}

bool is_written_elsewhere(std::FILE* stream)
{
    return written_elsewhere(fileno(stream));
}

// A rename that refuses to replace a name that is taken. False with errno
// EINVAL where the store or the system cannot refuse that (many user-space
// file systems, NFS).
static bool rename_without_replacing(const char* from, const char* to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno == ENOSYS)
        errno = EINVAL;
#else
    errno = EINVAL;
#endif
    return false;
}

// A store that cannot refuse to replace a name in a rename can still refuse
// it in a link.
bool give_name(const char* from, const char* to)
{
    if (rename_without_replacing(from, to))
        return true;
    if (errno != EINVAL)
        return false;
    if (link(from, to) != 0)
        return false;
    unlink(from);
    return true;
}

// Where the store cannot refuse to replace a name in a rename, the private
// name is first made as an empty file of this run's, which nothing writes,
// so that the piece's move may replace it and nothing else. The pieces lie
// in one folder, so one refusal holds for the run.
static bool refuses_no_replace = false;

static bool move_over_placeholder(const char* name, const char* private_name)
{
    const int placeholder =
        open(private_name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (placeholder < 0)
        return false;
    close(placeholder);
    if (rename(name, private_name) == 0)
        return true;
    const int why = errno;
    unlink(private_name);
    errno = why;
    return false;
}

static bool move_to(const char* name, const char* private_name)
{
    if (!refuses_no_replace) {
        if (rename_without_replacing(name, private_name))
            return true;
        if (errno != EINVAL)
            return false;
        refuses_no_replace = true;
    }
    return move_over_placeholder(name, private_name);
}

// Moves the piece to a private name that says which piece lies there and
// which run put it there. A name that is taken (a file a stopped run left
// under the same process number, a folder, a link) is passed over for the
// next.
static bool move_to_private_name(const char* name, char (&private_name)[PRIVATE_NAME_SIZE])
{
    const long run = static_cast<long>(getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (attempt == 0)
            std::snprintf(private_name, PRIVATE_NAME_SIZE, ".%s.restock-%ld", name, run);
        else
            std::snprintf(private_name, PRIVATE_NAME_SIZE, ".%s.restock-%ld-%d", name, run, attempt);
        if (move_to(name, private_name))
            return true;
        if (errno != EEXIST)
            break;
    }
    private_name[0] = '\0';
    return false;
}

// The piece in hand: its name, the private name it lies at meanwhile
// (empty where it keeps its own), the descriptor the claim holds it open
// through, and whether an open for writing elsewhere would be seen.
static struct {
    const char* name;
    char private_name[PRIVATE_NAME_SIZE];
    int handle;
    bool watched;
} claim = {nullptr, {}, -1, false};

// The file is opened and leased before its name moves, so that its snapshot
// is taken while its change time is still its own, and any program that
// opens it for writing from then on breaks the lease. Once the name has
// moved, a program that writes to the piece's name makes a new file, which
// stays.
bool claim_for_deletion(const char* name, FileSnapshot& snapshot, bool& written_elsewhere_too)
{
    claim.name = name;
    claim.private_name[0] = '\0';
    claim.handle = -1;
    claim.watched = false;
    const int descriptor = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const Lease lease = take_read_lease(descriptor);
    written_elsewhere_too = lease == LEASE_REFUSED;
    claim.watched = lease == LEASE_HELD;
    claim.handle = descriptor;
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        finish_deletion(false);
        return false;
    }
    fill_snapshot(status, snapshot);
    // A piece that stays in any case keeps its name.
    if (written_elsewhere_too)
        return true;
    if (!move_to_private_name(name, claim.private_name)) {
        finish_deletion(false);
        return false;
    }
    return true;
}

// True while the private name leads to the file the claim holds open.
static bool private_name_holds_claimed()
{
    struct stat named;
    struct stat claimed;
    return stat(claim.private_name, &named) == 0 && fstat(static_cast<int>(claim.handle), &claimed) == 0 &&
           named.st_dev == claimed.st_dev && named.st_ino == claimed.st_ino;
}

ClaimEnd finish_deletion(bool delete_it)
{
    const int descriptor = static_cast<int>(claim.handle);
    ClaimEnd end = CLAIM_KEPT;
    if (claim.private_name[0] != '\0') {
        if (delete_it && !(claim.watched && lease_broken(descriptor)) && private_name_holds_claimed() &&
            unlink(claim.private_name) == 0)
            end = CLAIM_DELETED;
        else if (give_name(claim.private_name, claim.name))
            end = CLAIM_GIVEN_BACK;
        else {
            // Another run may have given it back already.
            struct stat left;
            const int why = errno;
            end = lstat(claim.private_name, &left) != 0 && errno == ENOENT ? CLAIM_KEPT : CLAIM_LEFT_ASIDE;
            errno = why;
        }
    }
    // The reason a name could not be given back outlives the close.
    const int why = errno;
    // Closing the claim's only descriptor ends its lease.
    if (descriptor >= 0)
        close(descriptor);
    claim.handle = -1;
    errno = why;
    return end;
}

const char* claimed_piece_lies_at()
{
    return claim.private_name;
}

// Only the names that this tool gives its claims are looked at: a dot, the
// piece's name, ".restock-", and the run that made it.
static bool is_set_aside(const char* entry, const char* name)
{
    static const char MARK[] = ".restock-";
    const std::size_t length = std::strlen(name);
    return entry[0] == '.' && std::strncmp(entry + 1, name, length) == 0 &&
           std::strncmp(entry + 1 + length, MARK, sizeof MARK - 1) == 0;
}

std::size_t find_set_aside(const char* const* names, std::size_t name_count, SetAside* found,
                           std::size_t room)
{
    DIR* const folder = opendir(".");
    if (folder == nullptr)
        return 0;
    std::size_t count = 0;
    while (const struct dirent* entry = readdir(folder)) {
        const std::size_t length = std::strlen(entry->d_name);
        for (std::size_t piece = 0; piece < name_count; ++piece) {
            struct stat status;
            if (!is_set_aside(entry->d_name, names[piece]) || length >= PRIVATE_NAME_SIZE ||
                lstat(entry->d_name, &status) != 0 || S_ISDIR(status.st_mode))
                continue;
            if (count < room) {
                found[count].piece = piece;
                std::memcpy(found[count].name, entry->d_name, length + 1);
            }
            ++count;
        }
    }
    closedir(folder);
    return count;
}

bool remove_if_empty(const char* name)
{
    struct stat status;
    return lstat(name, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0 && unlink(name) == 0;
}

// flock is the lock that every run holds on stock.dbf until it ends; it is
// taken here on a descriptor of its own, which only reads, and given up
// before the run takes its own.
static int run_lock = -1;

LockOutcome hold_run_lock(const char* target_name)
{
    run_lock = open(target_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (run_lock < 0)
        return errno == ENOENT ? LOCK_TAKEN : LOCK_FAILED;
    if (flock(run_lock, LOCK_EX | LOCK_NB) == 0)
        return LOCK_TAKEN;
    return errno == EWOULDBLOCK ? LOCK_HELD_BY_RUN : LOCK_FAILED;
}

void drop_run_lock()
{
    if (run_lock >= 0)
        close(run_lock);
    run_lock = -1;
}

bool empty_file(std::FILE* stream)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) || ftruncate(fileno(stream), 0) == 0;
}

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

static void call_timed_out(int /*signal*/) {}

void limit_call_time(std::int64_t nanoseconds)
{
    static bool caught = false;
    if (!caught) {
        // No SA_RESTART: the call the signal lands in returns.
        struct sigaction action = {};
        action.sa_handler = call_timed_out;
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

void read_far_ahead(std::FILE* stream, bool far)
{
    posix_fadvise(fileno(stream), 0, 0, far ? POSIX_FADV_NORMAL : POSIX_FADV_RANDOM);
}

// EINVAL and ENOTSUP are how fsync says that a file cannot be synced by its
// nature: true of a device, a pipe or a folder on some file systems, never
// of an ordinary file, whose contents would then not be known to be safe.
static bool synced(int descriptor)
{
    if (fsync(descriptor) == 0)
        return true;
    const int error = errno;
    struct stat status;
    return (error == EINVAL || error == ENOTSUP) && fstat(descriptor, &status) == 0 &&
           !S_ISREG(status.st_mode);
}

bool sync_file(std::FILE* stream)
{
    return synced(fileno(stream));
}

// Opens the folder part of `path` (all before its last slash) relative to
// `folder`, which it replaces, and leaves the last part in `entry`.
static bool enter_folder_of(int& folder, const char* path, const char*& entry)
{
    const char* const last_slash = std::strrchr(path, '/');
    entry = last_slash == nullptr ? path : last_slash + 1;
    if (last_slash == nullptr)
        return true;
    static char folder_path[PATH_MAX + 1];
    const std::size_t length = last_slash == path ? 1 : static_cast<std::size_t>(last_slash - path);
    std::memcpy(folder_path, path, length);
    folder_path[length] = '\0';
    const int inner = openat(folder, folder_path, SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC);
    close(folder);
    folder = inner;
    return inner >= 0;
}

// The chain of links is followed one link at a time, each relative to the
// folder that holds it, so that no whole path is built: a folder may lie
// deeper than any path can reach, or below one that cannot be searched.
// The folders passed on the way need only be searched; only the one that
// holds the file is read, to be synced.
bool sync_folder_of(const char* name)
{
    // A link is read into the buffer that does not hold the name being read.
    static char links_read[2][PATH_MAX];
    int folder = open(".", SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC);
    const char* path = name;
    int links = 0;
    for (; folder >= 0 && links <= MOST_LINKS_FOLLOWED; ++links) {
        const char* entry = nullptr;
        if (!enter_folder_of(folder, path, entry))
            return false;
        struct stat status;
        if (fstatat(folder, entry, &status, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        if (!S_ISLNK(status.st_mode)) {
            const int holder = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(folder);
            if (holder < 0)
                return false;
            const bool ok = synced(holder);
            return close(holder) == 0 && ok;
        }
        char* const link = links_read[links % 2];
        const ssize_t length = readlinkat(folder, entry, link, PATH_MAX);
        if (length <= 0 || length >= PATH_MAX) {
            if (length >= PATH_MAX)
                errno = ENAMETOOLONG;
            break;
        }
        link[length] = '\0';
        path = link;
    }
    // The reason for the failure is kept across the close.
    const int error = links > MOST_LINKS_FOLLOWED ? ELOOP : errno;
    if (folder >= 0)
        close(folder);
    errno = error;
    return false;
}
