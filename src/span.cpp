#include "span.h"

std::int64_t next_span(std::int64_t span, bool moved_all, std::int64_t nanoseconds)
{
    if (nanoseconds > SLOW_SPAN_NANOSECONDS)
        return span / 2 < SHORTEST_SPAN ? SHORTEST_SPAN : span / 2;
    if (moved_all && nanoseconds < QUICK_SPAN_NANOSECONDS)
        return span * 2 > LONGEST_SPAN ? LONGEST_SPAN : span * 2;
    return span;
}
