#include "leftovers.h"

#include <cerrno>
#include <cstdio>

#include "guards.h"
#include "names.h"
#include "report.h"

// The most private names that are looked at in one run; where there are
// more, they are counted, and none is used.
static const std::size_t MOST_SET_ASIDE = 16;

// The private names found, the first MOST_SET_ASIDE of them in the order
// the folder lists them; a name that went, or none, is empty.
struct Found {
    SetAside names[MOST_SET_ASIDE];
    std::size_t total;        // how many there are
    std::size_t of_piece[3];  // how many are each piece's, of all there are
};

// What stands at each piece's place once the needless private names went.
enum Place {
    PLACE_EMPTY,      // neither its own name nor a private one
    PLACE_OWN_NAME,   // only its own name
    PLACE_SET_ASIDE,  // only one private name
    PLACE_UNSURE      // more than one name
};

enum Proof {
    NOTHING_TO_PROVE,  // every private name went
    SET_COMPLETE,      // all three pieces are there and make up stock.dbf
    STOPPED_DELETION,  // the earlier pieces are gone, and stock.dbf ends with the rest
    NOT_PROVEN
};

static const char* piece_name(const SetAside& aside)
{
    return PIECE_NAMES[aside.piece];
}

// True when the two names lead to ordinary files of the same bytes: one
// file under both needs no reading.
static bool hold_the_same_bytes(const char* first_name, const char* second_name)
{
    FileSnapshot first;
    FileSnapshot second;
    const int first_file = open_ordinary(first_name, first);
    const int second_file = open_ordinary(second_name, second);
    const bool same = first_file >= 0 && second_file >= 0 &&
                      (is_same_file(first, second) ||
                       (first.size == second.size && ranges_match(first_file, 0, second_file, first.size)));
    if (first_file >= 0)
        close_compared(first_file);
    if (second_file >= 0)
        close_compared(second_file);
    return same;
}

// A private name beside its piece's own name that holds nothing of its
// own: another name of the same file (a run stopped while it gave a name
// back by a link), a copy of the same bytes (a store that shows each name
// of a file as a file of its own), or the empty file that a claim makes to
// reserve the name before it moves the piece there.
// The piece's own name must hold its bytes itself: a symbolic link there
// may lead to the private name, whose file would then go with it.
static bool is_needless(const SetAside& aside)
{
    FileSnapshot own;
    FileSnapshot set_aside;
    if (look_up(piece_name(aside), own) != NAME_FOUND || is_symbolic_link(piece_name(aside)) ||
        look_up(aside.name, set_aside) != NAME_FOUND)
        return false;
    return (set_aside.regular && set_aside.size == 0) || hold_the_same_bytes(piece_name(aside), aside.name);
}

// An empty file at the piece's own name beside the piece under a private
// name is the reservation that giving a name back makes, on a store that
// can refuse to replace a name only in an exclusive create, left by a run
// stopped before its rename: it holds nothing, and goes, so that the piece
// is taken up as if it had never been made. (An empty private name beside
// it has gone already, as needless.)
static bool is_reservation(const SetAside& aside)
{
    FileSnapshot own;
    FileSnapshot set_aside;
    return look_up(piece_name(aside), own) == NAME_FOUND && !is_symbolic_link(piece_name(aside)) &&
           own.regular && own.size == 0 && look_up(aside.name, set_aside) == NAME_FOUND && set_aside.regular;
}

// Needless names lose nothing when they go.
static void drop_needless_names(Found& found)
{
    for (SetAside& aside : found.names) {
        if (aside.name[0] == '\0')
            continue;
        if (is_needless(aside) && std::remove(aside.name) == 0) {
            --found.of_piece[aside.piece];
            aside.name[0] = '\0';
        } else if (found.of_piece[aside.piece] == 1 && is_reservation(aside)) {
            std::remove(piece_name(aside));
        }
    }
}

static Place place_of(const Found& found, std::size_t piece)
{
    FileSnapshot own;
    const bool own_name_free = look_up(PIECE_NAMES[piece], own) == NAME_MISSING;
    const std::size_t set_aside = found.of_piece[piece];
    if (set_aside > 1 || (set_aside == 1 && !own_name_free))
        return PLACE_UNSURE;
    if (set_aside == 1)
        return PLACE_SET_ASIDE;
    return own_name_free ? PLACE_EMPTY : PLACE_OWN_NAME;
}

// The private name of the piece, where it has one.
static const char* set_aside_name(const Found& found, std::size_t piece)
{
    for (const SetAside& aside : found.names)
        if (aside.piece == piece && aside.name[0] != '\0')
            return aside.name;
    return nullptr;
}

