#!/usr/bin/python3
"""Times restock against the least work that keeps its promise and against
the command a user would otherwise type.

For each place it makes three pieces of the chosen size, then runs, in
turn, restock; the least work (bench/least_work.c, built here: the pieces
moved whole with copy_file_range, or read and write where the kernel cannot,
the file and its folder synced, the pieces unlinked; no transcript, no
checks); and the cat line

    cat stocka.dbf stockb.dbf stockc.dbf > stock.dbf && rm stocka.dbf stockb.dbf stockc.dbf

(on a disk with `sync stock.dbf` before the rm, since restock makes its file
durable before deleting). Every run starts from the same pieces, hard-linked
afresh, and the sides take turns at going first. The places: a RAM-backed
folder with the output sent to /dev/null, the same with every side printing
to one pseudo-terminal that the bench drains, the normal disk, and an XFS
image made with reflink=1 and loop-mounted (root only; skipped, with the
reason, where mounting fails), where the kernel clones extents instead of
copying bytes, with pieces of the chosen size and of 1 GiB (real extents,
written once). For each it prints the median wall time of each side,
restock's ratio to the other two beside its targets, the median user and
system CPU time, and restock's peak resident memory; then restock's growth
on reflink XFS from the small pieces to the large, its peak memory for a
1 MiB and a 1 GiB total, and, where valgrind is installed, the user-space
instructions it executes per byte copied, each beside its target. Targets
are reported, never enforced.

Needs only Debian's python3, gcc, coreutils, time, util-linux and xfsprogs
(for the XFS places) and valgrind (for the instruction count).
"""

import argparse
import contextlib
import os
import pty
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PIECES = ("stocka.dbf", "stockb.dbf", "stockc.dbf")
MIB = 1 << 20
CAT_LINE = "cat stocka.dbf stockb.dbf stockc.dbf > stock.dbf && {sync}rm stocka.dbf stockb.dbf stockc.dbf"
# The most each figure may be: restock's time over the least work's and over
# the cat line's in each place, its growth on reflink XFS from the small
# pieces to the large, memory in KiB, instructions per byte.
TARGETS = {
    "ram": {"least": 1.03, "cat": 0.99},
    "terminal": {"cat": 1.02},
    "disk": {"cat": 1.03},
    "reflink": {"least": 1.20, "cat": 0.90},
    "reflink_large": {"least": 1.30, "cat": 1.00},
    "growth": 2.5, "rss": 3 * 1024, "instructions": 0.02,
}


def make_masters(folder, size, sparse=False):
    """Writes the three pieces, as masters to link from: random bytes, or
    holes where only the memory taken is measured."""
    for name in PIECES:
        with open(os.path.join(folder, "master-" + name), "wb") as out:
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
    for name in PIECES + ("stock.dbf",):
        try:
            os.unlink(os.path.join(folder, name))
        except FileNotFoundError:
            pass
    for name in PIECES:
        os.link(os.path.join(folder, "master-" + name), os.path.join(folder, name))


def timed(command, folder, output):
    """Runs a command in folder with its output on the given descriptor;
    returns (wall s, user s, sys s)."""
    started = time.perf_counter()
    child = subprocess.Popen(command, cwd=folder, stdout=output)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"bench: {command[0]} failed with status {code} in {folder}")
    return wall, usage.ru_utime, usage.ru_stime


class Terminal:
    """A pseudo-terminal whose output a thread reads and drops, as a
    terminal window would show it."""

    def __enter__(self):
        self.master, self.slave = pty.openpty()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        return self.slave

    def _drain(self):
        try:
            while os.read(self.master, 65536):
                pass
        except OSError:
            pass

    def __exit__(self, *_):
        os.close(self.slave)
        self.reader.join(timeout=5)
        os.close(self.master)


class NullOutput:
    def __enter__(self):
        self.fd = os.open(os.devnull, os.O_WRONLY)
        return self.fd

    def __exit__(self, *_):
        os.close(self.fd)


