#!/usr/bin/env python
"""How zrdump.dask scales with the workers of one machine: sets of captures on LocalClusters of 1, 2, 4 and 8.

    taskset -c 2-9 python bench/dask_scaling.py     # 8 captures of 2,000,000 packets (1.3 GB), then of 200,000
    python bench/dask_scaling.py --captures 4 --packets 50000 --workers 1,2   # quick

Each cluster has worker processes of one thread; on it the script times two
computations over every capture, split by `--blocksize` bytes: the count of
``dist`` (decoding, the frames in the workers' pandas and one pass over a
column), and the per-link statistics of the README (count, mean and spread
of ``dist`` per ``src_addr``, ``addr``, reduced as a tree).  Both are
optimised before they are computed, as the README's recipe does, so that
each partition's steps run as one task (`--plain` times ``compute()``
alone).  Each is run once to warm the workers up and the page cache, then
`--rounds` times, each round once the scheduler has let go of the last
one's tasks; the best time is printed with its speed-up over the first
cluster size.  It prints and never fails on time.

Before the clusters it times the first pass (``zrdump.partitions.pieces``,
where the partitions start) over the captures and over one capture of all
their bytes, for each bound in `--first-pass-threads` (the usable cores
bound the threads too), beside reading the bytes once; `--first-pass-only`
stops there.

`--packets` lists the captures' sizes, one table each: by default a large
set (1.3 GB, the size ``zrdump --parquet --jobs`` is measured on) and a
small one (131 MB).  A capture's packets are bench/zrdump_throughput.py's,
written with a fixed seed; past 200,000 the first 200,000 are written over
again, so that a large capture takes no longer to make than a small one.
Needs ``pip install ".[dask]"``.
"""

import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zrdump_throughput import packet  # noqa: E402

# Packets generated for a capture; a larger one repeats them.
DISTINCT_PACKETS = 200_000


