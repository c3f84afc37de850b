// restock: rebuilds stock.dbf in the current directory from its three pieces,
// stocka.dbf, stockb.dbf and stockc.dbf, joined byte for byte in that order,
// and deletes the pieces once the rebuilt file is safely on disk.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"
#include "progress.h"
#include "span.h"
#include "transcript.h"

const char TARGET_NAME[] = "stock.dbf";
const char PIECE_A_NAME[] = "stocka.dbf";
const char PIECE_B_NAME[] = "stockb.dbf";
const char PIECE_C_NAME[] = "stockc.dbf";
const char* const PIECE_NAMES[] = {PIECE_A_NAME, PIECE_B_NAME, PIECE_C_NAME};

const char OPEN_FAILED[] = "fopen failed." LINE_END;
const char WRITE_FAILED[] = LINE_END "*** Error writing to STOCK.DBF *** " LINE_END;
const char SUCCEEDED[] = LINE_END "*** Successful reconstruction of STOCK.DBF *** " LINE_END;

// What the line on standard error names when the fault is not one file.
const char STANDARD_OUTPUT[] = "standard output";
const char FOLDER_OF_TARGET[] = "folder of stock.dbf";

// The reasons that no failed system call gives.
const char IS_FOLDER[] = "is a folder";
const char IS_READ_ONLY[] = "is marked read-only";
const char HELD_BY_RUN[] = "locked with flock, by another restock run or another program";
const char HELD_BY_PROGRAM[] = "locked by another program";
const char REMOVED_AFTER_OPENING[] = "removed after it was opened";
const char CHANGED_WHILE_COPIED[] = "changed while it was copied";
const char WRITTEN_ELSEWHERE[] = "open for writing in another program";
const char RENAMED_OR_REMOVED[] = "renamed over or removed during the run";
const char NOT_PUT_BACK[] = "set aside by a stopped run, not put back";
const char HELD_BY_RUN_TOO[] = "stock.dbf is locked with flock, by another restock run or another program";

// Room for a reason made of words and names.
const std::size_t REASON_SIZE = 512;

// "restock: stockb.dbf: No such file or directory", on standard error, in
// one write.
void say_why(const char* name, const char* reason)
{
    static char line[2 * REASON_SIZE];
    std::snprintf(line, sizeof line, "restock: %s: %s" LINE_END, name, reason);
    std::fputs(line, stderr);
}

// Says which file is at fault and why on standard error, after the
// transcript so far, and ends the run with status 1. A null name says
// nothing: standard error prints into one of the four files.
[[noreturn]] void end_failed_run(const char* name, const char* reason)
{
    write_out_transcript();
    if (name != nullptr)
        say_why(name, reason);
    std::exit(EXIT_FAILURE);
}

// The same, printing the fixed message on the stream first unless there is
// none to print on.
[[noreturn]] void fail(std::FILE* stream, const char* message, const char* name, const char* reason)
{
    if (stream == stdout)
        print(message);
    else if (stream != nullptr)
        std::fputs(message, stream);
    end_failed_run(name, reason);
}

// A name with the words around it, such as "is stocka.dbf under another
// name", put together in one buffer: an unbuffered stream then gets it in
// one write, where the C library of the Windows build writes what printf is
// given one character at a time.
const char* naming(const char* before, const char* name, const char* after)
{
    static char text[REASON_SIZE];
    std::snprintf(text, sizeof text, "%s%s%s", before, name, after);
    return text;
}

// The pieces from the `first`th on that are missing under their own names
// but there in another case, as "STOCKA.DBF is there" or "STOCKA.DBF,
// STOCKB.DBF and STOCKC.DBF are there", into `hint`: pieces copied from
// other systems usually all come in upper case, and one run names them all.
// False unless the `first`th piece is one of them.
bool find_pieces_in_other_case(std::size_t first, char (&hint)[64])
{
    // The names found match the pieces' ten letters.
    char found[3][16] = {};
    std::size_t count = 0;
    for (std::size_t piece = first; piece < 3; ++piece) {
        FileSnapshot named;
        if ((piece == first || look_up(PIECE_NAMES[piece], named) == NAME_MISSING) &&
            find_other_case(PIECE_NAMES[piece], found[count], sizeof found[count]))
            ++count;
        else if (piece == first)
            return false;
    }
    if (count == 1)
        std::snprintf(hint, sizeof hint, "%s is there", found[0]);
    else if (count == 2)
        std::snprintf(hint, sizeof hint, "%s and %s are there", found[0], found[1]);
    else
        std::snprintf(hint, sizeof hint, "%s, %s and %s are there", found[0], found[1], found[2]);
    return true;
}

