/* The least work that keeps restock's promise, for the benchmark to time
 * restock against: the three pieces moved whole into stock.dbf inside the
 * kernel (through a buffer where it cannot), the file and its folder synced,
 * then the pieces unlinked. No checks beyond what the calls return. Run in
 * the folder that holds the pieces; status 1 on any failure.
 *
 * With no arguments it prints nothing. Given a ready-made transcript, as
 *     least_work TRANSCRIPT END_A END_B END_C
 * it also prints that on standard output, cut at the byte offsets given:
 * the bytes up to END_A after piece a, those up to END_B after piece b, up
 * to END_C after piece c, and the rest once the file and its folder are
 * synced, each part in one write where the output takes it whole.
 *
 * Two settings in the environment add what restock must do beyond that:
 *   LEAST_WORK_CLAIM=1  before each unlink, the claim restock makes of a
 *       piece: the name moved aside by a rename that cannot replace, the
 *       piece opened there and given a read lease, it and stock.dbf looked
 *       at, then the private name unlinked;
 *   LEAST_WORK_HOLES=1  each piece copied by its data ranges (SEEK_DATA,
 *       SEEK_HOLE), its holes passed over, the length of stock.dbf set at
 *       the end: the least work that keeps the holes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char *const pieces[] = {"stocka.dbf", "stockb.dbf", "stockc.dbf"};
static char buffer[131072];

/* Copies the data ranges of the piece from its offset 0 to `out` at
 * `base`, moving `out` past the whole piece. */
static int move_data(int in, int out, off_t base, off_t size)
{
    off_t at = 0;
    while (at < size) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0)
            break; /* a hole up to the end */
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            return -1;
        loff_t from = data, to = base + data;
        while (from < hole) {
            ssize_t moved = copy_file_range(in, &from, out, &to, (size_t)(hole - from), 0);
            if (moved <= 0)
                return -1;
        }
        at = hole;
    }
    return lseek(out, base + size, SEEK_SET) < 0 ? -1 : 0;
}

static int move_piece(int in, int out)
{
    struct stat status;
    if (fstat(in, &status) != 0)
        return -1;
    if (getenv("LEAST_WORK_HOLES") != NULL) {
        off_t base = lseek(out, 0, SEEK_CUR);
        return base < 0 ? -1 : move_data(in, out, base, status.st_size);
    }
    for (;;) {
        ssize_t moved = copy_file_range(in, NULL, out, NULL, (size_t)status.st_size + 1, 0);
        if (moved == 0)
            return 0;
        if (moved < 0)
            break;
    }
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got <= 0)
            return (int)got;
        for (ssize_t written = 0; written < got;) {
            ssize_t put = write(out, buffer + written, (size_t)(got - written));
            if (put <= 0)
                return -1;
            written += put;
        }
    }
}

static const char *transcript = "";
static size_t part_end[4];

/* Writes the transcript's part `part` (0 to 3), whole. */
static int print_part(int part)
{
    size_t at = part == 0 ? 0 : part_end[part - 1];
    while (at < part_end[part]) {
        ssize_t put = write(1, transcript + at, part_end[part] - at);
        if (put <= 0)
            return -1;
        at += (size_t)put;
    }
    return 0;
}

/* Maps the transcript and reads where its parts end; -1 when they make no
 * sense. */
static int load_transcript(char **argv)
{
    int in = open(argv[1], O_RDONLY);
    struct stat status;
    if (in < 0 || fstat(in, &status) != 0)
        return -1;
    if (status.st_size > 0) {
        void *mapped = mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_PRIVATE, in, 0);
        if (mapped == MAP_FAILED)
            return -1;
        transcript = mapped;
    }
    close(in);
    for (int i = 0; i < 3; ++i)
        part_end[i] = strtoull(argv[2 + i], NULL, 10);
    part_end[3] = (size_t)status.st_size;
    for (int i = 0; i < 3; ++i)
        if (part_end[i] > part_end[i + 1])
            return -1;
    return 0;
}

/* restock's claim of a piece before its deletion, as calls. */
static int claim_and_unlink(const char *piece)
{
    char aside[64];
    snprintf(aside, sizeof aside, ".%s.least-%d", piece, (int)getpid());
    if (syscall(SYS_renameat2, AT_FDCWD, piece, AT_FDCWD, aside, 1 /* RENAME_NOREPLACE */) != 0)
        return -1;
    int claimed = open(aside, O_RDONLY);
    struct stat status, target;
    if (claimed < 0 || fcntl(claimed, F_SETLEASE, F_RDLCK) != 0 || fstat(claimed, &status) != 0 ||
        stat("stock.dbf", &target) != 0 || unlink(aside) != 0)
        return -1;
    return close(claimed);
}

int main(int argc, char **argv)
{
    if (argc == 5 && load_transcript(argv) != 0)
        return 1;
    int out = open("stock.dbf", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0)
        return 1;
    for (int i = 0; i < 3; ++i) {
        int in = open(pieces[i], O_RDONLY);
        if (in < 0 || move_piece(in, out) != 0)
            return 1;
        close(in);
        if (print_part(i) != 0)
            return 1;
    }
    if (getenv("LEAST_WORK_HOLES") != NULL) {
        off_t length = lseek(out, 0, SEEK_CUR);
        if (length < 0 || ftruncate(out, length) != 0)
            return 1;
    }
    int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (fsync(out) != 0 || close(out) != 0 || folder < 0 || fsync(folder) != 0)
        return 1;
    if (print_part(3) != 0)
        return 1;
    const int claim = getenv("LEAST_WORK_CLAIM") != NULL;
    for (int i = 0; i < 3; ++i)
        if ((claim ? claim_and_unlink(pieces[i]) : unlink(pieces[i])) != 0)
            return 1;
    return 0;
}
