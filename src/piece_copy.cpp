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

// The most that the copy writes ahead of the writeback it has waited for:
// enough that the store is never idle between two calls on a fast disk.
static const std::int64_t MOST_WRITTEN_AHEAD = std::int64_t{64} << 20;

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

// Starts the writeback of what a call wrote, from `from` to `to`, and waits
// for the writeback of all but the window behind `to`: the copy goes on no
// faster than the store takes the bytes, and a number is printed once all
// but the window before it is on its way. The run's first call waits for
// its own bytes, as the store's pace is not known before. Where the system
// writes back the whole file (Windows), the wait covers the window too, and
// the next wait comes once a window's worth lies past it. Returns the bytes
// that the wait wrote back. A refusal (a pipe, a device, a store that
// cannot) ends the write-behind for the run; the final sync then writes
// what is left, as it would have.
// What the store has shown it writes back in the time a span aims at, up
// to the cap.
static std::int64_t writeback_window(const WriteBehind& behind)
{
    return std::min(behind.pace.span, MOST_WRITTEN_AHEAD);
}

static std::int64_t write_behind(WriteBehind& behind, std::FILE* target, std::int64_t from, std::int64_t to)
{
    if (behind.refused || to == from)
        return 0;
    const std::int64_t window = behind.started == 0 ? 0 : writeback_window(behind);
    const std::int64_t waited = behind.waited;
    const std::int64_t wanted = to - window;
    behind.started = to;
    std::int64_t reached = start_writeback(target, from, to - from) ? waited : -1;
    if (reached >= 0 && wanted > waited)
        reached = wait_for_writeback(target, waited, wanted - waited, to);
    behind.refused = reached < 0;
    behind.waited = std::max(waited, reached);
    return behind.waited - waited;
}

// Learns the store's pace from `count` bytes whose writeback took
// `nanoseconds` to wait for.
static void note_writeback_pace(WriteBehind& behind, std::int64_t count, std::int64_t nanoseconds)
{
    if (count > 0)
        behind.pace = next_pace(behind.pace, count, count, nanoseconds);
}

// Nor does a call write more than the window ahead of the writeback: a
// store may take its first bytes at once, as a throttle gives its first
// allowance, and only then show its pace. The window's cap holds here too,
// else on a fast store one call would write up to a whole span (1 GiB) on
// top of the window before its wait.
static std::int64_t within_writeback(const WriteBehind& behind, std::int64_t asked)
{
    return behind.refused ? asked : std::min(asked, writeback_window(behind));
}

// Where the store shares extents, one clone takes the whole piece at the
// place its copy begins, and both files are moved past it; the copy that
// follows only confirms the piece's end. A store refuses to clone what is
// no ordinary file, on either side, and a piece that would begin within one
// of its blocks: the copy then goes in spans.
static void clone_whole_piece(const char* name, std::FILE* piece, const FileSnapshot& opened,
                              std::FILE* target, TargetCopy& copied)
{
    if (!clone_whole(piece, target, copied.bytes_copied))
        return;
    if (!pass_over(target, opened.size))
        fail_writing(TARGET_NAME, system_reason());
    if (!pass_over(piece, opened.size))
        fail_reading(name, system_reason());
    const std::int64_t before = copied.bytes_copied;
    copied.bytes_copied += opened.size;
    copied.ends_short = false;
    print_due_progress(before, before, copied.bytes_copied, false);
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
    // Until a kernel copy has moved bytes that the cache lacked: whether it
    // read them through the cache, as a copy of bytes does, or past it, as
    // a clone does, which the cache then tells nothing of.
    bool copy_seen;
    bool looking;
};

// Looks at the cache for one call, at most.
const std::int64_t MOST_LOOKS = 6;

// The first `count` bytes from the running total `total` on, at least one
// interval, cut where the total lands on a multiple of the interval.
static std::int64_t cut_on_interval(std::int64_t total, std::int64_t count)
{
    return (total + count) / PROGRESS_INTERVAL * PROGRESS_INTERVAL - total;
}

// Two lengths of a call: one known to hold no more than the allowance of
// what the cache lacks, and what it lacks (-1 where not looked at), and one
// known to hold more.
struct CacheCut {
    std::int64_t fits;
    std::int64_t fits_lacking;
    std::int64_t too_long;
};

