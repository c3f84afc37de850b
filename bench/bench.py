#!/usr/bin/python3
"""Times restock against the command a user would otherwise type.

For each place (a RAM-backed folder and the normal disk) it makes three
pieces of the chosen size, then runs, in turn, restock and

    cat stocka.dbf stockb.dbf stockc.dbf > stock.dbf && rm stocka.dbf stockb.dbf stockc.dbf

(on disk with `sync stock.dbf` before the rm, since restock makes its file
durable before deleting). Every run starts from the same pieces, hard-linked
afresh. It prints the median wall time of each side, their ratio, the median
user and system CPU time, and restock's peak resident memory, then restock's
peak memory for a 1 MiB and a 1 GiB total, and, where valgrind is
installed, the user-space instructions it executes per byte copied.

Needs only Debian's python3, coreutils, time and (for the instruction count)
valgrind.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PIECES = ("stocka.dbf", "stockb.dbf", "stockc.dbf")
MIB = 1 << 20
CAT_LINE = "cat stocka.dbf stockb.dbf stockc.dbf > stock.dbf && {sync}rm stocka.dbf stockb.dbf stockc.dbf"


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


def timed(command, folder):
    """Runs a command in folder; returns (wall s, user s, sys s)."""
    with open(os.devnull, "wb") as null:
        started = time.perf_counter()
        child = subprocess.Popen(command, cwd=folder, stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - started
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"bench: {command[0]} failed with status {code} in {folder}")
    return wall, usage.ru_utime, usage.ru_stime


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


def compare(restock, folder, size, runs, sync):
    make_masters(folder, size)
    sides = {
        "restock": [restock],
        "cat": ["sh", "-c", CAT_LINE.format(sync="sync stock.dbf && " if sync else "")],
    }
    samples = {side: [] for side in sides}
    for run in range(runs):
        # Alternate which side goes first, so that neither always follows the other.
        order = list(sides) if run % 2 == 0 else list(reversed(list(sides)))
        for side in order:
            lay_out_pieces(folder)
            samples[side].append(timed(sides[side], folder))
            if run == 0:
                check_result(folder)
    medians = {side: [statistics.median(values) for values in zip(*taken)] for side, taken in samples.items()}
    lay_out_pieces(folder)
    medians["restock"].append(peak_rss(restock, folder))
    return medians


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
    parser.add_argument("--runs", type=int, default=31, help="runs of each side per place (default 31)")
    parser.add_argument("--disk", default=os.path.join(here, "..", "build"),
                        help="a folder on the normal disk to work in (default: build/)")
    parser.add_argument("--place", choices=("both", "ram", "disk"), default="both",
                        help="where to time (default both)")
    parser.add_argument("--smoke", action="store_true",
                        help="a quick check that the benchmark works: 2 MiB pieces, 3 runs, small totals")
    args = parser.parse_args()
    if args.smoke:
        args.size, args.runs = 2, 3
    restock = os.path.abspath(args.restock)
    if not os.access(restock, os.X_OK):
        sys.exit(f"bench: no executable at {restock}; build it with: cmake --preset release && cmake --build --preset release")
    size = int(args.size * MIB)

    places = []
    ram = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    if args.place in ("both", "ram"):
        places.append(("RAM (" + ram + ")", ram, False))
    if args.place in ("both", "disk"):
        places.append(("disk (" + os.path.abspath(args.disk) + ")", args.disk, True))

    print(f"3 pieces of {args.size:g} MiB, {args.runs} alternating runs of each side, medians")
    print(f"{'place':<34} {'restock ms':>10} {'cat ms':>8} {'ratio':>6}  "
          f"{'restock user/sys ms':>19}  {'cat user/sys ms':>15}  {'restock RSS':>11}")
    for label, parent, sync in places:
        os.makedirs(parent, exist_ok=True)
        folder = tempfile.mkdtemp(prefix="restock-bench.", dir=parent)
        try:
            result = compare(restock, folder, size, args.runs, sync)
        finally:
            shutil.rmtree(folder)
        r, c = result["restock"], result["cat"]
        print(f"{label:<34} {r[0] * 1e3:>10.1f} {c[0] * 1e3:>8.1f} {r[0] / c[0]:>6.3f}  "
              f"{r[1] * 1e3:>9.1f}/{r[2] * 1e3:<9.1f}  {c[1] * 1e3:>7.1f}/{c[2] * 1e3:<7.1f}  "
              f"{r[3]:>7.0f} KiB")

    small, large = (MIB, 16 * MIB) if args.smoke else (MIB, 1024 * MIB)
    folder = tempfile.mkdtemp(prefix="restock-bench.", dir=ram)
    try:
        small_rss = peak_memory(restock, folder, small)
        large_rss = peak_memory(restock, folder, large)
    finally:
        shutil.rmtree(folder)
    print(f"restock peak RSS: {small_rss} KiB for a {small // MIB} MiB total, "
          f"{large_rss} KiB for a {large // MIB} MiB total (difference {large_rss - small_rss} KiB)")

    if shutil.which("valgrind"):
        total = 2 * MIB if args.smoke else 32 * MIB
        folder = tempfile.mkdtemp(prefix="restock-bench.", dir=ram)
        try:
            per_byte = instructions_per_byte(restock, folder, total)
        finally:
            shutil.rmtree(folder)
        print(f"restock user-space instructions per byte copied (callgrind, {total // MIB} MiB total): {per_byte:.3f}")
    else:
        print("valgrind is not installed: instructions per byte not counted")


if __name__ == "__main__":
    main()
