// The few file services that standard C++ lacks. Each kind of system has
// files of its own, in rooms named for what they hold: os_posix*.cpp for
// Linux, os_windows*.cpp for Windows.
#ifndef RESTOCK_OS_H
#define RESTOCK_OS_H

#include <cstdint>
#include <cstdio>

// The system's own words for why the last file service failed, as it
// would tell a user: what strerror gives on Linux, FormatMessage on
// Windows. The text stays until the next call.
const char* system_reason();

// Finds another entry of the current folder whose name differs from `name`
// only in case, and copies it into `found`; false when there is none, and
// where names are not case-sensitive.
bool find_other_case(const char* name, char* found, std::size_t room);

// Opens the null device onto any of the standard descriptors 0 to 2 that is
// closed, so that no file the tool opens can land there and be taken for
// standard output.
void open_closed_standard_streams();

// How a line ends in what the tool prints: it writes the system's own line
// end itself, so that the C library passes its output on untouched.
#ifdef _WIN32
#define LINE_END "\r\n"
#else
#define LINE_END "\n"
#endif

// Lets standard output and error pass the bytes printed on them as they
// are, with no line ends translated on the way.
void print_bytes_as_they_are();

// Makes a write to a pipe that nobody reads, or past the file size limit,
// fail instead of ending the process: a failed write to stock.dbf is then
// reported, and the transcript never decides the outcome of the run. The
// signal that tells a lease holder that another program opens its file
// for writing is ignored too: the run asks about the lease itself.
void ignore_nonfatal_signals();

// Makes a stop that the user asks for (Ctrl-C and its kin) end the run
// with a failure status: some systems end a console program with status 0
// on Ctrl-C. Where the signals' own default does so already, nothing is
// done.
void make_stops_fail();

// From hold_stops until release_stops, a signal that would end the run
// (on POSIX every one whose default ends the process, but those a fault in
// the process raises; Ctrl-C, Ctrl-Break and a closed console on Windows)
// waits; one that came meanwhile ends the run at the release, as it would
// have ended it at once. Only a kill that cannot be caught, or a power cut,
// then stops the run inside.
void hold_stops();
void release_stops();

// Waits until the stream can take more bytes, after a write that it
// refused for now (a descriptor left non-blocking by another program);
// false when it never will.
bool wait_until_writable(std::FILE* stream);

// A clock that only moves forward, in nanoseconds from some fixed moment.
std::int64_t monotonic_nanoseconds();

// True when the stream writes to a terminal (a console on Windows).
bool is_terminal(std::FILE* stream);

// What a file is, and enough of its state to tell that it changed: reading
// it and closing it leave all of this as it is.
struct FileSnapshot {
    std::uint64_t volume;
    std::uint64_t id[2];
    std::int64_t size;
    std::int64_t modified;  // nanoseconds
    std::int64_t changed;   // nanoseconds; when the file's metadata last changed
    bool regular;           // an ordinary file, not a device, pipe or folder
    bool folder;
};

// The snapshot of the file that the stream is open on; false on a failure.
bool take_snapshot(std::FILE* stream, FileSnapshot& snapshot);

// The snapshot of what standard output or error writes: a terminal or a
// pipe is no ordinary file, whatever the system tells of it. False when it
// cannot be looked at.
bool look_at_stream(std::FILE* stream, FileSnapshot& snapshot);

// True when the two snapshots may be of one file: the same identity, or,
// where a mount shows one file under two volumes, an identity that the
// rest of the snapshot does not contradict. A false match only refuses a
// run.
bool may_be_same_file(const FileSnapshot& first, const FileSnapshot& second);

// What a name leads to, through any symbolic links.
enum NameLookup {
    NAME_FOUND,    // `snapshot` is the file's
    NAME_MISSING,  // it clearly leads to no file: no such entry, a loop of links
    NAME_UNKNOWN   // the lookup failed for another reason
};
NameLookup look_up(const char* name, FileSnapshot& snapshot);

// Opens the file for writing at its start, creating it if need be, without
// emptying it and without append mode; `created` says that this open made
// it. Null when it cannot be opened, and, with `read_only` set, for an
// existing ordinary file that grants write permission to no one, whoever
// runs the tool. On Windows no other process may open it for writing while
// any handle of it is open.
std::FILE* open_target(const char* name, bool& read_only, bool& created);

// Deletes the entry `name` if it leads to `file` and that is empty; true
// when it did.
bool remove_if_same_and_empty(const char* name, const FileSnapshot& file);

