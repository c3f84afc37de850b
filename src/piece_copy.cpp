#include "piece_copy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "guards.h"
#include "names.h"
#include "progress.h"
#include "report.h"
#include "span.h"
#include "transcript.h"

// Room for one read of the copy through a buffer: the largest span a slow
// store is given.
static const std::size_t MOVE_BUFFER_SIZE = 131072;
static unsigned char move_buffer[MOVE_BUFFER_SIZE];

// How long a call of the copy may take where the numbers are watched: four
// times what a span aims at, well within the half second a watcher waits.
static const std::int64_t CALL_TIME_LIMIT = 4 * SPAN_NANOSECONDS;

// Where the data being copied ends, for a piece whose holes are not known.
static const std::int64_t NO_HOLE_SEEN = INT64_MAX;

enum MoveFailure { MOVE_DONE, MOVE_READ_FAILED, MOVE_WRITE_FAILED };

// What one move did: the bytes that reached the target, and whether it
// stopped on a failure after them.
struct Moved {
    std::int64_t bytes;
    MoveFailure failure;
};

// Moves one buffer's worth: a read, then writes until all that was read has
// reached the target or a write fails.
static Moved move_through_buffer(int from, int to, std::int64_t count)
{
    const std::size_t share = count < static_cast<std::int64_t>(MOVE_BUFFER_SIZE)
                                  ? static_cast<std::size_t>(count)
                                  : MOVE_BUFFER_SIZE;
    const std::int64_t got = read_some(from, move_buffer, share);
    if (got < 0)
        return {0, MOVE_READ_FAILED};
    std::int64_t written = 0;
    while (written < got) {
        const std::int64_t put =
            write_some(to, move_buffer + written, static_cast<std::size_t>(got - written));
        if (put < 0)
            return {written, MOVE_WRITE_FAILED};
        written += put;
    }
    return {written, MOVE_DONE};
}

// Moves up to `count` bytes of the piece: inside the kernel while it takes
// them for this pair of files, through the buffer from the first time it
// does not, which clears `in_kernel` for the rest of the piece. The bytes
// moved are 0 at the piece's end.
static Moved move_bytes(std::FILE* from, std::FILE* to, std::int64_t count, bool& in_kernel)
{
    std::int64_t moved = 0;
    if (in_kernel && move_in_kernel(from, to, count, moved))
        return {moved, MOVE_DONE};
    in_kernel = false;
    return move_through_buffer(descriptor_of(from), descriptor_of(to), count);
}

// Moves the next span. Where the numbers are watched, the move's calls run
// under a time limit, and no other call of the run meets its signal.
static Moved move_span(std::FILE* piece, std::FILE* target, std::int64_t asked, bool watched, bool& in_kernel)
{
    if (watched)
        limit_call_time(CALL_TIME_LIMIT);
    const Moved moved = move_bytes(piece, target, asked, in_kernel);
    if (watched)
        limit_call_time(0);
    return moved;
}

// Where the store shares extents, one clone takes the whole piece at the
// place its copy begins, and both files are moved past it; the copy that
// follows only confirms the piece's end. A store refuses to clone what is
// no ordinary file, on either side, and a piece that would begin within one
// of its blocks: the copy then goes in spans.
static void clone_whole_piece(const char* name, std::FILE* piece, const FileSnapshot& opened,
                              std::FILE* target, std::int64_t& bytes_copied)
{
    if (!clone_whole(piece, target, bytes_copied))
        return;
    if (!pass_over(target, opened.size))
        fail_writing(TARGET_NAME, system_reason());
    if (!pass_over(piece, opened.size))
        fail_reading(name, system_reason());
    bytes_copied += opened.size;
    print_due_progress(bytes_copied - opened.size, bytes_copied - opened.size, bytes_copied, false);
}

