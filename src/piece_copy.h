// The copy of one piece: its pace, in the kernel or through a buffer, the
// read-ahead, the write-behind, the progress numbers, and the checks that
// the piece was the finished file it seemed.
#ifndef RESTOCK_PIECE_COPY_H
#define RESTOCK_PIECE_COPY_H

#include <cstdint>
#include <cstdio>

#include "os.h"
#include "span.h"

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

// The writeback of what the copy wrote, started after each call and waited
// for up to a window behind, so that the bytes leave the cache at the
// store's pace and the numbers follow them. The window is what the store
// has shown it writes back in the time a span aims at: the pace of the
// writeback waited for, which starts small, as a piece does.
struct WriteBehind {
    Pace pace;
    std::int64_t started;  // the target's writeback is started up to here
    std::int64_t waited;   // and has been waited for up to here
    bool refused;          // the system refused it once: it is not asked again
};

// Where the copy into the target stands, from one piece to the next.
struct TargetCopy {
    std::int64_t bytes_copied;
    // The target's length falls short of bytes_copied: a hole was passed
    // over at its end, and no write has come after it. The length is set
    // once, after the last piece.
    bool ends_short;
    WriteBehind behind;
};

const TargetCopy NOTHING_COPIED = {0, false, {FIRST_PACE, 0, 0, false}};

void append_piece(const char* name, std::FILE* piece, const FileSnapshot& opened, std::FILE* target,
                  const TargetWays& ways, bool last_piece, TargetCopy& copied);

#endif
