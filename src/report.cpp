#include "report.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "names.h"
#include "transcript.h"

// "restock: stockb.dbf: No such file or directory", on standard error, in
// one write.
void say_why(const char* name, const char* reason)
{
    static char line[2 * REASON_SIZE];
    std::snprintf(line, sizeof line, "restock: %s: %s" LINE_END, name, reason);
    write_error_line(line);
}

static const FileSnapshot* target_to_remove = nullptr;

void remove_on_failure(const FileSnapshot* created_target)
{
    target_to_remove = created_target;
}

// Says which file is at fault and why on standard error, after the
// transcript so far, and ends the run with status 1. A null name says
// nothing: standard error prints into one of the four files.
[[noreturn]] void end_failed_run(const char* name, const char* reason)
{
    if (target_to_remove != nullptr)
        remove_if_same_and_empty(TARGET_NAME, *target_to_remove);
    write_out_transcript();
    if (name != nullptr)
        say_why(name, reason);
    std::exit(EXIT_FAILURE);
}

// The same, printing the fixed message on the stream first unless there is
// none to print on.
[[noreturn]] void fail(std::FILE* stream, const char* message, const char* name, const char* reason)
{
    if (stream == stdout)
        print(message);
    else if (stream != nullptr)
        std::fputs(message, stream);
    end_failed_run(name, reason);
}

// A name with the words around it, such as "is stocka.dbf under another
// name", put together in one buffer: an unbuffered stream then gets it in
// one write, where the C library of the Windows build writes what printf is
// given one character at a time.
const char* naming(const char* before, const char* name, const char* after)
{
    static char text[REASON_SIZE];
    std::snprintf(text, sizeof text, "%s%s%s", before, name, after);
    return text;
}

// The pieces from the `first`th on that are missing under their own names
// but there in another case, as "STOCKA.DBF is there" or "STOCKA.DBF,
// STOCKB.DBF and STOCKC.DBF are there", into `hint`: pieces copied from
// other systems usually all come in upper case, and one run names them all.
// False unless the `first`th piece is one of them.
static bool find_pieces_in_other_case(std::size_t first, char (&hint)[64])
{
    // The names found match the pieces' ten letters.
    char found[3][16] = {};
    std::size_t count = 0;
    for (std::size_t piece = first; piece < 3; ++piece) {
        FileSnapshot named;
        if ((piece == first || look_up(PIECE_NAMES[piece], named) == NAME_MISSING) &&
            find_other_case(PIECE_NAMES[piece], found[count], sizeof found[count]))
            ++count;
        else if (piece == first)
            return false;
    }
    if (count == 1)
        std::snprintf(hint, sizeof hint, "%s is there", found[0]);
    else if (count == 2)
        std::snprintf(hint, sizeof hint, "%s and %s are there", found[0], found[1]);
    else
        std::snprintf(hint, sizeof hint, "%s, %s and %s are there", found[0], found[1], found[2]);
    return true;
}

// Why a name could not be opened, asked straight after the failed open: a
// folder is called one, whatever the system calls it; a missing piece that
// is there in another case is pointed out, and so is a stock.dbf beside a
// missing piece, as after a complete run, which deletes the pieces.
const char* why_not_opened(const char* name)
{
    const bool missing = errno == ENOENT;
    const char* const reason = system_reason();
    FileSnapshot named;
    if (look_up(name, named) == NAME_FOUND && named.folder)
        return IS_FOLDER;
    std::size_t piece = 0;
    while (piece < 3 && std::strcmp(PIECE_NAMES[piece], name) != 0)
        ++piece;
    if (!missing || piece == 3)
        return reason;
    static char hinted[REASON_SIZE];
    char in_other_case[64];
    FileSnapshot target;
    if (find_pieces_in_other_case(piece, in_other_case))
        std::snprintf(hinted, sizeof hinted, "%s (%s; names here are case-sensitive)", reason, in_other_case);
    else if (look_up(TARGET_NAME, target) == NAME_FOUND && !target.folder)
        std::snprintf(hinted, sizeof hinted, "%s (%s is there; it may have been rebuilt already)", reason,
                      TARGET_NAME);
    else
        return reason;
    return hinted;
}

[[noreturn]] void fail_opening(const char* name, const char* reason)
{
    fail(stdout, OPEN_FAILED, name, reason);
}

// After the numbers due for the bytes that reached stock.dbf.
[[noreturn]] void fail_writing(const char* name, const char* reason)
{
    fail(stdout, WRITE_FAILED, name, reason);
}

// Ends the run on a piece that could not be read as the finished file it
// was, after the numbers printed so far.
[[noreturn]] void fail_reading(const char* name, const char* reason)
{
    print(naming(LINE_END "*** Error reading ", name, " *** " LINE_END));
    end_failed_run(name, reason);
}

// Says where a piece lies that kept a private name, and why.
void tell_set_aside(const char* private_name, const char* piece, const char* what, const char* why)
{
    static char text[REASON_SIZE];
    std::snprintf(text, sizeof text, "%s %s: %s", piece, what, why);
    say_why(private_name, text);
}
