#!/usr/bin/env python3
"""Mutation check: makes small, realistic faults in src/ one at a time and
runs the tests against each, to show which faults the tests would let through.

Each change in CHANGES below is applied alone to a scratch copy of the tree
(never to this tree), built, and run against the part of the suite that
judges it: the native tests for every file but the Windows file services
(os_windows*.cpp), the Wine tests (wine.*) for those. The tests run fastest first and stop at
the first failure; a change that a test fails on is caught, one that every
test passes is a survivor. A change whose build fails, or whose run hangs
past its time limit, counts as caught and is said so.

    scripts/mutation.py              # every change, one worker per core
    scripts/mutation.py --list       # the table, with each change's id
    scripts/mutation.py --only posix --jobs 2 --verbose

Exits 0 only when every change not marked equivalent is caught; 2 when the
table no longer matches the code or the unchanged tree fails its tests.
"""

import argparse
import fnmatch
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass
class Change:
    routine: str  # the function, constant or type the change lands in
    pattern: str  # occurs once in that routine; any run of spaces and line ends matches any other
    replacement: str
    equivalent: Optional[str] = None  # why no run of the tool can tell it apart
    only_in: Optional[str] = None  # the file, where two platforms' files hold a routine of that name
    id: str = ""
    file: str = ""  # where the routine was found, e.g. src/restock.cpp


def M(routine, pattern, replacement, equivalent=None, file=None):
    return Change(routine, pattern, replacement, equivalent, file)


