#!/usr/bin/python3
"""A plain FUSE passthrough of one folder, as many user-space file systems
are: it numbers its own inodes (no use_ino), so a file seen through it has
neither the device nor the inode number of the file itself. It passes
times set on a file (utimensat) on to the file behind it.

Usage: passthrough.py [MODE...] FOLDER MOUNTPOINT (stays in the foreground).

Each MODE imitates one way that the stores users keep files on behave:
  --refuse-link        link() fails with EPERM, as on FAT32 and exFAT.
  --refuse-write-only-truncate
                       ftruncate on a descriptor opened for writing only
                       fails with EIO, as on a Windows share through
                       smbnetfs; a truncate by name, or one on a descriptor
                       open for reading and writing, still works.
  --whole-second-times modification times in whole seconds and the change
                       time shown as the modification time, as exFAT's
                       driver shows them.
  --two-second-times   the same in 2-second steps, as FAT32 keeps them."""

import errno
import fcntl
import os
import sys

from fusepy import FUSE, FuseOSError, Operations

STAT_FIELDS = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
               "st_atime", "st_mtime", "st_ctime")


MODES = ("--refuse-link", "--refuse-write-only-truncate", "--whole-second-times", "--two-second-times")


class Passthrough(Operations):
    def __init__(self, root, modes=()):
        self.root = root
        self.modes = set(modes)
        # The step of the times shown, in seconds; 0 shows them as they are.
        self.tick = 2 if "--two-second-times" in modes else 1 if "--whole-second-times" in modes else 0

    def _real(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        try:
            status = os.lstat(self._real(path))
        except OSError as error:
            raise FuseOSError(error.errno)
        shown = {field: getattr(status, field) for field in STAT_FIELDS}
        if self.tick:
            shown["st_mtime"] = status.st_mtime_ns // 10**9 // self.tick * self.tick
            shown["st_ctime"] = shown["st_mtime"]
            shown["st_atime"] = shown["st_mtime"]
        return shown

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path))

    def readlink(self, path):
        return os.readlink(self._real(path))

    def open(self, path, flags):
        return os.open(self._real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._real(path), os.O_WRONLY | os.O_CREAT, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is None:
            os.truncate(self._real(path), length)
        else:
            write_only = fcntl.fcntl(fh, fcntl.F_GETFL) & os.O_ACCMODE == os.O_WRONLY
            if write_only and "--refuse-write-only-truncate" in self.modes:
                raise FuseOSError(errno.EIO)
            os.ftruncate(fh, length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)

    def utimens(self, path, times=None):
        os.utime(self._real(path), times=times)

    def unlink(self, path):
        os.unlink(self._real(path))

    # libfuse 2 passes no flags: a rename that must not replace its target
    # is refused by the kernel with EINVAL before it gets here.
    def rename(self, old, new):
        os.rename(self._real(old), self._real(new))

    # fusepy's order: the new name first, the file it names second.
    def link(self, target, source):
        if "--refuse-link" in self.modes:
            raise FuseOSError(errno.EPERM)
        os.link(self._real(source), self._real(target))

    def access(self, path, mode):
        if not os.access(self._real(path), mode):
            raise FuseOSError(errno.EACCES)


if __name__ == "__main__":
    modes = [word for word in sys.argv[1:] if word in MODES]
    folder, mount_point = [word for word in sys.argv[1:] if word not in MODES]
    FUSE(Passthrough(folder, modes), mount_point, foreground=True, nothreads=True)
