// restock: rebuilds stock.dbf in the current directory from its three pieces,
// stocka.dbf, stockb.dbf and stockc.dbf, joined byte for byte in that order,
// and deletes the pieces once the rebuilt file is safely on disk.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "guards.h"
#include "leftovers.h"
#include "names.h"
#include "os.h"
#include "piece_copy.h"
#include "report.h"
#include "transcript.h"

const char TARGET_NAME[] = "stock.dbf";
const char PIECE_A_NAME[] = "stocka.dbf";
const char PIECE_B_NAME[] = "stockb.dbf";
const char PIECE_C_NAME[] = "stockc.dbf";
const char* const PIECE_NAMES[3] = {PIECE_A_NAME, PIECE_B_NAME, PIECE_C_NAME};

// Opens a piece for reading and takes its snapshot; ends the run when it
// cannot be opened or is a folder, which holds no bytes to join.
static std::FILE* open_piece(const char* name, FileSnapshot& opened)
{
    std::FILE* const piece = std::fopen(name, "rb");
    if (piece == nullptr)
        fail_opening(name, why_not_opened(name));
    if (!take_snapshot(piece, opened))
        fail_opening(name, system_reason());
    if (opened.folder)
        fail_opening(name, IS_FOLDER);
    return piece;
}

// The four files of the run, as they were opened.
struct RunFiles {
    std::FILE* pieces[3];
    FileSnapshot opened[3];
    std::FILE* target;
    FileSnapshot opened_target;
};

// What standard output and standard error print into.
struct Streams {
    PrintedFile output;
    PrintedFile errors;
    bool output_on_terminal;
};

// Makes the standard streams safe to print on before any file is opened:
// none may be closed, or print into one of the four files.
static Streams prepare_standard_streams()
{
    open_closed_standard_streams();
    print_bytes_as_they_are();
    ignore_nonfatal_signals();
    make_stops_fail();
    const Streams streams = {look_at_printed(stdout), look_at_printed(stderr), is_terminal(stdout)};
    refuse_printing_into_files(streams.output, named_file_printed_into(streams.output), streams.errors,
                               named_file_printed_into(streams.errors));
    // Progress numbers end no line, so a terminal would not show them until
    // the next message unless they are written at once there; they come a
    // span's worth at a time, so elsewhere a large buffer saves writes.
    start_transcript(streams.output_on_terminal);
    return streams;
}

// The pieces are opened before the target, so that a missing one leaves an
// existing stock.dbf untouched.
static void open_pieces(RunFiles& files)
{
    for (int i = 0; i < 3; ++i)
        files.pieces[i] = open_piece(PIECE_NAMES[i], files.opened[i]);
}

// Empties stock.dbf, which the run holds. A store may refuse that through
// the run's own descriptor and take it through the name opened again; where
// the name leads to another file by then, that file is left as it is, and
// the user is told so rather than how the store refused.
static void empty_target(const RunFiles& files)
{
    if (empty_file(files.target, TARGET_NAME))
        return;
    const char* const reason = system_reason();
    FileSnapshot named;
    if (look_up(TARGET_NAME, named) == NAME_FOUND && is_same_file(named, files.opened_target))
        fail_opening(TARGET_NAME, reason);
    fail_opening(TARGET_NAME, RENAMED_OR_REMOVED);
}

