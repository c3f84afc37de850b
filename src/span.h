// How many bytes each call of the copy asks for. A span ends on a multiple
// of PROGRESS_INTERVAL, where its numbers are printed; its length follows
// the copy's speed, so that on slow storage a number still shows every
// tenth of a second or so, and where the kernel clones extents instead of
// copying bytes a whole piece goes in a handful of calls.
#ifndef RESTOCK_SPAN_H
#define RESTOCK_SPAN_H

#include <cstdint>

#include "progress.h"

const std::int64_t FIRST_SPAN = 32 * PROGRESS_INTERVAL;   // 1 MiB
const std::int64_t LONGEST_SPAN = std::int64_t{1} << 30;  // 1 GiB
const std::int64_t SHORTEST_SPAN = PROGRESS_INTERVAL;
const std::int64_t QUICK_SPAN_NANOSECONDS = 20000000;  // 20 ms
const std::int64_t SLOW_SPAN_NANOSECONDS = 80000000;   // 80 ms

// The span after one of length `span` that took `nanoseconds` and moved all
// it asked for, or not (a count cut short says nothing of the speed): twice
// as long after a full quick one, half as long after a slow one, else the
// same.
std::int64_t next_span(std::int64_t span, bool moved_all, std::int64_t nanoseconds);

#endif
