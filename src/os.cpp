#include "os.h"

// Bytes that cannot move inside the kernel pass through this buffer.
static const std::size_t MOVE_BUFFER_SIZE = 131072;  // 128 KiB
static unsigned char move_buffer[MOVE_BUFFER_SIZE];

static std::size_t buffer_share(std::int64_t count)
{
    return count < static_cast<std::int64_t>(MOVE_BUFFER_SIZE) ? static_cast<std::size_t>(count)
                                                               : MOVE_BUFFER_SIZE;
}

#ifdef _WIN32

// FileIdInfo, which reads a file's identity without any access right to
// it, needs Windows 8 or later.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstring>

static HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

static bool is_disk_file(std::FILE* stream)
{
    return GetFileType(handle_of(stream)) == FILE_TYPE_DISK;
}

static bool size_of(HANDLE file, std::int64_t& size)
{
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    size = standard.EndOfFile.QuadPart;
    return true;
}

// True when both handles are open on one file, and when that cannot be
// told. Wine shows a standard handle that it inherited from a Unix
// descriptor on no volume at all; the same file index and size are then
// taken for one file: a false match only refuses a run.
static bool same_identity(HANDLE first, HANDLE second)
{
    FILE_ID_INFO a;
    FILE_ID_INFO b;
    if (!GetFileInformationByHandleEx(first, FileIdInfo, &a, sizeof a) ||
        !GetFileInformationByHandleEx(second, FileIdInfo, &b, sizeof b))
        return true;
    if (std::memcmp(&a.FileId, &b.FileId, sizeof a.FileId) != 0)
        return false;
    std::int64_t size_a = 0;
    std::int64_t size_b = 0;
    return a.VolumeSerialNumber == b.VolumeSerialNumber || !size_of(first, size_a) ||
           !size_of(second, size_b) || size_a == size_b;
}

// A handle on what a name leads to, for looking only; INVALID_HANDLE_VALUE
// for a name that leads nowhere.
static HANDLE look_at(const char* name)
{
    return CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The C runtime keeps descriptors 0 to 2 for the standard handles, whether
// they are open or not.
void open_closed_standard_streams() {}

// Windows has no signal for a broken pipe: the write just fails.
void ignore_broken_pipes() {}

bool is_terminal(std::FILE* stream)
{
    return _isatty(_fileno(stream)) != 0;
}

bool output_is_named(const char* name)
{
    if (!is_disk_file(stdout))
        return false;
    const HANDLE named = look_at(name);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    const bool same = same_identity(handle_of(stdout), named);
    CloseHandle(named);
    return same;
}

// A pipe or a device is never the disk file that standard output writes.
bool output_is(std::FILE* file)
{
    return is_disk_file(stdout) && is_disk_file(file) && same_identity(handle_of(stdout), handle_of(file));
}

std::FILE* open_target(const char* name)
{
    // Wine lets a root user open a read-only file for writing; Windows
    // itself refuses it in the open below.
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return nullptr;
    // Denying others write access is the lock that keeps a second run out.
    int descriptor = -1;
    if (_sopen_s(&descriptor, name, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYWR,
                 _S_IREAD | _S_IWRITE) != 0)
        return nullptr;
    std::FILE* const stream = _fdopen(descriptor, "wb");
    if (stream == nullptr)
        _close(descriptor);
    return stream;
}

// The file was opened denying others write access; a duplicate handle keeps
// that in force after the stream is closed, until the process ends.
bool lock_file(std::FILE* stream)
{
    return _dup(_fileno(stream)) >= 0;
}

bool is_deleted(std::FILE* stream)
{
    FILE_STANDARD_INFO standard;
    if (!is_disk_file(stream))
        return false;
    return !GetFileInformationByHandleEx(handle_of(stream), FileStandardInfo, &standard, sizeof standard) ||
           standard.NumberOfLinks == 0 || standard.DeletePending;
}

bool same_file(std::FILE* first, std::FILE* second)
{
    return same_identity(handle_of(first), handle_of(second));
}

bool empty_file(std::FILE* stream)
{
    if (!is_disk_file(stream))
        return true;
    return _chsize_s(_fileno(stream), 0) == 0;
}

std::int64_t move_bytes(std::FILE* from, std::FILE* to, std::int64_t count, bool& in_kernel)
{
    in_kernel = false;
    const int got = _read(_fileno(from), move_buffer, static_cast<unsigned>(buffer_share(count)));
    if (got < 0)
        return MOVE_READ_FAILED;
    for (int written = 0; written < got;) {
        const int put = _write(_fileno(to), move_buffer + written, static_cast<unsigned>(got - written));
        if (put <= 0)
            return MOVE_WRITE_FAILED;
        written += put;
    }
    return got;
}

bool sync_file(std::FILE* stream)
{
    if (!is_disk_file(stream))
        return true;
    return _commit(_fileno(stream)) == 0;
}

// NTFS commits a new directory entry together with the file it names.
bool sync_directory_of(const char*)
{
    return true;
}

bool is_as_copied(const char* name, std::FILE* stream, std::int64_t copied)
{
    const HANDLE named = look_at(name);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    FILE_ID_INFO a;
    FILE_ID_INFO b;
    std::int64_t size = 0;
    const bool unchanged = GetFileInformationByHandleEx(named, FileIdInfo, &a, sizeof a) &&
                           GetFileInformationByHandleEx(handle_of(stream), FileIdInfo, &b, sizeof b) &&
                           a.VolumeSerialNumber == b.VolumeSerialNumber &&
                           std::memcmp(&a.FileId, &b.FileId, sizeof a.FileId) == 0 &&
                           (!is_disk_file(stream) || (size_of(named, size) && size == copied));
    CloseHandle(named);
    return unchanged;
}

#else

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

void open_closed_standard_streams()
{
    // open takes the lowest free descriptor, so each closed one is filled
    // in turn.
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR);
}

