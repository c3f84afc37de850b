// The progress numbers: the running total of bytes copied, printed where a
// loop of COPY_BLOCK_SIZE-byte blocks would see it land on a multiple of
// PROGRESS_INTERVAL.
#ifndef RESTOCK_PROGRESS_H
#define RESTOCK_PROGRESS_H

#include <cstdint>

const std::int64_t COPY_BLOCK_SIZE = 512;
const std::int64_t PROGRESS_INTERVAL = 32768;  // 64 blocks

// Prints the totals due while the running total went from `before` to
// `after` inside a piece that began at the total `piece_start`, each
// followed by a blank; `piece_ended` says that `after` is the piece's end.
void print_due_progress(std::int64_t piece_start, std::int64_t before, std::int64_t after, bool piece_ended);

#endif