enum LockOutcome {
    LOCK_TAKEN,
    LOCK_HELD_BY_RUN,      // the kind of lock another run of this tool takes is held
    LOCK_HELD_BY_PROGRAM,  // a lock of the kind that other programs take is held
    LOCK_FAILED            // the system could not lock it
};

// Takes exclusive locks on the file that the stream writes, of every kind
// that other programs take on the system, and holds them on a descriptor of
// its own until the process ends. A device or a pipe holds no contents to
// guard and is not locked.
LockOutcome lock_file(std::FILE* stream);

// Sets `deleted` when the file that the stream reads has no name left;
// false when that cannot be looked at.
bool look_for_deletion(std::FILE* stream, bool& deleted);

// The descriptor beneath a stream.
int descriptor_of(std::FILE* stream);

// The named file opened again, for reading only, so that its bytes can be
// compared; -1 when it cannot be opened. A FIFO does not make it wait.
int open_to_compare(const char* name);
void close_compared(int descriptor);
bool look_at_descriptor(int descriptor, FileSnapshot& snapshot);

// Reads up to `count` bytes at `offset`, leaving the descriptor's position
// where it was; -1 on a failure.
std::int64_t read_at(int descriptor, unsigned char* bytes, std::size_t count, std::int64_t offset);

// True when another program holds the file that the stream reads open, or
// mapped, for writing: its bytes may still change. False when that cannot
// be asked.
bool is_written_elsewhere(std::FILE* stream);

// Room for the private name of a claimed piece, its end included.
const std::size_t PRIVATE_NAME_SIZE = 64;

// A piece is taken for deletion (claimed), one at a time, so that the file
// checked is the file deleted: on Linux its name is moved to a private one
// beside it, on Windows it is held open with the right to delete it. From
// the claim on, no other program opens it for writing unseen. What the
// claim holds stays in the system's file of its own.
//
// Claims the file `name` leads to for deletion and takes `snapshot` of it
// before anything is moved, with `written_elsewhere` as is_written_elsewhere
// gives it. False, with the file left as it was, when it cannot be
// claimed.
bool claim_for_deletion(const char* name, FileSnapshot& snapshot, bool& written_elsewhere);

enum ClaimEnd {
    CLAIM_DELETED,
    CLAIM_GIVEN_BACK,  // under its own name again, which it had lost
    CLAIM_KEPT,        // it never lost its name
    CLAIM_LEFT_ASIDE   // its name is taken, or cannot be given: it lies at the private name
};

// Deletes the claimed file, unless another program opened it for writing
// since its claim, or gives it back as it was, under its own name.
ClaimEnd finish_deletion(bool delete_it);

// Where the piece of the last claim lies: its private name, while it had
// one.
const char* claimed_piece_lies_at();

// Moves the name `from` to `to` unless `to` exists; false otherwise, or on
// a failure.
bool give_name(const char* from, const char* to);

// A private name of the current folder that a claim moved one of the
// pieces to, and that still holds something.
struct SetAside {
    std::size_t piece;  // the index of the piece's name
    char name[PRIVATE_NAME_SIZE];
};

// Finds the private names of the pieces `names`, up to `room` of them
// copied into `found`, in one look through the folder; gives back how many
// there are, and in `of_piece` how many are each piece's. Only the names a
// claim makes count, never a folder. None where a claim moves no name.
std::size_t find_set_aside(const char* const* names, std::size_t name_count, SetAside* found,
                           std::size_t room, std::size_t* of_piece);

// Takes the lock that a run holds on the target until it ends, and a lock
// that keeps other programs from writing it under theirs, and holds them
// until drop_run_lock; LOCK_TAKEN for a target that does not exist, which
// no run holds.
LockOutcome hold_run_lock(const char* target_name);
// Forces what the held target holds onto stable storage; false on a
// failure.
bool sync_held_target();
void drop_run_lock();

// True when the name is a symbolic link (a reparse point on Windows).
bool is_symbolic_link(const char* name);

// Cuts an ordinary file down to length 0; a device or a pipe has no length
// and is left as it is. Where the store refuses that through the stream,
// the file is cut through its `name` opened again, if that leads to it.
// False when cutting failed.
bool empty_file(std::FILE* stream, const char* name);

// A hole is a range of a file that holds no data: it reads as zeros, and
// the file system keeps nothing for it. A piece's data ranges are copied and
// its holes passed over, so that stock.dbf keeps them too.
struct DataRange {
    std::int64_t start;  // the first byte of data, or the file's end
    std::int64_t end;    // the hole after it, or the file's end
};

