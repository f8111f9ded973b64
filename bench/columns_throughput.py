#!/usr/bin/env python
"""Throughput of zrdump.columns (the columnar kernel) against the object path, on a generated capture.

    python bench/columns_throughput.py                 # 200,000 packets, 5 rounds, memory to 20,000,000
    python bench/columns_throughput.py --quick         # 20,000 packets, 2 rounds, memory to 2,000,000
    python bench/columns_throughput.py --workers 8     # and Dask on a LocalCluster: 1 worker against 8
    python bench/columns_throughput.py --python nox    # in each .nox/tests-3.* environment (3.9 to 3.13)
    python bench/columns_throughput.py --python /path/to/python3.12 --python ...   # in those interpreters
    python bench/columns_throughput.py --combine a.json b.json   # one line per run of --summary FILE
    python bench/columns_throughput.py --stages        # and read()'s time stage by stage
    python bench/columns_throughput.py --against other/_columns.cpython-311-x86_64-linux-gnu.so
                                                       # and another build of the kernel, in the same rounds

All in one process, rounds interleaved, best time of each taken:

- object path: per packet ``Header(p[0:9])``, ``SubHeader(p[9:19])``,
  ``ZRDWPacket(h, p)`` and every report's ``addr`` and ``dist`` read, over the
  packets already cut apart (no framing at all: the path's best case);
- binary: ``zrdump.columns.read`` of the capture's bytes into the three
  tables (framing, checks and Arrow arrays included);
- hex: the same packets as hex lines, and as the bound for hex input, the
  same text turned into bytes line by line with ``bytes.fromhex``;
- reading the bytes once: the capture file read into one bytes object;
- Parquet: ``zrdump.parquet.write`` of the capture file, on one core.

With --stages, read() of the binary capture is also taken apart, each stage
timed with those before it in the same rounds: the kernel alone (framing,
checks, rows and the Arrow arrays, each batch taken and dropped), then with
each batch imported by pyarrow and its problems made (iter_batches), then
the three tables assembled (read); a stage's figure is its difference.  The
stages decode in the batches that read() makes of a capture in memory.

With --against FILE, read() and the kernel alone are also timed with the
kernel built in FILE (another checkout's zrdump/_columns extension, for the
same interpreter), in the same rounds: two kernels compared in one process.

With --python the benchmark runs in each interpreter given (one process
after the other, each with zr_packets, zrdump and pyarrow installed; "nox"
stands for the test environments of this checkout that exist), prints each
run's table, and ends with one line per interpreter: binary's ratios to the
object path and to reading the bytes once, hex against bytes.fromhex.

The ratios are printed with their bars (75x the object path for binary,
1.5 million packets a second for Parquet).  Peak memory of iter_batches is
measured in child processes that decode a stream of the capture repeated to
N packets, for two N a hundred times apart (their own peak: VmHWM on Linux,
as ru_maxrss there carries the benchmark's peak across exec).  Nothing fails
on time.

The capture is bench/zrdump_throughput.py's: 75% DW ranging packets with 0 to
8 reports, 15% raw payloads, 10% HB frames (header-only in binary input).
"""

import argparse
import atexit
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import random  # noqa: E402

from zrdump_throughput import packet  # noqa: E402

MEMORY_CHILD = """
import resource, sys
from zrdump import columns

class Repeated:
    '''The capture again and again, up to a number of packets, read in chunks.'''
    def __init__(self, data, per_copy, packets):
        self.data, self.copies, self.at = memoryview(data), max(1, packets // per_copy), len(data)
    def read(self, size):
        if self.at == len(self.data):
            if not self.copies:
                return b""
            self.copies -= 1
            self.at = 0
        piece = bytes(self.data[self.at : self.at + size])
        self.at += len(piece)
        return piece

def peak_kib():
    '''This process's peak RSS.  Linux keeps ru_maxrss across exec, so that a
    child would report the benchmark's own peak: VmHWM is this program's alone.'''
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

data = open(sys.argv[1], "rb").read()
rows = 0
for batch in columns.iter_batches(Repeated(data, int(sys.argv[2]), int(sys.argv[3])), format="binary"):
    rows += batch.packets.num_rows
print(rows, peak_kib())
"""


