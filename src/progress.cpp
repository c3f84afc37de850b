#include "progress.h"

#include <cinttypes>
#include <cstdio>

// A block loop sees the total at the end of every block of a piece and at
// the piece's end. In a piece that begins on a multiple of the block size,
// the block ends are the multiples of the block size, so every multiple of
// the interval that the total passes is seen. In a piece that begins off
// them, no block end is on such a multiple, and only the piece's end can
// land on the interval.
void print_due_progress(std::int64_t piece_start, std::int64_t before, std::int64_t after, bool piece_ended)
{
    if (piece_start % COPY_BLOCK_SIZE == 0) {
        for (std::int64_t total = (before / PROGRESS_INTERVAL + 1) * PROGRESS_INTERVAL; total <= after;
             total += PROGRESS_INTERVAL)
            std::printf("%" PRId64 " ", total);
    } else if (piece_ended && after > piece_start && after % PROGRESS_INTERVAL == 0) {
        std::printf("%" PRId64 " ", after);
    }
}