class ReflinkMount:
    """An XFS image with reflink=1, loop-mounted in a fresh folder under
    `parent` and removed on the way out; `reason` says why not, if not."""

    def __init__(self, parent, size):
        self.parent, self.size = parent, size
        self.folder = self.image = None
        self.reason = None

    def __enter__(self):
        if os.geteuid() != 0:
            self.reason = "mounting needs root"
            return self
        if not shutil.which("mkfs.xfs"):
            self.reason = "mkfs.xfs is not installed (Debian: xfsprogs)"
            return self
        os.makedirs(self.parent, exist_ok=True)
        self.image = os.path.join(tempfile.mkdtemp(prefix="restock-bench-xfs.", dir=self.parent), "xfs.img")
        with open(self.image, "wb") as image:
            image.truncate(max(self.size, 512 * MIB))
        made = subprocess.run(["mkfs.xfs", "-q", "-m", "reflink=1", self.image], capture_output=True, text=True)
        if made.returncode != 0:
            self.reason = "mkfs.xfs failed: " + made.stderr.strip()
            return self
        folder = tempfile.mkdtemp(prefix="restock-bench-mnt.")
        mounted = subprocess.run(["mount", "-o", "loop", self.image, folder], capture_output=True, text=True)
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
    """The rebuilt file must be the masters joined, and the pieces gone."""
    expected = b"".join(open(os.path.join(folder, "master-" + name), "rb").read() for name in PIECES)
    with open(os.path.join(folder, "stock.dbf"), "rb") as rebuilt:
        if rebuilt.read() != expected:
            sys.exit(f"bench: stock.dbf in {folder} is not the pieces joined")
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


def compare(restock, least_work, folder, size, runs, sync, output):
    make_masters(folder, size)
    sides = {
        "restock": [restock],
        "least": [least_work],
        "cat": ["sh", "-c", CAT_LINE.format(sync="sync stock.dbf && " if sync else "")],
    }
    samples = {side: [] for side in sides}
    for run in range(runs):
        # Each side goes first in turn, so that none always follows another.
        names = list(sides)
        order = names[run % len(names):] + names[:run % len(names)]
        for side in order:
            lay_out_pieces(folder)
            samples[side].append(timed(sides[side], folder, output))
            if run == 0:
                check_result(folder)
    medians = {side: [statistics.median(values) for values in zip(*taken)] for side, taken in samples.items()}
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
    return f"{model}, {os.cpu_count()} cores, {memory:.0f} GiB, Linux {os.uname().release}"


