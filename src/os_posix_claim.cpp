// The file services on Linux: a piece claimed for deletion under a private
// name, and the private names that stopped runs left.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "os.h"
#include "os_posix_shared.h"

// A private name holds the run's process number, of at most as many digits
// as Linux's largest, and, where a name was taken, which of the next tries
// it is.
static const int MOST_RUN_DIGITS = 7;
static const int MOST_ATTEMPTS = 99;
static const int MOST_ATTEMPT_DIGITS = 2;

// A rename that refuses to replace a name that is taken. False with errno
// EINVAL where the store or the system cannot refuse that (many user-space
// file systems, NFS).
static bool rename_without_replacing(const char* from, const char* to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno == ENOSYS)
        errno = EINVAL;
#else
    errno = EINVAL;
#endif
    return false;
}

// Where the store cannot refuse to replace a name in a rename, the private
// name is first made as an empty file of this run's, which nothing writes,
// so that the piece's move may replace it and nothing else. The pieces lie
// in one folder, so one refusal holds for the run.
static bool refuses_no_replace = false;

static bool move_over_placeholder(const char* name, const char* private_name)
{
    const int placeholder =
        open(private_name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (placeholder < 0)
        return false;
    close(placeholder);
    if (rename(name, private_name) == 0)
        return true;
    const int why = errno;
    unlink(private_name);
    errno = why;
    return false;
}

// A store that cannot refuse to replace a name in a rename can still refuse
// it in a link; one that has no links either (FAT, exFAT) refuses it in an
// exclusive create, so the name is reserved so and the rename replaces the
// reservation alone. A kill between the two leaves an empty file at the
// name, beside the piece.
bool give_name(const char* from, const char* to)
{
    if (rename_without_replacing(from, to))
        return true;
    if (errno != EINVAL)
        return false;
    if (link(from, to) == 0) {
        unlink(from);
        return true;
    }
    // A name that is taken refuses the exclusive create as it refused the
    // link.
    return move_over_placeholder(from, to);
}

static bool move_to(const char* name, const char* private_name)
{
    if (!refuses_no_replace) {
        if (rename_without_replacing(name, private_name))
            return true;
        if (errno != EINVAL)
            return false;
        refuses_no_replace = true;
    }
    return move_over_placeholder(name, private_name);
}

// Moves the piece to a private name that says which piece lies there and
// which run put it there. A name that is taken (a file a stopped run left
// under the same process number, a folder, a link) is passed over for the
// next.
static bool move_to_private_name(const char* name, char (&private_name)[PRIVATE_NAME_SIZE])
{
    const long run = static_cast<long>(getpid());
    for (int attempt = 0; attempt <= MOST_ATTEMPTS; ++attempt) {
        if (attempt == 0)
            std::snprintf(private_name, PRIVATE_NAME_SIZE, ".%s.restock-%ld", name, run);
        else
            std::snprintf(private_name, PRIVATE_NAME_SIZE, ".%s.restock-%ld-%d", name, run, attempt);
        if (move_to(name, private_name))
            return true;
        if (errno != EEXIST)
            break;
    }
    private_name[0] = '\0';
    return false;
}

// The piece in hand: its name, the private name it lies at meanwhile
// (empty where it keeps its own), the descriptor the claim holds it open
// through, and whether an open for writing elsewhere would be seen.
static struct {
    const char* name;
    char private_name[PRIVATE_NAME_SIZE];
    int handle;
    bool watched;
} claim = {nullptr, {}, -1, false};

// The file is opened and leased before its name moves, so that its snapshot
// is taken while its change time is still its own, and any program that
// opens it for writing from then on breaks the lease. Once the name has
// moved, a program that writes to the piece's name makes a new file, which
// stays.
bool claim_for_deletion(const char* name, FileSnapshot& snapshot, bool& written_elsewhere_too)
{
    claim.name = name;
    claim.private_name[0] = '\0';
    claim.handle = -1;
    claim.watched = false;
    const int descriptor = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const Lease lease = take_read_lease(descriptor);
    written_elsewhere_too = lease == LEASE_REFUSED;
    claim.watched = lease == LEASE_HELD;
    claim.handle = descriptor;
    if (!snapshot_of_descriptor(descriptor, snapshot)) {
        finish_deletion(false);
        return false;
    }
    // A piece that stays in any case keeps its name.
    if (written_elsewhere_too)
        return true;
    if (!move_to_private_name(name, claim.private_name)) {
        finish_deletion(false);
        return false;
    }
    return true;
}

// True while the private name leads to the file the claim holds open.
static bool private_name_holds_claimed()
{
    struct stat named;
    struct stat claimed;
    return stat(claim.private_name, &named) == 0 && fstat(static_cast<int>(claim.handle), &claimed) == 0 &&
           named.st_dev == claimed.st_dev && named.st_ino == claimed.st_ino;
}

ClaimEnd finish_deletion(bool delete_it)
{
    const int descriptor = static_cast<int>(claim.handle);
    ClaimEnd end = CLAIM_KEPT;
    if (claim.private_name[0] != '\0') {
        if (delete_it && !(claim.watched && lease_broken(descriptor)) && private_name_holds_claimed() &&
            unlink(claim.private_name) == 0)
            end = CLAIM_DELETED;
        else if (give_name(claim.private_name, claim.name))
            end = CLAIM_GIVEN_BACK;
        else {
            // Another run may have given it back already.
            struct stat left;
            const int why = errno;
            end = lstat(claim.private_name, &left) != 0 && errno == ENOENT ? CLAIM_KEPT : CLAIM_LEFT_ASIDE;
            errno = why;
        }
    }
    // The reason a name could not be given back outlives the close.
    const int why = errno;
    // Closing the claim's only descriptor ends its lease.
    if (descriptor >= 0)
        close(descriptor);
    claim.handle = -1;
    errno = why;
    return end;
}

const char* claimed_piece_lies_at()
{
    return claim.private_name;
}

// Where a number of up to `most` digits that does not begin with 0, at the
// start of `text`, ends; null where there is none.
static const char* number_ends(const char* text, int most)
{
    int digits = 0;
    while (digits < most && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    return digits == 0 || text[0] == '0' ? nullptr : text + digits;
}

// Only the names that this tool gives its claims are looked at: a dot, the
// piece's name, ".restock-", the process number of the run that made it,
// and "-N" where it passed over a name that was taken. Every other name is
// a user's.
static bool is_set_aside(const char* entry, const char* name)
{
    static const char MARK[] = ".restock-";
    const std::size_t length = std::strlen(name);
    if (entry[0] != '.' || std::strncmp(entry + 1, name, length) != 0 ||
        std::strncmp(entry + 1 + length, MARK, sizeof MARK - 1) != 0)
        return false;
    const char* const run = number_ends(entry + 1 + length + sizeof MARK - 1, MOST_RUN_DIGITS);
    if (run == nullptr || *run == '\0')
        return run != nullptr;
    const char* const attempt = run[0] == '-' ? number_ends(run + 1, MOST_ATTEMPT_DIGITS) : nullptr;
    return attempt != nullptr && *attempt == '\0';
}

std::size_t find_set_aside(const char* const* names, std::size_t name_count, SetAside* found,
                           std::size_t room, std::size_t* of_piece)
{
    for (std::size_t piece = 0; piece < name_count; ++piece)
        of_piece[piece] = 0;
    DIR* const folder = opendir(".");
    if (folder == nullptr)
        return 0;
    std::size_t count = 0;
    while (const struct dirent* entry = readdir(folder)) {
        for (std::size_t piece = 0; piece < name_count; ++piece) {
            struct stat status;
            if (!is_set_aside(entry->d_name, names[piece]) || lstat(entry->d_name, &status) != 0 ||
                S_ISDIR(status.st_mode))
                continue;
            // A private name is far shorter than the room for it.
            if (count < room) {
                found[count].piece = piece;
                std::memcpy(found[count].name, entry->d_name, std::strlen(entry->d_name) + 1);
            }
            ++count;
            ++of_piece[piece];
        }
    }
    closedir(folder);
    return count;
}

// flock is the lock that every run holds on stock.dbf until it ends; it is
// taken here on a descriptor of its own, which only reads, and given up
// before the run takes its own.
static int run_lock = -1;

// A read lock on the whole file keeps a program that writes it under a
// write lock of its own (fcntl or lockf, as database programs take) out.
LockOutcome hold_run_lock(const char* target_name)
{
    run_lock = open(target_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (run_lock < 0)
        return errno == ENOENT ? LOCK_TAKEN : LOCK_FAILED;
    return lock_whole_file(run_lock, F_RDLCK);
}

bool sync_held_target()
{
    return run_lock >= 0 && fsync(run_lock) == 0;
}

bool is_symbolic_link(const char* name)
{
    struct stat status;
    return lstat(name, &status) == 0 && S_ISLNK(status.st_mode);
}

void drop_run_lock()
{
    if (run_lock >= 0)
        close(run_lock);
    run_lock = -1;
}