// Why a name could not be opened, asked straight after the failed open: a
// folder is called one, whatever the system calls it; a missing piece that
// is there in another case is pointed out, and so is a stock.dbf beside a
// missing piece, as after a complete run, which deletes the pieces.
const char* why_not_opened(const char* name)
{
    const bool missing = errno == ENOENT;
    const char* const reason = system_reason();
    FileSnapshot named;
    if (look_up(name, named) == NAME_FOUND && named.folder)
        return IS_FOLDER;
    std::size_t piece = 0;
    while (piece < 3 && std::strcmp(PIECE_NAMES[piece], name) != 0)
        ++piece;
    if (!missing || piece == 3)
        return reason;
    static char hinted[REASON_SIZE];
    char in_other_case[64];
    FileSnapshot target;
    if (find_pieces_in_other_case(piece, in_other_case))
        std::snprintf(hinted, sizeof hinted, "%s (%s; names here are case-sensitive)", reason, in_other_case);
    else if (look_up(TARGET_NAME, target) == NAME_FOUND && !target.folder)
        std::snprintf(hinted, sizeof hinted, "%s (%s is there; it may have been rebuilt already)", reason,
                      TARGET_NAME);
    else
        return reason;
    return hinted;
}

bool is_same_file(const FileSnapshot& first, const FileSnapshot& second)
{
    return first.volume == second.volume && first.id[0] == second.id[0] && first.id[1] == second.id[1];
}

// True while the piece's file is the one that was opened, with the same
// bytes: an ordinary file at the same size and modification time, anything
// else the same file.
bool holds_the_same_bytes(const FileSnapshot& opened, const FileSnapshot& now)
{
    if (!opened.regular)
        return is_same_file(opened, now);
    return is_same_file(opened, now) && now.regular && now.size == opened.size &&
           now.modified == opened.modified;
}

// The same, and untouched since: a program that rewrites a file and puts its
// old modification time back still moves its change time.
bool is_unchanged(const FileSnapshot& opened, const FileSnapshot& now)
{
    return holds_the_same_bytes(opened, now) && (!opened.regular || now.changed == opened.changed);
}

// Ends the run on a piece that could not be read as the finished file it
// was, after the numbers printed so far.
[[noreturn]] void fail_reading(const char* name, const char* reason)
{
    print(naming(LINE_END "*** Error reading ", name, " *** " LINE_END));
    end_failed_run(name, reason);
}

