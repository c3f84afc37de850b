// The pieces that a stopped run left under a private name: a run killed
// (or cut off by a power cut) while it deleted the pieces of a complete
// rebuild leaves the piece in hand there. Such a piece is used again only
// where stock.dbf provably holds it as that run left it; any other is named
// and left where it lies.
#ifndef RESTOCK_LEFTOVERS_H
#define RESTOCK_LEFTOVERS_H

#include <cstddef>
#include <cstdint>

#include "guards.h"
#include "os.h"

// What a stopped run left to delete: stock.dbf, and from the piece
// `first` on each piece as its bytes were found in stock.dbf, under its own
// name or under the private name in `lies_at` (empty where it has its own).
struct StoppedDeletion {
    FileSnapshot target;
    std::size_t first;
    FileSnapshot pieces[3];
    std::int64_t at[3];  // where each begins in stock.dbf
    char lies_at[3][PRIVATE_NAME_SIZE];
};

// Looks at the private names that stopped runs left, before the pieces are
// opened. A piece whose every earlier piece is there, and that with them
// makes up stock.dbf exactly, is put back under its own name, and the run
// goes on as usual. True, with `stopped` filled in, where the earlier
// pieces are all gone and stock.dbf ends with the pieces left: the stopped
// run had nothing left to do but delete them, and the lock on stock.dbf is
// then held until the process ends. Every other private name is named on
// standard error and left as it is, and the run goes on as if it were not
// there.
// A standard stream that prints into a private name ends the run first.
bool take_up_set_aside_pieces(StoppedDeletion& stopped, const PrintedFile& output, const PrintedFile& errors);

// Deletes what the stopped run left to delete, each piece only while it is
// still the file found in stock.dbf.
void finish_stopped_deletion(StoppedDeletion& stopped);

#endif
