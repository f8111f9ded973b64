#!/usr/bin/env python
"""How zrdump.dask scales with the workers of one machine: a set of captures on LocalClusters of 1, 2, 4 and 8.

    taskset -c 2-9 python bench/dask_scaling.py                 # 8 captures of 200,000 packets each
    python bench/dask_scaling.py --captures 4 --packets 50000 --workers 1,2   # quick

Each cluster has worker processes of one thread; on it the script times two
computations over every capture, split by `--blocksize` bytes: the count of
``dist`` (decoding, the frames in the workers' pandas and one pass over a
column), and the per-link statistics of the README (count, mean and spread
of ``dist`` per ``src_addr``, ``addr``).  Each
is run once to warm the workers up and the page cache, then `--rounds` times;
the best time is printed with its speed-up over one worker.  It prints and
never fails on time.  The captures are bench/zrdump_throughput.py's, written
with a fixed seed.  Needs ``pip install ".[dask]"``.
"""

import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zrdump_throughput import packet  # noqa: E402


def best_of(rounds, compute):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        compute()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--captures", type=int, default=8, help="number of capture files (default 8)")
    parser.add_argument("--packets", type=int, default=200_000, help="packets per capture (default 200,000)")
    parser.add_argument("--workers", default="1,2,4,8", help="cluster sizes, comma-separated (default 1,2,4,8)")
    parser.add_argument("--blocksize", type=int, default=4 << 20, help="bytes per partition (default 4 MiB)")
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds per figure (default 3)")
    args = parser.parse_args()
    sizes = [int(n) for n in args.workers.split(",")]

    import zrdump.dask

    with tempfile.TemporaryDirectory(prefix="zr-dask-") as work:
        paths = []
        for number in range(args.captures):
            rnd = random.Random(number)
            path = os.path.join(work, f"capture{number}.zr")
            with open(path, "wb") as capture:
                capture.write(b"".join(packet(rnd) for _ in range(args.packets)))
            paths.append(path)
        total = sum(os.path.getsize(p) for p in paths)
        print(f"{args.captures} captures, {args.captures * args.packets:,} packets, {total / 1e6:.0f} MB, "
              f"partitions of {args.blocksize / (1 << 20):g} MiB; {os.cpu_count()} CPUs, "
              f"{len(os.sched_getaffinity(0))} for this process")  # fmt: skip

        # The first pass, the only serial step: where the partitions start, against reading the bytes once.
        import mmap

        from zrdump.partitions import pieces

        def read_once():
            with mmap.mmap(-1, 1 << 18) as buffer:  # aligned, as the first pass reads
                for path in paths:
                    with open(path, "rb", buffering=0) as stream:
                        while stream.readinto(buffer):
                            pass

        frames = args.captures * args.packets
        first_pass = best_of(max(5, args.rounds), lambda: pieces(paths, args.blocksize))
        reading = best_of(max(5, args.rounds), read_once)
        print(f"first pass: {first_pass * 1e3:.1f} ms, {first_pass / frames * 1e9:.1f} ns a frame; "
              f"reading the bytes once {reading / frames * 1e9:.1f} ns a frame")  # fmt: skip

        figures = {}
        for count in sizes:
            with zrdump.dask.local_cluster(n_workers=count, dashboard_address=":0", silence_logs=40):
                reports = zrdump.dask.read_reports(paths, blocksize=args.blocksize)
                dist = reports.assign(dist=reports["dist"].astype("float64"))  # as the README: sums of squares overflow
                rows = dist["dist"].count()
                links = dist.groupby(["src_addr", "addr"])["dist"].agg(["count", "mean", "std"])
                counted = rows.compute()  # warm-up: workers started, page cache filled
                links.compute()
                figures[count] = (
                    best_of(args.rounds, rows.compute),
                    best_of(args.rounds, links.compute),
                )
            print(f"  {count} worker{'s' if count > 1 else ''}: done", file=sys.stderr)

        print(f"reports: {counted:,}; partitions: {reports.npartitions}")
        print(f"{'workers':>8} {'count s':>9} {'speed-up':>9} {'per-link s':>11} {'speed-up':>9}")
        one = figures[sizes[0]]
        for count in sizes:
            rows_s, links_s = figures[count]
            print(f"{count:>8} {rows_s:>9.2f} {one[0] / rows_s:>8.1f}x {links_s:>11.2f} {one[1] / links_s:>8.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
