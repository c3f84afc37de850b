// The file services on Windows: a piece claimed for deletion, held open
// with the right to delete it.

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif

#include <windows.h>

#include <cstdio>

#include "os.h"
#include "os_windows_shared.h"

// The piece in hand and the handle the claim holds it open through.
static struct {
    const char* name;
    HANDLE handle;
} claim = {nullptr, INVALID_HANDLE_VALUE};

// The file is held open with the right to delete it, and lets no one else
// write it meanwhile: the open fails while another program has it open for
// writing. A link is opened as itself, the file it would delete, so its
// snapshot is no piece's and it stays.
bool claim_for_deletion(const char* name, FileSnapshot& snapshot, bool& written_elsewhere)
{
    claim.name = name;
    claim.handle = INVALID_HANDLE_VALUE;
    const HANDLE file = CreateFileA(name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    if (!snapshot_of(file, snapshot)) {
        CloseHandle(file);
        return false;
    }
    written_elsewhere = false;
    claim.handle = file;
    return true;
}

// The file goes when its last handle closes.
ClaimEnd finish_deletion(bool delete_it)
{
    const HANDLE file = claim.handle;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    const bool deleted =
        delete_it && SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
    claim.handle = INVALID_HANDLE_VALUE;
    return deleted ? CLAIM_DELETED : CLAIM_KEPT;
}

// A claim here moves no name: the piece lies under its own.
const char* claimed_piece_lies_at()
{
    return claim.name;
}

// A claim moves no name here, and find_set_aside finds no private name,
// so the run never asks for this; without MOVEFILE_REPLACE_EXISTING the
// move fails where `to` exists, as the interface asks.
bool give_name(const char* from, const char* to)
{
    return MoveFileExA(from, to, 0) != 0;
}

std::size_t find_set_aside(const char* const*, std::size_t name_count, SetAside*, std::size_t,
                           std::size_t* of_piece)
{
    for (std::size_t piece = 0; piece < name_count; ++piece)
        of_piece[piece] = 0;
    return 0;
}

// A second run cannot open stock.dbf for writing while this one has it
// open: that is the lock here, and it needs no other.
LockOutcome hold_run_lock(const char*)
{
    return LOCK_TAKEN;
}

// Never called: a Windows run finds no private name to take up.
bool sync_held_target()
{
    return false;
}

void drop_run_lock() {}

bool is_symbolic_link(const char* name)
{
    const DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