// Opens stock.dbf and empties it, but only while this run alone holds it,
// while the pieces it opened are still there (another run may have rebuilt
// the file from them and deleted them meanwhile), and once it is known not
// to be one of the pieces under another name: emptying it then would
// destroy that piece. A stock.dbf this run created goes again if it cannot
// be locked or emptied: until the checks pass, it may be the file that
// another run rebuilt in it meanwhile, which deleted the pieces.
static void open_target_alone(RunFiles& files, const Streams& streams)
{
    bool read_only = false;
    bool created = false;
    std::FILE* const target = open_target(TARGET_NAME, read_only, created);
    if (target == nullptr)
        fail_opening(TARGET_NAME, read_only ? IS_READ_ONLY : why_not_opened(TARGET_NAME));
    files.target = target;
    if (!take_snapshot(target, files.opened_target))
        fail_opening(TARGET_NAME, system_reason());
    // The names were checked before; the open files are checked again in
    // case a name changed in between.
    refuse_printing_into_files(
        streams.output, open_file_printed_into(streams.output, files.opened_target, files.opened),
        streams.errors, open_file_printed_into(streams.errors, files.opened_target, files.opened));
    const LockOutcome lock = lock_file(target);
    if (lock == LOCK_HELD_BY_RUN)
        fail_opening(TARGET_NAME, HELD_BY_RUN);
    if (lock == LOCK_HELD_BY_PROGRAM)
        fail_opening(TARGET_NAME, HELD_BY_PROGRAM);
    if (lock == LOCK_FAILED) {
        // Where it cannot be locked, no other run holds the file it made.
        remove_on_failure(created ? &files.opened_target : nullptr);
        fail_opening(TARGET_NAME, system_reason());
    }
    for (int i = 0; i < 3; ++i)
        refuse_deleted_piece(PIECE_NAMES[i], files.pieces[i]);
    for (int i = 0; i < 3; ++i)
        refuse_target_as_piece(target, PIECE_NAMES[i], files.pieces[i]);
    if (created)
        remove_on_failure(&files.opened_target);
    empty_target(files);
}

// The pieces go away after this, so the rebuilt file must first be on
// stable storage, folder entry included, and still under its name:
// otherwise a power cut, or a file renamed over it, could leave neither.
static void make_durable(const RunFiles& files)
{
    std::FILE* const target = files.target;
    if (!sync_file(target) || std::fclose(target) != 0)
        fail_writing(TARGET_NAME, system_reason());
    if (!sync_folder_of(TARGET_NAME))
        fail_writing(FOLDER_OF_TARGET, system_reason());
    FileSnapshot named_target;
    const NameLookup found = look_up(TARGET_NAME, named_target);
    if (found == NAME_MISSING || (found == NAME_FOUND && !is_same_file(files.opened_target, named_target)))
        fail_writing(TARGET_NAME, RENAMED_OR_REMOVED);
}

// The pieces are closed first, as Windows cannot delete an open file; a log
// then shows the run as complete before anything is deleted.
static void report_success(const RunFiles& files)
{
    for (std::FILE* const piece : files.pieces)
        std::fclose(piece);
    print(SUCCEEDED);
    write_out_transcript();
}

// A run stopped while it deleted the pieces of a complete rebuild had
// already told its success; the deletions it left are finished as a
// complete run would finish them.
static void finish_stopped_run(StoppedDeletion& stopped)
{
    print(SUCCEEDED);
    write_out_transcript();
    finish_stopped_deletion(stopped);
}

// A transcript that could not be written does not change the outcome, but
// the user is told.
[[noreturn]] static void end_run()
{
    if (transcript_failure() != nullptr)
        say_why(STANDARD_OUTPUT, transcript_failure());
    std::exit(EXIT_SUCCESS);
}

// Every step ends the run itself when it fails.
[[noreturn]] static void reconstruct_stock()
{
    const Streams streams = prepare_standard_streams();
    StoppedDeletion stopped = {};
    if (take_up_set_aside_pieces(stopped, streams.output, streams.errors)) {
        finish_stopped_run(stopped);
        end_run();
    }
    RunFiles files = {};
    open_pieces(files);
    open_target_alone(files, streams);
    const bool regular = files.opened_target.regular;
    const TargetWays ways = {regular, !streams.output_on_terminal, streams.output_on_terminal};
    TargetCopy copied = NOTHING_COPIED;
    remove_on_failure(nullptr);
    for (int i = 0; i < 3; ++i)
        append_piece(PIECE_NAMES[i], files.pieces[i], files.opened[i], files.target, ways, i == 2, copied);
    make_durable(files);
    report_success(files);
    // Only an ordinary file keeps the bytes: a device or a pipe target
    // leaves the pieces the only copy. From here on the run has succeeded,
    // so a check that fails keeps pieces and changes nothing else. The lock
    // on stock.dbf lasts until the process ends, past the last deletion, so
    // no other run can empty it before then.
    if (files.opened_target.regular)
        delete_pieces(files.opened_target, files.opened[0], files.opened[1], files.opened[2]);
    end_run();
}

// Any command-line arguments are ignored.
int main()
{
    reconstruct_stock();
}
