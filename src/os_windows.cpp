// The file services on Windows: the standard streams, the stops, the clock,
// what a file is, the target's open and lock, the copy's primitives and the
// syncs. The claim of a piece is in os_windows_claim.cpp.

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

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"
#include "os_windows_shared.h"

static HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

static bool is_disk_file(std::FILE* stream)
{
    return GetFileType(handle_of(stream)) == FILE_TYPE_DISK;
}

// A handle on what a name leads to, for looking only; INVALID_HANDLE_VALUE
// for a name that leads nowhere.
static HANDLE look_at(const char* name)
{
    return CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

static std::int64_t nanoseconds(const LARGE_INTEGER& time)
{
    return time.QuadPart * 100;
}

bool snapshot_of(HANDLE file, FileSnapshot& snapshot)
{
    FILE_ID_INFO identity;
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(file, FileIdInfo, &identity, sizeof identity) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    snapshot.volume = identity.VolumeSerialNumber;
    std::memcpy(snapshot.id, &identity.FileId, sizeof snapshot.id);
    snapshot.size = standard.EndOfFile.QuadPart;
    snapshot.modified = nanoseconds(basic.LastWriteTime);
    snapshot.changed = nanoseconds(basic.ChangeTime);
    snapshot.folder = standard.Directory != 0;
    snapshot.regular = !snapshot.folder && GetFileType(file) == FILE_TYPE_DISK;
    return true;
}

// The C runtime's own failures leave no Windows error behind; errno tells
// those.
const char* system_reason()
{
    static char text[512];
    const DWORD error = GetLastError();
    if (error == 0)
        return std::strerror(errno);
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        --length;
    if (length == 0)
        std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    else
        text[length] = '\0';
    return text;
}

// Windows names are not case-sensitive: a name in another case opens the
// same file.
bool find_other_case(const char*, char*, std::size_t)
{
    return false;
}

// The C runtime keeps descriptors 0 to 2 for the standard handles, whether
// they are open or not.
void open_closed_standard_streams() {}

// In text mode the C runtime writes a redirected transcript a couple of
// KiB at a time, as it turns each line end into CR LF.
void print_bytes_as_they_are()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// Windows has no signal for a broken pipe or the size limit: the write just
// fails.
void ignore_nonfatal_signals() {}

// Windows runs a console control handler on a thread of its own, which it
// starts for each stop. While the main thread holds stops, that thread
// waits on this lock; an SRW lock needs no setting up, so a hold works
// whenever it comes.
static SRWLOCK stops_lock = SRWLOCK_INIT;
static bool holding_stops = false;  // only the main thread holds and releases
static std::atomic<bool> stop_waiting(false);

// The system's own handler ends a console program as it sees fit: under
// Wine with status 0, as if the run had succeeded. A logoff or a shutdown
// would end the program once the handlers return; it fails the run too.
static BOOL WINAPI end_run_on_stop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    stop_waiting = true;
    AcquireSRWLockExclusive(&stops_lock);
    ExitProcess(EXIT_FAILURE);
}

void make_stops_fail()
{
    SetConsoleCtrlHandler(end_run_on_stop, TRUE);
}

void hold_stops()
{
    AcquireSRWLockExclusive(&stops_lock);
    holding_stops = true;
}

// A stop that came while they were held ends the run here, on this thread:
// the lock alone would let the main thread run on, and even end the run
// with success, before the handler's thread gets it.
void release_stops()
{
    if (!holding_stops)
        return;
    if (stop_waiting)
        ExitProcess(EXIT_FAILURE);
    holding_stops = false;
    ReleaseSRWLockExclusive(&stops_lock);
}

// A Windows handle that the tool writes does not refuse a write for now.
bool wait_until_writable(std::FILE*)
{
    return false;
}

