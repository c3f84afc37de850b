#include "piece_copy.h"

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

// Appends the whole of one piece to the target, printing the running total
// where a loop of COPY_BLOCK_SIZE-byte blocks would see it land on a
// multiple of PROGRESS_INTERVAL. Ends the process with status 1 when the
// piece cannot be read, has changed since it was opened, or the target
// cannot be written; the numbers due for the bytes that reached the target
// come first.
void append_piece(const char* name, std::FILE* piece, const FileSnapshot& opened, std::FILE* target,
                  std::int64_t& bytes_copied)
{
    // Everything printed before a piece's copy is written out as it begins,
    // so that a run stopped in the copy has told how far it came.
    print(naming(LINE_END "switching to ", name, LINE_END));
    write_out_transcript();

    const std::int64_t piece_start = bytes_copied;
    bool in_kernel = true;
    // Each piece starts small, as it may lie on slower storage than the
    // last, and without the system reading far ahead: on slow storage what
    // it reads ahead arrives all at once, late, and the numbers wait for it.
    // Once the copy is plainly fast, the system reads ahead again.
    Pace pace = FIRST_PACE;
    read_far_ahead(piece, false);
    bool reading_far_ahead = false;
    for (;;) {
        const std::int64_t asked = pace.span - bytes_copied % PROGRESS_INTERVAL;
        const std::int64_t started = monotonic_nanoseconds();
        const Moved moved = move_bytes(piece, target, asked, in_kernel);
        const char* const failure_reason = moved.failure == MOVE_DONE ? nullptr : system_reason();
        pace = next_pace(pace, asked, moved.bytes, monotonic_nanoseconds() - started);
        if (!reading_far_ahead && pace.span >= FAST_SPAN) {
            read_far_ahead(piece, true);
            reading_far_ahead = true;
        }
        bytes_copied += moved.bytes;
        print_due_progress(piece_start, bytes_copied - moved.bytes, bytes_copied, false);
        if (moved.failure == MOVE_READ_FAILED)
            fail_reading(name, failure_reason);
        if (moved.failure == MOVE_WRITE_FAILED)
            fail_writing(TARGET_NAME, failure_reason);
        if (moved.bytes == 0) {
            // A piece cut short or grown while it was copied, one that
            // another program still writes, or one whose size was never its
            // length, is no finished file.
            FileSnapshot now;
            if (!take_snapshot(piece, now))
                fail_reading(name, system_reason());
            if (!is_unchanged(opened, now) || (opened.regular && bytes_copied - piece_start != opened.size))
                fail_reading(name, CHANGED_WHILE_COPIED);
            if (is_written_elsewhere(piece))
                fail_reading(name, WRITTEN_ELSEWHERE);
            print_due_progress(piece_start, bytes_copied, bytes_copied, true);
            return;
        }
    }
}