// The longest length that holds no more than the allowance, found by
// halving between the two, at most `reach` from `at` on.
static std::int64_t halve_on_cache(std::FILE* piece, std::int64_t at, std::int64_t reach, std::int64_t total,
                                   CacheCut cut, CacheWatch& watch)
{
    for (std::int64_t look = 2; look < MOST_LOOKS && cut.too_long - cut.fits > PROGRESS_INTERVAL; ++look) {
        const std::int64_t middle = cut_on_interval(total, (cut.fits + cut.too_long) / 2);
        const std::int64_t lacking = bytes_not_in_cache(piece, at, std::min(middle, reach));
        if (lacking <= watch.uncached_pace.span) {
            cut.fits = middle;
            cut.fits_lacking = lacking;
        } else {
            cut.too_long = middle;
        }
    }
    watch.not_cached =
        cut.fits_lacking >= 0 ? cut.fits_lacking : bytes_not_in_cache(piece, at, std::min(cut.fits, reach));
    return cut.fits;
}

// Cuts the `asked` bytes from the running total `total`, at `at` in the
// piece, to as many as hold no more than that pace allows of what the cache
// lacks, as far as the system tells; they still end on a multiple of the
// interval, or where `asked` ends. The first look reaches twice the
// allowance, no further, so that what the looks cost follows the bytes the
// call will move: where the cache lacks all of it, the allowance itself is
// the longest; where it lacks no more than the allowance, the rest of what
// was asked is looked at.
static std::int64_t asked_within_cache(std::FILE* piece, std::int64_t at, std::int64_t piece_size,
                                       std::int64_t total, std::int64_t asked, CacheWatch& watch)
{
    // Past the piece's end the cache lacks nothing.
    watch.not_cached = watch.looking ? 0 : -1;
    if (!watch.looking || at >= piece_size)
        return asked;
    const std::int64_t reach = std::min(asked, piece_size - at);
    const std::int64_t allowed = watch.uncached_pace.span;
    const std::int64_t near = std::min(cut_on_interval(total, 2 * allowed), reach);
    const std::int64_t fits = std::min(cut_on_interval(total, allowed), asked);
    const std::int64_t lacking_near = bytes_not_in_cache(piece, at, near);
    watch.not_cached = lacking_near;
    if (lacking_near > allowed)
        return halve_on_cache(piece, at, reach, total, {fits, -1, lacking_near >= near ? fits : near}, watch);
    if (near == reach)
        return asked;
    watch.not_cached = bytes_not_in_cache(piece, at, reach);
    if (watch.not_cached <= allowed)
        return asked;
    return halve_on_cache(piece, at, reach, total, {near, lacking_near, reach}, watch);
}

