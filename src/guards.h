// What the run guards against, each guard written once for both systems:
// output into one of the four files, a target that is a piece under another
// name, pieces deleted or changed since they were opened, and the decision
// to delete a piece.
#ifndef RESTOCK_GUARDS_H
#define RESTOCK_GUARDS_H

#include <cstdint>
#include <cstdio>

#include "os.h"

bool is_same_file(const FileSnapshot& first, const FileSnapshot& second);

// True while the piece is the file that was opened, with the same bytes;
// is_unchanged also asks that it was not touched since.
bool holds_the_same_bytes(const FileSnapshot& opened, const FileSnapshot& now);
bool is_unchanged(const FileSnapshot& opened, const FileSnapshot& now);

// What a standard stream prints into, looked at once: that file cannot
// change during the run, only the names around it.
struct PrintedFile {
    bool seen;           // false when the stream could not be looked at
    const char* reason;  // why not, then
    FileSnapshot file;
};

PrintedFile look_at_printed(std::FILE* stream);
// True when the stream prints into the file the name leads to.
bool prints_into_named(const PrintedFile& printed, const char* name);
// Which of the four files, by name or as opened, the stream prints into;
// null for none.
const char* named_file_printed_into(const PrintedFile& printed);
const char* open_file_printed_into(const PrintedFile& printed, const FileSnapshot& target,
                                   const FileSnapshot (&pieces)[3]);
// Ends the run when standard output or error prints into one of the four
// files, or cannot be looked at.
void refuse_printing_into_files(const PrintedFile& output, const char* output_into, const PrintedFile& errors,
                                const char* errors_into);
// Ends the run when another run may have deleted the piece since it was
// opened.
void refuse_deleted_piece(const char* name, std::FILE* piece);
// Ends the run when the target may be the piece under another name.
void refuse_target_as_piece(std::FILE* target, const char* name, std::FILE* piece);

// The file a name leads to, opened to be read and compared, and closed by
// close_compared; -1 unless it is an ordinary file, whose snapshot is then
// taken.
int open_ordinary(const char* name, FileSnapshot& snapshot);
// True when `size` bytes of `first` from `first_at` are the first `size`
// bytes of `second`; false when they differ or cannot be read.
bool ranges_match(int first, std::int64_t first_at, int second, std::int64_t size);

// Where a piece's place in stock.dbf is not compared: its bytes were
// found there already.
const std::int64_t PLACE_NOT_COMPARED = -1;

// Deletes the piece `name`, claimed first, while it is still the file
// copied and stock.dbf is still the file written, and, on a store whose
// times cannot show a rewrite, while it holds the bytes that stock.dbf
// holds from `at` on; true when it went.
bool delete_piece(const char* name, const FileSnapshot& copied, const FileSnapshot& written,
                  std::int64_t at = PLACE_NOT_COMPARED);
// True while the file `name` leads to, `claimed`, holds the bytes that
// stock.dbf, `written`, holds from `at` on; the bytes are compared only
// where the store's times cannot show a rewrite (and `at` is not
// PLACE_NOT_COMPARED).
bool holds_its_range(const char* name, const FileSnapshot& claimed, const FileSnapshot& written,
                     std::int64_t at);
// A piece `later_name` that is another name of the piece just deleted is
// expected with the change time that deletion gave it.
void forgive_own_change(const FileSnapshot& deleted, const char* later_name, FileSnapshot& later);
// Deletes each piece that is still the file copied, while stock.dbf is the
// rebuilt file.
void delete_pieces(const FileSnapshot& written, FileSnapshot& copied_a, FileSnapshot& copied_b,
                   FileSnapshot& copied_c);

#endif
