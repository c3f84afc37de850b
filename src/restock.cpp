// restock: rebuilds stock.dbf in the current directory from its three pieces,
// stocka.dbf, stockb.dbf and stockc.dbf, joined byte for byte in that order,
// and deletes the pieces once the rebuilt file is safely on disk.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "os.h"

const std::size_t COPY_BLOCK_SIZE = 512;
const std::int64_t PROGRESS_INTERVAL = 32768;
// Stream buffers far larger than the default cut the system calls per byte
// copied; the sizes are the fastest measured that keep the tool small.
const std::size_t PIECE_BUFFER_SIZE = 65536;    // 64 KiB
const std::size_t TARGET_BUFFER_SIZE = 262144;  // 256 KiB

const char TARGET_NAME[] = "stock.dbf";
const char PIECE_A_NAME[] = "stocka.dbf";
const char PIECE_B_NAME[] = "stockb.dbf";
const char PIECE_C_NAME[] = "stockc.dbf";

const char OPEN_FAILED[] = "fopen failed.\n";
const char WRITE_FAILED[] = "\n*** Error writing to STOCK.DBF *** \n";
const char SUCCEEDED[] = "\n*** Successful reconstruction of STOCK.DBF *** \n";

// Appends the whole of one piece to the target, printing the running total
// whenever it lands on a multiple of PROGRESS_INTERVAL. Ends the process with
// status 1 when the piece cannot be read or the target cannot be written.
void append_piece(const char* name, std::FILE* piece, std::FILE* target, std::int64_t& bytes_copied)
{
    std::printf("\nswitching to %s\n", name);

    unsigned char block[COPY_BLOCK_SIZE];
    std::size_t n;
    while ((n = read_bytes(block, COPY_BLOCK_SIZE, piece)) > 0) {
        bytes_copied += static_cast<std::int64_t>(n);
        if (bytes_copied % PROGRESS_INTERVAL == 0)
            std::printf("%" PRId64 " ", bytes_copied);
        if (write_bytes(block, n, target) != n) {
            std::fputs(WRITE_FAILED, stdout);
            std::exit(EXIT_FAILURE);
        }
    }
    // A short read is the end of the piece only if the stream saw no error.
    if (std::ferror(piece)) {
        std::printf("\n*** Error reading %s *** \n", name);
        std::exit(EXIT_FAILURE);
    }
    // Flushing here makes a failed write show before the next piece starts,
    // however much of this piece the target's buffer still held.
    if (std::fflush(target) != 0) {
        std::fputs(WRITE_FAILED, stdout);
        std::exit(EXIT_FAILURE);
    }
}

[[noreturn]] void reconstruct_stock()
{
    std::int64_t bytes_copied = 0;

    // Progress numbers end no line, so a terminal would not show them until
    // the next message unless standard output is unbuffered there.
    if (is_terminal(stdout))
        std::setvbuf(stdout, nullptr, _IONBF, 0);

    // The pieces are opened first, so that a missing one leaves an existing
    // stock.dbf untouched.
    std::FILE* const piece_a = std::fopen(PIECE_A_NAME, "rb");
    std::FILE* const piece_b = piece_a ? std::fopen(PIECE_B_NAME, "rb") : nullptr;
    std::FILE* const piece_c = piece_b ? std::fopen(PIECE_C_NAME, "rb") : nullptr;
    // The target is opened without truncating it and emptied only once it is
    // known not to be one of the pieces under another name: emptying it then
    // would destroy that piece, and deleting the pieces would lose it for good.
    std::FILE* const target = piece_c ? std::fopen(TARGET_NAME, "ab") : nullptr;
    if (target == nullptr || same_file(target, piece_a) || same_file(target, piece_b) ||
        same_file(target, piece_c) || !empty_file(target)) {
        std::fputs(OPEN_FAILED, stdout);
        std::exit(EXIT_FAILURE);
    }

    // Static, so that the tool allocates nothing of its own.
    static char piece_a_buffer[PIECE_BUFFER_SIZE];
    static char piece_b_buffer[PIECE_BUFFER_SIZE];
    static char piece_c_buffer[PIECE_BUFFER_SIZE];
    static char target_buffer[TARGET_BUFFER_SIZE];
    std::setvbuf(piece_a, piece_a_buffer, _IOFBF, PIECE_BUFFER_SIZE);
    std::setvbuf(piece_b, piece_b_buffer, _IOFBF, PIECE_BUFFER_SIZE);
    std::setvbuf(piece_c, piece_c_buffer, _IOFBF, PIECE_BUFFER_SIZE);
    std::setvbuf(target, target_buffer, _IOFBF, TARGET_BUFFER_SIZE);

    append_piece(PIECE_A_NAME, piece_a, target, bytes_copied);
    append_piece(PIECE_B_NAME, piece_b, target, bytes_copied);
    append_piece(PIECE_C_NAME, piece_c, target, bytes_copied);

    // Every byte has been read and checked; closing a piece cannot lose any.
    std::fclose(piece_a);
    std::fclose(piece_b);
    std::fclose(piece_c);
    // The pieces go away below, so the rebuilt file must first be on stable
    // storage, directory entry included: otherwise a power cut could leave
    // neither.
    const bool target_durable = sync_file(target);
    if (std::fclose(target) != 0 || !target_durable || !sync_current_directory()) {
        std::fputs(WRITE_FAILED, stdout);
        std::exit(EXIT_FAILURE);
    }

    std::fputs(SUCCEEDED, stdout);
    // A piece that cannot be deleted stays; the rebuilt file is complete anyway.
    std::remove(PIECE_A_NAME);
    std::remove(PIECE_B_NAME);
    std::remove(PIECE_C_NAME);
    std::exit(EXIT_SUCCESS);
}

// Any command-line arguments are ignored.
int main()
{
    reconstruct_stock();
}
