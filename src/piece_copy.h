// The copy of one piece: its pace, in the kernel or through a buffer, the
// read-ahead, the progress numbers, and the checks that the piece was the
// finished file it seemed.
#ifndef RESTOCK_PIECE_COPY_H
#define RESTOCK_PIECE_COPY_H

#include <cstdint>
#include <cstdio>

#include "os.h"

void append_piece(const char* name, std::FILE* piece, const FileSnapshot& opened, std::FILE* target,
                  std::int64_t& bytes_copied);

#endif
