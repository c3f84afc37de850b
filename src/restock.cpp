// restock: rebuilds stock.dbf in the current directory from its three pieces,
// stocka.dbf, stockb.dbf and stockc.dbf, joined byte for byte in that order,
// and deletes the pieces once the rebuilt file is safely on disk.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "os.h"
#include "progress.h"
#include "span.h"

// Standard output's buffer when it is no terminal.
const std::size_t OUTPUT_BUFFER_SIZE = 65536;

const char TARGET_NAME[] = "stock.dbf";
const char PIECE_A_NAME[] = "stocka.dbf";
const char PIECE_B_NAME[] = "stockb.dbf";
const char PIECE_C_NAME[] = "stockc.dbf";

const char OPEN_FAILED[] = "fopen failed.\n";
const char WRITE_FAILED[] = "\n*** Error writing to STOCK.DBF *** \n";
const char SUCCEEDED[] = "\n*** Successful reconstruction of STOCK.DBF *** \n";

// Ends the run with status 1, printing the message on the stream unless
// there is none to print on.
[[noreturn]] void fail(std::FILE* stream, const char* message)
{
    if (stream != nullptr)
        std::fputs(message, stream);
    std::exit(EXIT_FAILURE);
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

// Appends the whole of one piece to the target, printing the running total
// where a loop of COPY_BLOCK_SIZE-byte blocks would see it land on a
// multiple of PROGRESS_INTERVAL. Ends the process with status 1 when the
// piece cannot be read, has changed since it was opened, or the target
// cannot be written; the numbers due for the bytes that reached the target
// come first.
void append_piece(const char* name, std::FILE* piece, const FileSnapshot& opened, std::FILE* target,
                  std::int64_t& bytes_copied)
{
    std::printf("\nswitching to %s\n", name);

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
        pace = next_pace(pace, asked, moved.bytes, monotonic_nanoseconds() - started);
        if (!reading_far_ahead && pace.span >= FAST_SPAN) {
            read_far_ahead(piece, true);
            reading_far_ahead = true;
        }
        bytes_copied += moved.bytes;
        print_due_progress(piece_start, bytes_copied - moved.bytes, bytes_copied, false);
        if (moved.failure == MOVE_READ_FAILED)
            break;
        if (moved.failure == MOVE_WRITE_FAILED)
            fail(stdout, WRITE_FAILED);
        if (moved.bytes == 0) {
            // A piece cut short or grown while it was copied, one that
            // another program still writes, or one whose size was never its
            // length, is no finished file.
            FileSnapshot now;
            if (take_snapshot(piece, now) && is_unchanged(opened, now) && !is_written_elsewhere(piece) &&
                (!opened.regular || bytes_copied - piece_start == opened.size)) {
                print_due_progress(piece_start, bytes_copied, bytes_copied, true);
                return;
            }
            break;
        }
    }
    std::printf("\n*** Error reading %s *** \n", name);
    std::exit(EXIT_FAILURE);
}

// Opens a piece for reading and takes its snapshot; null when it cannot be
// opened or is a folder, which holds no bytes to join.
std::FILE* open_piece(const char* name, FileSnapshot& opened)
{
    std::FILE* const piece = std::fopen(name, "rb");
    if (piece != nullptr && (!take_snapshot(piece, opened) || opened.folder)) {
        std::fclose(piece);
        return nullptr;
    }
    return piece;
}

// True when the stream prints into one of the four files.
bool prints_into_named_file(std::FILE* stream)
{
    return prints_into_named(stream, TARGET_NAME) || prints_into_named(stream, PIECE_A_NAME) ||
           prints_into_named(stream, PIECE_B_NAME) || prints_into_named(stream, PIECE_C_NAME);
}

bool prints_into_open_file(std::FILE* stream, std::FILE* target, std::FILE* piece_a, std::FILE* piece_b,
                           std::FILE* piece_c)
{
    return prints_into(stream, target) || prints_into(stream, piece_a) || prints_into(stream, piece_b) ||
           prints_into(stream, piece_c);
}

// Ends the run when standard output or error prints into one of the four
// files: printing there would corrupt it, so the refusal goes to the other
// stream, or nowhere when both do.
void refuse_printing_into_files(bool output_does, bool errors_do)
{
    if (output_does)
        fail(errors_do ? nullptr : stderr, OPEN_FAILED);
    if (errors_do)
        fail(stdout, OPEN_FAILED);
}

// True while stock.dbf still names the rebuilt file.
bool names_rebuilt_file(const FileSnapshot& written)
{
    FileSnapshot now;
    return look_up(TARGET_NAME, now) == NAME_FOUND && is_same_file(written, now);
}