def best(times):
    return min(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packets", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--memory-to", type=int, default=20_000_000, help="packets decoded by the large memory run")
    parser.add_argument("--quick", action="store_true", help="20,000 packets, 2 rounds, memory to 2,000,000")
    parser.add_argument("--workers", type=int, default=0, help="also time Dask on a LocalCluster of this many")
    parser.add_argument(
        "--python",
        action="append",
        default=[],
        help='run in this interpreter instead ("nox": every tests env); repeatable',
    )
    parser.add_argument("--stages", action="store_true", help="also time read() of the binary capture by stages")
    parser.add_argument("--against", metavar="FILE", help="also time read() with the kernel built in FILE")
    parser.add_argument("--summary", metavar="FILE", help="write this run's figures to FILE (JSON)")
    parser.add_argument("--combine", nargs="+", metavar="FILE", help="print the --summary files as one table")
    args = parser.parse_args()
    if args.combine:
        rows = []
        for name in args.combine:
            with open(name) as f:
                rows.append(json.load(f))
        summary_table(rows)
        return 0
    if args.python:
        return across_interpreters(args.python)
    if args.quick:
        args.packets, args.rounds, args.memory_to = 20_000, 2, 2_000_000

    import zr_packets
    from zrdump import columns, parquet
    from zrdump._columns import Builder

    rnd = random.Random(11)
    frames = [packet(rnd) for _ in range(args.packets)]
    data = b"".join(frames)
    text = "".join(f.hex(" ") + "\n" for f in frames).encode()
    n = len(frames)
    work = tempfile.mkdtemp(prefix="zr-columns-bench-")
    atexit.register(shutil.rmtree, work, True)  # the capture, the Parquet files and the large one for Dask
    path = os.path.join(work, "capture.zr")
    with open(path, "wb") as f:
        f.write(data)

    header, sub_header, dw_packet = zr_packets.Header, zr_packets.SubHeader, zr_packets.ZRDWPacket

    def object_path():
        for p in frames:
            h = header(p[0:9])
            sub_header(p[9:19])
            d = dw_packet(h, p)
            if d.message_type == 16:  # a raw payload has no reports
                for r in d.reports:
                    addr, dist = r.addr, r.dist  # noqa: F841

    def binary():
        capture = columns.read(data)
        assert capture.packets.num_rows == n

    def hex_lines():
        capture = columns.read(text, format="hex")
        assert capture.packets.num_rows == n

    def hex_bound():
        fromhex = bytes.fromhex
        for line in text.decode().split("\n"):
            fromhex(line)

    def read_once():
        with open(path, "rb") as f:
            f.read()

    def to_parquet():
        written = parquet.write(os.path.join(work, "out"), [path])
        assert written.rows["packets"] == n

    # The stages decode in batches of the size that read() takes for a capture in memory.
    per_batch = columns._IN_MEMORY_BATCH

    def kernel_only(Builder=Builder):
        builder, view, pos = Builder(per_batch), memoryview(data), 0
        while True:
            consumed, stopped = builder.feed_binary(view[pos:], pos, True)
            pos += consumed
            builder.take()
            if not stopped:
                break

    def batches_only():
        for _ in columns.iter_batches(data, packets_per_batch=per_batch):
            pass

    runs = {
        "object path": object_path,
        "binary": binary,
        "hex": hex_lines,
        "hex bound": hex_bound,
        "read once": read_once,
        "parquet": to_parquet,
    }
    if args.stages:
        runs.update({"kernel alone": kernel_only, "with the batches": batches_only})
    if args.against:
        other = other_kernel(args.against).Builder

        def binary_against():
            columns.Builder = other
            try:
                binary()
            finally:
                columns.Builder = Builder

        runs["binary, --against"] = binary_against
        if args.stages:
            runs["kernel alone, --against"] = lambda: kernel_only(other)
    times = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    ns = {name: best(t) / n * 1e9 for name, t in times.items()}

    print(f"zrdump.columns on {n:,} packets ({len(data) / 1e6:.1f} MB binary), {sys.version.split()[0]}, "
          f"best of {args.rounds} interleaved rounds")  # fmt: skip
    print(f"{'':24}{'ns a packet':>12}{'packets/s':>14}{'vs object path':>16}")
    for name in runs:
        print(f"{name:24}{ns[name]:12.1f}{1e9 / ns[name]:14,.0f}{ns['object path'] / ns[name]:15.1f}x")
    ratio = ns["object path"] / ns["binary"]
    print(f"binary into three tables: {ratio:.1f}x the object path (bar 75x: {'PASS' if ratio >= 75 else 'MISS'}), "
          f"{ns['binary'] / ns['read once']:.1f}x the time of reading the bytes once")  # fmt: skip
    print(f"hex lines: {ns['object path'] / ns['hex']:.1f}x the object path, "
          f"{ns['hex'] / ns['hex bound']:.2f}x the time of bytes.fromhex alone")  # fmt: skip
    if args.stages:
        stages = [
            ("kernel: framing, checks, rows, Arrow arrays", ns["kernel alone"]),
            ("pyarrow's import of each batch, problems", ns["with the batches"] - ns["kernel alone"]),
            ("the three tables assembled", ns["binary"] - ns["with the batches"]),
        ]
        print("read() of the binary capture by stages (ns a packet):")
        for name, value in stages:
            print(f"  {name:48}{value:8.1f}")
    if args.against:
        line = f"against the kernel in {args.against}: read() {ns['binary, --against']:.1f} -> {ns['binary']:.1f}"
        if args.stages:
            line += f", the kernel alone {ns['kernel alone, --against']:.1f} -> {ns['kernel alone']:.1f}"
        print(line + " ns a packet")
    rate = 1e9 / ns["parquet"]
    print(f"Parquet, one core: {rate:,.0f} packets/s (bar 1,500,000: {'PASS' if rate >= 1.5e6 else 'MISS'})")
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump({"version": sys.version.split()[0], "ns": ns}, f)

    peaks = []
    for count in (n, args.memory_to):
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, path, str(n), str(count)], capture_output=True, text=True, check=True
        ).stdout.split()
        peaks.append((int(out[0]), int(out[1])))
    (rows_small, kib_small), (rows_big, kib_big) = peaks
    print(f"iter_batches peak RSS: {kib_small / 1024:.0f} MiB for {rows_small:,} packets, "
          f"{kib_big / 1024:.0f} MiB for {rows_big:,} ({kib_big / kib_small:.2f}x)")  # fmt: skip

    if args.workers:
        dask_scaling(path, data, args.workers, work)
    return 0