// Passes over the hole where the piece's copy stands, if one begins there,
// in the piece and in the target alike, and prints the numbers due for it
// as if its zeros had been copied. Returns where the data after it ends,
// within the piece, or NO_HOLE_SEEN when the system cannot tell: the rest
// is then copied as data. `ends_in_hole` tells of a hole up to the piece's
// end, which leaves the target's length to be set.
static std::int64_t pass_hole(const char* name, std::FILE* piece, std::FILE* target, std::int64_t piece_start,
                              std::int64_t& bytes_copied, bool& ends_in_hole)
{
    const std::int64_t at = bytes_copied - piece_start;
    DataRange data;
    const DataLookup found = find_data(piece, at, data);
    if (found == DATA_LOST)
        fail_reading(name, system_reason());
    if (found == DATA_UNKNOWN)
        return NO_HOLE_SEEN;
    if (data.start > at) {
        if (!pass_over(target, data.start - at))
            fail_writing(TARGET_NAME, system_reason());
        bytes_copied += data.start - at;
        print_due_progress(piece_start, bytes_copied - (data.start - at), bytes_copied, false);
        ends_in_hole = data.start == data.end;
    }
    return data.end;
}

// Where the numbers are watched, what the cache holds of the piece is
// looked at before each call: a read that the store has begun cannot be cut
// short, so one call that asks a slow store for much keeps the numbers back
// however the time limit stands. A call asks for no more bytes that are not
// in the cache than the store has shown it moves in the time a span aims
// at: the pace of those bytes alone, which starts small, as a piece does,
// and is learnt only from calls that met such bytes.
struct CacheWatch {
    Pace uncached_pace;
    std::int64_t not_cached;  // of the bytes asked for, or -1 where not known
};

// Looks at the cache for one call, at most.
const std::int64_t MOST_LOOKS = 6;

// The first `count` bytes from the running total `total` on, at least one
// interval, cut where the total lands on a multiple of the interval.
static std::int64_t cut_on_interval(std::int64_t total, std::int64_t count)
{
    return (total + count) / PROGRESS_INTERVAL * PROGRESS_INTERVAL - total;
}

// Cuts the `asked` bytes from the running total `total`, at `at` in the
// piece, to as many as hold no more than that pace allows of what the cache
// lacks, as far as the system tells: the longest found by halving between a
// length known to hold no more (the allowance itself) and one known to hold
// more. They still end on a multiple of the interval.
static std::int64_t asked_within_cache(std::FILE* piece, std::int64_t at, std::int64_t piece_size,
                                       std::int64_t total, std::int64_t asked, CacheWatch& watch)
{
    // Past the piece's end the cache lacks nothing.
    watch.not_cached = 0;
    if (at >= piece_size)
        return asked;
    const std::int64_t left = piece_size - at;
    const std::int64_t allowed = watch.uncached_pace.span;
    watch.not_cached = bytes_not_in_cache(piece, at, std::min(asked, left));
    if (watch.not_cached <= allowed)
        return asked;
    std::int64_t fits = cut_on_interval(total, allowed);
    std::int64_t fits_lacking = -1;
    std::int64_t too_long = std::min(asked, left);
    for (std::int64_t look = 2; look < MOST_LOOKS && too_long - fits > PROGRESS_INTERVAL; ++look) {
        const std::int64_t middle = cut_on_interval(total, (fits + too_long) / 2);
        const std::int64_t lacking = bytes_not_in_cache(piece, at, std::min(middle, left));
        if (lacking <= allowed) {
            fits = middle;
            fits_lacking = lacking;
        } else {
            too_long = middle;
        }
    }
    watch.not_cached = fits_lacking >= 0 ? fits_lacking : bytes_not_in_cache(piece, at, std::min(fits, left));
    return fits;
}

// Learns the pace of the bytes not in the cache from a call that moved
// `moved` of the `asked` bytes, in `nanoseconds`.
static void note_uncached_pace(CacheWatch& watch, std::int64_t asked, std::int64_t moved,
                               std::int64_t nanoseconds)
{
    if (watch.not_cached <= 0)
        return;
    watch.uncached_pace =
        next_pace(watch.uncached_pace, watch.not_cached, watch.not_cached * moved / asked, nanoseconds);
}

// Once the copy has reached the piece's end: a piece cut short or grown
// while it was copied, one that another program still writes, or one whose
// size was never its length, is no finished file. A hole at the piece's end
// leaves the target's length to be set.
static void finish_piece(const char* name, std::FILE* piece, const FileSnapshot& opened, std::FILE* target,
                         std::int64_t piece_start, std::int64_t bytes_copied, bool ends_in_hole)
{
    FileSnapshot now;
    if (!take_snapshot(piece, now))
        fail_reading(name, system_reason());
    if (!is_unchanged(opened, now) || (opened.regular && bytes_copied - piece_start != opened.size))
        fail_reading(name, CHANGED_WHILE_COPIED);
    if (is_written_elsewhere(piece))
        fail_reading(name, WRITTEN_ELSEWHERE);
    if (ends_in_hole && !set_length(target, bytes_copied))
        fail_writing(TARGET_NAME, system_reason());
    print_due_progress(piece_start, bytes_copied, bytes_copied, true);
}