std::int64_t monotonic_nanoseconds()
{
    LARGE_INTEGER ticks;
    LARGE_INTEGER ticks_per_second;
    QueryPerformanceCounter(&ticks);
    QueryPerformanceFrequency(&ticks_per_second);
    const std::int64_t seconds = ticks.QuadPart / ticks_per_second.QuadPart;
    const std::int64_t rest = ticks.QuadPart % ticks_per_second.QuadPart;
    return seconds * 1000000000 + rest * 1000000000 / ticks_per_second.QuadPart;
}

bool is_terminal(std::FILE* stream)
{
    return _isatty(_fileno(stream)) != 0;
}

bool take_snapshot(std::FILE* stream, FileSnapshot& snapshot)
{
    return snapshot_of(handle_of(stream), snapshot);
}

NameLookup look_up(const char* name, FileSnapshot& snapshot)
{
    const HANDLE named = look_at(name);
    if (named == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NAME_MISSING : NAME_UNKNOWN;
    }
    const bool found = snapshot_of(named, snapshot);
    CloseHandle(named);
    return found ? NAME_FOUND : NAME_UNKNOWN;
}

bool look_at_stream(std::FILE* stream, FileSnapshot& snapshot)
{
    if (is_disk_file(stream))
        return take_snapshot(stream, snapshot);
    snapshot = FileSnapshot{};
    return true;
}

// Wine shows a standard handle that it inherited from a Unix descriptor on
// volume 0; across it the same file id and size are taken for one file.
// Across two real volumes the id says nothing.
bool may_be_same_file(const FileSnapshot& first, const FileSnapshot& second)
{
    if (std::memcmp(first.id, second.id, sizeof first.id) != 0)
        return false;
    return first.volume == second.volume ||
           ((first.volume == 0 || second.volume == 0) && first.size == second.size);
}

std::FILE* open_target(const char* name, bool& read_only, bool& created)
{
    created = false;
    // Wine lets a root user open a read-only file for writing; Windows
    // itself refuses it in the open below.
    const DWORD attributes = GetFileAttributesA(name);
    read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (read_only)
        return nullptr;
    // Denying others write access is the lock that keeps a second run out.
    // The creating open is exclusive, so that a file that another program
    // made in between is not taken for this run's.
    int descriptor = -1;
    const int access = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT;
    created = _sopen_s(&descriptor, name, access | _O_EXCL, _SH_DENYWR, _S_IREAD | _S_IWRITE) == 0;
    if (!created && _sopen_s(&descriptor, name, access, _SH_DENYWR, _S_IREAD | _S_IWRITE) != 0)
        return nullptr;
    std::FILE* const stream = _fdopen(descriptor, "wb");
    if (stream == nullptr)
        _close(descriptor);
    return stream;
}

// The file was opened denying others write access; a duplicate handle keeps
// that in force after the stream is closed, until the process ends.
LockOutcome lock_file(std::FILE* stream)
{
    return _dup(_fileno(stream)) >= 0 ? LOCK_TAKEN : LOCK_FAILED;
}

bool look_for_deletion(std::FILE* stream, bool& deleted)
{
    FILE_STANDARD_INFO standard;
    deleted = false;
    if (!is_disk_file(stream))
        return true;
    if (!GetFileInformationByHandleEx(handle_of(stream), FileStandardInfo, &standard, sizeof standard))
        return false;
    deleted = standard.NumberOfLinks == 0 || standard.DeletePending;
    return true;
}

