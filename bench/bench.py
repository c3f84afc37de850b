#!/usr/bin/python3
"""Times restock against the least work that keeps its promise, against the
least work that also prints restock's transcript, and against the command a
user would otherwise type; counts its system calls and instructions; and
measures how steadily it prints on slow storage.

For each place it makes three pieces of the chosen size, then runs, in
turn, restock; the least work (bench/least_work.c, built here: the pieces
moved whole with copy_file_range, or read and write where the kernel cannot,
the file and its folder synced, the pieces unlinked; no transcript, no
checks); the yardstick, the same program handed restock's transcript for
these pieces, made once by a run of restock before the timing and checked
to come out of the yardstick byte for byte, which it prints after each piece
that piece's part in one write, and the closing line after the syncs; and
the cat line

    cat stocka.dbf stockb.dbf stockc.dbf > stock.dbf && rm stocka.dbf stockb.dbf stockc.dbf

(on a disk with `sync stock.dbf` before the rm, since restock makes its file
durable before deleting). Every run starts from the same pieces, hard-linked
afresh, and the sides take turns at going first. Standard output goes to a
file beside the pieces, made afresh for each run, or to one pseudo-terminal
that the bench drains. The places: a RAM-backed folder, on a file and on a
terminal; the normal disk; and an XFS image made with reflink=1 and
loop-mounted under a folder only root can enter (root only; skipped, with
the reason, where mounting fails), where the kernel clones extents instead
of copying bytes, with masters written once by xfs_io, at the chosen size
and at 1 GiB a piece on a file and on a terminal, and with --large at 8 GiB
a piece (24 GiB of masters; no cat line there, which would write 24 GiB a
run). For each it prints the median wall time of each side, restock's
ratios to the others beside its targets, the median user and system CPU
time, and restock's peak resident memory; then restock's growth on reflink
XFS from the small pieces to the large, beside the yardstick's, its peak
memory for a 1 MiB and a 1 GiB total, and, where valgrind is installed, the
user-space instructions it executes per byte copied and per progress number.

Then the counts: system calls per run of restock, the least work and the
yardstick (strace -c -f), in total and the commonest kinds.

Then, on a terminal, stock.dbf on an ext4 image whose loop device a cgroup
v1 blkio throttle holds to 1, 4 and 20 MB/s of writes, the run inside that
group and the pieces in the page cache: restock's time beside
`cat a b c > x && sync x` in the same group, the longest silence on the
terminal up to the success message, and the silence just before it; and
the same at 1 MB/s, 3 x 4 MiB, for the Windows build (build/windows/
restock.exe, or --windows-restock) under Wine, in a Wine prefix kept at
build/bench-wineprefix, the wine process inside the group (it makes the
fsync that FlushFileBuffers becomes). And the places with the pieces dropped from the page cache before each run,
on a terminal, on reflink XFS and on ext4 (--place evicted).

Then the cadence rows (root only, each skipped with its reason): on a
pseudo-terminal, piece a in the page cache and piece b on an ext4 image
whose loop device a cgroup v1 blkio throttle holds to 1, 4 and 20 MB/s of
reads, b's cached pages dropped before each run; the bench stamps every
read of the terminal and prints the longest silence between two of them
while the pieces are copied (the final sync aside) and the number of
bursts (output after 10 ms or more of silence). And restock's time against
the least work's and the yardstick's through a FUSE store
(bench/slow_store.py) that takes 100 ms over each write request, at 3 x 1
MiB and 3 x 4 MiB, the transcript going to a file outside the store. And
restock's time against the least work's on FAT32, exFAT and NTFS images
through their FUSE drivers (fusefat, exfat-fuse, ntfs-3g), the pieces
cached and not.

Targets are reported, never enforced. Rows that cannot be made here are
listed at the end with the reason.

Needs only Debian's python3, gcc, coreutils, time, util-linux and xfsprogs
(for the XFS places), e2fsprogs (cadence), python3-fusepy and fuse3 (the
FUSE row), strace (the counts), valgrind (the instruction counts), and
dosfstools, fusefat, exfatprogs, exfat-fuse and ntfs-3g (the image rows),
and wine and wine64 with the MinGW-w64 build (the Wine row).
"""

import argparse
import contextlib
import os
import pty
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time

PIECES = ("stocka.dbf", "stockb.dbf", "stockc.dbf")
MIB = 1 << 20
GIB = 1 << 30
OUTPUT_NAME = "transcript.out"
CAT_LINE = "cat stocka.dbf stockb.dbf stockc.dbf > stock.dbf && {sync}rm stocka.dbf stockb.dbf stockc.dbf"
# The most each figure may be: restock's time over the least work's, the
# yardstick's and the cat line's in each place, its growth on reflink XFS
# from the small pieces to the 1 GiB ones, its growth to the 8 GiB ones over
# the yardstick's, memory in KiB, instructions per byte.
TARGETS = {
    "ram": {"least": 1.03, "yard": 1.15, "claim": 1.05, "cat": 0.99},
    "terminal": {"yard": 1.15, "claim": 1.05, "cat": 1.02},
    "disk": {"cat": 1.03},
    "reflink": {"least": 1.20, "yard": 1.15, "claim": 1.05, "cat": 0.90},
    "reflink_large": {"least": 1.30, "yard": 1.15, "claim": 1.05, "cat": 1.00},
    "reflink_terminal": {"yard": 1.15, "claim": 1.05},
    "reflink_huge": {"yard": 1.15, "claim": 1.05},
    "sparse_ram": {"least": 1.10}, "sparse_ext4": {"least": 1.10}, "sparse_xfs": {"least": 1.10},
    "reflink_evicted": {"claim": 1.05}, "reflink_large_evicted": {"claim": 1.05},
    "ext4_evicted": {"claim": 1.05}, "ext4_large_evicted": {"claim": 1.05},
    "growth": 2.5, "growth_over_yard": 1.5, "slow_write": 1.05, "wine_slow_write": 1.05, "rss": 3 * 1024, "instructions": 0.02, "silence": 0.5,
}
# A sparse piece holds this many ranges of 64 KiB of data, the rest holes.
SPARSE_DATA = 8
# Why each row that was not measured was not.
SKIPPED = []


def skip(row, reason):
    SKIPPED.append((row, reason))
    print(f"{row}: skipped: {reason}")


def make_masters(folder, size, sparse=False, pattern=False, holes=False):
    """Writes the three pieces, as masters to link from: random bytes; holes
    where only the memory taken is measured; holes with SPARSE_DATA ranges
    of random bytes spread over each piece; or, on XFS, bytes of 0x5a
    written by xfs_io in large blocks, quick at any size."""
    for name in PIECES:
        path = os.path.join(folder, "master-" + name)
        if holes:
            with open(path, "wb") as out:
                out.truncate(size)
                for k in range(SPARSE_DATA):
                    out.seek(size * k // SPARSE_DATA // (64 * 1024) * (64 * 1024))
                    out.write(os.urandom(64 * 1024))
            continue
        if pattern:
            subprocess.run(["xfs_io", "-f", "-c", f"pwrite -q -b {4 * MIB} -S 0x5a 0 {size}", "-c", "fsync", path],
                           check=True)
            continue
        with open(path, "wb") as out:
            if sparse:
                out.truncate(size)
                continue
            left = size
            while left > 0:
                chunk = min(left, 4 * MIB)
                out.write(os.urandom(chunk))
                left -= chunk


def lay_out_pieces(folder):
    """Links fresh pieces from the masters and removes the last result."""
    for name in PIECES + ("stock.dbf", OUTPUT_NAME):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(folder, name))
    for name in PIECES:
        os.link(os.path.join(folder, "master-" + name), os.path.join(folder, name))


