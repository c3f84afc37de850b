// restock: rebuilds stock.dbf in the current directory from its three pieces,
// stocka.dbf, stockb.dbf and stockc.dbf, joined byte for byte in that order,
// and deletes the pieces once the rebuilt file is safely on disk.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "os.h"
#include "progress.h"

// The bytes move in spans that end on a multiple of PROGRESS_INTERVAL and
// cross at most this many of them: 1 MiB, large enough for the kernel to
// copy fast, small enough for the numbers to show promptly.
const std::int64_t SPAN_INTERVALS = 32;

const char TARGET_NAME[] = "stock.dbf";
const char PIECE_A_NAME[] = "stocka.dbf";
const char PIECE_B_NAME[] = "stockb.dbf";
const char PIECE_C_NAME[] = "stockc.dbf";

const char OPEN_FAILED[] = "fopen failed.\n";
const char WRITE_FAILED[] = "\n*** Error writing to STOCK.DBF *** \n";
const char SUCCEEDED[] = "\n*** Successful reconstruction of STOCK.DBF *** \n";

[[noreturn]] void fail(std::FILE* stream, const char* message)
{
    std::fputs(message, stream);
    std::exit(EXIT_FAILURE);
}

// Appends the whole of one piece to the target, printing the running total
// where a loop of COPY_BLOCK_SIZE-byte blocks would see it land on a
// multiple of PROGRESS_INTERVAL. Ends the process with status 1 when the
// piece cannot be read or the target cannot be written.
void append_piece(const char* name, std::FILE* piece, std::FILE* target, std::int64_t& bytes_copied)
{
    std::printf("\nswitching to %s\n", name);

    const std::int64_t piece_start = bytes_copied;
    bool in_kernel = true;
    for (;;) {
        const std::int64_t span = SPAN_INTERVALS * PROGRESS_INTERVAL - bytes_copied % PROGRESS_INTERVAL;
        const std::int64_t moved = move_bytes(piece, target, span, in_kernel);
        if (moved == MOVE_READ_FAILED) {
            std::printf("\n*** Error reading %s *** \n", name);
            std::exit(EXIT_FAILURE);
        }
        if (moved == MOVE_WRITE_FAILED)
            fail(stdout, WRITE_FAILED);
        if (moved == 0)
            break;
        bytes_copied += moved;
        print_due_progress(piece_start, bytes_copied - moved, bytes_copied, false);
    }
    print_due_progress(piece_start, bytes_copied, bytes_copied, true);
}

// Closes a copied piece and deletes it, but only while its name still names
// the file that was copied, at the size copied: a piece replaced or grown
// meanwhile stays, like one that cannot be deleted.
void delete_piece(const char* name, std::FILE* piece, std::int64_t size_copied)
{
    const bool unchanged = is_as_copied(name, piece, size_copied);
    std::fclose(piece);
    if (unchanged)
        std::remove(name);
}

[[noreturn]] void reconstruct_stock()
{
    std::int64_t bytes_copied = 0;

    open_closed_standard_streams();
    ignore_broken_pipes();
    // Printing into one of the four files would corrupt it, so while
    // standard output is one of them nothing is printed there at all.
    if (output_is_named(TARGET_NAME) || output_is_named(PIECE_A_NAME) || output_is_named(PIECE_B_NAME) ||
        output_is_named(PIECE_C_NAME))
        fail(stderr, OPEN_FAILED);

    // Progress numbers end no line, so a terminal would not show them until
    // the next message unless standard output is unbuffered there.
    if (is_terminal(stdout))
        std::setvbuf(stdout, nullptr, _IONBF, 0);

    // The pieces are opened first, so that a missing one leaves an existing
    // stock.dbf untouched.
    std::FILE* const piece_a = std::fopen(PIECE_A_NAME, "rb");
    std::FILE* const piece_b = piece_a ? std::fopen(PIECE_B_NAME, "rb") : nullptr;
    std::FILE* const piece_c = piece_b ? std::fopen(PIECE_C_NAME, "rb") : nullptr;
    std::FILE* const target = piece_c ? open_target(TARGET_NAME) : nullptr;
    if (target == nullptr)
        fail(stdout, OPEN_FAILED);
    // The names were checked above; the open files are checked again in
    // case a name changed in between.
    if (output_is(target) || output_is(piece_a) || output_is(piece_b) || output_is(piece_c))
        fail(stderr, OPEN_FAILED);
    // The target is emptied only while this run alone holds it, while the
    // pieces it opened are still there (another run may have rebuilt the
    // file from them and deleted them meanwhile), and once it is known not
    // to be one of the pieces under another name: emptying it then would
    // destroy that piece.
    if (!lock_file(target) || is_deleted(piece_a) || is_deleted(piece_b) || is_deleted(piece_c) ||
        same_file(target, piece_a) || same_file(target, piece_b) || same_file(target, piece_c) ||
        !empty_file(target))
        fail(stdout, OPEN_FAILED);

    append_piece(PIECE_A_NAME, piece_a, target, bytes_copied);
    const std::int64_t size_a = bytes_copied;
    append_piece(PIECE_B_NAME, piece_b, target, bytes_copied);
    const std::int64_t size_b = bytes_copied - size_a;
    append_piece(PIECE_C_NAME, piece_c, target, bytes_copied);
    const std::int64_t size_c = bytes_copied - size_a - size_b;

    // The pieces go away below, so the rebuilt file must first be on stable
    // storage, directory entry included: otherwise a power cut could leave
    // neither.
    const bool target_durable = sync_file(target);
    if (std::fclose(target) != 0 || !target_durable || !sync_directory_of(TARGET_NAME))
        fail(stdout, WRITE_FAILED);

    std::fputs(SUCCEEDED, stdout);
    // A piece that cannot be deleted stays; the rebuilt file is complete
    // anyway. The lock on stock.dbf lasts until the process ends, past the
    // last deletion, so no other run can empty it before then.
    delete_piece(PIECE_A_NAME, piece_a, size_a);
    delete_piece(PIECE_B_NAME, piece_b, size_b);
    delete_piece(PIECE_C_NAME, piece_c, size_c);
    std::exit(EXIT_SUCCESS);
}

// Any command-line arguments are ignored.
int main()
{
    reconstruct_stock();
}