// Which proof the places allow: from the first piece set aside on, each
// piece is there under one name or the other (as the proof finds when it
// reads them); before it, all are gone (the stopped run had deleted them)
// or all are there under their own names.
static Proof proof_to_seek(const Place (&places)[3], std::size_t& first)
{
    for (const Place place : places)
        if (place == PLACE_UNSURE)
            return NOT_PROVEN;
    first = 0;
    while (first < 3 && places[first] != PLACE_SET_ASIDE)
        ++first;
    if (first == 3)
        return NOTHING_TO_PROVE;
    std::size_t gone = 0;
    for (std::size_t piece = 0; piece < first; ++piece)
        gone += places[piece] == PLACE_EMPTY ? 1 : 0;
    if (gone == 0)
        return SET_COMPLETE;
    return gone == first ? STOPPED_DELETION : NOT_PROVEN;
}

// True while stock.dbf is the file read, as it was then: a program that
// writes it without a lock of its own shows in its times.
static bool target_unchanged(const FileSnapshot& target)
{
    FileSnapshot now;
    return look_up(TARGET_NAME, now) == NAME_FOUND && is_unchanged(target, now);
}

// Where stock.dbf holds its bytes up to `end`, the file `name` leads to is
// taken for the piece found there, and `end` moves back past it.
static bool piece_ends_at(int target, const FileSnapshot& target_file, std::int64_t& end, const char* name,
                          FileSnapshot& snapshot)
{
    const int piece = open_ordinary(name, snapshot);
    if (piece < 0)
        return false;
    if (may_be_same_file(snapshot, target_file)) {
        close_compared(piece);
        return false;
    }
    // A piece longer than what is left of stock.dbf is read from before its
    // start, which fails.
    const bool held = ranges_match(target, end - snapshot.size, piece, snapshot.size);
    close_compared(piece);
    end -= snapshot.size;
    return held;
}

// True when stock.dbf ends with the pieces from `from` on, each read under
// the name it stands under, and, for a complete set, holds nothing else.
static bool target_ends_with(StoppedDeletion& stopped, std::size_t from, bool complete)
{
    const int target = open_ordinary(TARGET_NAME, stopped.target);
    if (target < 0)
        return false;
    std::int64_t end = stopped.target.size;
    bool held = true;
    for (std::size_t piece = 3; held && piece-- > from;) {
        const char* const name =
            stopped.lies_at[piece][0] != '\0' ? stopped.lies_at[piece] : PIECE_NAMES[piece];
        held = piece_ends_at(target, stopped.target, end, name, stopped.pieces[piece]);
        stopped.at[piece] = end;
    }
    close_compared(target);
    return held && (!complete || end == 0) && target_unchanged(stopped.target);
}

static Proof prove(const Found& found, StoppedDeletion& stopped)
{
    Place places[3];
    for (std::size_t piece = 0; piece < 3; ++piece)
        places[piece] = place_of(found, piece);
    const Proof sought = proof_to_seek(places, stopped.first);
    if (sought == NOTHING_TO_PROVE || sought == NOT_PROVEN)
        return sought;
    for (std::size_t piece = 0; piece < 3; ++piece) {
        const char* const lies_at = set_aside_name(found, piece);
        std::snprintf(stopped.lies_at[piece], PRIVATE_NAME_SIZE, "%s", lies_at != nullptr ? lies_at : "");
    }
    const bool complete = sought == SET_COMPLETE;
    return target_ends_with(stopped, complete ? 0 : stopped.first, complete) ? sought : NOT_PROVEN;
}

// Why a private name that stays is not used.
static const char* why_not_used(const Found& found, const SetAside& aside)
{
    static char why[REASON_SIZE];
    FileSnapshot own;
    if (found.of_piece[aside.piece] > 1)
        std::snprintf(why, sizeof why, "it is one of %zu such names of %s", found.of_piece[aside.piece],
                      piece_name(aside));
    else if (found.total > MOST_SET_ASIDE)
        std::snprintf(why, sizeof why, "it is one of %zu such names of the pieces", found.total);
    else if (look_up(piece_name(aside), own) != NAME_MISSING)
        std::snprintf(why, sizeof why, "%s is there", piece_name(aside));
    else
        return NOT_IN_TARGET;
    return why;
}

// Names each private name that stays, with `why` or, where that is null,
// the reason its own place gives, and says how many more lie beside them
// where there are more than are looked at.
static void tell_unused(const Found& found, const char* why)
{
    for (const SetAside& aside : found.names)
        if (aside.name[0] != '\0')
            tell_set_aside(aside.name, piece_name(aside), NOT_PUT_BACK,
                           why != nullptr ? why : why_not_used(found, aside));
    if (found.total > MOST_SET_ASIDE) {
        static char more[REASON_SIZE];
        std::snprintf(more, sizeof more,
                      "%zu more names of pieces set aside by stopped runs lie here, not looked at",
                      found.total - MOST_SET_ASIDE);
        say_why(FOLDER_OF_TARGET, more);
    }
}

static void tell_locked_out(const Found& found, LockOutcome lock)
{
    static char why[REASON_SIZE];
    if (lock == LOCK_HELD_BY_PROGRAM)
        std::snprintf(why, sizeof why, "%s is %s", TARGET_NAME, HELD_BY_PROGRAM);
    else
        std::snprintf(why, sizeof why, "%s cannot be locked: %s", TARGET_NAME, system_reason());
    for (const SetAside& aside : found.names) {
        if (aside.name[0] == '\0')
            continue;
        if (lock == LOCK_HELD_BY_RUN)
            tell_set_aside(aside.name, piece_name(aside), "set aside by a run, left to it", HELD_BY_RUN_TOO);
        else
            tell_set_aside(aside.name, piece_name(aside), NOT_PUT_BACK, why);
    }
}