// Appends the whole of one piece to the target, printing the running total
// where a loop of COPY_BLOCK_SIZE-byte blocks would see it land on a
// multiple of PROGRESS_INTERVAL. Ends the process with status 1 when the
// piece cannot be read, has changed since it was opened, or the target
// cannot be written; the numbers due for the bytes that reached the target
// come first.
void append_piece(const char* name, std::FILE* piece, const FileSnapshot& opened, std::FILE* target,
                  std::int64_t& bytes_copied)
{
    // Everything printed before a piece's copy is written out as it begins,
    // so that a run stopped in the copy has told how far it came.
    print(naming(LINE_END "switching to ", name, LINE_END));
    write_out_transcript();

    const std::int64_t piece_start = bytes_copied;
    bool in_kernel = true;
    // Each piece starts small, as it may lie on slower storage than the
    // last, and without the system reading far ahead: on slow storage what
    // it reads ahead arrives all at once, late, and the numbers wait for it.
    // Once the copy is plainly fast, the system reads ahead again.
    Pace pace = FIRST_PACE;
    read_far_ahead(piece, false);
    bool reading_far_ahead = false;
    for (;;) {
        const std::int64_t asked = pace.span - bytes_copied % PROGRESS_INTERVAL;
        const std::int64_t started = monotonic_nanoseconds();
        const Moved moved = move_bytes(piece, target, asked, in_kernel);
        const char* const failure_reason = moved.failure == MOVE_DONE ? nullptr : system_reason();
        pace = next_pace(pace, asked, moved.bytes, monotonic_nanoseconds() - started);
        if (!reading_far_ahead && pace.span >= FAST_SPAN) {
            read_far_ahead(piece, true);
            reading_far_ahead = true;
        }
        bytes_copied += moved.bytes;
        print_due_progress(piece_start, bytes_copied - moved.bytes, bytes_copied, false);
        if (moved.failure == MOVE_READ_FAILED)
            fail_reading(name, failure_reason);
        if (moved.failure == MOVE_WRITE_FAILED)
            fail(stdout, WRITE_FAILED, TARGET_NAME, failure_reason);
        if (moved.bytes == 0) {
            // A piece cut short or grown while it was copied, one that
            // another program still writes, or one whose size was never its
            // length, is no finished file.
            FileSnapshot now;
            if (!take_snapshot(piece, now))
                fail_reading(name, system_reason());
            if (!is_unchanged(opened, now) || (opened.regular && bytes_copied - piece_start != opened.size))
                fail_reading(name, CHANGED_WHILE_COPIED);
            if (is_written_elsewhere(piece))
                fail_reading(name, WRITTEN_ELSEWHERE);
            print_due_progress(piece_start, bytes_copied, bytes_copied, true);
            return;
        }
    }
}

// Opens a piece for reading and takes its snapshot; ends the run when it
// cannot be opened or is a folder, which holds no bytes to join.
std::FILE* open_piece(const char* name, FileSnapshot& opened)
{
    std::FILE* const piece = std::fopen(name, "rb");
    if (piece == nullptr)
        fail(stdout, OPEN_FAILED, name, why_not_opened(name));
    if (!take_snapshot(piece, opened))
        fail(stdout, OPEN_FAILED, name, system_reason());
    if (opened.folder)
        fail(stdout, OPEN_FAILED, name, IS_FOLDER);
    return piece;
}

// What a standard stream prints into, looked at once: that file cannot
// change during the run, only the names around it.
struct PrintedFile {
    bool seen;           // false when the stream could not be looked at
    const char* reason;  // why not, then
    FileSnapshot file;
};

PrintedFile look_at_printed(std::FILE* stream)
{
    PrintedFile printed = {};
    printed.seen = look_at_stream(stream, printed.file);
    if (!printed.seen)
        printed.reason = system_reason();
    return printed;
}

// Only an ordinary file keeps what is printed into it.
bool prints_into(const PrintedFile& printed, const FileSnapshot& file)
{
    return printed.file.regular && may_be_same_file(printed.file, file);
}

// A name that leads nowhere names no file that printing could change.
bool prints_into_named(const PrintedFile& printed, const char* name)
{
    FileSnapshot named;
    return look_up(name, named) == NAME_FOUND && prints_into(printed, named);
}

// Which of the four files, by name, the stream prints into: null for none.
const char* named_file_printed_into(const PrintedFile& printed)
{
    if (!printed.file.regular)
        return nullptr;
    if (prints_into_named(printed, TARGET_NAME))
        return TARGET_NAME;
    if (prints_into_named(printed, PIECE_A_NAME))
        return PIECE_A_NAME;
    if (prints_into_named(printed, PIECE_B_NAME))
        return PIECE_B_NAME;
    if (prints_into_named(printed, PIECE_C_NAME))
        return PIECE_C_NAME;
    return nullptr;
}

// The same for the four files as they were opened.
const char* open_file_printed_into(const PrintedFile& printed, const FileSnapshot& target,
                                   const FileSnapshot& piece_a, const FileSnapshot& piece_b,
                                   const FileSnapshot& piece_c)
{
    if (prints_into(printed, target))
        return TARGET_NAME;
    if (prints_into(printed, piece_a))
        return PIECE_A_NAME;
    if (prints_into(printed, piece_b))
        return PIECE_B_NAME;
    if (prints_into(printed, piece_c))
        return PIECE_C_NAME;
    return nullptr;
}