// After the first call of the piece that moved bytes the cache lacked,
// from `at`: where they are lacking still, the kernel's copy went past the
// cache, and it is not looked at again for the piece. A read through the
// buffer always fills it.
static void check_copy_past_cache(CacheWatch& watch, std::FILE* piece, std::int64_t at, std::int64_t moved)
{
    if (watch.copy_seen || watch.not_cached <= 0 || moved <= 0)
        return;
    watch.copy_seen = true;
    watch.looking = bytes_not_in_cache(piece, at, moved) < std::min(watch.not_cached, moved);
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

// Each piece starts without the system reading far ahead: on slow storage
// what it reads ahead arrives all at once, late, and the numbers wait for
// it. While the copy is plainly fast, and its last call was not slow, the
// system reads ahead again; where the cache is looked at, only while what
// it lacks comes fast, since reading ahead over what it holds gains nothing
// and may read on into slow storage.
struct ReadAhead {
    bool far;
    bool last_call_slow;
};

static ReadAhead begin_read_ahead(std::FILE* piece)
{
    read_far_ahead(piece, false);
    return {false, false};
}

static void keep_read_ahead(ReadAhead& ahead, std::FILE* piece, const Pace& pace, const CacheWatch& cache)
{
    const std::int64_t pace_ahead = cache.not_cached < 0 ? pace.span : cache.uncached_pace.span;
    const bool fast = pace_ahead >= FAST_SPAN && !ahead.last_call_slow;
    if (fast != ahead.far) {
        read_far_ahead(piece, fast);
        ahead.far = fast;
    }
}

// All that the copy of one piece holds from one call to the next.
struct PieceCopy {
    const char* name;
    std::FILE* piece;
    const FileSnapshot& opened;
    std::FILE* target;
    const TargetWays& ways;
    TargetCopy& copied;
    std::int64_t start;  // the running total where the piece begins
    Pace pace;
    ReadAhead ahead;
    CacheWatch cache;
    // Where the data being copied ends within the piece. Holes are kept
    // only in an ordinary file: a device would keep what it held before
    // where they are passed over, a pipe cannot pass over. Only an ordinary
    // piece has a size to look for them below.
    std::int64_t data_end;
    bool in_kernel;  // the kernel has taken the piece's bytes so far
};

static PieceCopy begin_piece(const char* name, std::FILE* piece, const FileSnapshot& opened,
                             std::FILE* target, const TargetWays& ways, TargetCopy& copied)
{
    const std::int64_t data_end = ways.keeps_holes ? 0 : NO_HOLE_SEEN;
    return {name,
            piece,
            opened,
            target,
            ways,
            copied,
            copied.bytes_copied,
            FIRST_PACE,
            {false, false},
            {FIRST_PACE, -1, false, true},
            data_end,
            true};
}

// While the system reads no further ahead than it is asked, the bytes of a
// call that go through the cache are asked for at once, before the call:
// read as the call asks for them, they would come in the kernel's small
// steps, each waiting for the last. Not before the cache has shown that the
// copy reads through it (a clone reads nothing, and the cache, if asked,
// would read what no call needs), and no more than the call asks for.
static void read_call_at_once(const PieceCopy& copy, std::int64_t asked)
{
    if (!copy.ahead.far && copy.cache.copy_seen && copy.cache.looking)
        read_soon(copy.piece, copy.copied.bytes_copied - copy.start, asked);
}

// Passes over the hole where the piece's copy stands, if one begins there,
// in the piece and in the target alike, and prints the numbers due for it
// as if its zeros had been copied. Then `data_end` is where the data after
// it ends, within the piece, or NO_HOLE_SEEN when the system cannot tell:
// the rest is then copied as data.
static void pass_hole(PieceCopy& copy)
{
    std::int64_t& total = copy.copied.bytes_copied;
    const std::int64_t at = total - copy.start;
    if (at != copy.data_end || copy.data_end >= copy.opened.size)
        return;
    DataRange data;
    const DataLookup found = find_data(copy.piece, at, data);
    if (found == DATA_LOST)
        fail_reading(copy.name, system_reason());
    copy.data_end = found == DATA_UNKNOWN ? NO_HOLE_SEEN : data.end;
    if (found == DATA_UNKNOWN || data.start == at)
        return;
    if (!pass_over(copy.target, data.start - at))
        fail_writing(TARGET_NAME, system_reason());
    total += data.start - at;
    copy.copied.ends_short = true;
    print_due_progress(copy.start, total - (data.start - at), total, false);
}

// What the next call asks for: the pace's span, within what the writeback
// allows, ending where the total lands on a multiple of the interval, or
// where a hole begins; where the numbers are watched, no more than the
// cache watch allows.
static std::int64_t next_ask(PieceCopy& copy)
{
    const std::int64_t total = copy.copied.bytes_copied;
    const std::int64_t at = total - copy.start;
    std::int64_t asked = within_writeback(copy.copied.behind, copy.pace.span) - total % PROGRESS_INTERVAL;
    if (at < copy.data_end && copy.data_end < copy.opened.size)
        asked = std::min(asked, copy.data_end - at);
    if (copy.ways.watched)
        asked = asked_within_cache(copy.piece, at, copy.opened.size, total, asked, copy.cache);
    return asked;
}

// One call of the copy: the move, and the write-behind of what it wrote.
// The time of both sets the pace, which is then the store's; the move's
// alone tells how fast the piece is read.
struct Call {
    std::int64_t asked;
    Moved moved;
    const char* failure_reason;
    std::int64_t moving;  // nanoseconds
    std::int64_t whole;
};

static Call make_call(PieceCopy& copy, std::int64_t asked)
{
    const std::int64_t started = monotonic_nanoseconds();
    const Moved moved = move_span(copy.piece, copy.target, asked, copy.ways.watched, copy.in_kernel);
    const char* const failure_reason = moved.failure == MOVE_DONE ? nullptr : system_reason();
    const std::int64_t moved_at = monotonic_nanoseconds();
    const std::int64_t from = copy.copied.bytes_copied;
    const std::int64_t waited = write_behind(copy.copied.behind, copy.target, from, from + moved.bytes);
    const std::int64_t ended = monotonic_nanoseconds();
    note_writeback_pace(copy.copied.behind, waited, ended - moved_at);
    return {asked, moved, failure_reason, moved_at - started, ended - started};
}

// Counts the call's bytes, learns from its time, prints the numbers due,
// and ends the run where it failed.
static void take_in_call(PieceCopy& copy, const Call& call)
{
    copy.pace = next_pace(copy.pace, call.asked, call.moved.bytes, call.whole);
    note_uncached_pace(copy.cache, call.asked, call.moved.bytes, call.moving);
    check_copy_past_cache(copy.cache, copy.piece, copy.copied.bytes_copied - copy.start, call.moved.bytes);
    copy.ahead.last_call_slow = call.moving >= CALL_TIME_LIMIT;
    std::int64_t& total = copy.copied.bytes_copied;
    total += call.moved.bytes;
    copy.copied.ends_short = copy.copied.ends_short && call.moved.bytes == 0;
    print_due_progress(copy.start, total - call.moved.bytes, total, false);
    if (call.moved.failure == MOVE_READ_FAILED)
        fail_reading(copy.name, call.failure_reason);
    if (call.moved.failure == MOVE_WRITE_FAILED)
        fail_writing(TARGET_NAME, call.failure_reason);
}

// Once the copy has reached the piece's end: a piece cut short or grown
// while it was copied, one that another program still writes, or one whose
// size was never its length, is no finished file. After the last piece, a
// hole at the target's end leaves its length to be set, once: on XFS each
// such setting first writes back the file's data.
static void finish_piece(const PieceCopy& copy, bool last_piece)
{
    FileSnapshot now;
    const std::int64_t total = copy.copied.bytes_copied;
    if (!take_snapshot(copy.piece, now))
        fail_reading(copy.name, system_reason());
    if (!is_unchanged(copy.opened, now) || (copy.opened.regular && total - copy.start != copy.opened.size))
        fail_reading(copy.name, CHANGED_WHILE_COPIED);
    if (is_written_elsewhere(copy.piece))
        fail_reading(copy.name, WRITTEN_ELSEWHERE);
    if (last_piece && copy.copied.ends_short && !set_length(copy.target, total))
        fail_writing(TARGET_NAME, system_reason());
    print_due_progress(copy.start, total, total, true);
}

// Appends the whole of one piece to the target, printing the running total
// where a loop of COPY_BLOCK_SIZE-byte blocks would see it land on a
// multiple of PROGRESS_INTERVAL. Ends the process with status 1 when the
// piece cannot be read, has changed since it was opened, or the target
// cannot be written; the numbers due for the bytes that reached the target
// come first.
void append_piece(const char* name, std::FILE* piece, const FileSnapshot& opened, std::FILE* target,
                  const TargetWays& ways, bool last_piece, TargetCopy& copied)
{
    // Everything printed before a piece's copy is written out as it begins,
    // so that a run stopped in the copy has told how far it came.
    print(naming(LINE_END "switching to ", name, LINE_END));
    write_out_transcript();
    PieceCopy copy = begin_piece(name, piece, opened, target, ways, copied);
    if (ways.one_clone)
        clone_whole_piece(name, piece, opened, target, copied);
    // Each piece starts small, as it may lie on slower storage than the last.
    copy.ahead = begin_read_ahead(piece);
    for (;;) {
        pass_hole(copy);
        const std::int64_t asked = next_ask(copy);
        keep_read_ahead(copy.ahead, piece, copy.pace, copy.cache);
        read_call_at_once(copy, asked);
        const Call call = make_call(copy, asked);
        take_in_call(copy, call);
        if (call.moved.bytes == 0)
            break;
    }
    finish_piece(copy, last_piece);
}
