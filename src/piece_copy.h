// The copy of one piece: its pace, in the kernel or through a buffer, the
// read-ahead, the progress numbers, and the checks that the piece was the
// finished file it seemed.
#ifndef RESTOCK_PIECE_COPY_H
#define RESTOCK_PIECE_COPY_H

#include <cstdint>
#include <cstdio>

#include "os.h"

// What the target lets the copy of a piece do.
struct TargetWays {
    bool keeps_holes;  // an ordinary file: what is passed over stays a hole
    // A whole piece may go in one clone, where the store shares extents: no
    // terminal shows the numbers as they come, and one clone of a piece in
    // many fragments takes a while.
    bool one_clone;
    // The numbers show on a terminal as they come: a call that stays long
    // on slow storage is cut short, so that none waits long for them.
    bool watched;
};

void append_piece(const char* name, std::FILE* piece, const FileSnapshot& opened, std::FILE* target,
                  const TargetWays& ways, std::int64_t& bytes_copied);

#endif