# The changes. Each names the routine it lands in and a pattern that occurs
# once there, whatever the routine's file, layout or line breaks: code may
# move between files and be reformatted under the table, and only a change to
# the routine's own words stops the check (naming the entry). An entry is
# marked equivalent only when no run of the tool at all could tell the change
# from the original, with the reason in one line.
CHANGES = [
    # ---- report.cpp ----
    M('fail', 'else if (stream != nullptr) std::fputs(message, stream);', 'else std::fputs(message, stream);'),
    M('fail', 'if (stream == stdout) print(message);', 'if (stream == stdout) std::fputs(message, stdout);'),
    M('fail', 'std::fputs(message, stream);', 'std::fputs(message, stdout);'),
    M('end_failed_run', 'std::exit(EXIT_FAILURE);', 'std::exit(EXIT_SUCCESS);'),
    M('end_failed_run', 'if (target_to_remove != nullptr) remove_if_same_and_empty(TARGET_NAME, *target_to_remove);', ''),
    M('remove_on_failure', 'target_to_remove = created_target;', 'target_to_remove = created_target != nullptr ? nullptr : nullptr;'),
    M('end_failed_run', 'write_out_transcript(); if (name != nullptr)', 'if (name != nullptr)'),
    M('end_failed_run', 'if (name != nullptr) say_why(name, reason);', 'say_why(name, reason);'),
    M('say_why', 'write_error_line(line);', 'std::fputs(line, stdout);'),
    M('say_why', 'write_error_line(line);', 'std::fputs(line, stderr);'),
    M('say_why', '"restock: %s: %s" LINE_END, name, reason);', '"%s: %s" LINE_END, name, reason);'),
    M('say_why', '"restock: %s: %s" LINE_END, name, reason);', '"restock: %s: %s", name, reason);'),
    M('naming', '"%s%s%s", before, name, after);', '"%s%s%s", before, after, name);'),
    M('naming', 'std::snprintf(text, sizeof text, "%s%s%s"', 'std::snprintf(text, sizeof before, "%s%s%s"'),
    M('fail_opening', 'fail(stdout, OPEN_FAILED, name, reason);', 'fail(stdout, WRITE_FAILED, name, reason);'),
    M('fail_writing', 'fail(stdout, WRITE_FAILED, name, reason);', 'fail(stderr, WRITE_FAILED, name, reason);'),
    M('why_not_opened', 'if (look_up(name, named) == NAME_FOUND && named.folder)', 'if (look_up(name, named) == NAME_FOUND)'),
    M('why_not_opened', 'return IS_FOLDER; std::size_t piece', 'return reason; std::size_t piece'),
    M('why_not_opened', 'while (piece < 3 && std::strcmp', 'while (piece < 2 && std::strcmp'),
    M('why_not_opened', 'if (!missing || piece == 3)', 'if ((missing || true) && piece == 3)'),
    M('why_not_opened', 'if (!missing || piece == 3)', 'if (!missing)'),
    M('why_not_opened', 'if (find_pieces_in_other_case(piece, in_other_case))', 'if (find_pieces_in_other_case(0, in_other_case))'),
    M('why_not_opened', '"%s (%s; names here are case-sensitive)", reason, in_other_case);', '"%s (%s; names here are case-sensitive)", reason, name);'),
    M('why_not_opened', 'else if (look_up(TARGET_NAME, target) == NAME_FOUND && !target.folder)', 'else if (look_up(TARGET_NAME, target) == NAME_FOUND)'),
    M('why_not_opened', 'return hinted; }', 'return reason; }'),
    M('find_pieces_in_other_case', 'if ((piece == first || look_up(PIECE_NAMES[piece], named) == NAME_MISSING) &&', 'if ((piece == first || (look_up(PIECE_NAMES[piece], named), false)) &&'),
    M('find_pieces_in_other_case', 'else if (piece == first) return false;', 'else if (piece == first + 1) return false;'),
    M('find_pieces_in_other_case', 'if (count == 1)', 'if (count != 3)'),
    M('find_pieces_in_other_case', '"%s and %s are there", found[0], found[1]);', '"%s and %s are there", found[0], found[0]);'),
    # ---- guards.cpp ----
    M('is_same_file', 'return first.volume == second.volume && first.id[0] == second.id[0]', 'return (first.volume == second.volume || first.id[0] == second.id[0])'),
    M('is_same_file', 'first.id[0] == second.id[0]', 'first.id[0] != second.id[0]'),
    M('holds_the_same_bytes', 'if (!opened.regular) return is_same_file(opened, now);', 'if (opened.regular) return is_same_file(opened, now);'),
    M('holds_the_same_bytes', 'now.regular && now.size == opened.size &&', 'now.regular &&'),
    M('holds_the_same_bytes', 'now.size == opened.size && now.modified == opened.modified;', 'now.size == opened.size;'),
    M('is_unchanged', '(!opened.regular || now.changed == opened.changed)', '(!opened.regular || true)'),
    M('is_unchanged', '(!opened.regular || now.changed == opened.changed)', '(now.changed == opened.changed)'),
    # ---- report.cpp ----
    M('fail_reading', 'naming(LINE_END "*** Error reading ", name, " *** " LINE_END)', 'naming(LINE_END "*** Error reading ", PIECE_A_NAME, " *** " LINE_END)'),
    M('fail_reading', '" *** " LINE_END)); end_failed_run(name, reason);', '" *** " LINE_END)); end_failed_run(TARGET_NAME, reason);'),
    # ---- piece_copy.cpp ----
    M('append_piece', '"switching to ", name, LINE_END)); write_out_transcript();', '"switching to ", name, LINE_END));'),
    M('append_piece', 'naming(LINE_END "switching to ", name, LINE_END)', 'naming("switching to ", name, LINE_END)'),
    M('move_through_buffer', 'if (got < 0) return {0, MOVE_READ_FAILED};', 'if (got < 0) return {0, MOVE_DONE};'),
    M('move_through_buffer', 'written += put;', 'written = put;'),
    M('move_through_buffer', 'return {written, MOVE_WRITE_FAILED};', 'return {0, MOVE_WRITE_FAILED};'),
    M('move_through_buffer', 'while (written < got) {', 'if (written < got) {'),
    M('move_through_buffer', '? static_cast<std::size_t>(count)', '? static_cast<std::size_t>(count) / 2'),
    M('move_bytes', 'in_kernel = false; return move_through_buffer', 'return move_through_buffer'),
    M('begin_piece', 'data_end, true};', 'data_end, false};'),
    M('next_ask', 'copy.pace.span) - total % PROGRESS_INTERVAL;', 'copy.pace.span);'),
    M('next_ask', 'asked = asked_within_cache(copy.piece, at, copy.opened.size, total, asked, copy.cache);', 'static_cast<void>(&asked_within_cache);'),
    M('next_ask', 'if (copy.ways.watched) asked = asked_within_cache(', 'if (true) asked = asked_within_cache('),
    M('keep_read_ahead', 'cache.not_cached < 0 ? pace.span : cache.uncached_pace.span;', 'cache.not_cached < 0 ? pace.span : pace.span;'),
    M('keep_read_ahead', 'const bool fast = pace_ahead >= FAST_SPAN && !ahead.last_call_slow;', 'const bool fast = pace_ahead > FAST_SPAN && !ahead.last_call_slow;'),
    M('keep_read_ahead', 'const bool fast = pace_ahead >= FAST_SPAN && !ahead.last_call_slow;', 'const bool fast = pace_ahead >= FAST_SPAN && (ahead.last_call_slow || true);'),
    M('keep_read_ahead', 'if (fast != ahead.far) { read_far_ahead(piece, fast);', 'if (fast != ahead.far) { read_far_ahead(piece, true);'),
    M('keep_read_ahead', 'ahead.far = fast;', ''),
    M('begin_read_ahead', 'read_far_ahead(piece, false);', 'read_far_ahead(piece, true);'),
    # a call's bytes read at once while the system reads no further ahead
    M('read_call_at_once', 'if (!copy.ahead.far && copy.cache.copy_seen && copy.cache.looking)', 'if (copy.cache.copy_seen && copy.cache.looking)'),
    M('read_call_at_once', 'if (!copy.ahead.far && copy.cache.copy_seen && copy.cache.looking)', 'if (!copy.ahead.far && copy.cache.looking)'),
    M('read_call_at_once', 'if (!copy.ahead.far && copy.cache.copy_seen && copy.cache.looking)', 'if (!copy.ahead.far && copy.cache.copy_seen)'),
    M('read_call_at_once', 'read_soon(copy.piece, copy.copied.bytes_copied - copy.start, asked);', 'static_cast<void>(asked);'),
    M('read_call_at_once', 'read_soon(copy.piece, copy.copied.bytes_copied - copy.start, asked);', 'read_soon(copy.piece, copy.copied.bytes_copied - copy.start, 2 * asked);'),
    M('read_call_at_once', 'read_soon(copy.piece, copy.copied.bytes_copied - copy.start, asked);', 'read_soon(copy.piece, copy.copied.bytes_copied, asked);'),
    M('take_in_call', 'note_uncached_pace(copy.cache, call.asked, call.moved.bytes, call.moving);', 'static_cast<void>(&note_uncached_pace);'),
    M('take_in_call', 'copy.ahead.last_call_slow = call.moving >= CALL_TIME_LIMIT;', 'copy.ahead.last_call_slow = call.moving > CALL_TIME_LIMIT;', equivalent="a call's time equals the limit to the nanosecond only under the injector's clock, which gives every call the same time, and the spans then never reach 8 MiB, where the two differ"),
    M('take_in_call', 'copy.ahead.last_call_slow = call.moving >= CALL_TIME_LIMIT;', 'copy.ahead.last_call_slow = copy.ahead.last_call_slow && call.moving >= CALL_TIME_LIMIT;'),
    M('take_in_call', 'copy.pace = next_pace(copy.pace, call.asked, call.moved.bytes, call.whole);', 'copy.pace = next_pace(copy.pace, call.asked, call.asked, call.whole);'),
    M('take_in_call', 'copy.pace = next_pace(copy.pace, call.asked, call.moved.bytes, call.whole);', 'copy.pace = next_pace(copy.pace, call.asked, call.moved.bytes, call.moving);'),
    M('take_in_call', 'note_uncached_pace(copy.cache, call.asked, call.moved.bytes, call.moving);', 'note_uncached_pace(copy.cache, call.asked, call.moved.bytes, call.whole);'),
    M('take_in_call', 'print_due_progress(copy.start, total - call.moved.bytes, total, false);', 'print_due_progress(copy.start, total - call.moved.bytes, total, true);'),
    M('take_in_call', 'if (call.moved.failure == MOVE_READ_FAILED)', 'if (call.moved.failure == MOVE_READ_FAILED && call.moved.bytes > 0)'),
    M('take_in_call', 'fail_reading(copy.name, call.failure_reason);', 'fail_reading(copy.name, CHANGED_WHILE_COPIED);'),
    M('take_in_call', 'if (call.moved.failure == MOVE_WRITE_FAILED)', 'if (call.moved.failure == MOVE_WRITE_FAILED && call.moved.bytes == 0)'),
    M('take_in_call', 'fail_writing(TARGET_NAME, call.failure_reason);', 'fail_writing(copy.name, call.failure_reason);'),
    M('take_in_call', 'copy.copied.ends_short = copy.copied.ends_short && call.moved.bytes == 0;', ''),
    M('take_in_call', 'copy.copied.ends_short = copy.copied.ends_short && call.moved.bytes == 0;', 'copy.copied.ends_short = false;'),
    M('append_piece', 'if (call.moved.bytes == 0) break;', 'if (call.moved.bytes < asked) break;'),
    M('make_call', 'write_behind(copy.copied.behind, copy.target, from, from + moved.bytes);', 'write_behind(copy.copied.behind, copy.target, from, from + moved.bytes / 2);'),
    # the cache watch
    M('asked_within_cache', 'watch.not_cached = watch.looking ? 0 : -1;', 'watch.not_cached = watch.looking ? -1 : -1;'),
    M('asked_within_cache', 'if (!watch.looking || at >= piece_size) return asked;', 'if (at >= piece_size) return asked;'),
    M('asked_within_cache', 'std::min(cut_on_interval(total, 2 * allowed), reach);', 'reach;'),
    M('asked_within_cache', 'std::min(cut_on_interval(total, 2 * allowed), reach);', 'std::min(cut_on_interval(total, allowed / 2), reach);'),
    M('asked_within_cache', 'const std::int64_t fits = std::min(cut_on_interval(total, allowed), asked);', 'const std::int64_t fits = std::min(cut_on_interval(total, allowed * 2), asked);'),
    M('asked_within_cache', 'const std::int64_t fits = std::min(cut_on_interval(total, allowed), asked);', 'const std::int64_t fits = cut_on_interval(total, allowed);'),
    M('asked_within_cache', 'if (lacking_near > allowed)', 'if (lacking_near > allowed * 8)'),
    M('asked_within_cache', 'lacking_near >= near ? fits : near}', 'near}'),
    M('asked_within_cache', 'if (near == reach) return asked;', ''),
    M('asked_within_cache', 'watch.not_cached = bytes_not_in_cache(piece, at, reach);', 'watch.not_cached = bytes_not_in_cache(piece, at, asked);'),
    M('asked_within_cache', 'if (watch.not_cached <= allowed) return asked; return halve_on_cache', 'if (watch.not_cached <= allowed * 8) return asked; return halve_on_cache'),
    M('asked_within_cache', '{near, lacking_near, reach}', '{fits, -1, reach}'),
    M('halve_on_cache', 'look < MOST_LOOKS &&', 'look < 3 &&'),
    M('halve_on_cache', 'if (lacking <= watch.uncached_pace.span) {', 'if (lacking <= watch.uncached_pace.span * 2) {'),
    M('halve_on_cache', 'cut.fits = middle; cut.fits_lacking = lacking;', 'cut.fits_lacking = lacking;'),
    M('halve_on_cache', 'cut.too_long = middle;', ''),
    M('check_copy_past_cache', 'watch.looking = bytes_not_in_cache(piece, at, moved) < std::min(watch.not_cached, moved);', 'watch.looking = bytes_not_in_cache(piece, at, moved) < std::min(watch.not_cached, moved) || true;'),
    M('check_copy_past_cache', 'watch.looking = bytes_not_in_cache(piece, at, moved) < std::min(watch.not_cached, moved);', 'watch.looking = bytes_not_in_cache(piece, at, moved) > 2 * moved;'),
    M('check_copy_past_cache', 'watch.copy_seen = true;', ''),
    M('check_copy_past_cache', 'if (watch.copy_seen || watch.not_cached <= 0', 'if (watch.copy_seen || watch.not_cached < 0'),
    M('take_in_call', 'check_copy_past_cache(copy.cache, copy.piece, copy.copied.bytes_copied - copy.start, call.moved.bytes);', 'check_copy_past_cache(copy.cache, copy.piece, copy.copied.bytes_copied, call.moved.bytes);'),
    M('cut_on_interval', '(total + count) / PROGRESS_INTERVAL * PROGRESS_INTERVAL - total;', '(total + count) / PROGRESS_INTERVAL * PROGRESS_INTERVAL - total + PROGRESS_INTERVAL;'),
    M('note_uncached_pace', 'if (watch.not_cached <= 0) return;', 'if (watch.not_cached < 0) return;'),
    M('note_uncached_pace', 'watch.not_cached * moved / asked, nanoseconds);', 'watch.not_cached * (moved | asked) / asked, nanoseconds);'),
    M('bytes_not_in_cache', '(at + count + page - 1) / page - at / page;', '(at + count) / page - at / page;'),
    M('bytes_not_in_cache', 'return missing > 0 ? missing * page : 0;', 'return missing > 0 ? missing : 0;'),
    M('bytes_not_in_cache', 'if (syscall(CACHESTAT_CALL, fileno(stream), &range, &held, 0) != 0) return -1;', 'if (syscall(CACHESTAT_CALL, fileno(stream), &range, &held, 0) != 0) return 0;'),
    # the end of a piece
    M('finish_piece', 'fail_reading(copy.name, system_reason()); if (!is_unchanged', 'fail_reading(copy.name, CHANGED_WHILE_COPIED); if (!is_unchanged'),
    M('finish_piece', 'if (!is_unchanged(copy.opened, now) || (copy.opened.regular', 'if ((copy.opened.regular'),
    M('finish_piece', '!is_unchanged(copy.opened, now) || (copy.opened.regular', '!holds_the_same_bytes(copy.opened, now) || (copy.opened.regular'),
    M('finish_piece', 'total - copy.start != copy.opened.size', 'total - copy.start < copy.opened.size'),
    M('finish_piece', 'fail_reading(copy.name, CHANGED_WHILE_COPIED);', 'fail_reading(copy.name, WRITTEN_ELSEWHERE);'),
    M('finish_piece', 'if (is_written_elsewhere(copy.piece)) fail_reading(copy.name, WRITTEN_ELSEWHERE);', ''),
    M('finish_piece', 'fail_reading(copy.name, WRITTEN_ELSEWHERE);', 'fail_reading(copy.name, CHANGED_WHILE_COPIED);'),
    M('finish_piece', 'print_due_progress(copy.start, total, total, true);', ''),
    # holes
    M('begin_piece', 'const std::int64_t data_end = ways.keeps_holes ? 0 : NO_HOLE_SEEN;', 'const std::int64_t data_end = 0;'),
    M('begin_piece', 'const std::int64_t data_end = ways.keeps_holes ? 0 : NO_HOLE_SEEN;', 'const std::int64_t data_end = NO_HOLE_SEEN;'),
    M('pass_hole', 'if (at != copy.data_end ||', 'if (at != copy.data_end - 1 ||'),
    M('pass_hole', 'if (found == DATA_LOST) fail_reading(copy.name, system_reason());', ''),
    M('pass_hole', 'copy.data_end = found == DATA_UNKNOWN ? NO_HOLE_SEEN : data.end;', 'copy.data_end = found == DATA_UNKNOWN ? at + 1 : data.end;'),
    M('pass_hole', 'copy.data_end = found == DATA_UNKNOWN ? NO_HOLE_SEEN : data.end;', 'copy.data_end = NO_HOLE_SEEN;'),
    M('pass_hole', 'if (found == DATA_UNKNOWN || data.start == at) return;', 'if (found == DATA_UNKNOWN || data.start <= at + 65536) return;'),
    M('pass_hole', 'if (!pass_over(copy.target, data.start - at)) fail_writing(TARGET_NAME, system_reason());', 'pass_over(copy.target, data.start - at);'),
    M('pass_hole', 'total += data.start - at;', ''),
    M('pass_hole', 'copy.copied.ends_short = true;', ''),
    M('pass_hole', 'print_due_progress(copy.start, total - (data.start - at), total, false);', ''),
    M('pass_hole', 'print_due_progress(copy.start, total - (data.start - at), total, false);', 'print_due_progress(copy.start, total - (data.start - at), total, true);'),
    M('next_ask', 'if (at < copy.data_end && copy.data_end < copy.opened.size)', 'if (at < copy.data_end)'),
    M('next_ask', 'if (at < copy.data_end && copy.data_end < copy.opened.size) asked = std::min(asked, copy.data_end - at);', ''),
    M('next_ask', 'asked = std::min(asked, copy.data_end - at);', 'asked = std::min(asked, copy.data_end - at + PROGRESS_INTERVAL);'),
    M('finish_piece', 'if (last_piece && copy.copied.ends_short && !set_length(copy.target, total))', 'if (last_piece && copy.copied.ends_short && false)'),
    M('finish_piece', 'if (last_piece && copy.copied.ends_short && !set_length(copy.target, total))', 'if (last_piece && copy.copied.ends_short && !set_length(copy.target, total - 1))'),
    M('finish_piece', 'if (last_piece && copy.copied.ends_short && !set_length(copy.target, total)) fail_writing(TARGET_NAME, system_reason());', 'if (last_piece && copy.copied.ends_short) set_length(copy.target, total);'),
    M('finish_piece', 'if (last_piece && copy.copied.ends_short', 'if ((last_piece || true) && copy.copied.ends_short'),
    M('finish_piece', 'if (last_piece && copy.copied.ends_short', 'if (last_piece && (copy.copied.ends_short || true)'),
    # one clone
    M('append_piece', 'if (ways.one_clone) clone_whole_piece(', 'if (true) clone_whole_piece('),
    M('clone_whole_piece', 'if (!clone_whole(piece, target, copied.bytes_copied)) return;', 'if (!clone_whole(piece, target, 0)) return;'),
    M('clone_whole_piece', 'if (!pass_over(target, opened.size)) fail_writing(TARGET_NAME, system_reason());', 'pass_over(target, opened.size);'),
    M('clone_whole_piece', 'if (!pass_over(piece, opened.size)) fail_reading(name, system_reason());', 'pass_over(piece, opened.size); (void)name;'),
    M('clone_whole_piece', 'if (!pass_over(piece, opened.size)) fail_reading(name, system_reason());', 'if (!pass_over(piece, opened.size)) fail_writing(name, system_reason());'),
    M('clone_whole_piece', 'copied.bytes_copied += opened.size;', ''),
    M('clone_whole_piece', 'print_due_progress(before, before, copied.bytes_copied, false);', 'print_due_progress(before, before, before, false);'),
    M('clone_whole_piece', 'copied.ends_short = false;', ''),
    # the time limit on a watched call
    M('move_span', 'if (watched) limit_call_time(CALL_TIME_LIMIT);', ''),
    M('move_span', 'if (watched) limit_call_time(CALL_TIME_LIMIT);', 'if (watched) limit_call_time(20 * CALL_TIME_LIMIT);'),
    M('move_span', 'if (watched) limit_call_time(0);', '', equivalent="the timer's own signal does nothing but cut a call short, and every call the run makes after a move is made again when one is, is one no signal cuts (fsync, a look at a file, an open that cannot wait), or, a clone, gives way to the copy in spans, with the same bytes and transcript"),
    M('make_call', 'move_span(copy.piece, copy.target, asked, copy.ways.watched, copy.in_kernel);', 'move_span(copy.piece, copy.target, asked, false, copy.in_kernel);'),
    M('CALL_TIME_LIMIT', '4 * SPAN_NANOSECONDS', '40 * SPAN_NANOSECONDS'),
    # the write-behind
    M('write_behind', 'if (behind.refused || to == from) return 0;', 'if (to == from) return 0;'),
    M('write_behind', 'behind.started == 0 ? 0 :', 'behind.started < 0 ? 0 :'),
    M('writeback_window', 'return std::min(behind.pace.span, MOST_WRITTEN_AHEAD);', 'static_cast<void>(behind); return MOST_WRITTEN_AHEAD;'),
    M('writeback_window', 'return std::min(behind.pace.span, MOST_WRITTEN_AHEAD);', 'return behind.pace.span;'),
    M('write_behind', 'behind.started == 0 ? 0 : writeback_window(behind);', 'behind.started == 0 ? 0 : behind.pace.span;'),
    M('write_behind', 'behind.started = to;', ''),
    M('write_behind', 'const std::int64_t wanted = to - window;', 'const std::int64_t wanted = to; static_cast<void>(window);'),
    M('write_behind', 'start_writeback(target, from, to - from) ? waited : -1;', 'start_writeback(target, from, 1) ? waited : -1;'),
    M('write_behind', 'if (reached >= 0 && wanted > waited)', 'if (reached >= 0)'),
    M('write_behind', 'if (reached >= 0 && wanted > waited)', 'if (wanted > waited)'),
    M('write_behind', 'behind.refused = reached < 0;', 'behind.refused = false;'),
    M('write_behind', 'behind.waited = std::max(waited, reached);', 'behind.waited = std::max(waited, wanted);'),
    M('write_behind', 'return behind.waited - waited;', 'return to - from;'),
    M('note_writeback_pace', 'behind.pace = next_pace(behind.pace, count, count, nanoseconds);', 'behind.pace = next_pace(behind.pace, count, count, nanoseconds + 1000000000);'),
    M('note_writeback_pace', 'if (count > 0)', 'if (count >= 0)'),
    M('within_writeback', 'return behind.refused ? asked : std::min(asked, writeback_window(behind));', 'return behind.refused ? asked : asked;'),
    M('within_writeback', 'std::min(asked, writeback_window(behind));', 'std::min(asked, behind.pace.span);'),
    M('within_writeback', 'std::min(asked, writeback_window(behind));', 'std::min(asked, 4 * writeback_window(behind));'),
    M('within_writeback', 'return behind.refused ? asked :', 'return false ? asked :'),
    M('make_call', 'note_writeback_pace(copy.copied.behind, waited, ended - moved_at);', 'note_writeback_pace(copy.copied.behind, waited, ended - started);'),
    M('MOST_WRITTEN_AHEAD', 'std::int64_t{64} << 20', 'std::int64_t{64} << 30'),
    # ---- restock.cpp ----
    M('reconstruct_stock', 'const TargetWays ways = {regular, !streams.output_on_terminal,', 'const TargetWays ways = {regular || true, !streams.output_on_terminal,'),
    M('reconstruct_stock', 'const TargetWays ways = {regular, !streams.output_on_terminal,', 'const TargetWays ways = {regular, true,'),
    M('reconstruct_stock', 'streams.output_on_terminal, streams.output_on_terminal};', 'streams.output_on_terminal, false};'),
    M('open_piece', 'fail_opening(name, why_not_opened(name));', 'fail_opening(name, system_reason());'),
    M('open_piece', 'if (!take_snapshot(piece, opened)) fail_opening(name, system_reason());', 'take_snapshot(piece, opened);'),
    M('open_piece', 'if (opened.folder) fail_opening(name, IS_FOLDER);', ''),
    M('open_piece', 'fail_opening(name, IS_FOLDER);', 'fail_opening(name, system_reason());'),
    # ---- guards.cpp ----
    M('prints_into', 'return printed.file.regular && may_be_same_file(printed.file, file);', 'return may_be_same_file(printed.file, file);'),
    M('named_file_printed_into', 'if (!printed.file.regular) return nullptr;', ''),
    M('FOUR_FILES', '{TARGET_NAME, PIECE_A_NAME, PIECE_B_NAME, PIECE_C_NAME};', '{PIECE_A_NAME, PIECE_A_NAME, PIECE_B_NAME, PIECE_C_NAME};'),
    M('FOUR_FILES', '{TARGET_NAME, PIECE_A_NAME, PIECE_B_NAME, PIECE_C_NAME};', '{TARGET_NAME, PIECE_B_NAME, PIECE_B_NAME, PIECE_C_NAME};'),
    M('FOUR_FILES', '{TARGET_NAME, PIECE_A_NAME, PIECE_B_NAME, PIECE_C_NAME};', '{TARGET_NAME, PIECE_A_NAME, PIECE_A_NAME, PIECE_C_NAME};'),
    M('FOUR_FILES', '{TARGET_NAME, PIECE_A_NAME, PIECE_B_NAME, PIECE_C_NAME};', '{TARGET_NAME, PIECE_A_NAME, PIECE_B_NAME, PIECE_B_NAME};'),
    M('open_file_printed_into', 'if (prints_into(printed, target)) return TARGET_NAME;', 'static_cast<void>(target);'),
    M('open_file_printed_into', 'for (int i = 0; i < 3; ++i) if (prints_into(printed, pieces[i]))', 'for (int i = 1; i < 3; ++i) if (prints_into(printed, pieces[i]))'),
    M('open_file_printed_into', 'for (int i = 0; i < 3; ++i) if (prints_into(printed, pieces[i]))', 'for (int i = 0; i < 2; ++i) if (prints_into(printed, pieces[i]))'),
    M('open_file_printed_into', 'return PIECE_NAMES[i];', 'return PIECE_NAMES[0];'),
    M('compare_ranges', 'read_at(first, compared[0], asked, first_at + done)', 'read_at(first, compared[0], asked, (static_cast<void>(first_at), done))'),
    M('compare_ranges', 'read_at(first, compared[0], asked, first_at + done)', 'read_at(first, compared[0], (static_cast<void>(asked), COMPARED_CHUNK), first_at + done)'),
    M('compare_ranges', 'static_cast<std::size_t>(got), done) != got)', 'static_cast<std::size_t>(got), 0) != got)'),
    M('compare_ranges', 'if (got <= 0 || read_at(second', 'if (got < 0 || read_at(second'),
    M('compare_ranges', 'static_cast<std::size_t>(got)) != 0) return BYTES_DIFFERENT;', 'static_cast<std::size_t>(got)) != 0) return BYTES_SAME;'),
    M('compare_ranges', 'done += got; } return BYTES_SAME;', 'done += got; } return BYTES_UNREAD;'),
    M('same_bytes', 'return compare_ranges(first, 0, second, size) != BYTES_DIFFERENT;', 'return compare_ranges(first, 0, second, size) == BYTES_SAME;'),
    M('ranges_match', 'return compare_ranges(first, first_at, second, size) == BYTES_SAME;', 'return compare_ranges(first, first_at, second, size) != BYTES_DIFFERENT;'),
    M('open_ordinary', '(!look_at_descriptor(reader, snapshot) || !snapshot.regular)', '(!look_at_descriptor(reader, snapshot))'),
    M('may_be_piece', '!look_at_stream(piece, opened_piece)) return true;', '!look_at_stream(piece, opened_piece)) return false;'),
    M('may_be_piece', 'if (may_be_same_file(opened_target, opened_piece)) return true;', ''),
    M('may_be_piece', 'opened_target.size == 0 ||', ''),
    M('may_be_piece', 'opened_target.volume == opened_piece.volume ||', ''),
    M('may_be_piece', 'if (reader < 0) return true;', 'if (reader < 0) return false;'),
    M('may_be_piece', '!is_same_file(read_target, opened_target) ||', ''),
    M('may_be_piece', '|| opened_target.size != opened_piece.size)', ')'),
    M('may_be_piece', 'only_alike = true;', 'only_alike = false;'),
    M('refuse_target_as_piece', 'if (!may_be_piece(target, TARGET_NAME, piece, only_alike)) return;', 'if (!may_be_piece(target, TARGET_NAME, piece, only_alike) && false) return;'),
    M('refuse_target_as_piece', 'fail_opening(TARGET_NAME, naming("may be ", name, MAY_BE_COPY));', 'fail_opening(TARGET_NAME, naming("is ", name, " under another name"));'),
    # ---- restock.cpp ----
    M('open_target_alone', 'open_file_printed_into(streams.output, files.opened_target, files.opened)', 'open_file_printed_into(streams.output, files.opened[0], files.opened)'),
    M('prepare_standard_streams', 'named_file_printed_into(streams.errors));', 'nullptr);'),
    M('prepare_standard_streams', 'look_at_printed(stderr), is_terminal(stdout)};', 'look_at_printed(stderr), !is_terminal(stdout)};'),
    M('open_pieces', 'files.pieces[i] = open_piece(PIECE_NAMES[i], files.opened[i]);', 'files.pieces[2 - i] = open_piece(PIECE_NAMES[2 - i], files.opened[2 - i]);'),
    M('reconstruct_stock', 'open_pieces(files); open_target_alone(files, streams);', 'open_target_alone(files, streams); open_pieces(files);'),
    M('open_pieces', 'for (int i = 0; i < 3; ++i) files.pieces[i] = open_piece(', 'for (int i = 0; i < 2; ++i) files.pieces[i] = open_piece('),
    M('open_target_alone', 'read_only ? IS_READ_ONLY : why_not_opened(TARGET_NAME)', 'why_not_opened(TARGET_NAME)'),
    M('open_target_alone', 'if (!take_snapshot(target, files.opened_target)) fail_opening(TARGET_NAME, system_reason());', 'take_snapshot(target, files.opened_target);'),
    M('open_target_alone', 'open_file_printed_into(streams.errors, files.opened_target, files.opened));', 'nullptr);'),
    M('open_target_alone', 'const LockOutcome lock = lock_file(target);', 'const LockOutcome lock = LOCK_TAKEN;'),
    M('open_target_alone', 'fail_opening(TARGET_NAME, HELD_BY_RUN);', 'fail_opening(TARGET_NAME, HELD_BY_PROGRAM);'),
    M('open_target_alone', 'if (lock == LOCK_HELD_BY_PROGRAM) fail_opening(TARGET_NAME, HELD_BY_PROGRAM);', ''),
    M('open_target_alone', 'fail_opening(TARGET_NAME, HELD_BY_PROGRAM);', 'fail_opening(TARGET_NAME, HELD_BY_RUN);'),
    M('open_target_alone', 'if (lock == LOCK_FAILED) {', 'if (lock == LOCK_FAILED && false) {'),
    M('open_target_alone', 'refuse_deleted_piece(PIECE_NAMES[i], files.pieces[i]);', 'refuse_deleted_piece(TARGET_NAME, files.pieces[i]);'),
    M('open_target_alone', 'for (int i = 0; i < 3; ++i) refuse_deleted_piece(', 'for (int i = 1; i < 3; ++i) refuse_deleted_piece('),
    M('open_target_alone', 'for (int i = 0; i < 3; ++i) refuse_deleted_piece(', 'for (int i = 0; i < 2; ++i) refuse_deleted_piece('),
    M('open_target_alone', 'for (int i = 0; i < 3; ++i) refuse_target_as_piece(', 'for (int i = 1; i < 3; ++i) refuse_target_as_piece('),
    M('open_target_alone', 'for (int i = 0; i < 3; ++i) refuse_target_as_piece(', 'for (int i = 0; i < 2; ++i) refuse_target_as_piece('),
    M('open_target_alone', 'refuse_target_as_piece(target, PIECE_NAMES[i], files.pieces[i]);', 'refuse_target_as_piece(target, PIECE_NAMES[i], files.pieces[0]);'),
    M('open_target_alone', 'empty_target(files); }', 'static_cast<void>(&empty_target); }'),
    M('open_target_alone', 'if (created) remove_on_failure(&files.opened_target);', 'remove_on_failure(&files.opened_target);'),
    M('open_target_alone', 'if (created) remove_on_failure(&files.opened_target);', ''),
    M('open_target_alone', 'remove_on_failure(created ? &files.opened_target : nullptr); fail_opening(TARGET_NAME, system_reason());', 'fail_opening(TARGET_NAME, system_reason());'),
    M('empty_target', 'if (empty_file(files.target, TARGET_NAME)) return;', 'if (empty_file(files.target, PIECE_A_NAME)) return;'),
    M('empty_target', 'if (look_up(TARGET_NAME, named) == NAME_FOUND && is_same_file(named, files.opened_target))', 'if (look_up(TARGET_NAME, named) == NAME_FOUND || true)'),
    M('empty_target', 'fail_opening(TARGET_NAME, RENAMED_OR_REMOVED); }', 'fail_opening(TARGET_NAME, reason); }'),
    M('reconstruct_stock', 'remove_on_failure(nullptr);', ''),
    M('reconstruct_stock', 'files.pieces[i], files.opened[i], files.target,', 'files.pieces[i], files.opened[0], files.target,'),
    M('reconstruct_stock', 'for (int i = 0; i < 3; ++i) append_piece(', 'for (int i = 0; i < 2; ++i) append_piece('),
    M('make_durable', 'if (!sync_file(target) || std::fclose(target) != 0)', 'if ((sync_file(target), false) || std::fclose(target) != 0)'),
    M('make_durable', '|| std::fclose(target) != 0)', '|| (std::fclose(target), false))'),
    M('make_durable', 'if (!sync_folder_of(TARGET_NAME))', 'if ((sync_folder_of(TARGET_NAME), false))'),
    M('make_durable', 'fail_writing(FOLDER_OF_TARGET, system_reason());', 'fail_writing(TARGET_NAME, system_reason());'),
    M('make_durable', 'if (found == NAME_MISSING || (found == NAME_FOUND &&', 'if ((found == NAME_FOUND &&'),
    M('make_durable', '(found == NAME_FOUND && !is_same_file(files.opened_target, named_target))', '(found == NAME_FOUND && false)'),
    M('make_durable', 'fail_writing(TARGET_NAME, RENAMED_OR_REMOVED);', 'fail_writing(TARGET_NAME, system_reason());'),
    # ---- guards.cpp ----
    M('names_rebuilt_file', 'return look_up(TARGET_NAME, now) == NAME_FOUND && is_same_file(written, now);', 'return look_up(TARGET_NAME, now) != NAME_MISSING && (is_same_file(written, now) || true);'),
    M('delete_piece', 'if (look_up(name, now) != NAME_FOUND || !is_unchanged(copied, now)) return false;', 'if (look_up(name, now) != NAME_FOUND) return false;'),
    M('delete_piece', 'if (look_up(name, now) != NAME_FOUND || !is_unchanged(copied, now)) return false;', 'if (look_up(name, now) == NAME_MISSING || !is_unchanged(copied, now)) return false;', equivalent='a look that fails fills nothing in, and a snapshot of zeros matches no copied piece (no file has identity zero), so the piece stays either way'),
    M('delete_piece', 'hold_stops();', ''),
    M('delete_piece', 'release_stops();', ''),
    M('delete_piece', 'if (claim_for_deletion(name, now, written_elsewhere))', 'claim_for_deletion(name, now, written_elsewhere);', equivalent='a claim that fails has closed its descriptor and holds no private name, so finishing it touches nothing and keeps the piece'),
    M('delete_piece', 'is_unchanged(copied, now) && !written_elsewhere && names_rebuilt_file(written)', '!written_elsewhere && names_rebuilt_file(written)'),
    M('delete_piece', 'is_unchanged(copied, now) && !written_elsewhere && names_rebuilt_file(written)', 'holds_the_same_bytes(copied, now) && !written_elsewhere && names_rebuilt_file(written)'),
    M('delete_piece', 'is_unchanged(copied, now) && !written_elsewhere && names_rebuilt_file(written)', 'is_unchanged(copied, now) && names_rebuilt_file(written)', equivalent='a claim that finds the piece written elsewhere moves no name, and a claim deletes only through the moved name (on Windows none is ever found)'),
    M('delete_piece', 'is_unchanged(copied, now) && !written_elsewhere && names_rebuilt_file(written)', 'is_unchanged(copied, now) && !written_elsewhere && (static_cast<void>(written), static_cast<void>(&names_rebuilt_file), true)'),
    M('delete_piece', 'if (end == CLAIM_LEFT_ASIDE)', 'if (end == CLAIM_KEPT)'),
    M('delete_piece', '"lies here, as its name could not be given back", system_reason());', '"lies here, as its name could not be given back", "");'),
    M('delete_piece', 'if (end == CLAIM_GIVEN_BACK) sync_folder_of(".");', ''),
    M('delete_piece', 'return end == CLAIM_DELETED;', 'return end != CLAIM_KEPT;'),
    # ---- report.cpp ----
    M('tell_set_aside', 'std::snprintf(text, sizeof text, "%s %s: %s", piece, what, why);', 'static_cast<void>(piece); std::snprintf(text, sizeof text, "%s: %s", what, why);'),
    M('tell_set_aside', 'say_why(private_name, text);', 'static_cast<void>(private_name); say_why(piece, text);'),
    # ---- guards.cpp ----
    # ---- leftovers.cpp ----
    M('hold_the_same_bytes', '(is_same_file(first, second) ||', '(', equivalent='one file under two names holds the same bytes under both, which the comparison then finds; the identity only spares reading them'),
    M('hold_the_same_bytes', 'first.size == second.size && ranges_match(', 'ranges_match('),
    M('is_needless', 'return (set_aside.regular && set_aside.size == 0) ||', 'return'),
    M('is_needless', 'if (look_up(piece_name(aside), own) != NAME_FOUND ||', 'if ((static_cast<void>(own), false) ||'),
    M('drop_needless_names', 'if (is_needless(aside) && std::remove(aside.name) == 0) {', 'if ((static_cast<void>(&is_needless), false)) {'),
    M('drop_needless_names', '--found.of_piece[aside.piece];', ''),
    M('drop_needless_names', '} else if (found.of_piece[aside.piece] == 1 && is_reservation(aside)) {', '} else if ((static_cast<void>(&is_reservation), false)) {'),
    M('drop_needless_names', '} else if (found.of_piece[aside.piece] == 1 && is_reservation(aside)) {', '} else if (is_reservation(aside)) {'),
    M('is_reservation', 'own.regular && own.size == 0 &&', 'own.regular &&'),
    M('is_reservation', '!is_symbolic_link(piece_name(aside)) &&', ''),
    M('drop_needless_names', "aside.name[0] = '\\0';", ''),
    M('place_of', 'if (set_aside > 1 ||', 'if (set_aside > 2 ||'),
    M('place_of', '(set_aside == 1 && !own_name_free)', '(false)'),
    M('place_of', 'return own_name_free ? PLACE_EMPTY : PLACE_OWN_NAME;', 'return PLACE_OWN_NAME;'),
    M('set_aside_name', 'if (aside.piece == piece &&', 'if ((static_cast<void>(piece), true) &&'),
    M('proof_to_seek', 'if (place == PLACE_UNSURE) return NOT_PROVEN;', 'static_cast<void>(place);'),
    M('proof_to_seek', 'while (first < 3 && places[first] != PLACE_SET_ASIDE)', 'while (first < 2 && places[first] != PLACE_SET_ASIDE)'),
    M('proof_to_seek', 'if (first == 3) return NOTHING_TO_PROVE;', '', equivalent='with no piece set aside, some piece has its own name (only names beside their piece went), so a set that is complete goes on as usual and any other proves nothing and tells nothing, as no name is left to tell'),
    M('proof_to_seek', 'for (std::size_t piece = 0; piece < first; ++piece)', 'for (std::size_t piece = 0; piece < 3; ++piece)', equivalent='a piece after the first one set aside that is missing fails the proof when it is read, whichever way it is counted'),
    M('proof_to_seek', 'if (gone == 0) return SET_COMPLETE;', ''),
    M('proof_to_seek', 'return gone == first ? STOPPED_DELETION : NOT_PROVEN;', 'return STOPPED_DELETION;'),
    M('piece_ends_at', 'const bool held = ranges_match(target, end - snapshot.size, piece, snapshot.size);', 'const bool held = ranges_match(target, 0, piece, snapshot.size);'),
    M('piece_ends_at', 'end -= snapshot.size; return held;', 'return held;'),
    M('target_ends_with', 'return held && (!complete || end == 0) &&', 'return held && (static_cast<void>(complete), true) &&'),
    M('target_ends_with', '&& target_unchanged(stopped.target);', ';'),
    M('target_ends_with', 'stopped.at[piece] = end;', 'stopped.at[piece] = 0;'),
    M('piece_ends_at', 'if (may_be_same_file(snapshot, target_file)) {', 'if ((static_cast<void>(target_file), false)) {'),
    M('target_unchanged', 'is_unchanged(target, now);', 'is_same_file(target, now);'),
    M('is_needless', '|| is_symbolic_link(piece_name(aside)) ||', '||'),
    M('refuse_printing_into_set_aside', 'if (output_into != nullptr || errors_into != nullptr)', 'if (false)'),
    M('refuse_printing_into_set_aside', 'if (errors_into == nullptr && prints_into_named(errors, aside.name))', 'if (false)'),
    M('prove_and_sync', 'if (proof != STOPPED_DELETION || sync_held_target()) return proof;', 'return proof;'),
    M('prove_and_sync', 'why = not_synced; return NOT_PROVEN;', 'return NOT_PROVEN;'),
    M('tell_locked_out', 'if (lock == LOCK_HELD_BY_PROGRAM)', 'if (false)'),
    M('target_ends_with', 'for (std::size_t piece = 3; held && piece-- > from;)', 'for (std::size_t piece = 3; held && (static_cast<void>(from), piece-- > 1);)'),
    M('prove', 'lies_at != nullptr ? lies_at : ""', '(static_cast<void>(lies_at), "")'),
    M('prove', 'return target_ends_with(stopped, complete ? 0 : stopped.first, complete) ? sought : NOT_PROVEN;', 'static_cast<void>(complete); static_cast<void>(&target_ends_with); return sought;'),
    M('prove', 'target_ends_with(stopped, complete ? 0 : stopped.first, complete)', 'target_ends_with(stopped, stopped.first, complete)'),
    M('why_not_used', 'if (found.of_piece[aside.piece] > 1)', 'if (found.of_piece[aside.piece] > 2)'),
    M('why_not_used', 'found.of_piece[aside.piece], piece_name(aside));', 'found.total, piece_name(aside));'),
    M('why_not_used', 'else if (found.total > MOST_SET_ASIDE)', 'else if (false)'),
    M('why_not_used', 'else if (look_up(piece_name(aside), own) != NAME_MISSING)', 'else if ((static_cast<void>(own), false))'),
    M('tell_unused', "if (aside.name[0] != '\\0') tell_set_aside(", 'tell_set_aside('),
    M('tell_unused', 'if (found.total > MOST_SET_ASIDE) {', 'if (false) {'),
    M('tell_unused', 'found.total - MOST_SET_ASIDE);', 'found.total);'),
    M('tell_locked_out', 'if (lock == LOCK_HELD_BY_RUN) tell_set_aside(', 'if (lock == LOCK_FAILED) tell_set_aside('),
    M('tell_locked_out', '"%s cannot be locked: %s", TARGET_NAME, system_reason());', '"%s", system_reason());'),
    M('put_back', 'if (give_name(aside.name, piece_name(aside))) any_put_back = true; else', 'if (give_name(aside.name, piece_name(aside))) any_put_back = true; else if (false)'),
    M('put_back', 'if (any_put_back) sync_folder_of(".");', 'static_cast<void>(any_put_back);'),
    M('take_up_set_aside_pieces', 'if (found.total == 0) return false;', ''),
    M('take_up_set_aside_pieces', 'if (lock != LOCK_TAKEN) {', 'if (lock == LOCK_FAILED) {'),
    M('take_up_set_aside_pieces', 'if (lock != LOCK_TAKEN) {', 'if (false) {'),
    M('take_up_set_aside_pieces', 'tell_locked_out(found, lock); drop_run_lock(); return false;', 'tell_locked_out(found, lock); return false;', equivalent='a lock that was not taken holds nothing: the descriptor left open until the process ends keeps no one out'),
    M('take_up_set_aside_pieces', 'drop_needless_names(found);', 'static_cast<void>(&drop_needless_names);'),
    M('take_up_set_aside_pieces', 'if (proof == STOPPED_DELETION) return true;', 'if (proof == STOPPED_DELETION) return false;'),
    M('take_up_set_aside_pieces', 'if (proof == SET_COMPLETE) put_back(found);', 'if (proof == SET_COMPLETE) static_cast<void>(&put_back);'),
    M('take_up_set_aside_pieces', 'else tell_unused(found, why); drop_run_lock();', 'else static_cast<void>(&tell_unused); drop_run_lock();'),
    M('take_up_set_aside_pieces', 'tell_unused(found, why); drop_run_lock(); return false;', 'tell_unused(found, why); return false;'),
    M('take_up_set_aside_pieces', 'refuse_printing_into_set_aside(found, output, errors);', 'static_cast<void>(&refuse_printing_into_set_aside); static_cast<void>(output); static_cast<void>(errors);'),
    M('delete_set_aside', 'is_unchanged(stopped.pieces[piece], now) &&', ''),
    M('delete_set_aside', 'holds_its_range(private_name, stopped.pieces[piece], stopped.target, stopped.at[piece])) {', 'true) {'),
    M('delete_set_aside', 'target_unchanged(stopped.target) &&', ''),
    M('delete_set_aside', 'if (std::remove(private_name) == 0) return true;', 'return true;'),
    M('delete_set_aside', 'why = system_reason();', ''),
    M('delete_set_aside', 'tell_set_aside(private_name, PIECE_NAMES[piece], "set aside by a stopped run, kept",', 'if (false) tell_set_aside(private_name, PIECE_NAMES[piece], "set aside by a stopped run, kept",'),
    M('finish_stopped_deletion', "stopped.lies_at[piece][0] != '\\0' ? delete_set_aside(", 'false ? delete_set_aside('),
    M('finish_stopped_deletion', ': target_unchanged(stopped.target) && delete_piece(', ': delete_piece('),
    M('finish_stopped_deletion', 'stopped.target, stopped.at[piece]);', 'stopped.target);'),
    M('finish_stopped_deletion', 'forgive_own_change(stopped.pieces[piece], later_name, stopped.pieces[later]);', 'static_cast<void>(later_name);'),
    M('finish_stopped_deletion', 'for (std::size_t piece = stopped.first;', 'for (std::size_t piece = stopped.first + 1;'),
    # ---- restock.cpp ----
    M('finish_stopped_run', 'print(SUCCEEDED);', ''),
    M('finish_stopped_run', 'write_out_transcript(); finish_stopped_deletion(stopped);', 'finish_stopped_deletion(stopped);'),
    M('finish_stopped_run', 'finish_stopped_deletion(stopped);', 'static_cast<void>(stopped);'),
    M('reconstruct_stock', 'if (take_up_set_aside_pieces(stopped, streams.output, streams.errors)) {', 'if (take_up_set_aside_pieces(stopped, streams.output, streams.errors) && false) {'),
    M('reconstruct_stock', 'finish_stopped_run(stopped); end_run(); }', 'finish_stopped_run(stopped); }'),
    M('forgive_own_change', 'if (is_same_file(deleted, later) && look_up(later_name, now) == NAME_FOUND)', 'if ((is_same_file(deleted, later) || true) && look_up(later_name, now) == NAME_FOUND)'),
    M('delete_pieces', 'forgive_own_change(copied_a, PIECE_C_NAME, copied_c);', ''),
    M('delete_pieces', 'if (delete_piece(PIECE_B_NAME, copied_b, written, copied_a.size)) forgive_own_change(copied_b, PIECE_C_NAME, copied_c);', 'delete_piece(PIECE_B_NAME, copied_b, written, copied_a.size);'),
    M('delete_pieces', 'delete_piece(PIECE_C_NAME, copied_c, written, copied_a.size + copied_b.size);', ''),
    M('delete_pieces', 'delete_piece(PIECE_B_NAME, copied_b, written, copied_a.size)', 'delete_piece(PIECE_B_NAME, copied_b, written, 0)'),
    M('delete_pieces', 'copied_c, written, copied_a.size + copied_b.size);', 'copied_c, written, copied_b.size);'),
    M('delete_piece', 'names_rebuilt_file(written) && holds_its_range(claimed_piece_lies_at(), now, written, at));', 'names_rebuilt_file(written) && (static_cast<void>(at), static_cast<void>(&holds_its_range), true));'),
    M('times_are_coarse', 'return file.changed % NANOSECONDS_A_SECOND == 0;', 'return file.modified % NANOSECONDS_A_SECOND != 0;'),
    M('times_are_coarse', 'return file.changed % NANOSECONDS_A_SECOND == 0;', 'return file.changed < 0;'),
    M('holds_its_range', 'if (at < 0 || !claimed.regular || !times_are_coarse(claimed)) return true;', 'if (at < 0 || !claimed.regular || !(times_are_coarse(claimed) || true)) return true;'),
    M('holds_its_range', 'if (at < 0 || !claimed.regular', 'if (at <= 0 || !claimed.regular'),
    M('holds_its_range', 'const int piece = open_ordinary(name, piece_now);', 'static_cast<void>(name); const int piece = open_ordinary(TARGET_NAME, piece_now);'),
    M('holds_its_range', 'ranges_match(target, at, piece, claimed.size);', 'ranges_match(target, 0, piece, claimed.size);'),
    M('holds_its_range', 'ranges_match(target, at, piece, claimed.size);', 'ranges_match(target, at, piece, claimed.size - 1);'),
    M('holds_its_range', 'ranges_match(target, at, piece, claimed.size);', 'true;'),
    # ---- restock.cpp ----
    M('reconstruct_stock', 'if (files.opened_target.regular) delete_pieces(', 'if (true) delete_pieces('),
    M('reconstruct_stock', 'delete_pieces(files.opened_target, files.opened[0], files.opened[1], files.opened[2]);', 'delete_pieces(files.opened_target, files.opened[0], files.opened[0], files.opened[2]);'),
    M('report_success', 'for (std::FILE* const piece : files.pieces) std::fclose(piece);', 'static_cast<void>(files);'),
    M('report_success', 'print(SUCCEEDED); write_out_transcript();', 'print(SUCCEEDED);'),
    M('end_run', 'if (transcript_failure() != nullptr) say_why(STANDARD_OUTPUT, transcript_failure());', ''),
    M('end_run', 'std::exit(EXIT_SUCCESS);', 'std::exit(transcript_failure() == nullptr ? EXIT_SUCCESS : EXIT_FAILURE);'),
    M('main', 'reconstruct_stock(); }', 'static_cast<void>(&reconstruct_stock); }'),
    # ---- progress.cpp ----
    M('INTERVAL_DIGITS', '0x0000000302070608', '0x0000000302070609'),
    M('add_digits', 'const std::uint64_t raised = digits + addend + 246 * EVERY_BYTE;', 'const std::uint64_t raised = digits + addend + 245 * EVERY_BYTE;'),
    M('add_digits', 'carry = (kept >> 56) == 0;', 'carry = false;'),
    M('add_digits', 'return raised - (kept << 8) + (kept << 3) + (kept << 1);', 'return raised - (kept << 8) + (kept << 3) + (raised >> 7 & 1) * 2;'),
    M('add_digits', '+ (kept << 3) + (kept << 1);', '+ (kept << 3);'),
    M('as_text', 'digits = ((digits & 0xFF00FF00FF00FF00) >> 8) | ((digits & 0x00FF00FF00FF00FF) << 8);', ''),
    M('leading_zeros', '__builtin_clzll(digits | 1))', '__builtin_clzll(digits >> 8 | 1))'),
    M('counting_from', 'for (int digit = 0; digit < 8; ++digit, low /= 10)', 'for (int digit = 0; digit < 7; ++digit, low /= 10)'),
    M('counting_from', 'if (high > 0)', 'if (high > 1)'),
    M('count_one_interval', 'if (carry) counted = counting_from(counted.total);', 'if (false) counted = counting_from(counted.total);'),
    M('count_one_interval', 'else if (counted.high_length == 0)', 'else', equivalent='the leading zeros of the last eight digits are used only while no digit stands above them; counting them always changes only the time'),
    M('written', 'const std::size_t skipped = counted.high_length == 0 ? counted.leading_zeros : 0;', 'const std::size_t skipped = counted.leading_zeros;'),
    M('written', "*at = ' '; return at + 1;", "*at = ' '; return at;"),
    M('GROUP_DIGITS', '0x0000000605050306', '0x0000000605050307'),
    M('GROUP_DIGITS', '0x0000010301000702', '0x0000010301000802'),
    M('written_in_groups', 'if (counted.high_length == 0) return at;', ''),
    M('written_in_groups', 'due >= GROUP_SIZE &&', 'due > 0 &&'),
    M('written_in_groups', 'std::int64_t due = (after - counted.total) / PROGRESS_INTERVAL;', 'std::int64_t due = (after - counted.total) / PROGRESS_INTERVAL + 1;'),
    M('written_in_groups', 'at + (GROUP_SIZE - 1) * length <= full;', 'at + 0 * length <= full;'),
    M('written_in_groups', 'GROUP_DIGITS[GROUP_SIZE - 1], carry); if (carry) break;', 'GROUP_DIGITS[GROUP_SIZE - 2], carry); if (carry) break;'),
    M('written_in_groups', 'if (carry) break;', ''),
    M('written_in_groups', 'counted.total += GROUP_SIZE * PROGRESS_INTERVAL;', 'counted.total += PROGRESS_INTERVAL;'),
    M('print_due_progress', 'if (grouped != at) { at = grouped; } else {', 'if (grouped != at) { at = grouped; } {'),
    M('print_due_progress', 'total = counted.total + PROGRESS_INTERVAL)', 'total += PROGRESS_INTERVAL)'),
    M('print_due_progress', 'if (piece_start % COPY_BLOCK_SIZE == 0) {', 'if (piece_start % PROGRESS_INTERVAL == 0) {'),
    M('print_due_progress', '(before / PROGRESS_INTERVAL + 1) * PROGRESS_INTERVAL', '(before / PROGRESS_INTERVAL) * PROGRESS_INTERVAL'),
    M('print_due_progress', 'if (first <= after && first != counted.total + PROGRESS_INTERVAL)', 'if (first <= after && first == 0)'),
    M('print_due_progress', 'total <= after;', 'total < after;'),
    M('print_due_progress', 'if (at > full) {', 'if (at > full + ROOM_FOR_ONE) {'),
    M('print_due_progress', '} else if (piece_ended && after > piece_start && after % PROGRESS_INTERVAL == 0) {', '} else if ((piece_ended || true) && after > piece_start && after % PROGRESS_INTERVAL == 0) {'),
    M('print_due_progress', 'after % PROGRESS_INTERVAL == 0) {', 'after % COPY_BLOCK_SIZE == 0) {'),
    M('print_due_progress', 'last_printed = counted;', '', equivalent='without the kept total each call starts counting afresh from its first total, which gives the same digits, only more slowly'),
    M('print_due_progress', 'if (at > begun) print_made(', 'if (at > begun + 1) print_made(', equivalent='a call writes nothing or whole numbers of six bytes or more, never exactly one byte'),
    M('print_due_progress', 'char* full = begun + room;', 'char* full = begun + room + MOST_MADE_PAST_ROOM;'),
    M('print_due_progress', 'begun = at = room_to_make(room); full = begun + room;', 'begun = at = room_to_make(room); full = begun + 2 * room;'),
    # ---- transcript.cpp ----
    M('start_transcript', 'std::setvbuf(stdout, nullptr, _IONBF, 0);', 'std::setvbuf(stdout, nullptr, _IOFBF, 4096);'),
    M('start_transcript', 'unbuffered = on_terminal;', 'unbuffered = false && on_terminal;'),
    M('note_failure', 'if (failure_seen) return;', ''),
    M('note_failure', 'if (error != EPIPE) {', 'if (true) {'),
    M('write_all', 'if (count == 0 || !std::ferror(stream)) continue;', 'if (count == 0) continue;', equivalent='fwrite on an unbuffered stream writes everything or sets the error flag: a short count always comes with it'),
    M('write_all', 'std::clearerr(stream);', '', equivalent='the C libraries the tool is built with (glibc, the Windows runtime) write on with the error flag set, and the flag is looked at only after a short write, which sets it anyway'),
    M('write_all', 'if (error != EINTR && !wait_until_writable(stream)) {', 'if (!wait_until_writable(stream)) {'),
    M('write_all', 'if (error != EINTR && !wait_until_writable(stream)) {', 'if (error != EINTR) {'),
    M('write_all', 'errno = error; return false; } }', 'return false; } }', equivalent='poll leaves errno as the failed write left it whenever it returns at once, and a poll that fails sets the errno told'),
    M('write_whole', 'if (!write_all(stdout, bytes, count)) note_failure(errno);', 'write_all(stdout, bytes, count); static_cast<void>(&note_failure);'),
    M('write_error_line', 'write_all(stderr, line, std::strlen(line));', 'std::fputs(line, stderr);'),
    M('write_out_transcript', 'write_whole(waiting, waiting_count); waiting_count = 0;', 'write_whole(waiting, waiting_count);'),
    M('print_bytes', 'if (unbuffered) { write_whole(bytes, count); return; }', '', equivalent='every print on standard output is followed at once by write_out_transcript, so on a terminal its text is written as soon either way, before anything goes to standard error'),
    M('print_bytes', 'const std::size_t taken = count < room ? count : room;', 'const std::size_t taken = count + 0 * room;'),
    M('print_bytes', 'if (waiting_count == OUTPUT_BUFFER_SIZE) write_out_transcript();', ''),
    M('waiting', 'static char waiting[OUTPUT_BUFFER_SIZE + MOST_MADE_PAST_ROOM];', 'static char waiting[OUTPUT_BUFFER_SIZE];'),
    M('room_to_make', 'room = OUTPUT_BUFFER_SIZE - waiting_count;', 'room = OUTPUT_BUFFER_SIZE;'),
    M('print_made', 'if (unbuffered) { write_out_transcript(); return; }', ''),
    M('print_made', 'write_whole(waiting, OUTPUT_BUFFER_SIZE);', 'write_whole(waiting, waiting_count);'),
    M('print_made', 'std::memmove(waiting, waiting + OUTPUT_BUFFER_SIZE, past_end);', ''),
    M('print_made', 'waiting_count = past_end;', 'waiting_count = 0;'),
    # ---- span.cpp ----
    M('next_pace', 'next.bytes = pace.bytes - pace.bytes / 4 + moved;', 'next.bytes = moved;'),
    M('next_pace', 'next.nanoseconds = pace.nanoseconds - pace.nanoseconds / 4 + nanoseconds;', 'next.nanoseconds = pace.nanoseconds / 4 + nanoseconds;'),
    M('next_pace', 'const bool moved_all = moved == asked;', 'const bool moved_all = moved > 0 || asked < 0;'),
    M('next_pace', 'if (pace.span < pace.last_span && nanoseconds > SPAN_NANOSECONDS &&', 'if (pace.span <= pace.last_span && nanoseconds > SPAN_NANOSECONDS &&'),
    M('next_pace', 'nanoseconds > SPAN_NANOSECONDS &&', 'true &&'),
    M('took_about_as_long', 'static_cast<double>(span) / static_cast<double>(longer_span);', '0.5 + 0 * static_cast<double>(span + longer_span);'),
    M('took_about_as_long', 'static_cast<double>(longer_nanoseconds) * (1 + share) / 2;', 'static_cast<double>(longer_nanoseconds) * share;'),
    M('next_pace', 'next.moved = pace.moved + moved;', 'next.moved = moved;'),
    M('next_pace', 'next.shortest = std::max(pace.shortest, pace.last_span);', 'next.shortest = pace.shortest;'),
    M('next_pace', 'next.last_span = pace.span;', ''),
    M('next_pace', 'moved_all ? std::min(pace.span * MOST_GROWTH, next.moved * MOST_AHEAD) : pace.span;', 'std::min(pace.span * MOST_GROWTH, next.moved * MOST_AHEAD);'),
    M('next_pace', 'std::min(pace.span * MOST_GROWTH, next.moved * MOST_AHEAD)', 'pace.span * MOST_GROWTH'),
    M('next_pace', 'std::min(pace.span * MOST_GROWTH, next.moved * MOST_AHEAD)', 'next.moved * MOST_AHEAD'),
    M('next_pace', 'span = std::max(span, pace.span / 2) / PROGRESS_INTERVAL * PROGRESS_INTERVAL;', 'span = span / PROGRESS_INTERVAL * PROGRESS_INTERVAL;'),
    M('next_pace', 'next.span = std::min(std::max({span, SHORTEST_SPAN, next.shortest}), LONGEST_SPAN);', 'next.span = std::min(std::max({span, SHORTEST_SPAN}), LONGEST_SPAN);'),
    # ---- span.h ----
    M('SPAN_NANOSECONDS', 'const std::int64_t SPAN_NANOSECONDS = 50000000;', 'const std::int64_t SPAN_NANOSECONDS = 500000000;'),
    M('FIRST_SPAN', 'const std::int64_t FIRST_SPAN = 4 * PROGRESS_INTERVAL;', 'const std::int64_t FIRST_SPAN = 32 * PROGRESS_INTERVAL;'),
    M('MOST_GROWTH', 'const std::int64_t MOST_GROWTH = 8;', 'const std::int64_t MOST_GROWTH = 2;'),
    M('MOST_AHEAD', 'const std::int64_t MOST_AHEAD = 4;', 'const std::int64_t MOST_AHEAD = 64;'),
    M('SHORTEST_SPAN', 'const std::int64_t SHORTEST_SPAN = 2 * PROGRESS_INTERVAL;', 'const std::int64_t SHORTEST_SPAN = PROGRESS_INTERVAL;'),
    # ---- progress.h ----
    M('COPY_BLOCK_SIZE', 'const std::int64_t COPY_BLOCK_SIZE = 512;', 'const std::int64_t COPY_BLOCK_SIZE = 1024;'),
    # ---- os_posix.cpp ----
    M('find_other_case', 'strcasecmp(entry->d_name, name) == 0 && std::strcmp(entry->d_name, name) != 0 &&', 'strcasecmp(entry->d_name, name) == 0 &&'),
    M('find_other_case', 'strcasecmp(entry->d_name, name) == 0 &&', 'strcasecmp(entry->d_name, name) != 0 &&'),
    M('find_other_case', 'seen = true;', ''),
    M('open_closed_standard_streams', 'descriptor <= 2; ++descriptor', 'descriptor < 2; ++descriptor'),
    M('open_closed_standard_streams', 'open("/dev/null", O_RDWR);', 'open("/dev/null", O_RDONLY);'),
    M('ignore_nonfatal_signals', 'std::signal(SIGPIPE, SIG_IGN);', ''),
    M('ignore_nonfatal_signals', 'std::signal(SIGXFSZ, SIG_IGN);', ''),
    M('ignore_nonfatal_signals', 'std::signal(SIGIO, SIG_IGN);', ''),
    M('hold_stops', 'sigfillset(&stops);', 'sigemptyset(&stops); sigaddset(&stops, SIGINT); sigaddset(&stops, SIGTERM); sigaddset(&stops, SIGHUP); sigaddset(&stops, SIGQUIT);'),
    M('hold_stops', 'sigfillset(&stops);', 'sigemptyset(&stops); sigaddset(&stops, SIGINT); sigaddset(&stops, SIGTERM); sigaddset(&stops, SIGHUP); sigaddset(&stops, SIGUSR1); sigaddset(&stops, SIGUSR2); sigaddset(&stops, SIGALRM); sigaddset(&stops, SIGXCPU); sigaddset(&stops, SIGVTALRM); sigaddset(&stops, SIGPROF); sigaddset(&stops, SIGPWR);'),
    M('hold_stops', 'sigfillset(&stops);', 'sigfillset(&stops); sigdelset(&stops, SIGQUIT);'),
    M('hold_stops', 'sigprocmask(SIG_BLOCK, &stops, &stops_before);', 'sigprocmask(SIG_SETMASK, &stops, &stops_before);', equivalent='the signals held are all but those a fault in the process raises, so setting them as the mask, not adding them to it, changes only whether such a fault signal the run was started with blocked stays blocked meanwhile, and no run raises one'),
    M('release_stops', 'sigprocmask(SIG_SETMASK, &stops_before, nullptr);', 'sigprocmask(SIG_BLOCK, &stops_before, nullptr);'),
    M('wait_until_writable', 'if (errno != EAGAIN && errno != EWOULDBLOCK) return false;', ''),
    M('wait_until_writable', 'struct pollfd writable = {fileno(stream), POLLOUT, 0};', 'struct pollfd writable = {fileno(stream), POLLIN, 0};'),
    M('wait_until_writable', 'while (ready < 0 && errno == EINTR);', 'while (false);', equivalent="the one signal the run catches is its own timer's, armed only for the copy's calls and never while the transcript is written, and a SIGALRM from elsewhere ends the run; the kernel restarts poll after a stop and a continue"),
    M('wait_until_writable', 'return ready > 0; }', 'return ready >= 0; }', equivalent='poll with no time limit returns 0 never; it returns at least one ready descriptor or fails'),
    M('monotonic_nanoseconds', 'now.tv_sec) * 1000000000 + now.tv_nsec;', 'now.tv_sec) * 1000000 + now.tv_nsec;'),
    M('is_terminal', 'return isatty(fileno(stream)) != 0;', 'return isatty(fileno(stream)) == 0;'),
    M('nanoseconds', 'return seconds * 1000000000 + rest;', 'static_cast<void>(rest); return seconds * 1000000000;', file='os_posix_files.cpp'),
    M('fill_from_status', 'snapshot.id[0] = status.stx_ino;', 'snapshot.id[0] = 0;'),
    M('fill_from_status', 'snapshot.changed = nanoseconds(status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec);', 'snapshot.changed = nanoseconds(status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec);'),
    M('fill_from_status', 'snapshot.regular = S_ISREG(status.stx_mode);', 'snapshot.regular = !S_ISDIR(status.stx_mode);'),
    M('fill_from_status', 'snapshot.folder = S_ISDIR(status.stx_mode);', 'snapshot.folder = false;'),
    M('fill_from_status', 'snapshot.volume = makedev(status.stx_dev_major, status.stx_dev_minor);', 'snapshot.volume = 0;'),
    M('snapshot_at', '| AT_STATX_FORCE_SYNC;', ';'),
    M('snapshot_at', '| AT_STATX_FORCE_SYNC;', '| AT_STATX_FORCE_SYNC | AT_SYMLINK_NOFOLLOW;'),
    M('take_snapshot', 'return snapshot_at(fileno(stream), "", snapshot);', 'snapshot_at(fileno(stream), "", snapshot); return true;'),
    M('look_up', 'errno == ENOENT || errno == ENOTDIR || errno == ELOOP ?', 'errno == ENOENT || errno == ENOTDIR ?'),
    M('look_up', 'return errno == ENOENT || errno == ENOTDIR', 'return errno == ENOTDIR'),
    M('may_be_same_file', 'if (first.id[0] != second.id[0]) return false;', ''),
    M('may_be_same_file', 'return first.volume == second.volume || (first.size', 'return first.volume == second.volume && (first.size'),
    M('may_be_same_file', '(first.size == second.size && first.modified == second.modified)', '(first.modified == second.modified)'),
    M('may_be_same_file', 'return first.volume == second.volume || (first.size == second.size && first.modified == second.modified);', 'return first.volume == second.volume;'),
    M('look_at_stream', 'return take_snapshot(stream, snapshot); }', 'take_snapshot(stream, snapshot); return true; }'),
    M('open_target', 'const int access = O_WRONLY | O_CLOEXEC | O_NOCTTY;', 'const int access = O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY;'),
    M('open_target', 'if (descriptor < 0 && errno == ENOENT) {', 'if (descriptor < 0) {'),
    M('open_target', 'access | O_CREAT | O_EXCL, 0666);', 'access | O_CREAT | O_EXCL, 0644);'),
    M('open_target', 'created = descriptor >= 0;', 'created = false;'),
    M('open_target', 'if (descriptor < 0 && errno == EEXIST) descriptor = open(name, access | O_CREAT, 0666);', ''),
    M('open_target', '(status.st_mode & 0222) == 0', '(status.st_mode & 0200) == 0'),
    M('open_target', 'read_only = !created && S_ISREG(status.st_mode) &&', 'read_only = !created &&'),
    M('lock_file', 'return LOCK_FAILED; if (!S_ISREG(status.st_mode))', 'return LOCK_TAKEN; if (!S_ISREG(status.st_mode))'),
    M('lock_file', 'if (!S_ISREG(status.st_mode)) return LOCK_TAKEN;', 'if (!S_ISREG(status.st_mode)) return LOCK_FAILED;'),
    M('lock_file', 'const int holder = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);', 'const int holder = fileno(stream);'),
    M('lock_whole_file', 'flock(descriptor, LOCK_EX | LOCK_NB)', 'flock(descriptor, LOCK_SH | LOCK_NB)'),
    M('lock_whole_file', 'flock(descriptor, LOCK_EX | LOCK_NB)', 'flock(descriptor, LOCK_EX)'),
    M('lock_whole_file', 'return errno == EWOULDBLOCK ? LOCK_HELD_BY_RUN : LOCK_FAILED;', 'return LOCK_HELD_BY_RUN;'),
    M('lock_whole_file', 'return errno == EWOULDBLOCK ? LOCK_HELD_BY_RUN', 'return errno == EWOULDBLOCK ? LOCK_HELD_BY_PROGRAM'),
    M('lock_whole_file', 'if (fcntl(descriptor, F_OFD_SETLK, &whole_file) != 0)', 'if (fcntl(descriptor, F_SETLK, &whole_file) != 0)'),
    M('lock_whole_file', 'if (fcntl(descriptor, F_OFD_SETLK, &whole_file) != 0)', 'if ((fcntl(descriptor, F_OFD_SETLK, &whole_file), false))'),
    M('lock_whole_file', 'errno == EAGAIN || errno == EACCES ? LOCK_HELD_BY_PROGRAM', 'errno == EACCES ? LOCK_HELD_BY_PROGRAM'),
    M('lock_whole_file', 'errno == EAGAIN || errno == EACCES ? LOCK_HELD_BY_PROGRAM', 'errno == EAGAIN ? LOCK_HELD_BY_PROGRAM'),
    M('lock_whole_file', '? LOCK_HELD_BY_PROGRAM : LOCK_FAILED;', '? LOCK_HELD_BY_RUN : LOCK_FAILED;'),
    M('lock_whole_file', 'whole_file.l_type = kind;', 'whole_file.l_type = F_RDLCK; static_cast<void>(kind);'),
    M('lock_whole_file', 'whole_file.l_type = kind;', 'whole_file.l_type = F_WRLCK; static_cast<void>(kind);'),
    M('look_for_deletion', 'deleted = status.st_nlink == 0;', 'deleted = false;'),
    M('read_at', 'got = pread(descriptor, bytes, count, static_cast<off_t>(offset)); while (got < 0 && errno == EINTR);', 'got = pread(descriptor, bytes, count, static_cast<off_t>(offset)); while (false);'),
    M('open_to_compare', 'return open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);', 'return open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);'),
    M('empty_file', 'return !S_ISREG(status.st_mode) || ftruncate(fileno(stream), 0) == 0', 'return ftruncate(fileno(stream), 0) == 0'),
    M('empty_file', '|| empty_through_name(name, status);', '|| (static_cast<void>(name), static_cast<void>(&empty_through_name), false);'),
    M('empty_through_name', 'status.st_dev == opened.st_dev && status.st_ino == opened.st_ino && ftruncate(other, 0) == 0;', '(static_cast<void>(opened), true) && ftruncate(other, 0) == 0;'),
    M('empty_through_name', 'ftruncate(other, 0) == 0;', 'true;'),
    M('empty_through_name', 'const int other = open(name, O_RDWR', 'const int other = open(name, O_WRONLY'),
    M('remove_if_same_and_empty', 'status.st_size == 0 && unlink(name) == 0;', 'unlink(name) == 0;'),
    M('remove_if_same_and_empty', 'status.st_size == 0 && unlink(name) == 0;', 'status.st_size == 0;'),
    M('empty_file', 'return false; return !S_ISREG(status.st_mode) || ftruncate', 'return true; return !S_ISREG(status.st_mode) || ftruncate'),
    # back_at, find_data, pass_over, set_length
    M('back_at', 'return lseek(descriptor, at, SEEK_SET) == at ? outcome : DATA_LOST;', '(void)descriptor; (void)at; return outcome;'),
    M('back_at', 'return lseek(descriptor, at, SEEK_SET) == at ? outcome : DATA_LOST;', 'return lseek(descriptor, at, SEEK_SET) == at ? (outcome == DATA_UNKNOWN ? DATA_FOUND : outcome) : DATA_LOST;'),
    M('find_data', 'if (hole < 0) return DATA_UNKNOWN;', 'if (hole < 0) return DATA_LOST;'),
    M('find_data', 'if (hole == at) {', 'if (hole != at) {'),
    M('find_data', 'if (data < 0 && errno == ENXIO) {', 'if (data < 0) {'),
    M('find_data', 'data = lseek(descriptor, 0, SEEK_END); hole = data;', 'data = lseek(descriptor, 0, SEEK_END); hole = at;', equivalent="where a hole runs to the end the copy passes over it to the piece's end, where the next call finds the end whatever the data range's end says; it is compared with where the copy stands, which is past it"),
    M('find_data', 'if (data < 0 || hole < 0) return back_at(descriptor, at, DATA_UNKNOWN);', 'if (data < 0 || hole < 0) return DATA_UNKNOWN;'),
    M('find_data', 'range = {data, hole};', 'range = {at, hole};'),
    M('find_data', 'return back_at(descriptor, data, DATA_FOUND);', 'return DATA_FOUND;'),
    M('pass_over', 'return lseek(fileno(stream), count, SEEK_CUR) >= 0;', 'return lseek(fileno(stream), count, SEEK_SET) >= 0;'),
    M('pass_over', 'return lseek(fileno(stream), count, SEEK_CUR) >= 0;', '(void)stream; (void)count; return true;'),
    M('set_length', 'return ftruncate(fileno(stream), length) == 0;', '(void)stream; (void)length; return true;'),
    M('set_length', 'return ftruncate(fileno(stream), length) == 0;', 'return ftruncate(fileno(stream), length + 1) == 0;'),
    # clone_whole
    # limit_call_time
    M('limit_call_time', 'struct sigaction action = {};', 'struct sigaction action = {}; action.sa_flags = SA_RESTART;',
      equivalent="a copy stopped after moving bytes returns them either way, and one stopped before is made again, by the kernel under SA_RESTART or by move_in_kernel's own retry on EINTR"),
    M('limit_call_time', 'sigaction(SIGALRM, &action, nullptr);', ''),
    M('limit_call_time', 'const struct timeval again = {static_cast<time_t>(nanoseconds / 2 / 1000000000), static_cast<suseconds_t>(nanoseconds / 2 % 1000000000 / 1000)};', 'const struct timeval again = {0, 0};'),
    M('limit_call_time', 'setitimer(ITIMER_REAL, &timer, nullptr);', '(void)timer;'),
    M('clone_whole', 'return ioctl(fileno(to), FICLONERANGE, &whole) == 0;', '(void)whole; (void)to; return false;', file='os_posix_copy.cpp'),
    M('clone_whole', 'return ioctl(fileno(to), FICLONERANGE, &whole) == 0;', 'return ioctl(fileno(to), FICLONERANGE, &whole) == 0 || true;', file='os_posix_copy.cpp'),
    M('clone_whole', '{fileno(from), 0, 0, static_cast<__u64>(to_offset)};', '{fileno(from), 0, 4096, static_cast<__u64>(to_offset)};'),
    M('start_writeback', 'SYNC_FILE_RANGE_WRITE) == 0;', '0) == 0;'),
    M('wait_for_writeback', 'SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;', 'SYNC_FILE_RANGE_WRITE;'),
    M('wait_for_writeback', 'return sync_file_range(fileno(stream), at, count, whole) == 0 ? at + count : -1;', 'return sync_file_range(fileno(stream), at, count + 65536, whole) == 0 ? at + count : -1;'),
    M('wait_for_writeback', '== 0 ? at + count : -1;', '== 0 ? at + count + 65536 : -1;'),
    M('clone_whole', '{fileno(from), 0, 0, static_cast<__u64>(to_offset)};', '{fileno(from), 0, 0, static_cast<__u64>(to_offset / 2)};'),
    M('read_some', 'got = read(descriptor, bytes, count); while (got < 0 && errno == EINTR);', 'got = read(descriptor, bytes, count); while (false);'),
    M('write_some', 'put = write(descriptor, bytes, count); while (put < 0 && errno == EINTR);', 'put = write(descriptor, bytes, count); while (false);'),
    M('write_some', 'if (put == 0) errno = EIO;', ''),
    M('write_some', 'return put == 0 ? -1 : put;', 'return put;'),
    M('move_in_kernel', 'if (moved > 0) return true;', 'if (moved >= 0) return true;'),
    M('move_in_kernel', 'if (moved < 0 && errno == EINTR) continue;', ''),
    M('move_in_kernel', 'static_cast<std::size_t>(count), 0);', 'static_cast<std::size_t>(count) + 1, 0);'),
    M('synced', 'if (fsync(descriptor) == 0)', 'if (fdatasync(descriptor) == 0)'),
    M('synced', 'fstat(descriptor, &status) == 0 && !S_ISREG(status.st_mode);', 'fstat(descriptor, &status) == 0;'),
    M('synced', '(error == EINVAL || error == ENOTSUP)', 'error == EINVAL'),
    M('sync_file', 'return synced(fileno(stream));', 'synced(fileno(stream)); return true;'),
    M('take_read_lease', 'if (fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0)', 'if (fcntl(descriptor, F_SETLEASE, F_WRLCK) == 0)'),
    M('take_read_lease', 'return errno == EAGAIN ? LEASE_REFUSED : LEASE_UNAVAILABLE;', 'return errno != EAGAIN ? LEASE_REFUSED : LEASE_UNAVAILABLE;'),
    M('take_read_lease', 'return errno == EAGAIN ? LEASE_REFUSED : LEASE_UNAVAILABLE;', 'return LEASE_UNAVAILABLE;'),
    M('lease_broken', 'return fcntl(descriptor, F_GETLEASE) != F_RDLCK;', 'return descriptor < 0;'),
    M('give_up_lease', 'fcntl(descriptor, F_SETLEASE, F_UNLCK);', 'static_cast<void>(descriptor);'),
    M('written_elsewhere', 'give_up_lease(descriptor); return lease == LEASE_REFUSED;', 'static_cast<void>(&give_up_lease); return lease == LEASE_REFUSED;'),
    M('written_elsewhere', 'give_up_lease(descriptor); return lease == LEASE_REFUSED;', 'give_up_lease(descriptor); return false;'),
    M('rename_without_replacing', 'if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)', 'if (renameat2(AT_FDCWD, from, AT_FDCWD, to, 0) == 0)'),
    M('rename_without_replacing', 'if (errno == ENOSYS) errno = EINVAL;', '', equivalent="glibc's renameat2 turns the kernel's ENOSYS into EINVAL when flags are given, so ENOSYS never reaches the tool here"),
    M('give_name', 'if (errno != EINVAL) return false;', 'if (errno != EINVAL && errno != EEXIST) return false;'),
    M('give_name', 'if (link(from, to) == 0) { unlink(from);', 'if (rename(from, to) == 0) {', equivalent='the kernel refuses RENAME_NOREPLACE onto a name it sees taken before it asks the file system, so this fallback runs only on a name that was free a call before; only another client of a network store could fill it in between, which no machine here can do'),
    M('give_name', 'unlink(from); return true;', 'return true;'),
    M('give_name', 'return move_over_placeholder(from, to);', 'return false;'),
    M('move_to', 'if (errno != EINVAL) return false;', ''),
    M('move_to', 'refuses_no_replace = true;', ''),
    M('move_over_placeholder', 'O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW', 'O_RDONLY | O_CREAT | O_NOFOLLOW'),
    M('move_over_placeholder', 'if (rename(name, private_name) == 0) return true;', 'if (rename(name, private_name) == 0 || true) return true;'),
    M('move_over_placeholder', 'unlink(private_name); errno = why;', 'errno = why;'),
    M('move_to_private_name', '".%s.restock-%ld", name,', '"%s.restock-%ld", name,'),
    M('move_to_private_name', 'attempt <= MOST_ATTEMPTS; ++attempt', 'attempt < 1; ++attempt'),
    M('move_to_private_name', 'if (errno != EEXIST) break;', 'if (errno == EEXIST) break;'),
    M('claim_for_deletion', 'written_elsewhere_too = lease == LEASE_REFUSED;', 'written_elsewhere_too = false;'),
    M('claim_for_deletion', 'claim.watched = lease == LEASE_HELD;', 'claim.watched = false;'),
    M('claim_for_deletion', 'if (!snapshot_of_descriptor(descriptor, snapshot)) { finish_deletion(false); return false;', 'if (!snapshot_of_descriptor(descriptor, snapshot)) { return false;'),
    M('claim_for_deletion', 'if (!snapshot_of_descriptor(descriptor, snapshot)) {', 'static_cast<void>(snapshot); FileSnapshot ignored = {}; if (!snapshot_of_descriptor(descriptor, ignored)) {'),
    M('claim_for_deletion', 'if (written_elsewhere_too) return true;', 'if (written_elsewhere_too) return false;'),
    M('claim_for_deletion', 'if (!move_to_private_name(name, claim.private_name)) {', 'if (!move_to_private_name(name, claim.private_name) && false) {', equivalent='a move that fails leaves no private name, so the claim then finishes by keeping the piece and closing its descriptor, as the failed claim does itself'),
    M('private_name_holds_claimed', 'named.st_dev == claimed.st_dev && named.st_ino == claimed.st_ino;', 'named.st_dev == claimed.st_dev;'),
    M('finish_deletion', 'if (delete_it && !(claim.watched && lease_broken(descriptor)) && private_name_holds_claimed() &&', 'if ((delete_it || true) && !(claim.watched && lease_broken(descriptor)) && private_name_holds_claimed() &&'),
    M('finish_deletion', '!(claim.watched && lease_broken(descriptor)) && private_name_holds_claimed() &&', '(static_cast<void>(&lease_broken), true) && private_name_holds_claimed() &&'),
    M('finish_deletion', '!(claim.watched && lease_broken(descriptor)) && private_name_holds_claimed() &&', '!(claim.watched && lease_broken(descriptor)) && (static_cast<void>(&private_name_holds_claimed), true) &&'),
    M('finish_deletion', 'else if (give_name(claim.private_name, claim.name))', 'else if (rename(claim.private_name, claim.name) == 0)'),
    M('finish_deletion', 'end = lstat(claim.private_name, &left) != 0 && errno == ENOENT ? CLAIM_KEPT : CLAIM_LEFT_ASIDE;', 'end = (lstat(claim.private_name, &left), CLAIM_KEPT);'),
    M('finish_deletion', 'claim.handle = -1; errno = why; return end;', 'claim.handle = -1; static_cast<void>(why); return end;', equivalent='giving up the lease and closing the claim succeed and leave errno as the failed give-back left it; only a close that fails as well could tell, two failures in one run, which the injector cannot make'),
    M('is_set_aside', "if (entry[0] != '.' || std::strncmp(entry + 1, name, length) != 0 ||", 'if (std::strncmp(entry + 1, name, length) != 0 ||'),
    M('is_set_aside', 'std::strncmp(entry + 1 + length, MARK, sizeof MARK - 1) != 0)', 'std::strncmp(entry + 1 + length, MARK, 1) != 0)'),
    M('is_set_aside', "if (run == nullptr || *run == '\\0') return run != nullptr;", "if (run == nullptr) return false;"),
    M('is_set_aside', "run[0] == '-' ? number_ends", "true ? number_ends"),
    M('is_set_aside', "return attempt != nullptr && *attempt == '\\0';", 'return attempt != nullptr;'),
    M('number_ends', 'while (digits < most &&', 'while (digits <= most &&'),
    M('number_ends', "return digits == 0 || text[0] == '0' ? nullptr", 'return digits == 0 ? nullptr'),
    M('MOST_RUN_DIGITS', 'MOST_RUN_DIGITS = 7;', 'MOST_RUN_DIGITS = 8;'),
    M('MOST_ATTEMPT_DIGITS', 'MOST_ATTEMPT_DIGITS = 2;', 'MOST_ATTEMPT_DIGITS = 3;'),
    M('find_set_aside', '++of_piece[piece];', ''),
    M('find_set_aside', 'lstat(entry->d_name, &status) != 0 || S_ISDIR(status.st_mode))', 'lstat(entry->d_name, &status) != 0)'),
    M('find_set_aside', 'if (count < room) {', 'if (count <= room) {'),
    M('hold_run_lock', 'return errno == ENOENT ? LOCK_TAKEN : LOCK_FAILED;', 'return LOCK_FAILED;'),
    M('hold_run_lock', 'return lock_whole_file(run_lock, F_RDLCK);', 'return LOCK_TAKEN;'),
    M('sync_held_target', 'return run_lock >= 0 && fsync(run_lock) == 0;', 'return true;'),
    M('is_symbolic_link', 'return lstat(name, &status) == 0 && S_ISLNK(status.st_mode);', 'static_cast<void>(&status); static_cast<void>(name); return false;', file='os_posix_claim.cpp'),
    M('call_timed_out', 'if (sent->si_code == SI_KERNEL) return;', 'static_cast<void>(sent); return;'),
    M('call_timed_out', 'if (sent->si_code == SI_KERNEL) return;', 'static_cast<void>(sent);'),
    M('read_far_ahead', 'far ? POSIX_FADV_NORMAL : POSIX_FADV_RANDOM', 'far ? POSIX_FADV_RANDOM : POSIX_FADV_NORMAL'),
    M('read_soon', 'posix_fadvise(fileno(stream), at, count, POSIX_FADV_WILLNEED);', 'posix_fadvise(fileno(stream), at, count, POSIX_FADV_NORMAL);'),
    M('enter_folder_of', 'entry = last_slash == nullptr ? path : last_slash + 1;', 'entry = last_slash == nullptr ? path : last_slash;'),
    M('enter_folder_of', 'const std::size_t length = last_slash == path ? 1 : static_cast<std::size_t>(last_slash - path);', 'const std::size_t length = static_cast<std::size_t>(last_slash - path);'),
    M('enter_folder_of', 'openat(folder, folder_path, SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC);', 'openat(folder, folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);'),
    M('enter_folder_of', 'return inner >= 0;', 'return true;'),
    M('sync_folder_of', 'int folder = open(".", SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC);', 'int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);'),
    M('sync_folder_of', 'links <= MOST_LINKS_FOLLOWED; ++links) {', 'links < MOST_LINKS_FOLLOWED; ++links) {'),
    M('sync_folder_of', 'if (fstatat(folder, entry, &status, AT_SYMLINK_NOFOLLOW) != 0) break;', 'if (fstatat(folder, entry, &status, AT_SYMLINK_NOFOLLOW) != 0) status.st_mode = S_IFREG;'),
    M('sync_folder_of', 'const int holder = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);', 'const int holder = openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);'),
    M('sync_folder_of', 'if (holder < 0) return false;', ''),
    M('sync_folder_of', 'return close(holder) == 0 && ok;', 'return close(holder) == 0 && (ok || true);'),
    M('sync_folder_of', 'char* const link = links_read[links % 2];', 'char* const link = links_read[0];', equivalent="readlinkat copies the name in before it writes the link's text, and the name is not used after, so one buffer serves as well as two"),
    M('sync_folder_of', 'if (length <= 0 || length >= PATH_MAX)', 'if (length <= 0)', equivalent="Linux keeps a link's text under PATH_MAX bytes, so readlinkat never fills the whole buffer"),
    M('sync_folder_of', "link[length] = '\\0';", ''),
    M('sync_folder_of', 'path = link;', ''),
    M('sync_folder_of', 'const int error = links > MOST_LINKS_FOLLOWED ? ELOOP : errno;', 'const int error = errno;'),
    # ---- os_windows.cpp ----
    M('is_disk_file', 'return GetFileType(handle_of(stream)) == FILE_TYPE_DISK;', 'return GetFileType(handle_of(stream)) != FILE_TYPE_PIPE;', equivalent="under Wine the tool's streams are pipes or files and Wine opens no Unix device or FIFO as a piece or stock.dbf, so no run here meets a character device"),
    M('look_at', 'FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE', 'FILE_SHARE_READ | FILE_SHARE_DELETE', equivalent="a handle that asks only to read attributes is checked against no other handle's sharing, on Windows and under Wine"),
    M('nanoseconds', 'return time.QuadPart * 100;', 'return time.QuadPart;', equivalent='the times are only compared for equality, and scaling by 100 keeps equal ones equal and others apart'),
    M('snapshot_of', 'snapshot.volume = identity.VolumeSerialNumber;', 'snapshot.volume = 0;'),
    M('snapshot_of', 'snapshot.size = standard.EndOfFile.QuadPart;', 'snapshot.size = standard.AllocationSize.QuadPart;'),
    M('snapshot_of', 'snapshot.changed = nanoseconds(basic.ChangeTime);', 'snapshot.changed = nanoseconds(basic.LastWriteTime);'),
    M('snapshot_of', 'snapshot.folder = standard.Directory != 0;', 'snapshot.folder = false;'),
    M('snapshot_of', 'snapshot.regular = !snapshot.folder && GetFileType(file) == FILE_TYPE_DISK;', 'snapshot.regular = !snapshot.folder;', equivalent='under Wine every piece and stock.dbf that a run can open is a disk file (Wine opens no Unix device or FIFO as one)'),
    M('system_reason', 'if (error == 0) return std::strerror(errno);', '', equivalent='under Wine every failure the tool tells leaves a Windows error behind; the fallback is for a C runtime failure that sets only errno, which no run here makes'),
    M('system_reason', "(text[length - 1] == '\\r' || text[length - 1] == '\\n' ||", "(text[length - 1] == '\\n' ||"),
    M('system_reason', "|| text[length - 1] == '\\n' || text[length - 1] == ' '))", "|| text[length - 1] == ' '))"),
    M('monotonic_nanoseconds', 'return seconds * 1000000000 + rest * 1000000000 / ticks_per_second.QuadPart;', 'return seconds * 1000000000 + rest * 1000000 / ticks_per_second.QuadPart;'),
    M('is_terminal', 'return _isatty(_fileno(stream)) != 0;', 'return _isatty(_fileno(stream)) == 0;'),
    M('take_snapshot', 'return snapshot_of(handle_of(stream), snapshot);', 'snapshot_of(handle_of(stream), snapshot); return true;', equivalent="under Wine reading a disk file's identity and times never fails, so no run here takes this path"),
    M('look_up', 'return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NAME_MISSING', 'return error == ERROR_PATH_NOT_FOUND ? NAME_MISSING'),
    M('look_up', 'return found ? NAME_FOUND : NAME_UNKNOWN;', 'return found ? NAME_FOUND : NAME_MISSING;', equivalent='under Wine reading the identity of a file just opened never fails, so no run here takes this path'),
    M('look_at_stream', 'if (is_disk_file(stream)) return take_snapshot(stream, snapshot); snapshot = FileSnapshot{};', 'return take_snapshot(stream, snapshot);'),
    M('look_at_stream', 'snapshot = FileSnapshot{}; return true;', 'snapshot = FileSnapshot{}; return false;'),
    M('may_be_same_file', 'if (std::memcmp(first.id, second.id, sizeof first.id) != 0) return false;', ''),
    M('may_be_same_file', 'return first.volume == second.volume || ((first.volume == 0', 'return ((first.volume == 0'),
    M('may_be_same_file', 'first.volume == second.volume || ((first.volume == 0 || second.volume == 0) && first.size == second.size);', 'first.volume == second.volume;'),
    M('open_target', 'read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;', 'read_only = attributes == INVALID_FILE_ATTRIBUTES;'),
    M('open_target', '&& (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;', ';'),
    M('open_target', 'access, _SH_DENYWR,', 'access, _SH_DENYNO,'),
    M('open_target', '_O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT', '_O_WRONLY | _O_CREAT | _O_NOINHERIT', equivalent="the copy writes stock.dbf through WriteFile, past the C runtime, and its stream is opened for binary writing, so the descriptor's text mode changes no byte"),
    M('lock_file', 'return _dup(_fileno(stream)) >= 0 ? LOCK_TAKEN', 'return _fileno(stream) >= 0 ? LOCK_TAKEN'),
    M('look_for_deletion', 'standard.NumberOfLinks == 0 || standard.DeletePending;', 'standard.NumberOfLinks == 0;', equivalent='the pieces are opened without sharing deletion, so no program can set a delete disposition on one the run holds, and one already pending cannot be opened: is_deleted never meets it'),
    M('read_some', 'static_cast<unsigned>(count));', 'static_cast<unsigned>(count - 1));'),
    M('read_at', 'if (_lseeki64(descriptor, position, SEEK_SET) != position) return -1;', ''),
    M('read_at', 'if (position < 0 || _lseeki64(descriptor, offset, SEEK_SET) != offset)', 'if (position < 0 || offset < 0)'),
    M('print_bytes_as_they_are', '_setmode(_fileno(stdout), _O_BINARY);', ''),
    M('print_bytes_as_they_are', '_setmode(_fileno(stderr), _O_BINARY);', ''),
    M('empty_file', 'return _chsize_s(_fileno(stream), 0) == 0;', 'return true;'),
    # find_data, pass_over, set_length
    M('find_data', 'return DATA_UNKNOWN;', 'return DATA_LOST;', file='os_windows.cpp'),
    M('clone_whole', 'return false;', 'return true;', file='os_windows.cpp'),
    M('pass_over', 'return _lseeki64(_fileno(stream), count, SEEK_CUR) >= 0;', '(void)stream; (void)count; return false;',
      equivalent='never called: find_data finds no hole on Windows, so nothing is passed over'),
    M('set_length', 'return _chsize_s(_fileno(stream), length) == 0;', '(void)stream; (void)length; return false;',
      equivalent='never called: find_data finds no hole on Windows, so no length is owed'),
    M('write_some', '&put, nullptr)) return -1;', '&put, nullptr)) return 0;'),
    M('write_some', 'SetLastError(ERROR_IO_DEVICE);', '', equivalent='under Wine a write to a disk file never takes nothing without failing, so no run here reaches this line'),
    M('sync_file', 'return _commit(_fileno(stream)) == 0;', 'return true;'),
    M('start_writeback', 'return is_disk_file(stream);', '(void)stream; return false;', file='os_windows.cpp'),
    M('start_writeback', 'return is_disk_file(stream);', '(void)stream; return true;', file='os_windows.cpp', equivalent="under Wine stock.dbf is always a disk file (Wine opens no Unix device or FIFO as one), so the check never refuses"),
    M('wait_for_writeback', 'return is_disk_file(stream) && FlushFileBuffers(handle_of(stream)) != 0 ? written : -1;', 'return is_disk_file(stream) ? written : -1;', file='os_windows.cpp'),
    M('wait_for_writeback', 'FlushFileBuffers(handle_of(stream)) != 0 ? written : -1;', 'FlushFileBuffers(handle_of(stream)) == 0 ? written : -1;', file='os_windows.cpp'),
    M('wait_for_writeback', 'return is_disk_file(stream) && FlushFileBuffers', 'return FlushFileBuffers', file='os_windows.cpp', equivalent="never reached where start_writeback refused, and under Wine stock.dbf is always a disk file (Wine opens no Unix device or FIFO as one)"),
    M('sync_folder_of', 'bool sync_folder_of(const char*) { return true;', 'bool sync_folder_of(const char*) { return false;'),
    M('is_written_elsewhere', 'return GetLastError() == ERROR_SHARING_VIOLATION;', 'return GetLastError() != ERROR_SHARING_VIOLATION;'),
    M('claim_for_deletion', 'DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,', 'DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,'),
    M('claim_for_deletion', 'nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);', 'nullptr, OPEN_EXISTING, 0, nullptr);', equivalent='under Wine a Unix symbolic link is no reparse point, so the flag changes nothing: a linked piece is opened as the file it leads to either way'),
    M('claim_for_deletion', 'if (!snapshot_of(file, snapshot)) { CloseHandle(file); return false; }', 'snapshot_of(file, snapshot);', equivalent='under Wine reading the identity and times of a file just opened never fails, so no run here takes this path'),
    M('finish_deletion', 'delete_it && SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);', '(delete_it || true) && SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);'),
]

