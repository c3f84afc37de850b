#include "guards.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "names.h"
#include "report.h"

bool is_same_file(const FileSnapshot& first, const FileSnapshot& second)
{
    return first.volume == second.volume && first.id[0] == second.id[0] && first.id[1] == second.id[1];
}

// True while the piece's file is the one that was opened, with the same
// bytes: an ordinary file at the same size and modification time, anything
// else the same file.
bool holds_the_same_bytes(const FileSnapshot& opened, const FileSnapshot& now)
{
    if (!opened.regular)
        return is_same_file(opened, now);
    return is_same_file(opened, now) && now.regular && now.size == opened.size &&
           now.modified == opened.modified;
}

// The same, and untouched since: a program that rewrites a file and puts its
// old modification time back still moves its change time.
bool is_unchanged(const FileSnapshot& opened, const FileSnapshot& now)
{
    return holds_the_same_bytes(opened, now) && (!opened.regular || now.changed == opened.changed);
}

PrintedFile look_at_printed(std::FILE* stream)
{
    PrintedFile printed = {};
    printed.seen = look_at_stream(stream, printed.file);
    if (!printed.seen)
        printed.reason = system_reason();
    return printed;
}

// Only an ordinary file keeps what is printed into it.
static bool prints_into(const PrintedFile& printed, const FileSnapshot& file)
{
    return printed.file.regular && may_be_same_file(printed.file, file);
}

// A name that leads nowhere names no file that printing could change.
bool prints_into_named(const PrintedFile& printed, const char* name)
{
    FileSnapshot named;
    return look_up(name, named) == NAME_FOUND && prints_into(printed, named);
}

// The four files, in the order a refusal names the first it meets.
static const char* const FOUR_FILES[4] = {TARGET_NAME, PIECE_A_NAME, PIECE_B_NAME, PIECE_C_NAME};

// Which of the four files, by name, the stream prints into: null for none.
const char* named_file_printed_into(const PrintedFile& printed)
{
    if (!printed.file.regular)
        return nullptr;
    for (const char* const name : FOUR_FILES)
        if (prints_into_named(printed, name))
            return name;
    return nullptr;
}

// The same for the four files as they were opened.
const char* open_file_printed_into(const PrintedFile& printed, const FileSnapshot& target,
                                   const FileSnapshot (&pieces)[3])
{
    if (prints_into(printed, target))
        return TARGET_NAME;
    for (int i = 0; i < 3; ++i)
        if (prints_into(printed, pieces[i]))
            return PIECE_NAMES[i];
    return nullptr;
}

// Ends the run when standard output or error prints into one of the four
// files, named by `output_into` and `errors_into`, or cannot be looked at:
// printing there would corrupt it, so the refusal goes to the other stream,
// or nowhere when both do.
void refuse_printing_into_files(const PrintedFile& output, const char* output_into, const PrintedFile& errors,
                                const char* errors_into)
{
    const bool errors_do = !errors.seen || errors_into != nullptr;
    if (!output.seen || output_into != nullptr)
        fail(errors_do ? nullptr : stderr, OPEN_FAILED, errors_do ? nullptr : STANDARD_OUTPUT,
             output.seen ? naming("is ", output_into, "") : output.reason);
    if (errors_do)
        fail(stdout, OPEN_FAILED, nullptr, nullptr);
}

// Ends the run when another run may have rebuilt stock.dbf from the piece
// and deleted it since it was opened.
void refuse_deleted_piece(const char* name, std::FILE* piece)
{
    bool deleted = false;
    if (!look_for_deletion(piece, deleted))
        fail_opening(name, system_reason());
    if (deleted)
        fail_opening(name, REMOVED_AFTER_OPENING);
}

// Room for the two chunks compared at a time.
static const std::size_t COMPARED_CHUNK = 65536;
static unsigned char compared[2][COMPARED_CHUNK];

enum Comparison { BYTES_SAME, BYTES_DIFFERENT, BYTES_UNREAD };