// Ends the run when standard output or error prints into one of the four
// files, named by `output_into` and `errors_into`, or cannot be looked at:
// printing there would corrupt it, so the refusal goes to the other stream,
// or nowhere when both do.
void refuse_printing_into_files(const PrintedFile& output, const char* output_into, const PrintedFile& errors,
                                const char* errors_into)
{
    const bool errors_do = !errors.seen || errors_into != nullptr;
    if (!output.seen || output_into != nullptr)
        fail(errors_do ? nullptr : stderr, OPEN_FAILED, errors_do ? nullptr : STANDARD_OUTPUT,
             output.seen ? naming("is ", output_into, "") : output.reason);
    if (errors_do)
        fail(stdout, OPEN_FAILED, nullptr, nullptr);
}

// Ends the run when another run may have rebuilt stock.dbf from the piece
// and deleted it since it was opened.
void refuse_deleted_piece(const char* name, std::FILE* piece)
{
    bool deleted = false;
    if (!look_for_deletion(piece, deleted))
        fail(stdout, OPEN_FAILED, name, system_reason());
    if (deleted)
        fail(stdout, OPEN_FAILED, name, REMOVED_AFTER_OPENING);
}

// Ends the run when the target may be the piece under another name:
// emptying it would destroy that piece.
void refuse_target_as_piece(std::FILE* target, const char* name, std::FILE* piece)
{
    if (may_be_piece(TARGET_NAME, target, piece))
        fail(stdout, OPEN_FAILED, TARGET_NAME, naming("is ", name, " under another name"));
}

// True while stock.dbf still names the rebuilt file.
bool names_rebuilt_file(const FileSnapshot& written)
{
    FileSnapshot now;
    return look_up(TARGET_NAME, now) == NAME_FOUND && is_same_file(written, now);
}

// Says where a piece lies that kept a private name, and why.
void tell_set_aside(const char* private_name, const char* piece, const char* what, const char* why)
{
    static char text[REASON_SIZE];
    std::snprintf(text, sizeof text, "%s %s: %s", piece, what, why);
    say_why(private_name, text);
}

// Deletes a piece, but only while its name still names the file that was
// copied, as it was, no other program writes it, and stock.dbf still names
// the rebuilt file: otherwise it stays, like a piece that cannot be
// deleted. The piece is claimed before the last checks, so that a file put
// at its name meanwhile is not the one deleted. A stop asked for meanwhile
// waits until the piece is deleted or has its name back: only a kill that
// cannot wait, or a power cut, leaves it under its private name, where the
// next run finds it. True when it was deleted.
bool delete_piece(const char* name, const FileSnapshot& copied, const FileSnapshot& written)
{
    FileSnapshot now = {};
    if (look_up(name, now) != NAME_FOUND || !is_unchanged(copied, now))
        return false;
    hold_stops();
    Claim claim;
    bool written_elsewhere = false;
    ClaimEnd end = CLAIM_KEPT;
    if (claim_for_deletion(name, claim, now, written_elsewhere))
        end = finish_deletion(claim,
                              is_unchanged(copied, now) && !written_elsewhere && names_rebuilt_file(written));
    if (end == CLAIM_LEFT_ASIDE)
        tell_set_aside(claim.private_name, name, "lies here, as its name could not be given back",
                       system_reason());
    // A piece given back must not lose its name again in a power cut.
    if (end == CLAIM_GIVEN_BACK)
        sync_folder_of(".");
    release_stops();
    return end == CLAIM_DELETED;
}

// Deleting one name of a file moves its change time: a later piece that is
// another name of the deleted one is expected with the change time this
// run gave it; its size and modification time are still compared before it
// goes.
void forgive_own_change(const FileSnapshot& deleted, const char* later_name, FileSnapshot& later)
{
    FileSnapshot now;
    if (is_same_file(deleted, later) && look_up(later_name, now) == NAME_FOUND)
        later.changed = now.changed;
}

void delete_pieces(const FileSnapshot& written, FileSnapshot& copied_a, FileSnapshot& copied_b,
                   FileSnapshot& copied_c)
{
    if (delete_piece(PIECE_A_NAME, copied_a, written)) {
        forgive_own_change(copied_a, PIECE_B_NAME, copied_b);
        forgive_own_change(copied_a, PIECE_C_NAME, copied_c);
    }
    if (delete_piece(PIECE_B_NAME, copied_b, written))
        forgive_own_change(copied_b, PIECE_C_NAME, copied_c);
    delete_piece(PIECE_C_NAME, copied_c, written);
}