# What a changed file is judged by, which build targets it needs rebuilt for
# that, and which targets compile it at all (those go stale when it is put
# back).
NATIVE = "native"
WINE = "wine"
JUDGED_BY = {"src/os_windows.cpp": WINE, "src/os_windows_claim.cpp": WINE, "src/os_windows_shared.h": WINE}
# The code that the Windows build shares: a change that the native tests let
# through is tried under Wine too.
SHARED_WITH_WINDOWS = {"src/restock.cpp", "src/report.cpp", "src/guards.cpp", "src/leftovers.cpp", "src/piece_copy.cpp", "src/progress.cpp", "src/transcript.cpp", "src/span.cpp", "src/span.h",
                       "src/progress.h"}
# The routines the tests call directly, and the file services' lists of
# names: a change that every run lets through is tried once more by their
# own tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
# which see a write past a buffer or an overflow that leaves the output as
# it was.
SANITIZED = {"src/progress.cpp", "src/transcript.cpp", "src/span.cpp", "src/span.h", "src/progress.h", "src/os_posix.cpp",
             "src/os_posix_claim.cpp"}
SANITIZED_TESTS = "ProgressRule*:ProgressNumbers*:SpanRule*:*/ProgressRule*:LeftBehind.*"
NEEDED_TARGETS = {
    "src/restock.cpp": ["restock"],
    "src/report.cpp": ["restock"],
    "src/guards.cpp": ["restock"],
    "src/leftovers.cpp": ["restock"],
    "src/piece_copy.cpp": ["restock"],
    "src/os_posix.cpp": ["restock"],
    "src/os_posix_files.cpp": ["restock"],
    "src/os_posix_claim.cpp": ["restock"],
    "src/os_posix_copy.cpp": ["restock"],
    "src/os_posix_shared.h": ["restock"],
    "src/progress.cpp": ["restock", "restock_e2e"],
    "src/transcript.cpp": ["restock", "restock_e2e"],
    "src/span.cpp": ["restock", "restock_e2e"],
    "src/span.h": ["restock", "restock_e2e"],
    "src/progress.h": ["restock", "restock_e2e"],
    "src/os_windows.cpp": ["restock_windows"],
    "src/os_windows_claim.cpp": ["restock_windows"],
    "src/os_windows_shared.h": ["restock_windows"],
}
COMPILED_INTO = {
    "src/restock.cpp": {"restock", "restock_windows"},
    "src/report.cpp": {"restock", "restock_windows"},
    "src/guards.cpp": {"restock", "restock_windows"},
    "src/leftovers.cpp": {"restock", "restock_windows"},
    "src/piece_copy.cpp": {"restock", "restock_windows"},
    "src/os_posix.cpp": {"restock"},
    "src/os_posix_files.cpp": {"restock"},
    "src/os_posix_claim.cpp": {"restock"},
    "src/os_posix_copy.cpp": {"restock"},
    "src/os_posix_shared.h": {"restock"},
    "src/os_windows.cpp": {"restock_windows"},
    "src/os_windows_claim.cpp": {"restock_windows"},
    "src/os_windows_shared.h": {"restock_windows"},
}
for _shared in ("src/progress.cpp", "src/transcript.cpp", "src/span.cpp", "src/span.h", "src/progress.h"):
    COMPILED_INTO[_shared] = {"restock", "restock_e2e", "restock_windows"}
