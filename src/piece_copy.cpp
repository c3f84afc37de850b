#include "piece_copy.h"

#include "guards.h"
#include "names.h"
#include "progress.h"
#include "report.h"
#include "span.h"
#include "transcript.h"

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
