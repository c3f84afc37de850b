#include "os.h"

#ifdef _WIN32

#include <io.h>
#include <windows.h>

static HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

bool is_terminal(std::FILE* stream)
{
    return _isatty(_fileno(stream)) != 0;
}

bool same_file(std::FILE* first, std::FILE* second)
{
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    // Files that cannot be told apart are taken for one: the caller refuses
    // to empty a target that may be a piece.
    if (!GetFileInformationByHandle(handle_of(first), &a) ||
        !GetFileInformationByHandle(handle_of(second), &b))
        return true;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool empty_file(std::FILE* stream)
{
    if (GetFileType(handle_of(stream)) != FILE_TYPE_DISK)
        return true;
    return _chsize_s(_fileno(stream), 0) == 0;
}

bool sync_file(std::FILE* stream)
{
    if (GetFileType(handle_of(stream)) != FILE_TYPE_DISK)
        return true;
    return _commit(_fileno(stream)) == 0;
}

// NTFS commits a new directory entry together with the file it names.
bool sync_current_directory()
{
    return true;
}

#else

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool is_terminal(std::FILE* stream)
{
    return isatty(fileno(stream)) != 0;
}

bool same_file(std::FILE* first, std::FILE* second)
{
    struct stat a;
    struct stat b;
    // Files that cannot be told apart are taken for one: the caller refuses
    // to empty a target that may be a piece.
    if (fstat(fileno(first), &a) != 0 || fstat(fileno(second), &b) != 0)
        return true;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool empty_file(std::FILE* stream)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) || ftruncate(fileno(stream), 0) == 0;
}

// EINVAL and ENOTSUP are how fsync says that a file cannot be synced at all.
static bool synced(int descriptor)
{
    return fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP;
}

bool sync_file(std::FILE* stream)
{
    return synced(fileno(stream));
}

bool sync_current_directory()
{
    const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return false;
    const bool ok = synced(directory);
    return close(directory) == 0 && ok;
}

#endif
