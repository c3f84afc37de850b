#!/usr/bin/python3
"""A FUSE passthrough of one folder that takes 100 ms over every write
request, as a store far away over a slow link would: a program that writes
in many small calls pays for each. Writes of up to 128 KiB go in one
request (big_writes). Nothing is cached about names or attributes, so that
files laid out in the folder behind the store's back show through at once.

Usage: slow_store.py FOLDER MOUNTPOINT [SECONDS_PER_WRITE] (stays in the
foreground; unmount the mount point to end it)."""

import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

STAT_FIELDS = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime", "st_ctime")


class SlowStore(Operations):
    def __init__(self, root, delay):
        self.root, self.delay = root, delay

    def _real(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        try:
            status = os.lstat(self._real(path))
        except OSError as error:
            raise FuseOSError(error.errno)
        return {field: getattr(status, field) for field in STAT_FIELDS}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path))

    def open(self, path, flags):
        return os.open(self._real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._real(path), os.O_WRONLY | os.O_CREAT, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        time.sleep(self.delay)
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is None:
            os.truncate(self._real(path), length)
        else:
            os.ftruncate(fh, length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def fsyncdir(self, path, datasync, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def rename(self, old, new):
        os.rename(self._real(old), self._real(new))

    def link(self, target, source):
        os.link(self._real(source), self._real(target))

    def unlink(self, path):
        os.unlink(self._real(path))

    def access(self, path, mode):
        if not os.access(self._real(path), mode):
            raise FuseOSError(errno.EACCES)


if __name__ == "__main__":
    delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.1
    FUSE(SlowStore(sys.argv[1], delay), sys.argv[2], foreground=True, nothreads=True, big_writes=True,
         max_write=131072, entry_timeout=0, attr_timeout=0, negative_timeout=0)