// Appends the whole of one piece to the target, printing the running total
// where a loop of COPY_BLOCK_SIZE-byte blocks would see it land on a
// multiple of PROGRESS_INTERVAL. Ends the process with status 1 when the
// piece cannot be read, has changed since it was opened, or the target
// cannot be written; the numbers due for the bytes that reached the target
// come first.
void append_piece(const char* name, std::FILE* piece, const FileSnapshot& opened, std::FILE* target,
                  const TargetWays& ways, std::int64_t& bytes_copied)
{
    // Everything printed before a piece's copy is written out as it begins,
    // so that a run stopped in the copy has told how far it came.
    print(naming(LINE_END "switching to ", name, LINE_END));
    write_out_transcript();

    const std::int64_t piece_start = bytes_copied;
    if (ways.one_clone)
        clone_whole_piece(name, piece, opened, target, bytes_copied);
    bool in_kernel = true;
    // Each piece starts small, as it may lie on slower storage than the
    // last, and without the system reading far ahead: on slow storage what
    // it reads ahead arrives all at once, late, and the numbers wait for it.
    // While the copy is plainly fast, the system reads ahead again; where
    // the cache is looked at, only while what it lacks comes fast, since
    // reading ahead over what it holds gains nothing and may read on into
    // slow storage.
    Pace pace = FIRST_PACE;
    read_far_ahead(piece, false);
    bool reading_far_ahead = false;
    bool last_call_slow = false;
    CacheWatch cache = {FIRST_PACE, -1};
    // Holes are kept only in an ordinary file: a device would keep what it
    // held before where they are passed over, a pipe cannot pass over. Only
    // an ordinary piece has a size to look for them below.
    std::int64_t data_end = ways.keeps_holes ? 0 : NO_HOLE_SEEN;
    bool ends_in_hole = false;
    for (;;) {
        if (bytes_copied - piece_start == data_end && data_end < opened.size)
            data_end = pass_hole(name, piece, target, piece_start, bytes_copied, ends_in_hole);
        const std::int64_t at = bytes_copied - piece_start;
        std::int64_t asked = pace.span - bytes_copied % PROGRESS_INTERVAL;
        // A span stops where a hole begins.
        if (at < data_end && data_end < opened.size)
            asked = std::min(asked, data_end - at);
        if (ways.watched)
            asked = asked_within_cache(piece, at, opened.size, bytes_copied, asked, cache);
        // Where the cache is looked at, the pace of what it lacks decides.
        const std::int64_t pace_ahead = cache.not_cached < 0 ? pace.span : cache.uncached_pace.span;
        const bool fast = pace_ahead >= FAST_SPAN && !last_call_slow;
        if (fast != reading_far_ahead) {
            read_far_ahead(piece, fast);
            reading_far_ahead = fast;
        }
        const std::int64_t started = monotonic_nanoseconds();
        const Moved moved = move_span(piece, target, asked, ways.watched, in_kernel);
        const char* const failure_reason = moved.failure == MOVE_DONE ? nullptr : system_reason();
        const std::int64_t took = monotonic_nanoseconds() - started;
        pace = next_pace(pace, asked, moved.bytes, took);
        note_uncached_pace(cache, asked, moved.bytes, took);
        last_call_slow = took >= CALL_TIME_LIMIT;
        bytes_copied += moved.bytes;
        print_due_progress(piece_start, bytes_copied - moved.bytes, bytes_copied, false);
        if (moved.failure == MOVE_READ_FAILED)
            fail_reading(name, failure_reason);
        if (moved.failure == MOVE_WRITE_FAILED)
            fail_writing(TARGET_NAME, failure_reason);
        if (moved.bytes == 0) {
            finish_piece(name, piece, opened, target, piece_start, bytes_copied, ends_in_hole);
            return;
        }
    }
}