// Each piece of a complete set goes back under its own name, durably, so
// that this run goes on as if it had never been moved.
static void put_back(const Found& found)
{
    bool any_put_back = false;
    for (const SetAside& aside : found.names) {
        if (aside.name[0] == '\0')
            continue;
        if (give_name(aside.name, piece_name(aside)))
            any_put_back = true;
        else
            tell_set_aside(aside.name, piece_name(aside), NOT_PUT_BACK, system_reason());
    }
    if (any_put_back)
        sync_folder_of(".");
}

// Ends the run when standard output or error prints into a private name:
// the piece there may be the only copy of its bytes.
static void refuse_printing_into_set_aside(const Found& found, const PrintedFile& output,
                                           const PrintedFile& errors)
{
    const char* output_into = nullptr;
    const char* errors_into = nullptr;
    for (const SetAside& aside : found.names) {
        if (output_into == nullptr && prints_into_named(output, aside.name))
            output_into = aside.name;
        if (errors_into == nullptr && prints_into_named(errors, aside.name))
            errors_into = aside.name;
    }
    if (output_into != nullptr || errors_into != nullptr)
        refuse_printing_into_files(output, output_into, errors, errors_into);
}

// The deletions are finished only once stock.dbf, which holds the pieces'
// bytes from then on, is on stable storage.
static Proof prove_and_sync(const Found& found, StoppedDeletion& stopped, const char*& why)
{
    why = nullptr;
    const Proof proof = prove(found, stopped);
    if (proof != STOPPED_DELETION || sync_held_target())
        return proof;
    static char not_synced[REASON_SIZE];
    std::snprintf(not_synced, sizeof not_synced, "%s cannot be synced: %s", TARGET_NAME, system_reason());
    why = not_synced;
    return NOT_PROVEN;
}

// While another run holds stock.dbf, a piece under a private name may be
// that run's, about to be deleted or given back: it is left to that run.
bool take_up_set_aside_pieces(StoppedDeletion& stopped, const PrintedFile& output, const PrintedFile& errors)
{
    Found found = {};
    found.total = find_set_aside(PIECE_NAMES, 3, found.names, MOST_SET_ASIDE, found.of_piece);
    if (found.total == 0)
        return false;
    refuse_printing_into_set_aside(found, output, errors);
    const LockOutcome lock = hold_run_lock(TARGET_NAME);
    if (lock != LOCK_TAKEN) {
        tell_locked_out(found, lock);
        drop_run_lock();
        return false;
    }
    drop_needless_names(found);
    const char* why = nullptr;
    const Proof proof = prove_and_sync(found, stopped, why);
    if (proof == STOPPED_DELETION)
        return true;
    // Where nothing is left to prove, every name went.
    if (proof == SET_COMPLETE)
        put_back(found);
    else
        tell_unused(found, why);
    drop_run_lock();
    return false;
}

// A piece left under a private name goes only while it is the file whose
// bytes stock.dbf was found to hold, and stock.dbf is still that file, as
// it was; no name moves here, so there is nothing to hold a stop for. One
// that stays is named. True when it went.
static bool delete_set_aside(const char* private_name, std::size_t piece, const StoppedDeletion& stopped)
{
    FileSnapshot now;
    const char* why = "it or stock.dbf changed since stock.dbf was found to hold it";
    if (look_up(private_name, now) == NAME_FOUND && is_unchanged(stopped.pieces[piece], now) &&
        target_unchanged(stopped.target) &&
        holds_its_range(private_name, stopped.pieces[piece], stopped.target, stopped.at[piece])) {
        if (std::remove(private_name) == 0)
            return true;
        why = system_reason();
    }
    tell_set_aside(private_name, PIECE_NAMES[piece], "set aside by a stopped run, kept", why);
    return false;
}

// Each piece from the first on, in order, as a complete run deletes them;
// deleting one name of a file moves its change time, which a later piece
// that is another name of it is forgiven.
void finish_stopped_deletion(StoppedDeletion& stopped)
{
    for (std::size_t piece = stopped.first; piece < 3; ++piece) {
        const bool deleted =
            stopped.lies_at[piece][0] != '\0'
                ? delete_set_aside(stopped.lies_at[piece], piece, stopped)
                : target_unchanged(stopped.target) && delete_piece(PIECE_NAMES[piece], stopped.pieces[piece],
                                                                   stopped.target, stopped.at[piece]);
        for (std::size_t later = piece + 1; deleted && later < 3; ++later) {
            const char* const later_name =
                stopped.lies_at[later][0] != '\0' ? stopped.lies_at[later] : PIECE_NAMES[later];
            forgive_own_change(stopped.pieces[piece], later_name, stopped.pieces[later]);
        }
    }
}