void ignore_broken_pipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

bool is_terminal(std::FILE* stream)
{
    return isatty(fileno(stream)) != 0;
}

// Some mounts (an overlay, a FUSE passthrough) show one file under two
// device numbers. The same inode number, size and modification time are
// then taken for one file: a false match only refuses a run, a missed one
// would let a piece be emptied.
static bool same_identity(const struct stat& a, const struct stat& b)
{
    if (a.st_ino != b.st_ino)
        return false;
    return a.st_dev == b.st_dev || (a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
                                    a.st_mtim.tv_nsec == b.st_mtim.tv_nsec);
}

// False when standard output is no ordinary file, as on a terminal or a
// pipe; true when it is one, or cannot be told.
static bool output_status(struct stat& output)
{
    return fstat(STDOUT_FILENO, &output) != 0 || S_ISREG(output.st_mode);
}

bool output_is_named(const char* name)
{
    struct stat output = {};
    struct stat named;
    if (!output_status(output))
        return false;
    if (!S_ISREG(output.st_mode))
        return true;
    // A name that leads nowhere names no file printing could change.
    return stat(name, &named) == 0 && same_identity(output, named);
}

bool output_is(std::FILE* file)
{
    struct stat output = {};
    struct stat opened;
    if (!output_status(output))
        return false;
    return !S_ISREG(output.st_mode) || fstat(fileno(file), &opened) != 0 || same_identity(output, opened);
}

std::FILE* open_target(const char* name)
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
    const bool read_only = !created && (fstat(descriptor, &status) != 0 ||
                                        (S_ISREG(status.st_mode) && (status.st_mode & 0222) == 0));
    std::FILE* const stream = read_only ? nullptr : fdopen(descriptor, "wb");
    if (stream == nullptr)
        close(descriptor);
    return stream;
}

bool lock_file(std::FILE* stream)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode))
        return true;
    // The lock belongs to the open file, which this duplicate keeps open,
    // on purpose, after the stream is closed: the process exit releases it.
    const int holder = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
    return holder >= 0 && flock(holder, LOCK_EX | LOCK_NB) == 0;
}

bool is_deleted(std::FILE* stream)
{
    struct stat status;
    return fstat(fileno(stream), &status) != 0 || status.st_nlink == 0;
}

bool same_file(std::FILE* first, std::FILE* second)
{
    struct stat a;
    struct stat b;
    // Files that cannot be told apart are taken for one: the caller refuses
    // to empty a target that may be a piece.
    if (fstat(fileno(first), &a) != 0 || fstat(fileno(second), &b) != 0)
        return true;
    return same_identity(a, b);
}

bool empty_file(std::FILE* stream)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) || ftruncate(fileno(stream), 0) == 0;
}

static std::int64_t move_through_buffer(int from, int to, std::int64_t count)
{
    ssize_t got;
    do
        got = read(from, move_buffer, buffer_share(count));
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return MOVE_READ_FAILED;
    for (ssize_t written = 0; written < got;) {
        const ssize_t put = write(to, move_buffer + written, static_cast<std::size_t>(got - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return MOVE_WRITE_FAILED;
        written += put;
    }
    return got;
}

std::int64_t move_bytes(std::FILE* from, std::FILE* to, std::int64_t count, bool& in_kernel)
{
#ifdef __linux__
    if (in_kernel) {
        const ssize_t moved =
            copy_file_range(fileno(from), nullptr, fileno(to), nullptr, static_cast<std::size_t>(count), 0);
        if (moved > 0)
            return moved;
        // Refused for this pair of files (a pipe, a device, another file
        // system, an old kernel) or failed: the rest of the piece goes
        // through the buffer, whose read and write tell which side a
        // failure is on. An end is confirmed there by a read too, since some
        // files report it wrongly here.
        in_kernel = false;
    }
#else
    in_kernel = false;
#endif
    return move_through_buffer(fileno(from), fileno(to), count);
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

bool sync_directory_of(const char* name)
{
    static char path[PATH_MAX];
    if (realpath(name, path) == nullptr)
        return false;
    // A file at the root keeps its folder's "/".
    char* const last_slash = std::strrchr(path, '/');
    last_slash[last_slash == path ? 1 : 0] = '\0';
    const int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return false;
    const bool ok = synced(directory);
    return close(directory) == 0 && ok;
}

bool is_as_copied(const char* name, std::FILE* stream, std::int64_t copied)
{
    struct stat named;
    struct stat opened;
    if (stat(name, &named) != 0 || fstat(fileno(stream), &opened) != 0)
        return false;
    return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
           (!S_ISREG(named.st_mode) || named.st_size == copied);
}

#endif