def other_kernel(path):
    """The zrdump._columns extension built in `path`, loaded beside this one."""
    import importlib.machinery
    import importlib.util

    loader = importlib.machinery.ExtensionFileLoader("zrdump._columns", path)
    spec = importlib.util.spec_from_file_location("zrdump._columns", path, loader=loader)
    if spec is None:
        raise SystemExit(f"--against: {path} is not an extension module")
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def interpreters(given):
    """The interpreters that --python names: paths, or "nox" for this checkout's test environments."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = []
    for name in given:
        if name == "nox":
            envs = glob.glob(os.path.join(here, ".nox", "tests-3-*", "bin", "python"))
            found += sorted(envs, key=lambda p: int(p.split("tests-3-")[1].split(os.sep)[0]))
        else:
            found.append(name)
    return found


def across_interpreters(given):
    """This benchmark in each interpreter, one after the other, then one line of ratios per interpreter."""
    argv, words = [], iter(sys.argv[1:])
    for word in words:  # every argument but the --python ones, for the runs
        if word == "--python":
            next(words, None)
        elif not word.startswith("--python="):
            argv.append(word)
    rows = []
    for python in interpreters(given):
        with tempfile.NamedTemporaryFile(suffix=".json") as summary:
            done = subprocess.run([python, os.path.abspath(__file__), *argv, "--summary", summary.name])
            if done.returncode != 0:
                print(f"{python}: the benchmark failed (exit status {done.returncode})")
                continue
            with open(summary.name) as f:
                rows.append(json.load(f))
        print()
    if not rows:
        return 1
    summary_table(rows)
    return 0


def summary_table(rows):
    """One line per run: binary's ratios to the object path and to reading the bytes once, hex against fromhex."""
    print(f"{'interpreter':12}{'object ns':>11}{'binary ns':>11}{'vs object path':>16}{'vs read once':>14}"
          f"{'hex ns':>9}{'vs fromhex':>12}")  # fmt: skip
    for row in rows:
        if "skipped" in row:  # a run that could not be made, and why
            print(f"{row['version']:12}  left out: {row['skipped']}")
            continue
        ns = row["ns"]
        print(f"{row['version']:12}{ns['object path']:11.0f}{ns['binary']:11.1f}"
              f"{ns['object path'] / ns['binary']:15.1f}x{ns['binary'] / ns['read once']:13.1f}x"
              f"{ns['hex']:9.0f}{ns['hex'] / ns['hex bound']:11.2f}x")  # fmt: skip


def dask_scaling(path, data, workers, work):
    """read_reports over a large capture on a LocalCluster of 1 worker, then of `workers`."""
    import zrdump.dask

    big = os.path.join(work, "big.zr")
    with open(big, "wb") as f:
        for _ in range(max(1, 200_000_000 // len(data))):
            f.write(data)
    size = os.path.getsize(big)
    elapsed = {}
    for count in (1, workers):
        with zrdump.dask.local_cluster(n_workers=count, dashboard_address=":0"):
            frame = zrdump.dask.read_reports(big, blocksize=size // (4 * workers) + 1)
            frame.map_partitions(len).sum().compute()  # workers warmed up, page cache filled
            start = time.perf_counter()
            rows = frame.map_partitions(len).sum().compute()
            elapsed[count] = time.perf_counter() - start
    print(f"Dask read_reports, {size / 1e6:.0f} MB, {rows:,} reports: {elapsed[1]:.2f} s on 1 worker, "
          f"{elapsed[workers]:.2f} s on {workers} ({elapsed[1] / elapsed[workers]:.1f}x)")  # fmt: skip


if __name__ == "__main__":
    sys.exit(main())
