#include "span.h"

#include <algorithm>

// A store that charges for each byte takes a shorter span in its share of
// the time; one that charges for each request takes it in about the whole
// time. "About as long" is nearer the second: at least halfway from the
// share to the whole (three quarters of the time for half the length).
static bool took_about_as_long(std::int64_t span, std::int64_t nanoseconds, std::int64_t longer_span,
                               std::int64_t longer_nanoseconds)
{
    const double share = static_cast<double>(span) / static_cast<double>(longer_span);
    return static_cast<double>(nanoseconds) >= static_cast<double>(longer_nanoseconds) * (1 + share) / 2;
}

Pace next_pace(const Pace& pace, std::int64_t asked, std::int64_t moved, std::int64_t nanoseconds)
{
    Pace next = pace;
    next.bytes = pace.bytes - pace.bytes / 4 + moved;
    next.nanoseconds = pace.nanoseconds - pace.nanoseconds / 4 + nanoseconds;
    next.moved = pace.moved + moved;
    const bool moved_all = moved == asked;
    if (moved_all) {
        if (pace.span < pace.last_span && nanoseconds > SPAN_NANOSECONDS &&
            took_about_as_long(pace.span, nanoseconds, pace.last_span, pace.last_nanoseconds))
            next.shortest = std::max(pace.shortest, pace.last_span);
        next.last_span = pace.span;
        next.last_nanoseconds = nanoseconds;
    }
    // What the recent throughput moves in the time aimed at.
    const double aimed = next.nanoseconds == 0 ? static_cast<double>(LONGEST_SPAN)
                                               : static_cast<double>(next.bytes) * SPAN_NANOSECONDS /
                                                     static_cast<double>(next.nanoseconds);
    const std::int64_t most =
        moved_all ? std::min(pace.span * MOST_GROWTH, next.moved * MOST_AHEAD) : pace.span;
    std::int64_t span = aimed >= static_cast<double>(most) ? most : static_cast<std::int64_t>(aimed);
    span = std::max(span, pace.span / 2) / PROGRESS_INTERVAL * PROGRESS_INTERVAL;
    next.span = std::min(std::max({span, SHORTEST_SPAN, next.shortest}), LONGEST_SPAN);
    return next;
}