// A second handle that lets no one else write fails while another program
// has the file open for writing.
bool is_written_elsewhere(std::FILE* stream)
{
    if (!is_disk_file(stream))
        return false;
    const HANDLE again = ReOpenFile(handle_of(stream), GENERIC_READ, FILE_SHARE_READ, 0);
    if (again != INVALID_HANDLE_VALUE) {
        CloseHandle(again);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Reads up to `count` bytes; -1 on a failure.
std::int64_t read_some(int descriptor, unsigned char* bytes, std::size_t count)
{
    return _read(descriptor, bytes, static_cast<unsigned>(count));
}

int descriptor_of(std::FILE* stream)
{
    return _fileno(stream);
}

int open_to_compare(const char* name)
{
    int reader = -1;
    if (_sopen_s(&reader, name, _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0)
        return -1;
    return reader;
}

void close_compared(int descriptor)
{
    _close(descriptor);
}

bool look_at_descriptor(int descriptor, FileSnapshot& snapshot)
{
    return snapshot_of(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)), snapshot);
}

// The runtime reads from the descriptor's position, which is put back.
std::int64_t read_at(int descriptor, unsigned char* bytes, std::size_t count, std::int64_t offset)
{
    const __int64 position = _telli64(descriptor);
    if (position < 0 || _lseeki64(descriptor, offset, SEEK_SET) != offset)
        return -1;
    const int got = read_some(descriptor, bytes, count);
    if (_lseeki64(descriptor, position, SEEK_SET) != position)
        return -1;
    return got;
}

// The target is open here for writing alone, which lets it be cut.
bool empty_file(std::FILE* stream, const char*)
{
    if (!is_disk_file(stream))
        return true;
    return _chsize_s(_fileno(stream), 0) == 0;
}

// The run holds the file open, shared with no program that would delete
// it, until it ends: a stock.dbf that a failed run created stays here.
bool remove_if_same_and_empty(const char*, const FileSnapshot&)
{
    return false;
}

// A sparse file is copied as data: the run asks for no ranges, so its holes
// are written as zeros.
DataLookup find_data(std::FILE*, std::int64_t, DataRange&)
{
    return DATA_UNKNOWN;
}

bool pass_over(std::FILE* stream, std::int64_t count)
{
    return _lseeki64(_fileno(stream), count, SEEK_CUR) >= 0;
}

bool set_length(std::FILE* stream, std::int64_t length)
{
    return _chsize_s(_fileno(stream), length) == 0;
}

// Windows stops no copy on a timer; the copy's spans keep the numbers coming.
void limit_call_time(std::int64_t) {}

// Block cloning on Windows asks for a ReFS volume and aligned clusters; the
// copy reads and writes through its own buffer instead.
bool clone_whole(std::FILE*, std::FILE*, std::int64_t)
{
    return false;
}

// Windows has no copy inside the kernel for a pair of open files.
bool move_in_kernel(std::FILE*, std::FILE*, std::int64_t, std::int64_t&)
{
    return false;
}

// Written past the C runtime, which turns a short write into a failure
// without a reason of its own: the write after a short one fails with the
// system's reason for it (a full disk, a size limit).
std::int64_t write_some(int descriptor, const unsigned char* bytes, std::size_t count)
{
    DWORD put = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)), bytes, static_cast<DWORD>(count),
                   &put, nullptr))
        return -1;
    if (put == 0) {
        SetLastError(ERROR_IO_DEVICE);  // a write that takes nothing and says no reason
        return -1;
    }
    return put;
}

// Windows reads ahead by its own measure.
void read_far_ahead(std::FILE*, bool) {}
void read_soon(std::FILE*, std::int64_t, std::int64_t) {}

// Windows starts the writeback of no range of a file: its cache writes
// behind by itself, so there is nothing to start. FlushFileBuffers writes
// and waits for the whole file, its metadata too, which covers the range
// asked for and all written after it; the final flush then has little left
// to write. A pipe or a device has no writeback to wait for.
bool start_writeback(std::FILE* stream, std::int64_t, std::int64_t)
{
    return is_disk_file(stream);
}

std::int64_t wait_for_writeback(std::FILE* stream, std::int64_t, std::int64_t, std::int64_t written)
{
    return is_disk_file(stream) && FlushFileBuffers(handle_of(stream)) != 0 ? written : -1;
}

// Windows tells no one what its cache holds of a file.
std::int64_t bytes_not_in_cache(std::FILE*, std::int64_t, std::int64_t)
{
    return -1;
}

bool sync_file(std::FILE* stream)
{
    if (!is_disk_file(stream))
        return true;
    return _commit(_fileno(stream)) == 0;
}

// NTFS commits a new folder entry together with the file it names.
bool sync_folder_of(const char*)
{
    return true;
}
