// What the Linux file services' rooms share among themselves.
#ifndef RESTOCK_OS_POSIX_SHARED_H
#define RESTOCK_OS_POSIX_SHARED_H

#include "os.h"

// The snapshot of the file the descriptor is open on; false on a failure.
bool snapshot_of_descriptor(int descriptor, FileSnapshot& snapshot);

// flock, which every run takes on stock.dbf, and then a lock of `kind`
// (F_RDLCK or F_WRLCK) on the whole file, which programs that lock it with
// fcntl or lockf see: the two kinds do not see each other. Both belong to
// the open file, and last until it is closed.
LockOutcome lock_whole_file(int descriptor, short kind);

// A read lease is refused exactly while some process has the file open, or
// mapped, for writing, and once held it is broken by any open for writing
// (the opener waits until the lease is given up). Where it cannot be asked
// for (another user's file, a file system or a kernel without leases, no
// ordinary file) nothing is refused on that ground.
enum Lease { LEASE_HELD, LEASE_REFUSED, LEASE_UNAVAILABLE };

Lease take_read_lease(int descriptor);
// A broken lease reads as the kind that the opener can live with.
bool lease_broken(int descriptor);

#endif