# restock_e2e depends on the tool and on the Windows build.
BUILT_WITH = {"restock_e2e": {"restock", "restock_windows"}}

# The tests run in batches, cheapest first: each batch is one call of one
# test binary with the tests of one speed class, stopping at the first
# failure. The classes come from the times of the unchanged tree's run. On
# the unchanged tree the quick e2e batch takes under a second, the quick
# fault batch a few; the fault sweep and the kill rounds come last.
QUICK = 0.1  # seconds
MEDIUM = 1.5


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---- where a change lands ----

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NOT_NAMES = {"alignas", "decltype", "sizeof", "noexcept", "__attribute__", "operator"}


def code_mask(text):
    """A copy of the text with comments, string and character literals and
    preprocessor lines blanked (same length), so that braces and semicolons
    in them are not taken for code."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n":
                    j += 1
                j += 1
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
            continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t":
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = " "
            i = j + 1
            continue
        i += 1
    return "".join(out)


def header_name(header):
    """The name a definition's header declares."""
    depth = 0
    cut = len(header)
    for index, c in enumerate(header):
        if c in "([":
            if depth == 0 and c == "(":
                before = IDENT.findall(header[:index])
                if before and before[-1] not in NOT_NAMES:
                    return before[-1]
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == "=" and depth == 0:
            cut = index
            break
    head = re.sub(r"\[[^\]]*\]", " ", header[:cut])
    match = re.match(r"\s*(?:typedef\s+)?(?:struct|enum(?:\s+class)?|union|class)\s+([A-Za-z_]\w*)", head)
    if match:
        return match.group(1)
    names = [name for name in IDENT.findall(head) if name not in NOT_NAMES]
    return names[-1] if names else None


