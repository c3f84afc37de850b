#include "progress.h"

#include <cinttypes>
#include <cstdio>

// A block loop sees the total at the end of every block of a piece and at
// the piece's end. In a piece that begins on a multiple of the block size,
// the block ends are the multiples of the block size, so every multiple of
// the interval that the total passes is seen. In a piece that begins off
// them, no block end is on such a multiple, and only the piece's end can
// land on the interval.
//
// The numbers of one call go out in one write: on a terminal, where
// standard output is unbuffered, a write for each would cost more than the
// copy.
void print_due_progress(std::int64_t piece_start, std::int64_t before, std::int64_t after, bool piece_ended)
{
    char numbers[1024];
    const std::size_t room_for_one = 32;  // "%" PRId64 " " takes at most 21
    std::size_t used = 0;
    const auto add = [&](std::int64_t total) {
        used += static_cast<std::size_t>(
            std::snprintf(numbers + used, sizeof numbers - used, "%" PRId64 " ", total));
        if (used > sizeof numbers - room_for_one) {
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