enum DataLookup { DATA_FOUND, DATA_UNKNOWN, DATA_LOST };

// Finds the data range at or after the offset `at` of the stream's file
// and leaves the stream at its start. DATA_UNKNOWN where the system cannot
// tell (no such look, or the look failed), with the stream still at `at`;
// DATA_LOST when the stream could not be put back in its place, whose
// reason system_reason tells.
DataLookup find_data(std::FILE* stream, std::int64_t at, DataRange& range);

// Moves the stream `count` bytes on without writing: what it passes over
// stays a hole. False on a failure.
bool pass_over(std::FILE* stream, std::int64_t count);

// Sets the length of an ordinary file, for a hole at its end, which no
// write makes. False on a failure.
bool set_length(std::FILE* stream, std::int64_t length);

// Makes the `to` stream's file share the whole of the `from` stream's file
// from `to_offset` on, where the store can share extents between files: one
// call, whatever the length, holes kept. The streams' positions stay where
// they were. False where the store cannot (most cannot, and none where
// `to_offset` is no multiple of its block), or on a failure: nothing then
// changed.
bool clone_whole(std::FILE* from, std::FILE* to, std::int64_t to_offset);

// Lets no call take much longer than `nanoseconds` without returning what
// it has done: a timer's signal, which ends no process, then stops a kernel
// copy with the bytes it has moved (the call is made again where it moved
// none). Reads and writes of a file are not stopped. 0 ends the limit.
void limit_call_time(std::int64_t nanoseconds);

// Moves up to `count` bytes, inside the kernel, from where the `from`
// stream's file stands to where the `to` stream's file stands, past the
// streams' own buffers, which must be empty; true with the count moved,
// some. False where the kernel cannot for this pair of files (a pipe, a
// device, another file system, an old kernel, or no such call at all), or
// when the call fails or reports the end: the bytes then go through a
// buffer, whose read and write tell which side a failure is on, and an end
// is confirmed by a read, since some files report it wrongly to the kernel.
bool move_in_kernel(std::FILE* from, std::FILE* to, std::int64_t count, std::int64_t& moved);

// Reads up to `count` bytes from where the descriptor stands: 0 at its
// end, -1 on a failure, whose reason system_reason tells.
std::int64_t read_some(int descriptor, unsigned char* bytes, std::size_t count);

// Writes up to `count` bytes where the descriptor stands: the count
// written, at least one, or -1 on a failure; a write that takes nothing
// and gives no reason is told as a device error.
std::int64_t write_some(int descriptor, const unsigned char* bytes, std::size_t count);

// Starts writing back to storage the `count` bytes of the stream's file
// from `at` on, without waiting for them. False where the system cannot
// (a pipe, or no such call), or on a failure, whose bytes the final sync
// still tells of.
bool start_writeback(std::FILE* stream, std::int64_t at, std::int64_t count);

// Writes back to storage the `count` bytes of the stream's file from `at`
// on, at least one, and waits until they are written, as far as the
// store's writeback goes (the store's own cache is not flushed: the final
// sync does that). `written` is where the bytes given to the file so far
// end. Returns where the bytes now written back end: at + count, or
// `written` where the system writes back the whole file; -1 as for
// start_writeback.
std::int64_t wait_for_writeback(std::FILE* stream, std::int64_t at, std::int64_t count, std::int64_t written);

// Lets the system read the stream's file far ahead of where it is read, or
// only as far as it is asked to.
void read_far_ahead(std::FILE* stream, bool far);

// Starts reading the `count` bytes of the stream's file from `at` on into
// the system's cache, without waiting for them.
void read_soon(std::FILE* stream, std::int64_t at, std::int64_t count);

// How many of the `count` bytes of the stream's file from `at` on the
// system's cache does not hold, in whole pages: reading those waits on
// storage. -1 where the system cannot tell.
std::int64_t bytes_not_in_cache(std::FILE* stream, std::int64_t at, std::int64_t count);

// Forces what has been written to the stream's file onto stable storage. A
// device or a pipe that cannot be synced by its nature counts as synced; an
// ordinary file never does. False on a failure.
bool sync_file(std::FILE* stream);

// Forces the entries of the folder that holds the file `name` leads to
// (through any symbolic links) onto stable storage, so that the file
// survives a power cut. False on a failure.
bool sync_folder_of(const char* name);

#endif