def timed(command, folder, output, settings=None):
    """Runs a command in folder with its output on the given descriptor,
    with `settings` added to its environment; returns (wall s, user s, sys
    s)."""
    environment = dict(os.environ, **settings) if settings else None
    started = time.perf_counter()
    child = subprocess.Popen(command, cwd=folder, stdout=output, env=environment)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"bench: {command[0]} failed with status {code} in {folder}")
    return wall, usage.ru_utime, usage.ru_stime


class Terminal:
    """A pseudo-terminal whose output a thread reads and drops, as a
    terminal window would show it, noting when each read came back."""

    def __init__(self, folder=None):
        self.reads = []  # (seconds on the performance counter, bytes)

    def __enter__(self):
        self.master, self.slave = pty.openpty()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        return self

    def output(self):
        return self.slave

    def _drain(self):
        try:
            while True:
                got = os.read(self.master, 65536)
                if not got:
                    break
                self.reads.append((time.perf_counter(), got))
        except OSError:
            pass

    def __exit__(self, *_):
        os.close(self.slave)
        self.reader.join(timeout=5)
        os.close(self.master)


class FileOutput:
    """Standard output to a file beside the pieces, made afresh each run."""

    def __init__(self, folder):
        self.path = os.path.join(folder, OUTPUT_NAME)
        self.fd = None

    def __enter__(self):
        return self

    def output(self):
        if self.fd is not None:
            os.close(self.fd)
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        return self.fd

    def __exit__(self, *_):
        if self.fd is not None:
            os.close(self.fd)


class FixedFolder:
    """A folder that is there to work in, as a LoopImage is once mounted."""

    def __init__(self, folder):
        self.folder, self.reason = folder, None


class LoopImage:
    """A file system image of the given kind, made in a fresh folder under
    `parent` that only root can enter, attached to a loop device and
    mounted, all undone on the way out; `reason` says why not, if not."""

    def __init__(self, parent, size, mkfs):
        self.parent, self.size, self.mkfs = parent, size, mkfs
        self.folder = self.image = self.device = None
        self.reason = None

    def __enter__(self):
        if os.geteuid() != 0:
            self.reason = "mounting needs root"
            return self
        if not shutil.which(self.mkfs[0]):
            self.reason = f"{self.mkfs[0]} is not installed"
            return self
        os.makedirs(self.parent, exist_ok=True)
        self.image = os.path.join(tempfile.mkdtemp(prefix="restock-bench-img.", dir=self.parent), "fs.img")
        with open(self.image, "wb") as image:
            image.truncate(max(self.size, 512 * MIB))
        made = subprocess.run(self.mkfs + [self.image], capture_output=True, text=True)
        if made.returncode != 0:
            self.reason = f"{self.mkfs[0]} failed: " + made.stderr.strip()
            return self
        attached = subprocess.run(["losetup", "-f", "--show", self.image], capture_output=True, text=True)
        if attached.returncode != 0:
            self.reason = "losetup refused: " + attached.stderr.strip()
            return self
        self.device = attached.stdout.strip()
        folder = tempfile.mkdtemp(prefix="restock-bench-mnt.")
        mounted = subprocess.run(["mount", self.device, folder], capture_output=True, text=True)
        if mounted.returncode != 0:
            os.rmdir(folder)
            self.reason = "mount refused: " + mounted.stderr.strip()
            return self
        self.folder = folder
        return self

    def __exit__(self, *_):
        if self.folder:
            subprocess.run(["umount", self.folder], check=False)
            os.rmdir(self.folder)
        if self.device:
            subprocess.run(["losetup", "-d", self.device], check=False)
        if self.image:
            shutil.rmtree(os.path.dirname(self.image), ignore_errors=True)


def peak_rss(restock, folder):
    """restock's peak resident memory in KiB, through GNU time: a child of
    this Python process would count the interpreter's memory before exec."""
    report = os.path.join(folder, "time-report")
    with open(os.devnull, "wb") as null:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, restock], cwd=folder, stdout=null, check=True)
    with open(report) as numbers:
        kib = int(numbers.read().split()[-1])
    os.unlink(report)
    return kib