// Deletes a piece, but only while its name still names the file that was
// copied, as it was, no other program writes it, and stock.dbf still names
// the rebuilt file: otherwise it stays, like a piece that cannot be
// deleted. The piece is claimed before the last checks, so that a file put
// at its name meanwhile is not the one deleted. True when it was deleted.
bool delete_piece(const char* name, const FileSnapshot& copied, const FileSnapshot& written)
{
    FileSnapshot now = {};
    if (look_up(name, now) != NAME_FOUND || !is_unchanged(copied, now))
        return false;
    Claim claim;
    bool written_elsewhere = false;
    if (!claim_for_deletion(name, claim, now, written_elsewhere))
        return false;
    // Moving the name moves the change time, so the claimed file is held to
    // its bytes.
    return finish_deletion(claim, holds_the_same_bytes(copied, now) && !written_elsewhere &&
                                      names_rebuilt_file(written));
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

[[noreturn]] void reconstruct_stock()
{
    std::int64_t bytes_copied = 0;

    open_closed_standard_streams();
    ignore_write_signals();
    refuse_printing_into_files(prints_into_named_file(stdout), prints_into_named_file(stderr));

    // Progress numbers end no line, so a terminal would not show them until
    // the next message unless standard output is unbuffered there; they come
    // a span's worth at a time, so elsewhere a large buffer saves writes.
    static char output_buffer[OUTPUT_BUFFER_SIZE];
    if (is_terminal(stdout))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

    // The pieces are opened first, so that a missing one leaves an existing
    // stock.dbf untouched.
    FileSnapshot opened_a;
    FileSnapshot opened_b;
    FileSnapshot opened_c;
    FileSnapshot opened_target;
    std::FILE* const piece_a = open_piece(PIECE_A_NAME, opened_a);
    std::FILE* const piece_b = piece_a ? open_piece(PIECE_B_NAME, opened_b) : nullptr;
    std::FILE* const piece_c = piece_b ? open_piece(PIECE_C_NAME, opened_c) : nullptr;
    std::FILE* const target = piece_c ? open_target(TARGET_NAME) : nullptr;
    if (target == nullptr || !take_snapshot(target, opened_target))
        fail(stdout, OPEN_FAILED);
    // The names were checked above; the open files are checked again in
    // case a name changed in between.
    refuse_printing_into_files(prints_into_open_file(stdout, target, piece_a, piece_b, piece_c),
                               prints_into_open_file(stderr, target, piece_a, piece_b, piece_c));
    // The target is emptied only while this run alone holds it, while the
    // pieces it opened are still there (another run may have rebuilt the
    // file from them and deleted them meanwhile), and once it is known not
    // to be one of the pieces under another name: emptying it then would
    // destroy that piece.
    if (!lock_file(target) || is_deleted(piece_a) || is_deleted(piece_b) || is_deleted(piece_c) ||
        may_be_piece(TARGET_NAME, target, piece_a) || may_be_piece(TARGET_NAME, target, piece_b) ||
        may_be_piece(TARGET_NAME, target, piece_c) || !empty_file(target))
        fail(stdout, OPEN_FAILED);

    append_piece(PIECE_A_NAME, piece_a, opened_a, target, bytes_copied);
    append_piece(PIECE_B_NAME, piece_b, opened_b, target, bytes_copied);
    append_piece(PIECE_C_NAME, piece_c, opened_c, target, bytes_copied);

    // The pieces go away below, so the rebuilt file must first be on stable
    // storage, folder entry included, and still under its name: otherwise a
    // power cut, or a file renamed over it, could leave neither.
    const bool target_durable = sync_file(target);
    if (std::fclose(target) != 0 || !target_durable || !sync_folder_of(TARGET_NAME))
        fail(stdout, WRITE_FAILED);
    FileSnapshot named_target;
    const NameLookup found = look_up(TARGET_NAME, named_target);
    if (found == NAME_MISSING || (found == NAME_FOUND && !is_same_file(opened_target, named_target)))
        fail(stdout, WRITE_FAILED);

    // Windows cannot delete an open file.
    std::fclose(piece_a);
    std::fclose(piece_b);
    std::fclose(piece_c);
    std::fputs(SUCCEEDED, stdout);
    // Only an ordinary file keeps the bytes: a device or a pipe target
    // leaves the pieces the only copy. From here on the run has succeeded,
    // so a check that fails keeps pieces and changes nothing else. The lock
    // on stock.dbf lasts until the process ends, past the last deletion, so
    // no other run can empty it before then.
    if (opened_target.regular)
        delete_pieces(opened_target, opened_a, opened_b, opened_c);
    std::exit(EXIT_SUCCESS);
}

// Any command-line arguments are ignored.
int main()
{
    reconstruct_stock();
}
