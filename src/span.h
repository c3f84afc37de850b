// How many bytes each call of the copy asks for. A span ends on a multiple
// of PROGRESS_INTERVAL, where its numbers are printed; its length follows
// the throughput of the piece's recent calls, so that a span takes about
// SPAN_NANOSECONDS: on slow storage a number still shows within a fraction
// of a second, and where the kernel clones extents instead of copying bytes
// a whole piece goes in a handful of calls.
#ifndef RESTOCK_SPAN_H
#define RESTOCK_SPAN_H

#include <cstdint>

#include "progress.h"

const std::int64_t FIRST_SPAN = 4 * PROGRESS_INTERVAL;    // 128 KiB: each piece starts small
const std::int64_t LONGEST_SPAN = std::int64_t{1} << 30;  // 1 GiB
// 64 KiB: a shorter call gains a store that charges for each request (the
// kernel asks a FUSE store for 64 KiB at a time) no time, only requests.
const std::int64_t SHORTEST_SPAN = 2 * PROGRESS_INTERVAL;
const std::int64_t SPAN_NANOSECONDS = 50000000;  // 50 ms
// A span this long is copied at 160 MB/s or more: the storage is fast.
const std::int64_t FAST_SPAN = 8 << 20;
// From one call to the next a span grows at most this many times over, and
// shrinks at most by half.
const std::int64_t MOST_GROWTH = 8;
// Nor is a span longer than this many times what the piece has moved so
// far: a store may give its first bytes at once (a cache, a throttle's
// first allowance) and only then show its pace.
const std::int64_t MOST_AHEAD = 4;

// The pace of one piece's copy.
struct Pace {
    std::int64_t span;  // what the next call asks for
    // The bytes and the time of the piece's recent calls, each older call
    // weighing a quarter less than the one after it.
    std::int64_t bytes;
    std::int64_t nanoseconds;
    // No span shorter than this: a shorter one took about as long.
    std::int64_t shortest;
    // The span of the last call that moved all it asked for, and how long
    // that call took.
    std::int64_t last_span;
    std::int64_t last_nanoseconds;
    std::int64_t moved;  // all that the piece has moved
};

const Pace FIRST_PACE = {FIRST_SPAN, 0, 0, SHORTEST_SPAN, 0, 0, 0};

// The pace after a call that asked for `asked` bytes, moved `moved` of them
// and took `nanoseconds`. A call cut short says nothing of how much more
// could have gone, so it never makes the span grow; a shorter span that was
// still slow and took about as long as the longer one before it shows a
// store bound by its cost per request, and the span no longer shrinks.
Pace next_pace(const Pace& pace, std::int64_t asked, std::int64_t moved, std::int64_t nanoseconds);

#endif
