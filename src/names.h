// The four files of a run: the target, stock.dbf, and its three pieces in
// the order they are joined.
#ifndef RESTOCK_NAMES_H
#define RESTOCK_NAMES_H

extern const char TARGET_NAME[];
extern const char PIECE_A_NAME[];
extern const char PIECE_B_NAME[];
extern const char PIECE_C_NAME[];
extern const char* const PIECE_NAMES[3];

#endif
