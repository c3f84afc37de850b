// What the Windows file services' rooms share among themselves.
#ifndef RESTOCK_OS_WINDOWS_SHARED_H
#define RESTOCK_OS_WINDOWS_SHARED_H

#include <windows.h>

#include "os.h"

// The snapshot of the file the handle is open on; false on a failure.
bool snapshot_of(HANDLE file, FileSnapshot& snapshot);

#endif
