// What the fault injector shares with the tests: the kinds of call it counts
// and the record of one run that it keeps in a file the test hands it.
#ifndef RESTOCK_TESTS_FAULT_RECORD_H
#define RESTOCK_TESTS_FAULT_RECORD_H

#include <cstdint>

enum FaultKind : std::uint8_t {
    FAULT_OPEN,
    FAULT_READ,
    FAULT_WRITE,
    FAULT_FSYNC,
    FAULT_CLOSE,
    FAULT_UNLINK,
    FAULT_FSTAT,
    FAULT_TRUNCATE,
    FAULT_COPY,  // copies inside the kernel: copy_file_range, sendfile, splice
    FAULT_LOCK,  // flock, and fcntl's locks and leases
    FAULT_RENAME,
    FAULT_SEEK,       // lseek: the looks for a piece's holes, and the passes over them
    FAULT_ADVICE,     // fadvise64: how far the system reads ahead
    FAULT_PRINT,      // writes of the transcript, on standard output
    FAULT_WRITEBACK,  // sync_file_range: the writeback of a range of stock.dbf started, or waited for
    FAULT_CACHE,      // cachestat: a look at what the page cache holds of a piece
    FAULT_KINDS
};

inline const char* const FAULT_KIND_NAMES[FAULT_KINDS] = {
    "open", "read", "write",  "fsync", "close",  "unlink", "fstat",     "truncate",
    "copy", "lock", "rename", "seek",  "advice", "print",  "writeback", "cache"};

const std::uint64_t FAULT_LOG_SIZE = 4096;
// Room for the last part of a file's name, its end included.
const std::uint64_t FAULT_NAME_SIZE = 32;

struct FaultRecord {
    std::uint64_t calls[FAULT_KINDS];  // calls of each kind, other calls on standard streams left out
    std::uint64_t fired;               // 1 once the chosen call has been made to fail
    std::uint64_t fired_on_writable;   // 1 when that call was on a file open for writing
    std::uint64_t paused;              // 1 while the tool waits at the chosen pause
    std::uint64_t resume;              // set to 1 by the test to let it go on
    std::uint64_t logged;              // entries used in `log`
    std::uint64_t largest_copy;        // the most bytes one kernel copy asked for
    std::uint8_t log[FAULT_LOG_SIZE];  // the kinds in the order of the calls
    // For each call in `log`: the last part of the name of the file it
    // concerns (cut to fit), as the call gave it or, for a call on a
    // descriptor, as /proc/self/fd shows it ("stocka.dbf (deleted)",
    // "pipe:[1234]"); a kernel copy concerns the file it copies from.
    char files[FAULT_LOG_SIZE][FAULT_NAME_SIZE];
    std::int64_t counts[FAULT_LOG_SIZE];   // the bytes a read, write or copy asked for, a seek's whence, an
                                           // advice's kind, a writeback's flags, the length of the range a
                                           // look at the cache covers; else -1
    std::int64_t results[FAULT_LOG_SIZE];  // what the call returned, -errno on a failure
    std::int64_t ends[FAULT_LOG_SIZE];     // where the range of a writeback, an advice or a look at the
                                           // cache ends, 0 for one up to the file's end; else -1
    std::int64_t held[FAULT_LOG_SIZE];  // the pages of its range that a look at the cache found held; else -1
};

// The settings, as environment variables of the tool:
//   RESTOCK_FAULT_RECORD  path of a file of sizeof(FaultRecord) bytes to fill in
//   RESTOCK_FAULT_KIND    name of the kind whose call is made to fail
//   RESTOCK_FAULT_AT      which call of that kind fails, counting from 1
//   RESTOCK_FAULT_ERRNO   the error number it fails with
//   RESTOCK_FAULT_FILE    when set, RESTOCK_FAULT_AT counts only the calls of
//                         the kind that concern the file of this name (as
//                         `files` gives it), standard streams included
//   RESTOCK_FAULT_SHORT   when 1, reads, writes and kernel copies move fewer
//                         bytes than asked
//   RESTOCK_FAULT_NO_KERNEL_COPY  when 1, every kernel copy fails with ENOSYS,
//                         as on a kernel without it
//   RESTOCK_FAULT_PAUSE_KIND, RESTOCK_FAULT_PAUSE_AT  the tool stops before
//                         that call, sets `paused`, and waits for `resume`
//   RESTOCK_FAULT_KILL_KIND, RESTOCK_FAULT_KILL_AT  the tool is killed with
//                         SIGKILL before that call (after any pause there)
//   RESTOCK_FAULT_SLOW_FILE, RESTOCK_FAULT_SLOW_FROM, RESTOCK_FAULT_SLOW_RATE
//                         kernel copies from the file of this name move its
//                         bytes from that offset on at that rate (bytes a
//                         second), 64 KiB at a time; a signal meanwhile ends
//                         the call with what it has moved;
//                         RESTOCK_FAULT_SLOW_UNTIL where the slow part
//                         ends and the file comes at once again (0, the
//                         default: at its end);
//                         RESTOCK_FAULT_SLOW_STALL nanoseconds that pass
//                         before the slow part's first byte comes; a look at
//                         the file's cache finds the slow part lacking, but
//                         the whole pages that the copies have read
//   RESTOCK_FAULT_CLOCK_STEP  nanoseconds: the monotonic clock, as the tool
//                         reads it, moves on by this much at each reading, so
//                         every span looks that quick or that slow

#endif