// Compares `size` bytes of `first` from `first_at` with the first `size`
// bytes of `second`.
static Comparison compare_ranges(int first, std::int64_t first_at, int second, std::int64_t size)
{
    for (std::int64_t done = 0; done < size;) {
        const std::int64_t left = size - done;
        const std::size_t asked = left < static_cast<std::int64_t>(COMPARED_CHUNK)
                                      ? static_cast<std::size_t>(left)
                                      : COMPARED_CHUNK;
        const std::int64_t got = read_at(first, compared[0], asked, first_at + done);
        if (got <= 0 || read_at(second, compared[1], static_cast<std::size_t>(got), done) != got)
            return BYTES_UNREAD;
        if (std::memcmp(compared[0], compared[1], static_cast<std::size_t>(got)) != 0)
            return BYTES_DIFFERENT;
        done += got;
    }
    return BYTES_SAME;
}

// True unless the two descriptors clearly hold different bytes in their
// first `size` bytes.
static bool same_bytes(int first, int second, std::int64_t size)
{
    return compare_ranges(first, 0, second, size) != BYTES_DIFFERENT;
}

bool ranges_match(int first, std::int64_t first_at, int second, std::int64_t size)
{
    return compare_ranges(first, first_at, second, size) == BYTES_SAME;
}

int open_ordinary(const char* name, FileSnapshot& snapshot)
{
    const int reader = open_to_compare(name);
    if (reader >= 0 && (!look_at_descriptor(reader, snapshot) || !snapshot.regular)) {
        close_compared(reader);
        return -1;
    }
    return reader;
}

// A mount or a share that shows a file under an identity of its own (many
// user-space file systems number their own inodes, and may round the
// times) is caught by the bytes: a target of a piece's size on another
// volume is read, and the same bytes are taken for the same file. The
// target is open for writing only, since opening it for reading too would
// keep a FIFO target from waiting for its reader; it is read through a
// second open of its name, which must lead to the file already open. A
// stream that is no file on a disk holds nothing to compare. `only_alike`
// is set where only the bytes could tell: a copy of the piece on another
// store holds the same.
static bool may_be_piece(std::FILE* target, const char* name, std::FILE* piece, bool& only_alike)
{
    FileSnapshot opened_target;
    FileSnapshot opened_piece;
    if (!look_at_stream(target, opened_target) || !look_at_stream(piece, opened_piece))
        return true;
    if (may_be_same_file(opened_target, opened_piece))
        return true;
    if (!opened_target.regular || !opened_piece.regular || opened_target.size == 0 ||
        opened_target.volume == opened_piece.volume || opened_target.size != opened_piece.size)
        return false;
    only_alike = true;
    const int reader = open_to_compare(name);
    if (reader < 0)
        return true;
    FileSnapshot read_target;
    const bool may_be = !look_at_descriptor(reader, read_target) ||
                        !is_same_file(read_target, opened_target) ||
                        same_bytes(reader, descriptor_of(piece), opened_target.size);
    close_compared(reader);
    return may_be;
}

// Ends the run when the target may be the piece under another name:
// emptying it would destroy that piece. Where it may as well be a copy
// (what a run that failed after the first piece leaves, beside pieces
// reached through links to another store), the user is told how to go on.
void refuse_target_as_piece(std::FILE* target, const char* name, std::FILE* piece)
{
    bool only_alike = false;
    if (!may_be_piece(target, TARGET_NAME, piece, only_alike))
        return;
    if (only_alike)
        fail_opening(TARGET_NAME, naming("may be ", name, MAY_BE_COPY));
    fail_opening(TARGET_NAME, naming("is ", name, " under another name"));
}

const std::int64_t NANOSECONDS_A_SECOND = 1000000000;

// A store that keeps times in whole seconds or coarser and no change time
// of its own (FAT32 and exFAT through their FUSE drivers, ext3 without room
// for fine times) shows a piece rewritten in place at its size within one
// tick of its clock as untouched. On any other store the change time moves
// in steps finer than a second, and lands on a whole second about once in
// a thousand million: that costs one comparison, never a piece.
static bool times_are_coarse(const FileSnapshot& file)
{
    return file.changed % NANOSECONDS_A_SECOND == 0;
}