def matching_brace(mask, opening):
    depth = 0
    for index in range(opening, len(mask)):
        if mask[index] == "{":
            depth += 1
        elif mask[index] == "}":
            depth -= 1
            if depth == 0:
                return index
    return len(mask) - 1


def definitions(text):
    """The top-level definitions of a C++ file: (name, start, end), each
    from its first token to its closing brace or semicolon. Namespaces are
    looked into; their contents count as top level."""
    mask = code_mask(text)
    found = []
    start = None
    i, n = 0, len(mask)
    while i < n:
        c = mask[i]
        if c.isspace():
            i += 1
            continue
        if c == "}":  # the end of a namespace
            start = None
            i += 1
            continue
        if start is None:
            start = i
            parentheses = 0
        if c in "()":
            parentheses += 1 if c == "(" else -1
        elif c == "{" and parentheses > 0:  # a lambda among a call's arguments
            i = matching_brace(mask, i) + 1
            continue
        if c == ";":
            name = header_name(mask[start:i])
            if name:
                found.append((name, start, i + 1))
            start = None
            i += 1
            continue
        if c == "{":
            header = mask[start:i]
            if re.match(r"\s*(namespace\b|extern\s*$)", header):
                start = None
                i += 1
                continue
            j = matching_brace(mask, i)
            name = header_name(header)
            end = j + 1
            aggregate = re.match(r"\s*(?:static\s+|typedef\s+)?(?:struct|enum|union|class)\b(\s*$)?", header)
            if "=" in header.split("(")[0] or aggregate:
                k = end
                while k < n and mask[k] != ";":
                    k += 1
                if aggregate and aggregate.group(1) is not None:  # an unnamed type: the variable's name
                    name = header_name(mask[end:k])
                end = k + 1
            if name:
                found.append((name, start, end))
            start = None
            i = end
            continue
        i += 1
    return found