def peak_memory(restock, folder, total):
    make_masters(folder, total // 3, sparse=True)
    lay_out_pieces(folder)
    return peak_rss(restock, folder)


def instructions_per_byte(restock, folder, total):
    """User-space instructions per byte copied, counted by callgrind."""
    make_masters(folder, total // 3)
    lay_out_pieces(folder)
    counts = os.path.join(folder, "callgrind.out")
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + counts, restock],
                            cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    refs = [line for line in result.stderr.splitlines() if "refs:" in line]
    if not refs:
        sys.exit("bench: callgrind printed no instruction count")
    return int(refs[-1].split()[-1].replace(",", "")) / (3 * (total // 3))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--restock", default=os.path.join(here, "..", "build", "release", "restock"),
                        help="the executable to time (default: build/release/restock)")
    parser.add_argument("--size", type=float, default=64, help="size of each piece in MiB (default 64)")
    parser.add_argument("--large-size", type=float, default=1024,
                        help="size of each piece in MiB in the large reflink place (default 1024)")
    parser.add_argument("--runs", type=int, default=31, help="runs of each side per place (default 31)")
    parser.add_argument("--disk", default=os.path.join(here, "..", "build"),
                        help="a folder on the normal disk to work in (default: build/)")
    parser.add_argument("--place", choices=("all", "ram", "disk", "reflink"), default="all",
                        help="where to time (default all)")
    parser.add_argument("--smoke", action="store_true",
                        help="a quick check that the benchmark works: 2 and 8 MiB pieces, 3 runs, small totals")
    args = parser.parse_args()
    if args.smoke:
        args.size, args.large_size, args.runs = 2, 8, 3
    restock = os.path.abspath(args.restock)
    if not os.access(restock, os.X_OK):
        sys.exit(f"bench: no executable at {restock}; build it with: cmake --preset release && cmake --build --preset release")
    size = int(args.size * MIB)
    large_size = int(args.large_size * MIB)

    ram = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    places = []  # (label, folder, sync, output, target, piece size)
    if args.place in ("all", "ram"):
        places.append(("RAM (" + ram + "), output redirected", lambda: ram, False, NullOutput, "ram", size))
        places.append(("RAM (" + ram + "), output on a terminal", lambda: ram, False, Terminal, "terminal", size))
    if args.place in ("all", "disk"):
        places.append(("disk (" + os.path.abspath(args.disk) + ")", lambda: args.disk, True, NullOutput, "disk", size))
    # The XFS image is made and mounted only when its rows are wanted.
    wants_reflink = args.place in ("all", "reflink")
    reflink = ReflinkMount(args.disk, 3 * large_size + 3 * size + 2048 * MIB)
    if wants_reflink:
        places.append((f"XFS with reflink, 3 x {args.size:g} MiB", lambda: reflink.folder, True, NullOutput,
                       "reflink", size))
        places.append((f"XFS with reflink, 3 x {args.large_size:g} MiB", lambda: reflink.folder, True, NullOutput,
                       "reflink_large", large_size))

    print(f"measured on: {machine()}")
    print(f"{args.runs} runs of each side per place, taking turns at going first; medians")
    print(f"{'place':<36} {'restock ms':>10} {'least ms':>9} {'cat ms':>8} {'/least':>7} {'/cat':>6}  "
          f"{'restock user/sys ms':>19}  {'restock RSS':>11}  targets")
    restock_ms = {}
    tools = tempfile.mkdtemp(prefix="restock-bench-tools.")
    least_work = build_least_work(tools)
    try:
        with reflink if wants_reflink else contextlib.nullcontext():
            for label, parent_of, sync, output_kind, target, piece_size in places:
                parent = parent_of()
                if parent is None:
                    print(f"{label:<36} skipped: {reflink.reason}")
                    continue
                os.makedirs(parent, exist_ok=True)
                folder = tempfile.mkdtemp(prefix="restock-bench.", dir=parent)
                try:
                    with output_kind() as output:
                        result = compare(restock, least_work, folder, piece_size, args.runs, sync, output)
                finally:
                    shutil.rmtree(folder)
                r, w, c = result["restock"], result["least"], result["cat"]
                restock_ms[target] = r[0] * 1e3
                ratios = {"least": r[0] / w[0], "cat": r[0] / c[0]}
                verdicts = "; ".join(f"/{side} {against(ratios[side], limit)}"
                                     for side, limit in TARGETS[target].items())
                print(f"{label:<36} {r[0] * 1e3:>10.1f} {w[0] * 1e3:>9.1f} {c[0] * 1e3:>8.1f} "
                      f"{ratios['least']:>7.3f} {ratios['cat']:>6.3f}  "
                      f"{r[1] * 1e3:>9.1f}/{r[2] * 1e3:<9.1f}  {r[3]:>7.0f} KiB  {verdicts}")
    finally:
        shutil.rmtree(tools)
    if "reflink" in restock_ms and "reflink_large" in restock_ms:
        growth = restock_ms["reflink_large"] / restock_ms["reflink"]
        print(f"restock's growth on reflink XFS from 3 x {args.size:g} MiB to 3 x {args.large_size:g} MiB: "
              f"{growth:.2f} x {against(growth, TARGETS['growth'], ' x')}")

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

    if shutil.which("valgrind"):
        total = 2 * MIB if args.smoke else 32 * MIB
        folder = tempfile.mkdtemp(prefix="restock-bench.", dir=ram)
        try:
            per_byte = instructions_per_byte(restock, folder, total)
        finally:
            shutil.rmtree(folder)
        print(f"restock user-space instructions per byte copied (callgrind, {total // MIB} MiB total): "
              f"{per_byte:.4f} {against(per_byte, TARGETS['instructions'])}")
    else:
        print("valgrind is not installed: instructions per byte not counted")


if __name__ == "__main__":
    main()
