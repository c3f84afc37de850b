// The file services on Linux: what a file is, the target's open and locks,
// leases, and syncing.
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
#include <sys/sysmacros.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "os.h"
#include "os_posix_shared.h"

// The most symbolic links followed from one name, as the kernel allows.
static const int MOST_LINKS_FOLLOWED = 40;

// How a folder that is only passed through is opened: searching it needs no
// right to read it.
#ifdef O_PATH
static const int SEARCH_ONLY = O_PATH;
#else
static const int SEARCH_ONLY = O_RDONLY;
#endif

static std::int64_t nanoseconds(std::int64_t seconds, std::uint32_t rest)
{
    return seconds * 1000000000 + rest;
}

static void fill_from_status(const struct statx& status, FileSnapshot& snapshot)
{
    snapshot.volume = makedev(status.stx_dev_major, status.stx_dev_minor);
    snapshot.id[0] = status.stx_ino;
    snapshot.id[1] = 0;
    snapshot.size = static_cast<std::int64_t>(status.stx_size);
    snapshot.modified = nanoseconds(status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec);
    snapshot.changed = nanoseconds(status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec);
    snapshot.regular = S_ISREG(status.stx_mode);
    snapshot.folder = S_ISDIR(status.stx_mode);
}

// A store that keeps what it shows of a file for a while (FUSE, network
// file systems) is asked afresh, so that a change made through another
// name, or a rename it made by a link and an unlink, shows at once and is
// not taken for a change during the run. `name` is "" for the descriptor
// itself.
static bool snapshot_at(int descriptor, const char* name, FileSnapshot& snapshot)
{
    const int flags = (name[0] == '\0' ? AT_EMPTY_PATH : 0) | AT_STATX_FORCE_SYNC;
    struct statx status;
    if (statx(descriptor, name, flags, STATX_BASIC_STATS, &status) != 0)
        return false;
    fill_from_status(status, snapshot);
    return true;
}

bool snapshot_of_descriptor(int descriptor, FileSnapshot& snapshot)
{
    return snapshot_at(descriptor, "", snapshot);
}

bool take_snapshot(std::FILE* stream, FileSnapshot& snapshot)
{
    return snapshot_at(fileno(stream), "", snapshot);
}

NameLookup look_up(const char* name, FileSnapshot& snapshot)
{
    if (snapshot_at(AT_FDCWD, name, snapshot))
        return NAME_FOUND;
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

// The creating open is exclusive, so that `created` is never set for a file
// that another run made in between; a name that is taken by then (that run's
// file, or a link that leads nowhere) is opened as any existing file.
std::FILE* open_target(const char* name, bool& read_only, bool& created)
{
    const int access = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    created = false;
    int descriptor = open(name, access);
    if (descriptor < 0 && errno == ENOENT) {
        descriptor = open(name, access | O_CREAT | O_EXCL, 0666);
        created = descriptor >= 0;
        if (descriptor < 0 && errno == EEXIST)
            descriptor = open(name, access | O_CREAT, 0666);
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

LockOutcome lock_whole_file(int descriptor, short kind)
{
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? LOCK_HELD_BY_RUN : LOCK_FAILED;
    struct flock whole_file = {};
    whole_file.l_type = kind;
    whole_file.l_whence = SEEK_SET;
    if (fcntl(descriptor, F_OFD_SETLK, &whole_file) != 0)
        return errno == EAGAIN || errno == EACCES ? LOCK_HELD_BY_PROGRAM : LOCK_FAILED;
    return LOCK_TAKEN;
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
    // them. A write lock on the whole file is what database programs take.
    const int holder = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
    if (holder < 0)
        return LOCK_FAILED;
    return lock_whole_file(holder, F_WRLCK);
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
    return snapshot_of_descriptor(descriptor, snapshot);
}

std::int64_t read_at(int descriptor, unsigned char* bytes, std::size_t count, std::int64_t offset)
{
    ssize_t got;
    do
        got = pread(descriptor, bytes, count, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

Lease take_read_lease(int descriptor)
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

bool lease_broken(int descriptor)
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

// Some stores refuse to cut a file through a descriptor that only writes
// (a Windows share through smbnetfs fails it with EIO), and cut it through
// one that reads too: the name is opened so, and cut only once it is known
// to lead to the file already open, locked and checked.
static bool empty_through_name(const char* name, const struct stat& opened)
{
    const int other = open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (other < 0)
        return false;
    struct stat status;
    const bool emptied = fstat(other, &status) == 0 && status.st_dev == opened.st_dev &&
                         status.st_ino == opened.st_ino && ftruncate(other, 0) == 0;
    const int why = errno;
    close(other);
    errno = why;
    return emptied;
}

bool empty_file(std::FILE* stream, const char* name)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) || ftruncate(fileno(stream), 0) == 0 || empty_through_name(name, status);
}

bool remove_if_same_and_empty(const char* name, const FileSnapshot& file)
{
    struct stat status;
    return stat(name, &status) == 0 && status.st_dev == file.volume && status.st_ino == file.id[0] &&
           status.st_size == 0 && unlink(name) == 0;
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