// The most private names that are put back or told of in one run.
const std::size_t MOST_SET_ASIDE = 16;

// How many of the private names found are the piece's.
std::size_t count_set_aside(const SetAside* found, std::size_t count, std::size_t piece)
{
    std::size_t of_piece = 0;
    for (std::size_t i = 0; i < count; ++i)
        of_piece += found[i].piece == piece ? 1 : 0;
    return of_piece;
}

// Puts one piece back under its own name, or says why it stays where it is.
// An empty file at a private name, beside the piece under its own, is the
// mark of a run stopped before it moved the piece, and goes.
bool put_back(const SetAside& aside, std::size_t of_piece, LockOutcome lock, const char* lock_failure)
{
    const char* const name = PIECE_NAMES[aside.piece];
    static char several[REASON_SIZE];
    std::snprintf(several, sizeof several, "it is one of %zu such names of %s", of_piece, name);
    if (lock == LOCK_HELD_BY_RUN)
        tell_set_aside(aside.name, name, "set aside by a run, left to it", HELD_BY_RUN_TOO);
    else if (lock != LOCK_TAKEN)
        tell_set_aside(aside.name, name, NOT_PUT_BACK, lock_failure);
    else if (of_piece > 1)
        tell_set_aside(aside.name, name, NOT_PUT_BACK, several);
    else if (give_name(aside.name, name))
        return true;
    else if (errno != EEXIST)
        tell_set_aside(aside.name, name, NOT_PUT_BACK, system_reason());
    else if (!remove_if_empty(aside.name))
        tell_set_aside(aside.name, name, NOT_PUT_BACK, naming("", name, " is there"));
    return false;
}

// A run stopped by a kill or a power cut while it deleted a piece leaves the
// piece under its private name, with the rebuilt stock.dbf complete. Each
// such piece is put back under its own name before the pieces are opened,
// durably, so that this run goes on as if it had never been moved and
// finishes what the stopped one began. While another run holds stock.dbf, a
// piece under a private name may be that run's, about to be deleted or
// given back: it is left to that run.
void put_back_set_aside_pieces()
{
    SetAside found[MOST_SET_ASIDE];
    const std::size_t count = find_set_aside(PIECE_NAMES, 3, found, MOST_SET_ASIDE);
    if (count == 0)
        return;
    const LockOutcome lock = hold_run_lock(TARGET_NAME);
    const char* const lock_failure = system_reason();
    const std::size_t listed = count < MOST_SET_ASIDE ? count : MOST_SET_ASIDE;
    bool any_put_back = false;
    for (std::size_t i = 0; i < listed; ++i)
        any_put_back =
            put_back(found[i], count_set_aside(found, listed, found[i].piece), lock, lock_failure) ||
            any_put_back;
    if (any_put_back)
        sync_folder_of(".");
    drop_run_lock();
}

