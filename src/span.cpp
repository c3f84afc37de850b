#include "span.h"

#include <algorithm>

Pace next_pace(const Pace& pace, std::int64_t asked, std::int64_t moved, std::int64_t nanoseconds)
{
    Pace next = pace;
    next.bytes = pace.bytes - pace.bytes / 4 + moved;
    next.nanoseconds = pace.nanoseconds - pace.nanoseconds / 4 + nanoseconds;
    const bool moved_all = moved == asked;
    if (moved_all) {
        if (pace.span < pace.last_span && nanoseconds > SPAN_NANOSECONDS &&
            4 * nanoseconds >= 3 * pace.last_nanoseconds)
            next.shortest = std::max(pace.shortest, pace.last_span);
        next.last_span = pace.span;
        next.last_nanoseconds = nanoseconds;
    }
    // What the recent throughput moves in the time aimed at.
    const double aimed = next.nanoseconds == 0 ? static_cast<double>(LONGEST_SPAN)
                                               : static_cast<double>(next.bytes) * SPAN_NANOSECONDS /
                                                     static_cast<double>(next.nanoseconds);
    const std::int64_t most = moved_all ? pace.span * MOST_GROWTH : pace.span;
    std::int64_t span = aimed >= static_cast<double>(most) ? most : static_cast<std::int64_t>(aimed);
    span = std::max(span, pace.span / 2) / PROGRESS_INTERVAL * PROGRESS_INTERVAL;
    next.span = std::min(std::max({span, SHORTEST_SPAN, next.shortest}), LONGEST_SPAN);
    return next;
}
