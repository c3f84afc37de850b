#include "progress.h"

#include <charconv>
#include <cstdio>

// The numbers are formatted here and written this many bytes at a time: on
// a terminal, where standard output is unbuffered, a write for each number
// would cost more than the copy.
static const std::size_t NUMBERS_BUFFER_SIZE = 16384;
static char numbers[NUMBERS_BUFFER_SIZE];

// A block loop sees the total at the end of every block of a piece and at
// the piece's end. In a piece that begins on a multiple of the block size,
// the block ends are the multiples of the block size, so every multiple of
// the interval that the total passes is seen. In a piece that begins off
// them, no block end is on such a multiple, and only the piece's end can
// land on the interval.
void print_due_progress(std::int64_t piece_start, std::int64_t before, std::int64_t after, bool piece_ended)
{
    const std::size_t room_for_one = 24;  // 19 digits, a sign and a blank
    std::size_t used = 0;
    const auto add = [&used](std::int64_t total) {
        // The last byte is kept for the blank.
        char* const digits_end = std::to_chars(numbers + used, numbers + NUMBERS_BUFFER_SIZE - 1, total).ptr;
        *digits_end = ' ';
        used = static_cast<std::size_t>(digits_end + 1 - numbers);
        if (used > NUMBERS_BUFFER_SIZE - room_for_one) {
            std::fwrite(numbers, 1, used, stdout);
            used = 0;
        }
    };
    if (piece_start % COPY_BLOCK_SIZE == 0) {
        for (std::int64_t total = (before / PROGRESS_INTERVAL + 1) * PROGRESS_INTERVAL; total <= after;
             total += PROGRESS_INTERVAL)
            add(total);
    } else if (piece_ended && after > piece_start && after % PROGRESS_INTERVAL == 0) {
        add(after);
    }
    if (used > 0)
        std::fwrite(numbers, 1, used, stdout);
}
