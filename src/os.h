// The few file services that standard C++ lacks, for POSIX and Windows.
#ifndef RESTOCK_OS_H
#define RESTOCK_OS_H

#include <cstdio>

// True when the stream writes to a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// True when both streams are open on the same file, whatever names led to
// it, and when that cannot be told.
bool same_file(std::FILE* first, std::FILE* second);

// Cuts an ordinary file down to length 0; a device or a pipe has no length
// and is left as it is. False when cutting failed.
bool empty_file(std::FILE* stream);

// Forces what has been written to the stream's file onto stable storage.
// The stream must have been flushed. A file that cannot be synced by its
// nature (a device, a pipe) counts as synced. False on a real failure.
bool sync_file(std::FILE* stream);

// Forces the entries of the current directory onto stable storage, so that
// a file created there survives a power cut. False on a failure.
bool sync_current_directory();

// fread and fwrite of single bytes, without the stream lock where the C
// library offers that: the tool has one thread, and in a loop of 512-byte
// blocks the lock is a sixth of the work.
inline std::size_t read_bytes(void* buffer, std::size_t count, std::FILE* stream)
{
#ifdef __GLIBC__
    return fread_unlocked(buffer, 1, count, stream);
#else
    return std::fread(buffer, 1, count, stream);
#endif
}

inline std::size_t write_bytes(const void* buffer, std::size_t count, std::FILE* stream)
{
#ifdef __GLIBC__
    return fwrite_unlocked(buffer, 1, count, stream);
#else
    return std::fwrite(buffer, 1, count, stream);
#endif
}

#endif