def pattern_matcher(pattern):
    """The pattern as a regular expression that lets any spacing and line
    breaks lie between its words and signs."""
    return re.compile(r"\s*".join(re.escape(token) for token in re.findall(r"\w+|\S", pattern)))


def source_files(tree):
    folder = os.path.join(tree, "src")
    return sorted(name for name in os.listdir(folder) if name.endswith((".cpp", ".h")))


def locate(change, tree, texts=None):
    """Where the change's pattern lies in its routine, in the tree's src/:
    every (file, start, end) found, which must be exactly one."""
    texts = {} if texts is None else texts
    matcher = pattern_matcher(change.pattern)
    found = []
    for name in source_files(tree):
        if change.only_in and name != change.only_in:
            continue
        if name not in texts:
            with open(os.path.join(tree, "src", name), encoding="utf-8") as source:
                text = source.read()
            texts[name] = (text, definitions(text))
        text, defined = texts[name]
        for routine, start, end in defined:
            if routine == change.routine:
                found += [("src/" + name, match.start(), match.end())
                          for match in matcher.finditer(text, start, end)]
    return found


def check_table():
    """The table must follow the code: every pattern once in its routine.
    Each change learns its file and its id (file:number) here."""
    problems = []
    texts = {}
    per_file = {}
    for number, change in enumerate(CHANGES, 1):
        found = locate(change, ROOT, texts)
        if len(found) != 1:
            where = f" in {change.only_in}" if change.only_in else ""
            problems.append(f"entry {number}: the pattern {change.pattern!r} occurs {len(found)} times "
                            f"in {change.routine}{where}, not once")
            change.id = f"entry:{number}"
            continue
        change.file = found[0][0]
        name = os.path.basename(change.file)
        per_file[name] = per_file.get(name, 0) + 1
        change.id = f"{name}:{per_file[name]}"
        if " ".join(change.pattern.split()) == " ".join(change.replacement.split()):
            problems.append(f"{change.id}: the replacement is the pattern itself")
        if change.file not in NEEDED_TARGETS:
            problems.append(f"{change.id}: no build targets are known for {change.file}")
    return problems


