/* The least work that keeps restock's promise, for the benchmark to time
 * restock against: the three pieces moved whole into stock.dbf inside the
 * kernel (through a buffer where it cannot), the file and its folder synced,
 * then the pieces unlinked. No transcript, no checks beyond what the calls
 * return. Run in the folder that holds the pieces; status 1 on any failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const pieces[] = {"stocka.dbf", "stockb.dbf", "stockc.dbf"};
static char buffer[131072];

static int move_piece(int in, int out)
{
    struct stat status;
    if (fstat(in, &status) != 0)
        return -1;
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

int main(void)
{
    int out = open("stock.dbf", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0)
        return 1;
    for (int i = 0; i < 3; ++i) {
        int in = open(pieces[i], O_RDONLY);
        if (in < 0 || move_piece(in, out) != 0)
            return 1;
        close(in);
    }
    int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (fsync(out) != 0 || close(out) != 0 || folder < 0 || fsync(folder) != 0)
        return 1;
    for (int i = 0; i < 3; ++i)
        if (unlink(pieces[i]) != 0)
            return 1;
    return 0;
}