def write_capture(path, seed, packets):
    rnd = random.Random(seed)
    distinct = [packet(rnd) for _ in range(min(packets, DISTINCT_PACKETS))]
    block = b"".join(distinct)
    with open(path, "wb") as capture:
        for _ in range(packets // len(distinct)):
            capture.write(block)
        capture.write(b"".join(distinct[: packets % len(distinct)]))


def _scheduler_tasks(dask_scheduler):
    return len(dask_scheduler.tasks)


def best_of(rounds, compute, client):
    times = []
    for _ in range(rounds):
        # The results of a round may still be held as the next asks for the
        # same keys: wait until the scheduler has forgotten them.
        while client.run_on_scheduler(_scheduler_tasks):
            time.sleep(0.01)
        start = time.perf_counter()
        compute()
        times.append(time.perf_counter() - start)
    return min(times)


def first_pass(paths, packets, args):
    """The first pass, made before the workers start: where the partitions start in the captures, and in one
    capture of all their bytes, against reading the bytes once; with each bound on its threads."""
    import mmap
    import shutil

    from zrdump import partitions

    def read_once(paths):
        with mmap.mmap(-1, 1 << 18) as buffer:  # aligned, as the first pass reads
            for path in paths:
                with open(path, "rb", buffering=0) as stream:
                    while stream.readinto(buffer):
                        pass

    def best(compute):
        times = []
        for _ in range(max(5, args.rounds)):
            start = time.perf_counter()
            compute()
            times.append(time.perf_counter() - start)
        return min(times)

    frames = args.captures * packets

    def per_frame(seconds):
        return f"{seconds / frames * 1e9:.1f} ns a frame"

    cut = any(os.path.getsize(path) > args.blocksize for path in paths)
    joined = os.path.join(os.path.dirname(paths[0]), "joined.zr")
    with open(joined, "wb") as whole:
        for path in paths:
            with open(path, "rb") as capture:
                shutil.copyfileobj(capture, whole, 1 << 24)
    reading = best(lambda: read_once(paths))
    print(f"first pass: reading the bytes once {per_frame(reading)}")
    bound = getattr(partitions, "MOST_THREADS", 1)
    threads_of = getattr(partitions, "first_pass_threads", lambda: 1)  # one, before there were more
    try:
        for most in [int(n) for n in args.first_pass_threads.split(",")]:
            partitions.MOST_THREADS = most
            threads = threads_of()
            found = best(lambda: partitions.pieces(paths, args.blocksize)) if cut else None
            whole = best(lambda: partitions.pieces(joined, args.blocksize))
            each = "none, one partition each" if found is None else f"{found * 1e3:.1f} ms, {per_frame(found)}"
            print(f"  {threads} thread{'s' if threads > 1 else ''}: {args.captures} captures {each}; "
                  f"one capture of their bytes {whole * 1e3:.1f} ms, {per_frame(whole)}")  # fmt: skip
    finally:
        partitions.MOST_THREADS = bound
        os.remove(joined)


def scaling(paths, sizes, args):
    """{workers: (count s, per-link s)} over the captures, and the number of reports and partitions."""
    import zrdump.dask

    figures = {}
    for count in sizes:
        with zrdump.dask.local_cluster(n_workers=count, dashboard_address=":0", silence_logs=40) as client:
            reports = zrdump.dask.read_reports(paths, blocksize=args.blocksize)
            dist = reports.assign(dist=reports["dist"].astype("float64"))  # as the README: sums of squares overflow
            rows = dist["dist"].count()
            links = dist.groupby(["src_addr", "addr"])["dist"].agg(["count", "mean", "std"], split_out=1)
            if not args.plain:
                rows, links = rows.optimize(), links.optimize()
            counted = rows.compute()  # warm-up: workers started, page cache filled
            links.compute()
            figures[count] = (best_of(args.rounds, rows.compute, client), best_of(args.rounds, links.compute, client))
        print(f"  {count} worker{'s' if count > 1 else ''}: done", file=sys.stderr)
    return figures, counted, reports.npartitions


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--captures", type=int, default=8, help="number of capture files (default 8)")
    parser.add_argument(
        "--packets",
        default="2000000,200000",
        help="packets per capture, a set of captures each (default 2000000,200000)",
    )
    parser.add_argument("--workers", default="1,2,4,8", help="cluster sizes, comma-separated (default 1,2,4,8)")
    parser.add_argument("--blocksize", type=int, default=32 << 20, help="bytes per partition (default 32 MiB)")
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds per figure (default 3)")
    parser.add_argument("--plain", action="store_true", help="compute() alone, without optimize() first")
    parser.add_argument(
        "--first-pass-threads",
        default="8",
        help="bounds on the first pass's threads, comma-separated (default 8; the usable cores bound it too)",
    )
    parser.add_argument("--first-pass-only", action="store_true", help="time the first pass alone, no cluster")
    args = parser.parse_args()
    sizes = [int(n) for n in args.workers.split(",")]

    for packets in [int(n) for n in args.packets.split(",")]:
        with tempfile.TemporaryDirectory(prefix="zr-dask-") as work:
            paths = [os.path.join(work, f"capture{number}.zr") for number in range(args.captures)]
            for number, path in enumerate(paths):
                write_capture(path, number, packets)
            total = sum(os.path.getsize(p) for p in paths)
            how = "compute() alone" if args.plain else "optimised"
            print(f"{args.captures} captures, {args.captures * packets:,} packets, {total / 1e6:.0f} MB, "
                  f"partitions of {args.blocksize / (1 << 20):g} MiB, {how}; "
                  f"{os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} for this process")  # fmt: skip
            first_pass(paths, packets, args)
            if args.first_pass_only:
                continue
            figures, counted, partitions = scaling(paths, sizes, args)

        print(f"reports: {counted:,}; partitions: {partitions}")
        print(f"{'workers':>8} {'count s':>9} {'speed-up':>9} {'per-link s':>11} {'speed-up':>9}")
        one = figures[sizes[0]]
        for count in sizes:
            rows_s, links_s = figures[count]
            print(f"{count:>8} {rows_s:>9.2f} {one[0] / rows_s:>8.1f}x {links_s:>11.2f} {one[1] / links_s:>8.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
