// The few file services that standard C++ lacks, for POSIX and Windows.
#ifndef RESTOCK_OS_H
#define RESTOCK_OS_H

#include <cstdint>
#include <cstdio>

// Opens the null device onto any of the standard descriptors 0 to 2 that is
// closed, so that no file the tool opens can land there and be taken for
// standard output.
void open_closed_standard_streams();

// Makes a write to a pipe that nobody reads fail instead of ending the
// process: the transcript never decides the outcome of the run.
void ignore_broken_pipes();

// True when the stream writes to a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// True when standard output is an ordinary file and `name` names it, or
// `file` is open on it: printing would then write into that file.
bool output_is_named(const char* name);
bool output_is(std::FILE* file);

// Opens the file for writing at its start, creating it if need be, without
// emptying it and without append mode. Null when it cannot be opened, and
// for an existing ordinary file that grants write permission to no one,
// whoever runs the tool. On Windows no other process may open it for
// writing while any handle of it is open.
std::FILE* open_target(const char* name);

// Takes an exclusive lock on the file that the stream writes, at once or
// not at all, and holds it on a descriptor of its own until the process
// ends. A device or a pipe holds no contents to guard and is not locked.
bool lock_file(std::FILE* stream);

// True when the file that the stream reads has no name left.
bool is_deleted(std::FILE* stream);

// True when both streams are open on the same file, whatever names or
// mounts led to it, and when that cannot be told.
bool same_file(std::FILE* first, std::FILE* second);

// Cuts an ordinary file down to length 0; a device or a pipe has no length
// and is left as it is. False when cutting failed.
bool empty_file(std::FILE* stream);

// What move_bytes gives back when it could not move anything.
const std::int64_t MOVE_READ_FAILED = -1;
const std::int64_t MOVE_WRITE_FAILED = -2;

// Moves up to `count` bytes from where the `from` stream's file stands to
// where the `to` stream's file stands, past the streams' own buffers, which
// must be empty. Gives back the number moved, which may be fewer than asked
// for, 0 at the end of `from`, or which side failed. `in_kernel` is set at
// the start of a piece: the bytes then move inside the kernel while the
// system allows it for this pair of files, and through one static buffer
// once it does not, which clears the flag.
std::int64_t move_bytes(std::FILE* from, std::FILE* to, std::int64_t count, bool& in_kernel);

// Forces what has been written to the stream's file onto stable storage. A
// device or a pipe that cannot be synced by its nature counts as synced; an
// ordinary file never does. False on a failure.
bool sync_file(std::FILE* stream);

// Forces the entries of the folder that holds the file `name` resolves to
// (through any symbolic links) onto stable storage, so that the file
// survives a power cut. False on a failure.
bool sync_directory_of(const char* name);

// True when `name` still names the file that the stream read, and, for an
// ordinary file, at the size `copied`.
bool is_as_copied(const char* name, std::FILE* stream, std::int64_t copied);

#endif