def check_result(folder):
    """The rebuilt file must be the masters joined, and the pieces gone.
    Past 4 GiB only 64 stretches of 1 MiB spread over it are compared."""
    masters = [os.path.join(folder, "master-" + name) for name in PIECES]
    sizes = [os.path.getsize(path) for path in masters]
    with open(os.path.join(folder, "stock.dbf"), "rb") as rebuilt:
        if os.fstat(rebuilt.fileno()).st_size != sum(sizes):
            sys.exit(f"bench: stock.dbf in {folder} is not the size of the pieces joined")
        start = 0
        for path, size in zip(masters, sizes):
            with open(path, "rb") as master:
                if sum(sizes) <= 4 * GIB:
                    stretches = [(at, min(16 * MIB, size - at)) for at in range(0, size, 16 * MIB)]
                else:
                    stretches = [(size * k // 64, MIB) for k in range(64)]
                for at, length in stretches:
                    master.seek(at)
                    rebuilt.seek(start + at)
                    if master.read(length) != rebuilt.read(length):
                        sys.exit(f"bench: stock.dbf in {folder} is not the pieces joined")
            start += size
    if any(os.path.exists(os.path.join(folder, name)) for name in PIECES):
        sys.exit(f"bench: a piece was left in {folder}")


def build_least_work(folder):
    """Compiles the least-work program into folder; returns its path."""
    here = os.path.dirname(os.path.abspath(__file__))
    program = os.path.join(folder, "least_work")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        sys.exit("bench: no C compiler to build the least-work program (Debian: gcc)")
    subprocess.run([compiler, "-O2", "-o", program, os.path.join(here, "least_work.c")], check=True)
    return program


def captured(command, folder, terminal):
    """What the command prints, run in folder with its output on a file or
    on a pseudo-terminal that passes the bytes through as written."""
    if not terminal:
        with tempfile.TemporaryFile() as out:
            subprocess.run(command, cwd=folder, stdout=out, check=True)
            out.seek(0)
            return out.read()
    master, slave = pty.openpty()
    mode = termios.tcgetattr(slave)
    mode[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, mode)
    child = subprocess.Popen(command, cwd=folder, stdout=slave)
    os.close(slave)
    chunks = []
    with contextlib.suppress(OSError):
        while True:
            got = os.read(master, 65536)
            if not got:
                break
            chunks.append(got)
    os.close(master)
    if child.wait() != 0:
        sys.exit(f"bench: {command[0]} failed in {folder}")
    return b"".join(chunks)


class Yardstick:
    """restock's transcript for a size and a kind of output, made once by a
    run of restock, and the yardstick's command line that prints it."""

    def __init__(self, tools, least_work):
        self.tools, self.least_work = tools, least_work
        self.made = {}

    def command(self, restock, folder, size, terminal):
        key = (size, terminal)
        if key not in self.made:
            lay_out_pieces(folder)
            transcript = captured([restock], folder, terminal)
            ends = []
            for mark in (b"\nswitching to stockb.dbf", b"\nswitching to stockc.dbf", b"\n*** Successful"):
                at = transcript.find(mark, ends[-1] if ends else 0)
                if at < 0:
                    sys.exit(f"bench: restock's transcript has no {mark!r}")
                ends.append(at)
            path = os.path.join(self.tools, f"transcript-{size}-{'terminal' if terminal else 'file'}")
            with open(path, "wb") as out:
                out.write(transcript)
            command = [self.least_work, path] + [str(end) for end in ends]
            lay_out_pieces(folder)
            if captured(command, folder, terminal) != transcript:
                sys.exit("bench: the yardstick's output is not restock's transcript")
            self.made[key] = (command, transcript)
        return self.made[key]


def allocated_kib(path):
    return os.stat(path).st_blocks * 512 // 1024


def evict_pieces(folder):
    """Drops what the page cache holds of the pieces, as after a reboot or
    for files larger than memory."""
    for name in PIECES:
        descriptor = os.open(os.path.join(folder, name), os.O_RDONLY)
        os.fsync(descriptor)
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(descriptor)


def compare(restock, least_work, yardstick, folder, size, runs, sync, output_kind, with_cat=True, pattern=False,
            holes=False, evict=False):
    """Times the sides in turn; their medians of (wall, user, sys) by side,
    restock's with its peak memory added. The least work and the yardstick
    copy by data ranges where the pieces have holes; 'claim' is the
    yardstick making restock's claim of each piece too. With holes, also
    the KiB that stock.dbf and the pieces take, by side."""
    make_masters(folder, size, pattern=pattern, holes=holes)
    terminal = output_kind is Terminal
    yard, transcript = yardstick.command(restock, folder, size, terminal)
    by_ranges = {"LEAST_WORK_HOLES": "1"} if holes else {}
    sides = {"restock": ([restock], {}), "least": ([least_work], by_ranges), "yard": (yard, by_ranges),
             "claim": (yard, dict(by_ranges, LEAST_WORK_CLAIM="1"))}
    if with_cat:
        sides["cat"] = (["sh", "-c", CAT_LINE.format(sync="sync stock.dbf && " if sync else "")], {})
    samples = {side: [] for side in sides}
    kept = {"pieces": sum(allocated_kib(os.path.join(folder, "master-" + name)) for name in PIECES)}
    with output_kind(folder) as output:
        for run in range(runs):
            # Each side goes first in turn, so that none always follows another.
            names = list(sides)
            order = names[run % len(names):] + names[:run % len(names)]
            for side in order:
                lay_out_pieces(folder)
                if evict:
                    evict_pieces(folder)
                command, settings = sides[side]
                samples[side].append(timed(command, folder, output.output(), settings))
                if run == 0:
                    kept[side] = allocated_kib(os.path.join(folder, "stock.dbf"))
                    check_result(folder)
                    if side == "restock" and not terminal:
                        with open(os.path.join(folder, OUTPUT_NAME), "rb") as printed:
                            if printed.read() != transcript:
                                print("bench: note: restock printed another transcript than on its first run")
    medians = {side: [statistics.median(values) for values in zip(*taken)] for side, taken in samples.items()}
    # The spread of restock's wall times over the least work's with the
    # claim, run by run: the lowest and the highest of those ratios.
    pairs = [r[0] / c[0] for r, c in zip(samples["restock"], samples["claim"])]
    medians["spread"] = (min(pairs), max(pairs))
    medians["kept"] = kept
    lay_out_pieces(folder)
    medians["restock"].append(peak_rss(restock, folder))
    return medians


def against(value, target, unit=""):
    """A figure beside its target, and by how much it misses."""
    verdict = "met" if value <= target else f"missed by {value - target:.3g}{unit}"
    return f"(target <= {target:g}{unit}: {verdict})"


def machine():
    """What the figures were measured on: the processor, its cores, the
    memory and the kernel."""
    model = "unknown processor"
    with contextlib.suppress(OSError):
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return f"{model}, {len(os.sched_getaffinity(0))} cores (of {os.cpu_count()}), {memory:.0f} GiB, Linux {os.uname().release}"


def peak_memory(restock, folder, total):
    make_masters(folder, total // 3, sparse=True)
    lay_out_pieces(folder)
    return peak_rss(restock, folder)


def callgrind(restock, folder, size):
    """restock's user-space instruction count for three pieces of `size`
    (output to a file), the number of progress numbers it printed, and the
    callgrind profile's path."""
    make_masters(folder, size)
    lay_out_pieces(folder)
    counts = os.path.join(folder, f"callgrind.out.{size}")
    with open(os.path.join(folder, OUTPUT_NAME), "w+b") as out:
        result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + counts, restock],
                                cwd=folder, stdout=out, stderr=subprocess.PIPE, text=True, check=True)
        out.seek(0)
        numbers = len(re.findall(rb"(?<![^\s])\d+(?=\s)", out.read()))
    refs = [line for line in result.stderr.splitlines() if "refs:" in line]
    if not refs:
        sys.exit("bench: callgrind printed no instruction count")
    return int(refs[-1].split()[-1].replace(",", "")), numbers, counts


def inclusive_cost(profile, routine):
    """The instructions spent in the routine and all it calls, from a
    callgrind profile; None when the profile does not name it."""
    if not shutil.which("callgrind_annotate"):
        return None
    report = subprocess.run(["callgrind_annotate", "--inclusive=yes", profile], capture_output=True, text=True)
    for line in report.stdout.splitlines():
        if re.search(r"\b" + re.escape(routine) + r"\b", line):
            match = re.match(r"\s*([\d,]+)", line)
            if match:
                return int(match.group(1).replace(",", ""))
    return None


def system_calls(command, folder):
    """{kind: calls} and the total for one run, counted by strace -c -f."""
    report = os.path.join(folder, "strace.out")
    with open(os.path.join(folder, OUTPUT_NAME), "wb") as out:
        subprocess.run(["strace", "-c", "-f", "-o", report] + command, cwd=folder, stdout=out, check=True)
    calls, total = {}, 0
    with open(report) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit():
                continue
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                calls[fields[-1]] = int(fields[3])
    os.unlink(report)
    return calls, total


def print_system_calls(restock, least_work, yardstick, ram, size):
    if not shutil.which("strace"):
        skip("system calls", "strace is not installed")
        return
    folder = tempfile.mkdtemp(prefix="restock-bench.", dir=ram)
    try:
        make_masters(folder, size)
        yard, _ = yardstick.command(restock, folder, size, False)
        counted = {}
        for side, command in (("restock", [restock]), ("least", [least_work]), ("yard", yard)):
            lay_out_pieces(folder)
            counted[side] = system_calls(command, folder)
    finally:
        shutil.rmtree(folder)
    print(f"system calls per run, 3 x {size / MIB:g} MiB in RAM, output to a file (strace -c -f):")
    print(f"  {'kind':<20} {'restock':>8} {'least':>8} {'yardstick':>9}")
    print(f"  {'total':<20} {counted['restock'][1]:>8} {counted['least'][1]:>8} {counted['yard'][1]:>9}")
    kinds = sorted(counted["restock"][0], key=lambda kind: -counted["restock"][0][kind])[:10]
    for kind in kinds:
        print(f"  {kind:<20} " + " ".join(f"{counted[side][0].get(kind, 0):>{width}}"
                                          for side, width in (("restock", 8), ("least", 8), ("yard", 9))))


def print_instructions(restock, ram, smoke, routine):
    if not shutil.which("valgrind"):
        skip("instructions", "valgrind is not installed")
        return
    few_size, many_size = (MIB // 4, 2 * MIB) if smoke else (MIB, 32 * MIB)
    folder = tempfile.mkdtemp(prefix="restock-bench.", dir=ram)
    try:
        few, few_numbers, _ = callgrind(restock, folder, few_size)
        many, many_numbers, profile = callgrind(restock, folder, many_size)
        inclusive = inclusive_cost(profile, routine)
    finally:
        shutil.rmtree(folder)
    per_byte = many / (3 * many_size)
    print(f"restock user-space instructions per byte copied (callgrind, {3 * many_size / MIB:g} MiB total): "
          f"{per_byte:.4f} {against(per_byte, TARGETS['instructions'])}")
    print(f"restock user-space instructions per progress number: "
          f"{(many - few) / (many_numbers - few_numbers):.1f} "
          f"({many:,} at 3 x {many_size / MIB:g} MiB with {many_numbers} numbers, "
          f"less {few:,} at 3 x {few_size / MIB:g} MiB with {few_numbers})")
    if inclusive is None:
        skip("instructions in the printing routine", f"the profile names no routine {routine} (see --printer)")
    else:
        print(f"  inclusive cost of {routine}: {inclusive:,} instructions, "
              f"{inclusive / many_numbers:.1f} per number")
    skip("time per progress number against a build that prints nothing",
         "src/ has no way to build restock without its printing, and the bench does not rebuild src/ with parts "
         "swapped out")


def cadence_runs(restock, folder, device, rate, piece_b_size, runs, cached_a_size, cached_b_size=0):
    """Runs restock on a terminal with piece b's reads throttled to `rate`
    bytes a second, but for its first `cached_b_size` bytes, read into the
    page cache before each run; returns [(wall s, longest silence s,
    bursts)]."""
    master_b = os.path.join(folder, "master-stockb.dbf")
    for name, size in zip(PIECES, (cached_a_size, piece_b_size, MIB)):
        with open(os.path.join(folder, "master-" + name), "wb") as out:
            for _ in range(size // MIB):
                out.write(os.urandom(MIB))
            os.fsync(out.fileno())
    group = tempfile.mkdtemp(prefix="restock-bench.", dir="/sys/fs/cgroup/blkio")
    results = []
    try:
        number = os.stat(device).st_rdev
        with open(os.path.join(group, "blkio.throttle.read_bps_device"), "w") as limit:
            limit.write(f"{os.major(number)}:{os.minor(number)} {rate}\n")
        command = ["sh", "-c", 'echo $$ > "$1/cgroup.procs" && exec "$2"', "sh", group, restock]
        for _ in range(runs):
            lay_out_pieces(folder)
            for name in ("stocka.dbf", "stockc.dbf"):
                with open(os.path.join(folder, name), "rb") as piece:
                    while piece.read(4 * MIB):
                        pass
            with open(master_b, "rb") as piece:
                os.posix_fadvise(piece.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
                left = cached_b_size
                while left > 0:
                    left -= len(piece.read(min(left, 4 * MIB)))
                # What the reads brought in ahead of them is dropped again.
                os.posix_fadvise(piece.fileno(), cached_b_size, 0, os.POSIX_FADV_DONTNEED)
            with Terminal() as terminal:
                started = time.perf_counter()
                wall = timed(command, folder, terminal.output())[0]
                time.sleep(0.05)
                reads = list(terminal.reads)
            printed = b"".join(got for _, got in reads)
            closing = printed.find(b"*** Successful")
            # The reads up to the one that brought the closing line, which
            # follows the final sync.
            stamps, seen = [started], 0
            for stamp, got in reads:
                if closing >= 0 and seen + len(got) > closing:
                    break
                stamps.append(stamp)
                seen += len(got)
            gaps = [later - earlier for earlier, later in zip(stamps, stamps[1:])]
            bursts = 1 + sum(1 for gap in gaps[1:] if gap >= 0.010)
            results.append((wall, max(gaps) if gaps else 0.0, bursts))
    finally:
        for _ in range(50):
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.1)
    return results


def why_no_throttle(kind):
    """Why a loop device cannot be throttled here, for `kind` ("read" or
    "write"), or None where it can."""
    if os.geteuid() != 0:
        return "mounting and cgroups need root"
    if not os.path.isfile(f"/sys/fs/cgroup/blkio/blkio.throttle.{kind}_bps_device"):
        return "no cgroup v1 blkio hierarchy at /sys/fs/cgroup/blkio"
    if not shutil.which("mkfs.ext4"):
        return "mkfs.ext4 is not installed (Debian: e2fsprogs)"
    return None


def print_cadence(restock, parent, smoke):
    row = "cadence on a throttled loop device"
    why_not = why_no_throttle("read")
    if why_not:
        return skip(row, why_not)
    seconds, runs, cached_a = (0.5, 1, 4 * MIB) if smoke else (4.0, 3, 64 * MIB)
    rates = (1, 4, 20)
    # The first part of piece b in the page cache: none, or enough for the
    # spans to grow large before the slow part comes.
    cached_splits = (0, 8 * MIB) if smoke else (0, 256 * MIB)
    largest_b = max(int(rate * 1e6 * seconds) // MIB + 1 for rate in rates) * MIB + max(cached_splits)
    # ext4, not XFS with reflink: the copy must read piece b, not clone it.
    with LoopImage(parent, 2 * (cached_a + largest_b + MIB) + 256 * MIB, ["mkfs.ext4", "-q", "-F"]) as image:
        if image.folder is None:
            return skip(row, image.reason)
        print(f"cadence on a terminal: piece a {cached_a / MIB:g} MiB in the page cache, piece b read from ext4 on "
              f"a loop device throttled by cgroup v1 blkio, about {seconds:g} s of it, piece c 1 MiB cached; "
              f"{runs} run(s), medians")
        print(f"  {'b read at':>10} {'b MiB':>6} {'b cached':>9} {'restock s':>9} {'longest silence s':>17} "
              f"{'bursts':>6}")
        for rate in rates:
            for cached_b in cached_splits:
                piece_b = (int(rate * 1e6 * seconds) // MIB + 1) * MIB + cached_b
                folder = tempfile.mkdtemp(prefix="restock-bench.", dir=image.folder)
                try:
                    results = cadence_runs(restock, folder, image.device, int(rate * 1e6), piece_b, runs, cached_a,
                                           cached_b)
                finally:
                    shutil.rmtree(folder)
                wall, silence, bursts = (statistics.median(values) for values in zip(*results))
                worst = max(result[1] for result in results)
                print(f"  {rate:>5} MB/s {piece_b // MIB:>6} {cached_b // MIB:>5} MiB {wall:>9.2f} {silence:>17.3f} "
                      f"{bursts:>6.0f}   (worst silence {worst:.3f} s {against(worst, TARGETS['silence'], ' s')})",
                      flush=True)


def in_throttled_group(device, rate, command):
    """A context giving `command` run inside a fresh cgroup v1 blkio group
    whose writes to `device` are held to `rate` bytes a second; the group is
    removed on the way out."""
    group = tempfile.mkdtemp(prefix="restock-bench.", dir="/sys/fs/cgroup/blkio")
    number = os.stat(device).st_rdev
    with open(os.path.join(group, "blkio.throttle.write_bps_device"), "w") as limit:
        limit.write(f"{os.major(number)}:{os.minor(number)} {rate}\n")
    return group, ["sh", "-c", 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"', "sh", group] + command


def remove_group(group):
    for _ in range(50):
        try:
            os.rmdir(group)
            return
        except OSError:
            time.sleep(0.1)


def silences(started, reads, closing_mark=b"*** Successful"):
    """The longest silence on the terminal from the start up to the read
    that brought the closing line (the final sync included), and when the
    last number came before that line, from the start."""
    printed = b"".join(got for _, got in reads)
    closing = printed.find(closing_mark)
    stamps, seen, closing_at = [started], 0, None
    for stamp, got in reads:
        stamps.append(stamp)
        if closing >= 0 and seen + len(got) > closing:
            closing_at = stamp
            break
        seen += len(got)
    gaps = [later - earlier for earlier, later in zip(stamps, stamps[1:])]
    last_number = stamps[-2] if closing_at is not None and len(stamps) > 2 else stamps[-1]
    return max(gaps) if gaps else 0.0, (closing_at or stamps[-1]) - last_number


def slow_write_runs(restock, folder, device, rate, piece_size, runs, runner=(), settings=None):
    """Runs restock on a terminal (through `runner`, with `settings` added
    to its environment), and the cat line with `sync`, inside a group whose
    writes to the loop device are throttled to `rate` bytes a second, the
    pieces in the page cache; returns [(restock wall s, longest silence s,
    silence before the success line s, cat wall s)]."""
    make_masters(folder, piece_size)
    os.sync()
    group, command = in_throttled_group(device, rate, list(runner) + [restock])
    cat = in_throttled_group(device, rate, ["sh", "-c", "cat stocka.dbf stockb.dbf stockc.dbf > stock.dbf && "
                                                        "sync stock.dbf"])
    results = []
    try:
        for run in range(runs):
            sides = []
            for side in ("restock", "cat") if run % 2 == 0 else ("cat", "restock"):
                lay_out_pieces(folder)
                for name in PIECES:
                    with open(os.path.join(folder, name), "rb") as piece:
                        while piece.read(4 * MIB):
                            pass
                if side == "cat":
                    with open(os.devnull, "wb") as null:
                        cat_wall = timed(cat[1], folder, null.fileno())[0]
                    continue
                with Terminal() as terminal:
                    started = time.perf_counter()
                    wall = timed(command, folder, terminal.output(), settings)[0]
                    time.sleep(0.05)
                    reads = list(terminal.reads)
                longest, before_success = silences(started, reads)
                check_result(folder)
                sides = [wall, longest, before_success]
            results.append(tuple(sides) + (cat_wall,))
    finally:
        remove_group(group)
        remove_group(cat[0])
    return results


def print_slow_writes(restock, parent, smoke):
    row = "terminal on a store that writes slowly"
    why_not = why_no_throttle("write")
    if why_not:
        return skip(row, why_not)
    cases = ((1, 2 * MIB // 4), (4, 2 * MIB), (20, 8 * MIB)) if smoke else \
        ((1, 4 * MIB), (4, 16 * MIB), (20, 64 * MIB))
    runs = 1 if smoke else 3
    with LoopImage(parent, 2 * 3 * max(size for _, size in cases) * 2 + 256 * MIB,
                   ["mkfs.ext4", "-q", "-F"]) as image:
        if image.folder is None:
            return skip(row, image.reason)
        print(f"on a terminal, the pieces in the page cache, stock.dbf on ext4 on a loop device whose writes a "
              f"cgroup v1 blkio throttle holds, the run inside that group; the cat line is "
              f"'cat a b c > x && sync x' in the same group; {runs} run(s), medians")
        print(f"  {'store':>9} {'pieces':>12} {'restock s':>9} {'cat s':>7} {'/cat':>6} {'longest silence s':>17} "
              f"{'before success s':>16}")
        for rate, size in cases:
            folder = tempfile.mkdtemp(prefix="restock-bench.", dir=image.folder)
            try:
                results = slow_write_runs(restock, folder, image.device, int(rate * 1e6), size, runs)
            finally:
                shutil.rmtree(folder)
            wall, longest, before, cat = (statistics.median(values) for values in zip(*results))
            worst = max(result[1] for result in results)
            print(f"  {rate:>4} MB/s {'3 x ' + format(size / MIB, 'g') + ' MiB':>12} {wall:>9.2f} {cat:>7.2f} "
                  f"{wall / cat:>6.3f} {longest:>17.3f} {before:>16.3f}   (worst silence {worst:.3f} s "
                  f"{against(worst, TARGETS['silence'], ' s')}; /cat {against(wall / cat, TARGETS['slow_write'])})",
                  flush=True)


class WinePrefix:
    """A Wine prefix kept at `folder` (made on first use: wineboot takes a
    few seconds and writes some hundreds of MiB) and a wineserver for it,
    started here outside any throttled group and stopped on the way out;
    `settings` is the environment that runs a program in it. Under Wine the
    program's own process flushes a file (FlushFileBuffers is its fsync),
    so only that process need be in the group."""

    def __init__(self, folder):
        self.settings = {"WINEPREFIX": os.path.abspath(folder), "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml="}
        self.reason = None

    def __enter__(self):
        environment = dict(os.environ, **self.settings)
        os.makedirs(self.settings["WINEPREFIX"], exist_ok=True)
        with open(os.devnull, "wb") as null:
            subprocess.run(["wineserver", "-p"], env=environment, stdin=null, stdout=null, stderr=null)
            booted = subprocess.run(["wineboot", "-i"], env=environment, stdin=null, stdout=null, stderr=null)
        if booted.returncode != 0:
            self.reason = f"wineboot -i failed with status {booted.returncode}"
        return self

    def __exit__(self, *_):
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, **self.settings), check=False)


def print_wine_slow_writes(restock_exe, parent, smoke):
    row = "restock.exe under Wine on a store that writes slowly"
    why_not = why_no_throttle("write")
    if why_not:
        return skip(row, why_not)
    missing = [program for program in ("wine", "wineserver", "wineboot") if not shutil.which(program)]
    if missing:
        return skip(row, f"{', '.join(missing)} not found (Debian: wine wine64)")
    if not os.path.isfile(restock_exe):
        return skip(row, f"no {restock_exe}; build it with: cmake --preset windows && cmake --build --preset windows")
    rate, size = (1, MIB // 2) if smoke else (1, 4 * MIB)
    runs = 1 if smoke else 3
    with WinePrefix(os.path.join(parent, "bench-wineprefix")) as prefix, \
            LoopImage(parent, 2 * 3 * size * 2 + 256 * MIB, ["mkfs.ext4", "-q", "-F"]) as image:
        if prefix.reason is not None:
            return skip(row, prefix.reason)
        if image.folder is None:
            return skip(row, image.reason)
        print(f"restock.exe under Wine ({restock_exe}), the same, the wine process inside the group")
        folder = tempfile.mkdtemp(prefix="restock-bench.", dir=image.folder)
        try:
            results = slow_write_runs(restock_exe, folder, image.device, int(rate * 1e6), size, runs, ["wine"],
                                      prefix.settings)
        finally:
            shutil.rmtree(folder)
        wall, longest, before, cat = (statistics.median(values) for values in zip(*results))
        worst = max(result[1] for result in results)
        print(f"  {rate:>4} MB/s {'3 x ' + format(size / MIB, 'g') + ' MiB':>12} {wall:>9.2f} {cat:>7.2f} "
              f"{wall / cat:>6.3f} {longest:>17.3f} {before:>16.3f}   (worst silence {worst:.3f} s "
              f"{against(worst, TARGETS['silence'], ' s')}; /cat {against(wall / cat, TARGETS['wine_slow_write'])})",
              flush=True)


def print_slow_store(restock, least_work, yardstick, ram, smoke):
    row = "FUSE store that takes 100 ms a write"
    if os.geteuid() != 0:
        return skip(row, "mounting a FUSE store here needs root")
    if not os.path.exists("/dev/fuse"):
        return skip(row, "no /dev/fuse")
    found = subprocess.run(["/usr/bin/python3", "-c", "import fusepy"], capture_output=True)
    if found.returncode != 0:
        return skip(row, "python3-fusepy is not installed")
    store = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_store.py")
    sizes, runs = ((MIB // 4,), 1) if smoke else ((MIB, 4 * MIB), 3)
    backing = tempfile.mkdtemp(prefix="restock-bench-store.", dir=ram)
    mount = tempfile.mkdtemp(prefix="restock-bench-fuse.")
    server = subprocess.Popen(["/usr/bin/python3", store, backing, mount], stderr=subprocess.PIPE)
    try:
        for _ in range(100):
            if os.path.ismount(mount) or server.poll() is not None:
                break
            time.sleep(0.1)
        if not os.path.ismount(mount):
            return skip(row, "the store did not mount: " + (server.stderr.read1(4096).decode().strip()
                                                              if server.poll() is not None else "within 10 s"))
        print(f"through a FUSE store that takes 100 ms over each write request, output to a file in RAM; "
              f"{runs} run(s), medians")
        print(f"  {'pieces':>12} {'restock s':>9} {'least s':>8} {'yardstick s':>11} {'/least':>7} {'/yard':>6}")
        for size in sizes:
            make_masters(backing, size)
            lay_out_pieces(backing)
            transcript = captured([restock], mount, False)
            ends = [transcript.find(mark) for mark in
                    (b"\nswitching to stockb.dbf", b"\nswitching to stockc.dbf", b"\n*** Successful")]
            path = os.path.join(ram, f"restock-bench-store-transcript.{os.getpid()}")
            with open(path, "wb") as out:
                out.write(transcript)
            sides = {"restock": [restock], "least": [least_work],
                     "yard": [least_work, path] + [str(end) for end in ends]}
            samples = {side: [] for side in sides}
            try:
                # The output file lies in the folder behind the store, in RAM.
                with FileOutput(backing) as output:
                    for run in range(runs):
                        names = list(sides)
                        for side in names[run % 3:] + names[:run % 3]:
                            lay_out_pieces(backing)
                            samples[side].append(timed(sides[side], mount, output.output())[0])
                            if run == 0:
                                check_result(backing)
            finally:
                os.unlink(path)
            r, w, y = (statistics.median(samples[side]) for side in ("restock", "least", "yard"))
            print(f"  {'3 x ' + format(size / MIB, 'g') + ' MiB':>12} {r:>9.2f} {w:>8.2f} {y:>11.2f} "
                  f"{r / w:>7.3f} {r / y:>6.3f}")
    finally:
        subprocess.run(["umount", mount], check=False, capture_output=True)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        os.rmdir(mount)
        shutil.rmtree(backing)


# The stores users keep dBASE files on, as images through their FUSE
# drivers: (label, mkfs command, driver command before the device and the
# mount point, driver options after them, needs a loop device).
IMAGE_STORES = (
    ("FAT32 (fusefat)", ["mkfs.fat", "-F", "32"], ["fusefat"], ["-f", "-o", "rw+"], False),
    ("exFAT (exfat-fuse)", ["mkfs.exfat"], ["mount.exfat-fuse"], ["-d"], True),
    ("NTFS (ntfs-3g)", ["mkntfs", "-F", "-f", "-Q"], ["ntfs-3g"], ["-o", "no_detach"], False),
)


@contextlib.contextmanager
def image_store(parent, mkfs, driver, options, loop, size):
    """A fresh image of the store mounted through its driver, in the
    foreground as a child; unmounted, and the driver waited for, at the end.
    Yields the mount point and the image, or None where it cannot be had."""
    work = tempfile.mkdtemp(prefix="restock-bench-image.", dir=parent)
    image, mount = os.path.join(work, "store.img"), os.path.join(work, "mnt")
    os.mkdir(mount)
    server, device = None, image
    try:
        with open(image, "wb") as out:
            out.truncate(size)
        if subprocess.run(mkfs + [image], capture_output=True).returncode != 0:
            yield None
            return
        if loop:
            found = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
            if found.returncode != 0:
                yield None
                return
            device = found.stdout.strip()
        server = subprocess.Popen(driver + [device, mount] + options, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.ismount(mount) or server.poll() is not None:
                break
            time.sleep(0.1)
        if loop:
            subprocess.run(["losetup", "-d", device], capture_output=True)
        yield (mount, image) if os.path.ismount(mount) else None
    finally:
        subprocess.run(["umount", mount], capture_output=True)
        if server is not None:
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(work)


def drop_cached(paths):
    """Drops the cached pages of the files: the pieces through the store, and
    the image beneath it."""
    for path in paths:
        with contextlib.suppress(FileNotFoundError):
            descriptor = os.open(path, os.O_RDONLY)
            os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(descriptor)


def print_image_stores(restock, least_work, ram, smoke):
    """restock against the least work on each image store, the pieces in the
    cache or not. Where a store's times are whole seconds (FAT32, exFAT),
    restock compares each piece with its range of stock.dbf before deleting
    it; NTFS keeps fine times and is compared with nothing."""
    size, runs = (MIB, 1) if smoke else (64 * MIB, 5)
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        for label, *_ in IMAGE_STORES:
            skip(label, "mounting an image through its FUSE driver needs root and /dev/fuse")
        return
    masters = {name: os.urandom(size) for name in PIECES}
    print(f"on images through their FUSE drivers, 3 x {size // MIB} MiB, output to a file in RAM; "
          f"{runs} run(s), medians")
    print(f"  {'store':<20} {'cache':>6} {'restock ms':>10} {'least ms':>9} {'/least':>7}")
    for label, mkfs, driver, options, loop in IMAGE_STORES:
        if shutil.which(mkfs[0]) is None or shutil.which(driver[0]) is None:
            skip(label, f"{mkfs[0]} or {driver[0]} is not installed")
            continue
        # Room for the pieces and stock.dbf at once.
        with image_store(ram, mkfs, driver, options, loop, 6 * size + 128 * MIB) as store:
            if store is None:
                skip(label, "the image could not be made or mounted here")
                continue
            mount, image = store
            for cold in (False, True):
                samples = {"restock": [], "least": []}
                with FileOutput(ram) as output:
                    for run in range(runs):
                        for side in (("restock", "least") if run % 2 == 0 else ("least", "restock")):
                            # Written afresh each run: these stores take no hard link.
                            for name, data in masters.items():
                                with open(os.path.join(mount, name), "wb") as piece:
                                    piece.write(data)
                            os.sync()
                            if cold:
                                drop_cached([os.path.join(mount, name) for name in PIECES] + [image])
                            command = [restock] if side == "restock" else [least_work]
                            samples[side].append(timed(command, mount, output.output())[0])
                            if sorted(os.listdir(mount)) != ["stock.dbf"]:
                                sys.exit(f"bench: {side} left {sorted(os.listdir(mount))} on {label}")
                            os.unlink(os.path.join(mount, "stock.dbf"))
                r, w = (statistics.median(samples[side]) * 1000 for side in ("restock", "least"))
                print(f"  {label:<20} {'cold' if cold else 'warm':>6} {r:>10.0f} {w:>9.0f} {r / w:>7.3f}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("--restock", default=os.path.join(here, "..", "build", "release", "restock"),
                        help="the executable to time (default: build/release/restock)")
    parser.add_argument("--windows-restock", default=os.path.join(here, "..", "build", "windows", "restock.exe"),
                        help="restock.exe to time under Wine on the slow store (default: build/windows/restock.exe)")
    parser.add_argument("--size", type=float, default=64, help="size of each piece in MiB (default 64)")
    parser.add_argument("--large-size", type=float, default=1024,
                        help="size of each piece in MiB in the large reflink places (default 1024)")
    parser.add_argument("--large", action="store_true",
                        help="also time 3 x 8 GiB pieces on reflink XFS (24 GiB of masters in the image)")
    parser.add_argument("--huge-size", type=float, default=8192,
                        help="size of each piece in MiB in the --large place (default 8192)")
    parser.add_argument("--runs", type=int, default=31, help="runs of each side per place (default 31)")
    parser.add_argument("--disk", default=os.path.join(here, "..", "build"),
                        help="a folder on the normal disk to work in (default: build/)")
    parser.add_argument("--sparse-size", type=float, default=256,
                        help=f"size of each sparse piece in MiB, holding {SPARSE_DATA} x 64 KiB of data (default 256)")
    parser.add_argument("--evicted-runs", type=int, default=5,
                        help="runs of each side in the places with the pieces out of the page cache (default 5)")
    parser.add_argument("--place", choices=("all", "ram", "disk", "reflink", "sparse", "evicted", "none"),
                        default="all",
                        help="where to time (default all; none for the counts and cadence rows alone)")
    parser.add_argument("--no-counts", action="store_true", help="skip the memory, system call and instruction counts")
    parser.add_argument("--no-cadence", action="store_true", help="skip the throttled and FUSE rows")
    parser.add_argument("--printer", default="print_due_progress",
                        help="the routine that prints the progress numbers, for its inclusive cost")
    parser.add_argument("--smoke", action="store_true",
                        help="a quick check that the benchmark works: 2 and 8 MiB pieces, 3 runs, small totals")
    args = parser.parse_args()
    if args.smoke:
        args.size, args.large_size, args.huge_size, args.sparse_size, args.runs = 2, 8, 16, 16, 3
    restock = os.path.abspath(args.restock)
    if not os.access(restock, os.X_OK):
        sys.exit(f"bench: no executable at {restock}; build it with: cmake --preset release && cmake --build --preset release")
    size = int(args.size * MIB)
    large_size = int(args.large_size * MIB)
    huge_size = int(args.huge_size * MIB)

    ram = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    # (label, where: a FixedFolder or a LoopImage, sync, output, target, piece size, cat line too, xfs_io
    # masters, holes)
    places = []
    if args.place in ("all", "ram"):
        places.append(("RAM (" + ram + "), output to a file", FixedFolder(ram), False, FileOutput, "ram", size, True, False,
                       False))
        places.append(("RAM (" + ram + "), output on a terminal", FixedFolder(ram), False, Terminal, "terminal", size, True,
                       False, False))
    if args.place in ("all", "disk"):
        places.append(("disk (" + os.path.abspath(args.disk) + ")", FixedFolder(args.disk), True, FileOutput, "disk", size,
                       True, False, False))
    # The XFS image is made and mounted only when its rows are wanted.
    wants_reflink = args.place in ("all", "reflink")
    image_size = 3 * max(large_size, huge_size if args.large else 0) + 3 * large_size + 3 * size + 2048 * MIB
    reflink = LoopImage(args.disk, image_size, ["mkfs.xfs", "-q", "-m", "reflink=1"])
    if wants_reflink:
        places.append((f"XFS with reflink, 3 x {args.size:g} MiB", reflink, True, FileOutput,
                       "reflink", size, True, True, False))
        places.append((f"XFS with reflink, 3 x {args.large_size:g} MiB", reflink, True, FileOutput,
                       "reflink_large", large_size, True, True, False))
        places.append((f"XFS reflink, 3 x {args.large_size:g} MiB, terminal", reflink, True, Terminal,
                       "reflink_terminal", large_size, False, True, False))
        if args.large:
            places.append((f"XFS with reflink, 3 x {args.huge_size:g} MiB", reflink, True,
                           FileOutput, "reflink_huge", huge_size, False, True, False))
        else:
            SKIPPED.append((f"XFS with reflink, 3 x {args.huge_size:g} MiB", "asked for with --large only"))
    # Sparse pieces, where no store clones: the least work copies by data
    # ranges too.
    wants_sparse = args.place in ("all", "sparse")
    sparse_size = int(args.sparse_size * MIB)
    ext4 = LoopImage(args.disk, 1024 * MIB, ["mkfs.ext4", "-q", "-F"])
    xfs = LoopImage(args.disk, 1024 * MIB, ["mkfs.xfs", "-q", "-m", "reflink=0"])
    if wants_sparse:
        label = f"3 x {args.sparse_size:g} MiB holding {SPARSE_DATA} x 64 KiB"
        places.append((f"RAM, sparse {label}", FixedFolder(ram), False, FileOutput, "sparse_ram", sparse_size, False,
                       False, True))
        places.append((f"ext4, sparse {label}", ext4, True, FileOutput, "sparse_ext4", sparse_size,
                       False, False, True))
        places.append((f"XFS no reflink, sparse {label}", xfs, True, FileOutput, "sparse_xfs",
                       sparse_size, False, False, True))

    # On a terminal, the pieces dropped from the page cache before each run
    # of each side: the cache watch looks at what is not there.
    wants_evicted = args.place in ("all", "evicted")
    evicted_ext4 = LoopImage(args.disk, 6 * large_size + 1024 * MIB, ["mkfs.ext4", "-q", "-F"])
    if wants_evicted:
        if not wants_reflink:
            reflink = LoopImage(args.disk, 6 * large_size + 1024 * MIB, ["mkfs.xfs", "-q", "-m", "reflink=1"])
        for name, size_mib, piece_size in (("", args.size, size), ("_large", args.large_size, large_size)):
            places.append((f"XFS reflink, 3 x {size_mib:g} MiB, terminal, evicted", reflink, True, Terminal,
                           f"reflink{name}_evicted", piece_size, False, True, False))
            places.append((f"ext4, 3 x {size_mib:g} MiB, terminal, evicted", evicted_ext4, True, Terminal,
                           f"ext4{name}_evicted", piece_size, False, False, False))
    print(f"measured on: {machine()}")
    print(f"{args.runs} runs of each side per place, taking turns at going first; medians; "
          f"'yard' is the least work printing restock's transcript, 'claim' that and restock's claim of each piece; "
          f"the spread is the lowest and highest of restock over 'claim', run by run")
    print(f"{'place':<44} {'restock ms':>10} {'least ms':>9} {'yard ms':>8} {'claim ms':>8} {'cat ms':>8} "
          f"{'/least':>7} {'/yard':>6} {'/claim':>6} {'spread':>11} {'/cat':>6}  {'restock user/sys ms':>19}  "
          f"{'restock RSS':>11}  targets")
    restock_ms, yard_ms = {}, {}
    tools = tempfile.mkdtemp(prefix="restock-bench-tools.", dir=ram)
    least_work = build_least_work(tools)
    yardstick = Yardstick(tools, least_work)
    try:
        with contextlib.ExitStack() as mounted:
            if wants_reflink or wants_evicted:
                mounted.enter_context(reflink)
            if wants_evicted:
                mounted.enter_context(evicted_ext4)
            if wants_sparse:
                mounted.enter_context(ext4)
                mounted.enter_context(xfs)
            for label, where, sync, output_kind, target, piece_size, with_cat, pattern, holes in places:
                parent = where.folder
                if parent is None:
                    skip(label, where.reason)
                    continue
                os.makedirs(parent, exist_ok=True)
                folder = tempfile.mkdtemp(prefix="restock-bench.", dir=parent)
                try:
                    evict = target.endswith("_evicted")
                    result = compare(restock, least_work, yardstick, folder, piece_size,
                                     args.evicted_runs if evict else args.runs, sync, output_kind, with_cat,
                                     pattern, holes, evict)
                finally:
                    shutil.rmtree(folder)
                r, w, y, k = result["restock"], result["least"], result["yard"], result["claim"]
                c = result.get("cat")
                restock_ms[target], yard_ms[target] = r[0] * 1e3, y[0] * 1e3
                ratios = {"least": r[0] / w[0], "yard": r[0] / y[0], "claim": r[0] / k[0],
                          "cat": r[0] / c[0] if c else None}
                verdicts = "; ".join(f"/{side} {against(ratios[side], limit)}"
                                     for side, limit in TARGETS[target].items() if ratios[side] is not None)
                cat_ms = f"{c[0] * 1e3:>8.1f}" if c else f"{'-':>8}"
                cat_ratio = f"{ratios['cat']:>6.3f}" if c else f"{'-':>6}"
                low, high = result["spread"]
                print(f"{label:<44} {r[0] * 1e3:>10.1f} {w[0] * 1e3:>9.1f} {y[0] * 1e3:>8.1f} {k[0] * 1e3:>8.1f} "
                      f"{cat_ms} {ratios['least']:>7.3f} {ratios['yard']:>6.3f} {ratios['claim']:>6.3f} "
                      f"{low:>5.2f}-{high:<5.2f} {cat_ratio}  {r[1] * 1e3:>9.1f}/{r[2] * 1e3:<9.1f}  "
                      f"{r[3]:>7.0f} KiB  {verdicts}", flush=True)
                if holes:
                    kept = result["kept"]
                    print(f"{'':<44} stock.dbf takes {kept['restock']} KiB, the least work's {kept['least']} KiB, "
                          f"the pieces {kept['pieces']} KiB, {3 * piece_size // 1024} KiB joined", flush=True)
            if "reflink" in restock_ms and "reflink_large" in restock_ms:
                growth = restock_ms["reflink_large"] / restock_ms["reflink"]
                print(f"restock's growth on reflink XFS from 3 x {args.size:g} MiB to 3 x {args.large_size:g} MiB: "
                      f"{growth:.2f} x {against(growth, TARGETS['growth'], ' x')}; the yardstick's: "
                      f"{yard_ms['reflink_large'] / yard_ms['reflink']:.2f} x")
            if "reflink" in restock_ms and "reflink_huge" in restock_ms:
                growth = restock_ms["reflink_huge"] / restock_ms["reflink"]
                yard_growth = yard_ms["reflink_huge"] / yard_ms["reflink"]
                print(f"restock's growth on reflink XFS from 3 x {args.size:g} MiB to 3 x {args.huge_size:g} MiB: "
                      f"{growth:.2f} x, the yardstick's {yard_growth:.2f} x, over it {growth / yard_growth:.2f} "
                      f"{against(growth / yard_growth, TARGETS['growth_over_yard'])}")

        if not args.no_counts:
            small, large = (MIB, 16 * MIB) if args.smoke else (MIB, 1024 * MIB)
            folder = tempfile.mkdtemp(prefix="restock-bench.", dir=ram)
            try:
                small_rss = peak_memory(restock, folder, small)
                large_rss = peak_memory(restock, folder, large)
            finally:
                shutil.rmtree(folder)
            print(f"restock peak RSS: {small_rss} KiB for a {small // MIB} MiB total, "
                  f"{large_rss} KiB for a {large // MIB} MiB total (difference {large_rss - small_rss} KiB) "
                  f"{against(max(small_rss, large_rss), TARGETS['rss'], ' KiB')}")
            print_instructions(restock, ram, args.smoke, args.printer)
            print_system_calls(restock, least_work, yardstick, ram, size)
        if not args.no_cadence:
            print_slow_writes(restock, args.disk, args.smoke)
            print_wine_slow_writes(os.path.abspath(args.windows_restock), args.disk, args.smoke)
            print_cadence(restock, args.disk, args.smoke)
            print_slow_store(restock, least_work, yardstick, ram, args.smoke)
            print_image_stores(restock, least_work, ram, args.smoke)
    finally:
        shutil.rmtree(tools)
    if SKIPPED:
        print("rows skipped:")
        for row, reason in SKIPPED:
            print(f"  {row}: {reason}")


if __name__ == "__main__":
    main()