[[noreturn]] void reconstruct_stock()
{
    std::int64_t bytes_copied = 0;

    open_closed_standard_streams();
    print_bytes_as_they_are();
    ignore_nonfatal_signals();
    make_stops_fail();
    const PrintedFile output = look_at_printed(stdout);
    const PrintedFile errors = look_at_printed(stderr);
    refuse_printing_into_files(output, named_file_printed_into(output), errors,
                               named_file_printed_into(errors));

    // Progress numbers end no line, so a terminal would not show them until
    // the next message unless they are written at once there; they come a
    // span's worth at a time, so elsewhere a large buffer saves writes.
    start_transcript(is_terminal(stdout));
    put_back_set_aside_pieces();

    // The pieces are opened first, so that a missing one leaves an existing
    // stock.dbf untouched.
    FileSnapshot opened_a;
    FileSnapshot opened_b;
    FileSnapshot opened_c;
    FileSnapshot opened_target;
    std::FILE* const piece_a = open_piece(PIECE_A_NAME, opened_a);
    std::FILE* const piece_b = open_piece(PIECE_B_NAME, opened_b);
    std::FILE* const piece_c = open_piece(PIECE_C_NAME, opened_c);
    bool read_only = false;
    std::FILE* const target = open_target(TARGET_NAME, read_only);
    if (target == nullptr)
        fail(stdout, OPEN_FAILED, TARGET_NAME, read_only ? IS_READ_ONLY : why_not_opened(TARGET_NAME));
    if (!take_snapshot(target, opened_target))
        fail(stdout, OPEN_FAILED, TARGET_NAME, system_reason());
    // The names were checked above; the open files are checked again in
    // case a name changed in between.
    refuse_printing_into_files(
        output, open_file_printed_into(output, opened_target, opened_a, opened_b, opened_c), errors,
        open_file_printed_into(errors, opened_target, opened_a, opened_b, opened_c));
    // The target is emptied only while this run alone holds it, while the
    // pieces it opened are still there (another run may have rebuilt the
    // file from them and deleted them meanwhile), and once it is known not
    // to be one of the pieces under another name: emptying it then would
    // destroy that piece.
    const LockOutcome lock = lock_file(target);
    if (lock == LOCK_HELD_BY_RUN)
        fail(stdout, OPEN_FAILED, TARGET_NAME, HELD_BY_RUN);
    if (lock == LOCK_HELD_BY_PROGRAM)
        fail(stdout, OPEN_FAILED, TARGET_NAME, HELD_BY_PROGRAM);
    if (lock == LOCK_FAILED)
        fail(stdout, OPEN_FAILED, TARGET_NAME, system_reason());
    refuse_deleted_piece(PIECE_A_NAME, piece_a);
    refuse_deleted_piece(PIECE_B_NAME, piece_b);
    refuse_deleted_piece(PIECE_C_NAME, piece_c);
    refuse_target_as_piece(target, PIECE_A_NAME, piece_a);
    refuse_target_as_piece(target, PIECE_B_NAME, piece_b);
    refuse_target_as_piece(target, PIECE_C_NAME, piece_c);
    if (!empty_file(target))
        fail(stdout, OPEN_FAILED, TARGET_NAME, system_reason());

    append_piece(PIECE_A_NAME, piece_a, opened_a, target, bytes_copied);
    append_piece(PIECE_B_NAME, piece_b, opened_b, target, bytes_copied);
    append_piece(PIECE_C_NAME, piece_c, opened_c, target, bytes_copied);

    // The pieces go away below, so the rebuilt file must first be on stable
    // storage, folder entry included, and still under its name: otherwise a
    // power cut, or a file renamed over it, could leave neither.
    if (!sync_file(target) || std::fclose(target) != 0)
        fail(stdout, WRITE_FAILED, TARGET_NAME, system_reason());
    if (!sync_folder_of(TARGET_NAME))
        fail(stdout, WRITE_FAILED, FOLDER_OF_TARGET, system_reason());
    FileSnapshot named_target;
    const NameLookup found = look_up(TARGET_NAME, named_target);
    if (found == NAME_MISSING || (found == NAME_FOUND && !is_same_file(opened_target, named_target)))
        fail(stdout, WRITE_FAILED, TARGET_NAME, RENAMED_OR_REMOVED);

    // Windows cannot delete an open file.
    std::fclose(piece_a);
    std::fclose(piece_b);
    std::fclose(piece_c);
    // A log then shows the run as complete before anything is deleted.
    print(SUCCEEDED);
    write_out_transcript();
    // Only an ordinary file keeps the bytes: a device or a pipe target
    // leaves the pieces the only copy. From here on the run has succeeded,
    // so a check that fails keeps pieces and changes nothing else. The lock
    // on stock.dbf lasts until the process ends, past the last deletion, so
    // no other run can empty it before then.
    if (opened_target.regular)
        delete_pieces(opened_target, opened_a, opened_b, opened_c);
    // A transcript that could not be written does not change the outcome,
    // but the user is told.
    if (transcript_failure() != nullptr)
        say_why(STANDARD_OUTPUT, transcript_failure());
    std::exit(EXIT_SUCCESS);
}

// Any command-line arguments are ignored.
int main()
{
    reconstruct_stock();
}
