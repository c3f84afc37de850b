// What the user is told: the fixed messages on standard output, and the one
// way each failure is reported, the message and then, on standard error,
// "restock: NAME: REASON".
#ifndef RESTOCK_REPORT_H
#define RESTOCK_REPORT_H

#include <cstddef>
#include <cstdio>

#include "os.h"

inline constexpr char OPEN_FAILED[] = "fopen failed." LINE_END;
inline constexpr char WRITE_FAILED[] = LINE_END "*** Error writing to STOCK.DBF *** " LINE_END;
inline constexpr char SUCCEEDED[] = LINE_END "*** Successful reconstruction of STOCK.DBF *** " LINE_END;

// What the line on standard error names when the fault is not one file.
inline constexpr char STANDARD_OUTPUT[] = "standard output";
inline constexpr char FOLDER_OF_TARGET[] = "folder of stock.dbf";

// The reasons that no failed system call gives.
inline constexpr char IS_FOLDER[] = "is a folder";
inline constexpr char IS_READ_ONLY[] = "is marked read-only";
inline constexpr char HELD_BY_RUN[] = "locked with flock, by another restock run or another program";
inline constexpr char HELD_BY_PROGRAM[] = "locked by another program";
inline constexpr char REMOVED_AFTER_OPENING[] = "removed after it was opened";
inline constexpr char CHANGED_WHILE_COPIED[] = "changed while it was copied";
inline constexpr char WRITTEN_ELSEWHERE[] = "open for writing in another program";
inline constexpr char RENAMED_OR_REMOVED[] = "renamed over or removed during the run";
// After "may be stocka.dbf".
inline constexpr char MAY_BE_COPY[] =
    " under another name, or a copy of it on another store: if it is a copy, "
    "delete stock.dbf and run again";
inline constexpr char NOT_PUT_BACK[] = "set aside by a stopped run, not put back";
inline constexpr char NOT_IN_TARGET[] = "stock.dbf and the pieces here do not show that it belongs with them";
inline constexpr char HELD_BY_RUN_TOO[] =
    "stock.dbf is locked with flock, by another restock run or another program";

// Room for a reason made of words and names.
inline constexpr std::size_t REASON_SIZE = 512;

// A stock.dbf that this run created goes again, if it is still empty, when
// the run fails before anything is copied into it, so that a refused run
// leaves the folder as it found it: `created_target` is that file, null
// when there is none, or once the copy begins.
void remove_on_failure(const FileSnapshot* created_target);

// "restock: NAME: REASON" on standard error, in one write.
void say_why(const char* name, const char* reason);

// Ends the run with status 1 after the transcript so far and, unless the
// name is null, the line that names the file at fault and why.
[[noreturn]] void end_failed_run(const char* name, const char* reason);

// The same, printing the fixed message on the stream first (standard
// output, standard error, or null for neither).
[[noreturn]] void fail(std::FILE* stream, const char* message, const char* name, const char* reason);

// The same with the message of each kind of failure: a file that cannot be
// opened or used at all, a piece that could not be read as the finished
// file it was, and stock.dbf that could not be written.
[[noreturn]] void fail_opening(const char* name, const char* reason);
[[noreturn]] void fail_reading(const char* name, const char* reason);
[[noreturn]] void fail_writing(const char* name, const char* reason);

// A name with the words around it, in a buffer of its own that the next
// call reuses.
const char* naming(const char* before, const char* name, const char* after);

// Why a name could not be opened, asked straight after the failed open,
// with a hint where one holds.
const char* why_not_opened(const char* name);

// Says where a piece lies that kept a private name, and why.
void tell_set_aside(const char* private_name, const char* piece, const char* what, const char* why);

#endif