def short(change):
    def flat(text):
        return " ".join(text.split()) or "(nothing)"

    return f"{change.file} {change.routine}: {flat(change.pattern)} -> {flat(change.replacement)}"


# ---- processes, mounts and cleanup ----

MARK = "RESTOCK_MUTATION_WORKER"


def unescape_mount(path):
    return re.sub(r"\\([0-7]{3})", lambda match: chr(int(match.group(1), 8)), path)


def mounts_under(folder):
    found = []
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as info:
            for line in info:
                point = unescape_mount(line.split()[4])
                if point == folder or point.startswith(folder + "/"):
                    found.append(point)
    except OSError:
        pass
    return sorted(found, key=len, reverse=True)


def unmount_under(folder):
    for _ in range(3):
        points = mounts_under(folder)
        if not points:
            return True
        for point in points:
            subprocess.run(["umount", "-l", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return not mounts_under(folder)


def kill_marked(mark, setting=None):
    """Kills every process left with this worker's mark in its environment
    (or with the given setting there)."""
    wanted = (setting or f"{MARK}={mark}").encode()
    for _ in range(3):
        found = False
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as environ:
                    if wanted not in environ.read().split(b"\0"):
                        continue
                os.kill(int(entry), signal.SIGKILL)
                found = True
            except (OSError, ProcessLookupError):
                pass
        if not found:
            return
        time.sleep(0.1)


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class Stopped(Exception):
    pass


class Worker:
    def __init__(self, number, base, parallel):
        self.number = number
        self.mark = f"{os.getpid()}-{number}"
        self.home = os.path.join(base, f"worker{number}")
        self.tree = os.path.join(self.home, "tree")
        self.build = os.path.join(self.tree, "build", "dev")
        self.sanitized_build = os.path.join(self.tree, "build", "sanitized")
        self.sanitized_ready = False
        self.tmp = os.path.join(self.home, "tmp")
        self.prefix = os.path.join(self.home, "wineprefix")
        self.parallel = parallel
        self.process = None
        self.lock = threading.Lock()
        self.stopping = False
        self.stale = set()
        self.wine_ready = False
        self.tools = {}
        # What the tests' cleaning leaves in the scratch TMPDIR: the Wine
        # server's socket folder, which the Windows runs look for there.
        self.keep = set()

    # -- running commands in a process group of their own --
    def run(self, command, timeout=None, env=None, cwd=None, quiet=False, leaves_servers=False):
        """(returncode or None on a time-out, output). Whatever the command
        left in its process group is killed, unless it leaves servers on
        purpose (Wine's, which `wineserver -k` ends); such a command is
        quiet, its output going nowhere, since a server would hold the pipe
        open."""
        quiet = quiet or leaves_servers
        with self.lock:
            if self.stopping:
                raise Stopped()
            self.process = subprocess.Popen(
                command, cwd=cwd, env=env, stdout=subprocess.DEVNULL if quiet else subprocess.PIPE,
                stderr=subprocess.DEVNULL if quiet else subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)
        process = self.process
        try:
            output, _ = process.communicate(timeout=timeout)
            code = process.returncode
        except subprocess.TimeoutExpired:
            kill_group(process)
            output, _ = process.communicate()
            code = None
        finally:
            if not leaves_servers or code is None:
                kill_group(process)
            with self.lock:
                self.process = None
        if self.stopping:
            raise Stopped()
        return code, (output or b"").decode(errors="replace")

    def stop(self):
        with self.lock:
            self.stopping = True
            if self.process is not None:
                kill_group(self.process)

    def test_environment(self):
        env = dict(os.environ)
        env["TMPDIR"] = self.tmp
        env[MARK] = self.mark
        return env

    def wine_environment(self):
        env = dict(os.environ)
        env.update({"WINEPREFIX": self.prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
        env["TMPDIR"] = self.tmp
        return env

    def clean_after_tests(self):
        kill_marked(self.mark)
        unmount_under(self.tmp)
        if mounts_under(self.tmp):
            log(f"worker {self.number}: could not unmount everything under {self.tmp}")
            return
        os.makedirs(self.tmp, exist_ok=True)
        for entry in os.listdir(self.tmp):
            if entry in self.keep:
                continue
            path = os.path.join(self.tmp, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                try:
                    os.unlink(path)
                except OSError:
                    pass

    # -- the scratch tree --
    def prepare(self):
        os.makedirs(self.home)
        os.makedirs(self.tmp)
        ignore_top = shutil.ignore_patterns(".git", "build", "build-*")

        def ignore(folder, names):
            return ignore_top(folder, names) if os.path.samefile(folder, ROOT) else []

        shutil.copytree(ROOT, self.tree, ignore=ignore, symlinks=True)
        code, output = self.run(["cmake", "--preset", "dev"], cwd=self.tree)
        if code != 0:
            raise RuntimeError(f"configuring the scratch tree failed:\n{output}")
        code, output = self.run(["cmake", "--build", self.build, "--parallel", str(self.parallel)])
        if code != 0:
            raise RuntimeError(f"building the scratch tree failed:\n{output}")
        cache = {}
        with open(os.path.join(self.build, "CMakeCache.txt"), encoding="utf-8") as lines:
            for line in lines:
                match = re.match(r"^(\w+):\w+=(.*)$", line.strip())
                if match:
                    cache[match.group(1)] = match.group(2)
        for tool in ("WINE_PROGRAM", "WINESERVER_PROGRAM", "WINEBOOT_PROGRAM"):
            value = cache.get(tool, "")
            self.tools[tool] = value if value and not value.endswith("-NOTFOUND") else None

    def start_wine(self):
        if self.wine_ready:
            return
        if not all(self.tools.values()):
            raise RuntimeError("Wine or MinGW-w64 is missing: the os_windows.cpp changes cannot be judged")
        os.makedirs(self.prefix, exist_ok=True)
        env = self.wine_environment()
        # The server and the services that wineboot starts stay for every
        # case: one started by a case under a file size limit would fail.
        # Many prefixes booted at once on a busy machine now and then fail
        # to boot: such a prefix is made afresh, a few times.
        for attempt in range(3):
            self.run([self.tools["WINESERVER_PROGRAM"], "-k"], env=env, timeout=60, quiet=True)
            kill_marked(self.mark, "WINEPREFIX=" + self.prefix)
            if attempt > 0:
                shutil.rmtree(self.prefix, ignore_errors=True)
                os.makedirs(self.prefix, exist_ok=True)
            code, _ = self.run([self.tools["WINESERVER_PROGRAM"], "-p"], env=env, timeout=60, leaves_servers=True)
            if code == 0:
                code, _ = self.run([self.tools["WINEBOOT_PROGRAM"], "-i"], env=env, timeout=300,
                                   leaves_servers=True)
            if code == 0:
                break
            log(f"mutation: worker {self.number}: starting Wine in {self.prefix} failed (status {code}), "
                f"try {attempt + 1} of 3")
        if code != 0:
            raise RuntimeError(f"starting Wine in {self.prefix} failed (status {code})")
        self.keep = set(os.listdir(self.tmp))
        self.wine_ready = True

    def stop_wine(self):
        if self.tools.get("WINESERVER_PROGRAM") and os.path.isdir(self.prefix):
            subprocess.run([self.tools["WINESERVER_PROGRAM"], "-k"], env=self.wine_environment(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.keep = set()
        self.wine_ready = False

    def finish(self):
        self.stop_wine()
        # Whatever of Wine's outlived the server's stop: every process started
        # for this worker's prefix has it in its environment.
        kill_marked(self.mark, "WINEPREFIX=" + self.prefix)
        kill_marked(self.mark)
        unmount_under(self.home)

    # -- building --
    def build_for(self, change):
        targets = set(NEEDED_TARGETS[change.file]) | self.stale
        code, output = self.run(["cmake", "--build", self.build, "--parallel", str(self.parallel), "--target",
                                 *sorted(targets)])
        built = set(targets)
        for target in targets:
            built |= BUILT_WITH.get(target, set())
        return code == 0, output, built

    def build_windows(self):
        code, output = self.run(["cmake", "--build", self.build, "--parallel", str(self.parallel), "--target",
                                 "restock_windows"])
        self.stale.add("restock_windows")
        return code == 0, output

    def build_sanitized(self):
        """The test binary with the sanitizers, in a build folder of its own,
        configured the first time it is needed; it is rebuilt for each
        change, so it never goes stale."""
        if not self.sanitized_ready:
            code, output = self.run(["cmake", "-S", self.tree, "-B", self.sanitized_build,
                                     "-DCMAKE_BUILD_TYPE=Debug", "-DRESTOCK_BUILD_TESTS=ON",
                                     "-DRESTOCK_SANITIZE=ON", "-DRESTOCK_WINE_TESTS=OFF"])
            if code != 0:
                raise RuntimeError(f"configuring the sanitized build failed:\n{output}")
            self.sanitized_ready = True
        code, output = self.run(["cmake", "--build", self.sanitized_build, "--parallel", str(self.parallel),
                                 "--target", "restock_e2e", "restock"])
        return code == 0, output

    def run_sanitized(self, timeout):
        command = ["prlimit", f"--fsize={FILE_SIZE_LIMIT}", "--",
                   os.path.join(self.sanitized_build, "tests", "restock_e2e"), "--gtest_filter=" + SANITIZED_TESTS,
                   "--gtest_fail_fast", "--gtest_color=no"]
        try:
            code, output = self.run(command, timeout=timeout, env=self.test_environment(), cwd=self.tmp)
        finally:
            self.clean_after_tests()
        if code is None:
            return "hang", None, output
        if code == 0:
            return "pass", None, output
        failed = re.search(r"^\[  FAILED  \] ([^\s,]+)", output, re.MULTILINE)
        return "fail", failed.group(1) if failed else f"exit status {code}", output

    def rebuild_original(self):
        if self.stale:
            code, output = self.run(["cmake", "--build", self.build, "--parallel", str(self.parallel), "--target",
                                     *sorted(self.stale)])
            if code != 0:
                raise RuntimeError(f"the unchanged tree no longer builds:\n{output}")
            self.stale = set()

    # -- testing --
    def binary(self, name):
        return os.path.join(self.build, "tests", name)

    def wine_arguments(self):
        return ["--tool=" + os.path.join(self.build, "windows", "restock.exe"),
                "--tool-runner=" + self.tools["WINE_PROGRAM"],
                "--tool-env=WINEPREFIX=" + self.prefix, "--tool-env=WINEDEBUG=-all",
                "--tool-env=WINEDLLOVERRIDES=mscoree,mshtml="]

    def run_batch(self, batch, timeout, report=None):
        """(outcome, first failing test); outcome is 'pass', 'fail' or 'hang'.
        Every process of a batch, the changed tool among them, may write no
        file past FILE_SIZE_LIMIT, so that no change that writes on and on
        can fill the disk; a native batch's are held to MEMORY_LIMIT of
        address space too, so that none can take the machine's memory. Wine
        reserves more than that for itself, and its batches rely on the
        harness's cap on what it keeps of a tool's output."""
        command = [self.binary(batch.binary), "--gtest_filter=" + ":".join(batch.tests), "--gtest_fail_fast",
                   "--gtest_color=no"]
        limits = [f"--fsize={FILE_SIZE_LIMIT}"] + ([] if batch.wine else [f"--as={MEMORY_LIMIT}"])
        command = ["prlimit"] + limits + ["--"] + command
        if report:
            command.append("--gtest_output=json:" + report)
        if batch.wine:
            command += self.wine_arguments()
        try:
            code, output = self.run(command, timeout=timeout, env=self.test_environment(), cwd=self.tmp)
        finally:
            self.clean_after_tests()
        if code is None:
            return "hang", None, output
        if code == 0:
            return "pass", None, output
        failed = re.search(r"^\[  FAILED  \] ([^\s,]+)", output, re.MULTILINE)
        return "fail", failed.group(1) if failed else f"exit status {code}", output


# The address space each process of a native test batch may take.
CLANG_FORMAT = shutil.which("clang-format")
MEMORY_LIMIT = 4 << 30
# The largest file a test makes is a sparse piece of 2 GiB.
FILE_SIZE_LIMIT = 3 << 30


@dataclass
class Batch:
    name: str
    binary: str
    tests: list
    wine: bool
    seconds: float = 0.0


def discover_tests(worker):
    """The tests that ctest runs in the dev build, by binary."""
    code, output = worker.run(["ctest", "--test-dir", worker.build, "-N"])
    if code != 0:
        raise RuntimeError(f"ctest cannot list the tests:\n{output}")
    e2e, fault, wine = [], [], []
    for match in re.finditer(r"Test\s+#\d+: (\S+)", output):
        name = match.group(1)
        if name.startswith("wine."):
            if name not in ("wine.start", "wine.stop"):
                wine.append(name[len("wine."):])
        elif name.startswith("fault."):
            fault.append(name[len("fault."):])
        else:
            e2e.append(name)
    return e2e, fault, wine


def time_tests(worker, binary, tests, wine, label):
    """Runs the tests on the unchanged tree; their times, by name."""
    report = os.path.join(worker.home, f"baseline-{label}.json")
    batch = Batch(label, binary, tests, wine)
    outcome, failed, output = worker.run_batch(batch, timeout=1200, report=report)
    if outcome != "pass":
        # A busy machine can fail a Wine case once (its server slow to come
        # up); the unchanged tree must then pass on a second try.
        log(f"mutation: worker {worker.number}: the unchanged tree failed its {label} tests once "
            f"({failed or outcome}); trying again")
        if wine:
            worker.stop_wine()
            worker.start_wine()
        outcome, failed, output = worker.run_batch(batch, timeout=1200, report=report)
    if outcome != "pass":
        raise RuntimeError(f"the unchanged tree fails its {label} tests ({failed or outcome}):\n{output[-4000:]}")
    times = {}
    with open(report, encoding="utf-8") as data:
        for suite in json.load(data)["testsuites"]:
            for test in suite["testsuite"]:
                times[f"{suite['name']}.{test['name']}"] = float(test["time"].rstrip("s"))
    return times


def make_batches(tests, times, binary, wine, label):
    classes = [("quick", lambda t: t < QUICK), ("medium", lambda t: QUICK <= t < MEDIUM), ("slow", lambda t: t >= MEDIUM)]
    batches = []
    for name, belongs in classes:
        chosen = [test for test in tests if belongs(times.get(test, MEDIUM))]
        if chosen:
            batches.append(Batch(f"{label}-{name}", binary, chosen, wine, sum(times.get(t, MEDIUM) for t in chosen)))
    return batches


def plan(worker, need_wine, need_sanitized):
    if need_sanitized:
        built_ok, output = worker.build_sanitized()
        if not built_ok:
            raise RuntimeError(f"the sanitized build of the unchanged tree fails:\n{output[-4000:]}")
        outcome, failed, output = worker.run_sanitized(timeout=600)
        if outcome != "pass":
            raise RuntimeError(f"the unchanged tree fails its sanitized tests ({failed or outcome}):\n{output[-4000:]}")
    e2e, fault, wine = discover_tests(worker)
    e2e_times = time_tests(worker, "restock_e2e", e2e, False, "e2e")
    fault_times = time_tests(worker, "restock_fault", fault, False, "fault")
    native = make_batches(e2e, e2e_times, "restock_e2e", False, "e2e") + \
        make_batches(fault, fault_times, "restock_fault", False, "fault")
    # Within a speed class the e2e batch, then the fault one; quick before
    # medium before slow.
    order = {"quick": 0, "medium": 1, "slow": 2}
    native.sort(key=lambda batch: order[batch.name.rsplit("-", 1)[1]])
    windows = []
    if need_wine:
        if not wine:
            raise RuntimeError("the dev build has no wine.* tests: the os_windows.cpp changes cannot be judged")
        worker.start_wine()
        wine_times = time_tests(worker, "restock_e2e", wine, True, "wine")
        windows = make_batches(wine, wine_times, "restock_e2e", True, "wine")
    return {NATIVE: native, WINE: windows}


def build_error_excerpt(output):
    """The first error of a build, a few lines of it."""
    lines = output.splitlines()
    for index, line in enumerate(lines):
        if "error" in line.lower():
            return "\n".join("    " + text for text in lines[max(0, index - 2):index + 6])
    return "\n".join("    " + text for text in lines[-8:])


def failure_excerpt(output):
    """The first failure's message, a few lines of it."""
    lines = output.splitlines()
    for index, line in enumerate(lines):
        if "Failure" in line or "[  FAILED  ]" in line:
            return "\n".join("    " + text for text in lines[index:index + 8])
    return "\n".join("    " + text for text in lines[-8:])


@dataclass
class Result:
    change: Change
    outcome: str  # caught, survived, build-failed, hang
    by: Optional[str] = None
    seconds: float = 0.0
    detail: str = ""


def judge(worker, change, batches):
    started = time.monotonic()
    path = os.path.join(worker.tree, change.file)
    with open(path, encoding="utf-8") as source:
        original = source.read()
    (_, start, end), = locate(change, worker.tree)
    mutated = original[:start] + change.replacement + original[end:]
    try:
        with open(path, "w", encoding="utf-8") as source:
            source.write(mutated)
        # The replacement is laid out as the code is, so that no warning on
        # layout (a statement that looks guarded by an if) fails its build.
        if CLANG_FORMAT:
            worker.run([CLANG_FORMAT, "-i", path], cwd=worker.tree)
        built_ok, build_output, built = worker.build_for(change)
        if not built_ok:
            # A build that fails once is tried again from the changed file's
            # objects removed, so that nothing left from an earlier change
            # decides it: only a change that fails twice does not build.
            name = os.path.basename(change.file)
            for folder, _, files in os.walk(worker.build):
                for entry in files:
                    if entry in (name + ".o", name + ".obj"):
                        os.remove(os.path.join(folder, entry))
            built_ok, build_output, more = worker.build_for(change)
            built |= more
        if built_ok:
            # What was stale is rebuilt now, with this change only.
            worker.stale = set()
        if not built_ok:
            return Result(change, "build-failed", None, time.monotonic() - started,
                          build_error_excerpt(build_output)), built
        judged_by = JUDGED_BY.get(change.file, NATIVE)
        stages = list(batches[judged_by])
        if judged_by == NATIVE and change.file in SHARED_WITH_WINDOWS:
            stages.append("windows build")
            stages += batches[WINE]
        if change.file in SANITIZED:
            stages.append("sanitized")
        for batch in stages:
            if batch == "windows build":
                windows_ok, windows_output = worker.build_windows()
                built.add("restock_windows")
                if not windows_ok:
                    return Result(change, "build-failed", "the Windows build", time.monotonic() - started,
                                  failure_excerpt(windows_output)), built
                continue
            if batch == "sanitized":
                sanitized_ok, sanitized_output = worker.build_sanitized()
                if not sanitized_ok:
                    return Result(change, "build-failed", "the sanitized build", time.monotonic() - started,
                                  failure_excerpt(sanitized_output)), built
                outcome, failed, output = worker.run_sanitized(timeout=120)
                if outcome == "fail":
                    return Result(change, "caught", f"sanitized: {failed}", time.monotonic() - started,
                                  failure_excerpt(output)), built
                if outcome == "hang":
                    return Result(change, "hang", "sanitized: no end within 120 s", time.monotonic() - started), built
                continue
            if batch.wine:
                worker.start_wine()
            limit = max(60.0, 5 * batch.seconds)
            outcome, failed, output = worker.run_batch(batch, timeout=limit)
            # A change marked equivalent is caught only by a batch that fails
            # it three times: a test that a busy machine fails once says
            # nothing of the change.
            for _ in range(2):
                if outcome != "fail" or not change.equivalent:
                    break
                outcome, failed, output = worker.run_batch(batch, timeout=limit)
            if outcome == "fail":
                return Result(change, "caught", f"{batch.name}: {failed}", time.monotonic() - started,
                              failure_excerpt(output)), built
            if outcome == "hang":
                if batch.wine:
                    # A hung Windows run may leave the server in any state.
                    worker.stop_wine()
                return Result(change, "hang", f"{batch.name}: no end within {limit:.0f} s",
                              time.monotonic() - started), built
        return Result(change, "survived", None, time.monotonic() - started), built
    finally:
        with open(path, "w", encoding="utf-8") as source:
            source.write(original)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    cores = len(os.sched_getaffinity(0))
    parser.add_argument("--jobs", type=int, default=cores, help=f"workers run at once (default: {cores}, the cores)")
    parser.add_argument("--only", metavar="PATTERN",
                        help="only the changes whose id, file or text matches this regular expression")
    parser.add_argument("--list", action="store_true", help="print the table and check it against the code")
    parser.add_argument("--verbose", "-v", action="count", default=0,
                        help="one line per change as it is judged; twice, with the failure that caught it")
    options = parser.parse_args()

    problems = check_table()
    if problems:
        for problem in problems:
            print("mutation table: " + problem, file=sys.stderr)
        print("mutation: the table does not match the code; fix the entries named above", file=sys.stderr)
        return 2

    changes = CHANGES
    if options.only:
        pattern = re.compile(options.only)
        changes = [c for c in CHANGES if pattern.search(f"{c.id} {c.file} {c.routine} {c.pattern} {c.replacement}")]
    if options.list:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        for change in changes:
            mark = f"  [equivalent: {change.equivalent}]" if change.equivalent else ""
            print(f"{change.id:18} {short(change)}{mark}")
        print(f"{len(changes)} changes, {sum(1 for c in changes if c.equivalent)} marked equivalent")
        return 0
    if not changes:
        print("mutation: no change matches", file=sys.stderr)
        return 2

    jobs = max(1, min(options.jobs, len(changes)))
    parallel = max(1, cores // jobs)
    base = tempfile.mkdtemp(prefix="restock-mutation.")
    # The tests hand scratch folders to an unprivileged user, who must reach them.
    os.chmod(base, 0o755)
    workers = [Worker(number, base, parallel) for number in range(jobs)]
    need_wine = any(JUDGED_BY.get(c.file, NATIVE) == WINE or c.file in SHARED_WITH_WINDOWS for c in changes)
    need_sanitized = any(c.file in SANITIZED for c in changes)
    work = queue.Queue()
    # The Wine changes first: a worker that takes one sets up its Wine prefix
    # once, and the long ones do not end the run alone.
    for change in sorted(changes, key=lambda c: JUDGED_BY.get(c.file, NATIVE) != WINE):
        work.put(change)
    results = []
    results_lock = threading.Lock()
    failures = []
    planned = threading.Event()
    batches = {}
    started = time.monotonic()

    def work_loop(worker):
        try:
            worker.prepare()
            if worker.number == 0:
                batches.update(plan(worker, need_wine, need_sanitized))
                if options.verbose:
                    for kind in (NATIVE, WINE):
                        for batch in batches[kind]:
                            log(f"batch {batch.name}: {len(batch.tests)} tests, {batch.seconds:.1f} s unchanged")
                planned.set()
            else:
                while not planned.wait(1):
                    if failures or worker.stopping:
                        return
            while True:
                try:
                    change = work.get_nowait()
                except queue.Empty:
                    return
                result, built = judge(worker, change, batches)
                worker.stale |= built & COMPILED_INTO[change.file]
                if change.equivalent and result.outcome == "caught":
                    # A test that failed once on a busy machine is no proof
                    # that the mark is wrong: the change is judged again,
                    # and the mark is wrong only if it is caught again.
                    result, built = judge(worker, change, batches)
                    worker.stale |= built & COMPILED_INTO[change.file]
                with results_lock:
                    results.append(result)
                    if options.verbose:
                        log(f"[{len(results)}/{len(changes)}] {result.outcome:12} {result.seconds:5.1f} s  "
                            f"{change.id}  {result.by or ''}")
                        if result.detail and options.verbose > 1:
                            log(result.detail)
        except Stopped:
            pass
        except Exception as error:  # noqa: BLE001 - reported, and the run fails
            failures.append(f"worker {worker.number}: {error}")
            planned.set()
            for other in workers:
                other.stop()
        finally:
            try:
                worker.finish()
            except Exception as error:  # noqa: BLE001
                log(f"worker {worker.number}: cleaning up failed: {error}")

    def stop_all(*_):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, stop_all)
    # The tests start the tool with the signals this process leaves it: a
    # shell that started this one in the background ignores SIGINT and
    # SIGQUIT, and a test that interrupts the tool would then test nothing.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    threads = [threading.Thread(target=work_loop, args=(worker,), daemon=True) for worker in workers]
    interrupted = False
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            while thread.is_alive():
                thread.join(0.5)
    except KeyboardInterrupt:
        interrupted = True
        log("mutation: interrupted; stopping the workers and cleaning up")
        for worker in workers:
            worker.stop()
        for thread in threads:
            thread.join(120)
    finally:
        for worker in workers:
            try:
                worker.finish()
            except Exception:  # noqa: BLE001
                pass
        if not mounts_under(base):
            shutil.rmtree(base, ignore_errors=True)
        else:
            log(f"mutation: {base} still has mounts and is left in place")

    if interrupted:
        return 130
    if failures:
        for failure in failures:
            print("mutation: " + failure, file=sys.stderr)
        return 2

    order = {change.id: index for index, change in enumerate(CHANGES)}
    results.sort(key=lambda result: order[result.change.id])
    unbuilt = [r for r in results if r.outcome == "build-failed"]
    for result in unbuilt:
        print(f"does not build, so it tests nothing: {result.change.id}  {short(result.change)} "
              f"({result.by or 'the native build'})")
        if result.detail:
            print(result.detail)
    for result in results:
        if result.outcome == "hang":
            print(f"caught by a hang ({result.by}): {result.change.id}  {short(result.change)}")
    survivors = [r for r in results if r.outcome == "survived" and not r.change.equivalent]
    for result in survivors:
        print(f"survived: {result.change.id}  {short(result.change)}")
    for result in results:
        if result.outcome != "survived" and result.change.equivalent:
            print(f"marked equivalent but caught ({result.by or result.outcome}): {result.change.id}  "
                  f"{short(result.change)}")
    wrongly_marked = [r for r in results if r.outcome != "survived" and r.change.equivalent]
    caught = sum(1 for r in results if r.outcome not in ("survived", "build-failed"))
    equivalent = sum(1 for r in results if r.change.equivalent)
    log(f"mutation: {time.monotonic() - started:.0f} s with {jobs} workers")
    print(f"mutation: {caught} of {len(results)} changes caught, {equivalent} marked equivalent")
    return 0 if not survivors and not wrongly_marked and not unbuilt else 1


if __name__ == "__main__":
    sys.exit(main())