// True while the piece `name` leads to, `claimed`, holds the bytes that
// stock.dbf, `written`, holds from `at` on, or where the times tell a
// rewrite anyway: only on a store with coarse times are the bytes compared,
// read through the names that lead to the two files, which must be the
// files checked.
bool holds_its_range(const char* name, const FileSnapshot& claimed, const FileSnapshot& written,
                     std::int64_t at)
{
    if (at < 0 || !claimed.regular || !times_are_coarse(claimed))
        return true;
    FileSnapshot piece_now = {};
    FileSnapshot target_now = {};
    const int piece = open_ordinary(name, piece_now);
    const int target = open_ordinary(TARGET_NAME, target_now);
    const bool held = piece >= 0 && target >= 0 && is_same_file(piece_now, claimed) &&
                      is_same_file(target_now, written) && ranges_match(target, at, piece, claimed.size);
    if (piece >= 0)
        close_compared(piece);
    if (target >= 0)
        close_compared(target);
    return held;
}

// True while stock.dbf still names the rebuilt file.
static bool names_rebuilt_file(const FileSnapshot& written)
{
    FileSnapshot now;
    return look_up(TARGET_NAME, now) == NAME_FOUND && is_same_file(written, now);
}

// Deletes a piece, but only while its name still names the file that was
// copied, as it was, no other program writes it, stock.dbf still names
// the rebuilt file, and, where the store's times cannot show a rewrite,
// the piece holds the bytes of stock.dbf from `at` on: otherwise it stays,
// like a piece that cannot be deleted. The piece is claimed before the last
// checks, so that a file put at its name meanwhile is not the one deleted.
// A stop asked for meanwhile waits until the piece is deleted or has its
// name back: only a kill that cannot wait, or a power cut, leaves it under
// its private name, where the next run finds it. True when it was deleted.
bool delete_piece(const char* name, const FileSnapshot& copied, const FileSnapshot& written, std::int64_t at)
{
    FileSnapshot now = {};
    if (look_up(name, now) != NAME_FOUND || !is_unchanged(copied, now))
        return false;
    hold_stops();
    bool written_elsewhere = false;
    ClaimEnd end = CLAIM_KEPT;
    if (claim_for_deletion(name, now, written_elsewhere))
        end =
            finish_deletion(is_unchanged(copied, now) && !written_elsewhere && names_rebuilt_file(written) &&
                            holds_its_range(claimed_piece_lies_at(), now, written, at));
    if (end == CLAIM_LEFT_ASIDE)
        tell_set_aside(claimed_piece_lies_at(), name, "lies here, as its name could not be given back",
                       system_reason());
    // A piece given back must not lose its name again in a power cut.
    if (end == CLAIM_GIVEN_BACK)
        sync_folder_of(".");
    release_stops();
    return end == CLAIM_DELETED;
}

// Deleting one name of a file moves its change time: a later piece that is
// another name of the deleted one is expected with the change time this
// run gave it; its size and modification time are still compared before it
// goes.
void forgive_own_change(const FileSnapshot& deleted, const char* later_name, FileSnapshot& later)
{
    FileSnapshot now;
    if (is_same_file(deleted, later) && look_up(later_name, now) == NAME_FOUND)
        later.changed = now.changed;
}

void delete_pieces(const FileSnapshot& written, FileSnapshot& copied_a, FileSnapshot& copied_b,
                   FileSnapshot& copied_c)
{
    if (delete_piece(PIECE_A_NAME, copied_a, written, 0)) {
        forgive_own_change(copied_a, PIECE_B_NAME, copied_b);
        forgive_own_change(copied_a, PIECE_C_NAME, copied_c);
    }
    if (delete_piece(PIECE_B_NAME, copied_b, written, copied_a.size))
        forgive_own_change(copied_b, PIECE_C_NAME, copied_c);
    delete_piece(PIECE_C_NAME, copied_c, written, copied_a.size + copied_b.size);
}
