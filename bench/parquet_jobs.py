#!/usr/bin/env python
"""How ``zrdump --parquet --jobs N`` scales with the cores of one machine, and where the time of a run goes.

    taskset -c 2-9 python bench/parquet_jobs.py --dir /dev/shm       # 2,000,000 packets (163 MB), then 8 times over
    python bench/parquet_jobs.py --packets 100000 --times 1 --jobs 1,2 --rounds 1    # quick
    taskset -c 2-9 python bench/parquet_jobs.py --timeline 8          # one run of --jobs 8 taken apart
    taskset -c 2-9 python bench/parquet_jobs.py --jobs 1,8 --against /tmp/old/bin/python   # and another install

Each figure is the wall time of one ``python -m zrdump --parquet OUT --jobs N
CAPTURE`` process into a new OUT, the best of `--rounds` rounds that take
every N in turn, with its speed-up over the first N; with ``--against``,
another interpreter's zrdump (an earlier install, say) takes every N in
turn in the same rounds, after this one's.  The capture is
bench/zrdump_throughput.py's packets with a fixed seed (`--packets` of them),
and the same bytes `--times` over for the larger figure; it and the output
are kept in `--dir` (a temporary directory there, removed at the end), so
that ``/dev/shm`` keeps a disk's writeback out of the figures.

``--timeline N`` runs ``--jobs N`` once with the parent and its workers
noting what they do, then prints, from the parent's start: when it started
the fork server, when its imports were done and it handed partitions out, and when the first and the last part
were listed; for each worker
when it was forked and each partition it made (decoding and writing, in CPU
seconds, and the size of the partition); and the CPU seconds of each kind.  It
prints and never fails on time.  Needs pyarrow.
"""

import argparse
import atexit
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zrdump_throughput import write_capture  # noqa: E402


def timed_run(capture, out, jobs, python=sys.executable):
    shutil.rmtree(out, ignore_errors=True)
    command = [python, "-m", "zrdump", "--parquet", out, "--jobs", str(jobs), capture]
    start = time.perf_counter()
    run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.perf_counter() - start
    if run.returncode not in (0, 1) or "Traceback" in run.stderr:  # 1: the problems of the capture
        sys.exit(f"zrdump --jobs {jobs} failed: {run.stderr}")
    return took


def scaling(args, work):
    capture = os.path.join(work, "capture.zr")
    write_capture(capture, args.packets, binary=True)
    sizes = [int(n) for n in args.jobs.split(",")]
    print(f"{os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} for this process; load average "
          f"{os.getloadavg()[0]:.1f}; best of {args.rounds}")  # fmt: skip
    captures = [(capture, 1)]
    if args.times > 1:
        larger = os.path.join(work, "larger.zr")
        with open(capture, "rb") as one, open(larger, "wb") as many:
            data = one.read()
            for _ in range(args.times):
                many.write(data)
        captures.append((larger, args.times))
    pythons = [sys.executable, *args.against]
    for path, times in captures:
        best = {(python, jobs): float("inf") for python in pythons for jobs in sizes}
        for _ in range(args.rounds):
            for python in pythons:
                for jobs in sizes:  # for each interpreter, a run of each N after the same run before it
                    took = timed_run(path, os.path.join(work, "out"), jobs, python)
                    best[python, jobs] = min(best[python, jobs], took)
        print(f"{os.path.getsize(path) / 1e6:,.0f} MB, {args.packets * times:,} packets:")
        for python in pythons:
            if args.against:
                print(f" {python}:")
            for jobs in sizes:
                took = best[python, jobs]
                print(f"  --jobs {jobs:<3} {took:7.2f} s  {best[python, sizes[0]] / took:5.1f}x")
        os.remove(path)
    shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)


# --- the timeline: hooks around zrdump.to_parquet's steps, in the parent and in the workers -----------------

LOG = os.environ.get("ZR_BENCH_TIMELINE", "")


def note(what, **values):
    with open(LOG, "a") as log:
        log.write(json.dumps({"pid": os.getpid(), "t": time.time(), "what": what, **values}) + "\n")


def started_at():
    """When this process started, as time.time() counts (from /proc: Linux)."""
    with open("/proc/self/stat") as stat:
        ticks = int(stat.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as uptime:
        up = float(uptime.read().split()[0])
    return time.time() - up + ticks / os.sysconf("SC_CLK_TCK")


DECODING = [0.0]  # in a worker: CPU seconds of decoding in the part at hand
# zrdump's own functions that the parent replaces with the ones below: a worker
# forked from the parent finds them here, one forked from a fork server in zrdump.
ORIGINAL = {}


def traced_worker_start(*args):
    from zrdump import to_parquet

    note("forked", at=started_at())
    read = to_parquet._read  # what the encoding takes its batches through

    def timed(batches):
        batches = read(batches)
        while True:
            start = time.thread_time()
            batch = next(batches, None)
            DECODING[0] += time.thread_time() - start
            if batch is None:
                return
            yield batch

    to_parquet._read = timed
    ORIGINAL.get("_worker_start", to_parquet._worker_start)(*args)


def traced_encode_piece(piece, *args):
    from zrdump import to_parquet

    DECODING[0] = 0.0
    begun, cpu, faults = time.time(), time.process_time(), minor_faults()
    part = ORIGINAL.get("_encode_piece", to_parquet._encode_piece)(piece, *args)
    note("part", begun=begun, cpu=time.process_time() - cpu, decoding=DECODING[0], size=piece.stop - piece.start,
         faults=minor_faults() - faults, threads=len(os.listdir("/proc/self/task")))  # fmt: skip
    return part


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def traced_run(argv):
    """zrdump's main with its steps noted (the parent), the workers' steps noted by the functions above."""
    note("started", at=started_at())
    from zrdump import cli, to_parquet

    ORIGINAL.update(_worker_start=to_parquet._worker_start, _encode_piece=to_parquet._encode_piece)
    to_parquet._worker_start = traced_worker_start
    to_parquet._encode_piece = traced_encode_piece
    starting = to_parquet._Workers.__init__

    def start(self, *args, **kwargs):
        note("starting workers")
        starting(self, *args, **kwargs)

    to_parquet._Workers.__init__ = start
    handing_out = to_parquet._Workers.parts

    def parts(*args, **kwargs):
        note("handing out")
        yield from handing_out(*args, **kwargs)
        note("handed out")

    to_parquet._Workers.parts = parts
    append = to_parquet._JoinedSink.append

    def appended(self, part):
        append(self, part)
        note("joined")

    to_parquet._JoinedSink.append = appended
    sys.argv[1:] = argv
    # program() ends the process as main() returns, its exit functions run
    atexit.register(lambda: note("done", cpu=time.process_time()))
    return cli.program()  # as python -m zrdump runs it


def timeline(args, work):
    capture = os.path.join(work, "capture.zr")
    write_capture(capture, args.packets, binary=True)
    if args.times > 1:
        with open(capture, "rb") as one:
            data = one.read()
        with open(capture, "wb") as many:
            for _ in range(args.times):
                many.write(data)
    log = os.path.join(work, "timeline.jsonl")
    command = [sys.executable, os.path.abspath(__file__), "--traced", "--parquet", os.path.join(work, "out"),
               "--jobs", str(args.timeline), capture]  # fmt: skip
    subprocess.run(command, env={**os.environ, "ZR_BENCH_TIMELINE": log}, stderr=subprocess.DEVNULL, check=False)
    gone = time.time()  # the process and its workers ended, as the figures of scaling() count it
    with open(log) as lines:
        events = [json.loads(line) for line in lines]
    parent = next(e for e in events if e["what"] == "started")
    zero = parent["at"]

    def at(event, key="t"):
        return f"{event[key] - zero:6.2f}"

    mine = [e for e in events if e["pid"] == parent["pid"]]
    joined = [e for e in mine if e["what"] == "joined"]
    first = {e["what"]: e for e in mine}
    print(f"{os.path.getsize(capture) / 1e6:,.0f} MB, --jobs {args.timeline}; seconds from the parent's start")
    print(f"parent: starts the fork server at {at(first['starting workers'])}, "
          f"hands partitions out from {at(first['handing out'])} (its imports done) to "
          f"{at(first['handed out'])}; "
          f"{len(joined)} parts joined, the first at {at(joined[0])}, the last at {at(joined[-1])}; "
          f"main() returns at {at(first['done'])}, the process is gone at {gone - zero:.2f}; "
          f"{first['done']['cpu']:.2f} s of CPU")  # fmt: skip
    totals = {"parts": 0, "cpu": 0.0, "decoding": 0.0, "size": 0, "faults": 0}
    for pid in sorted({e["pid"] for e in events} - {parent["pid"]}):
        theirs = [e for e in events if e["pid"] == pid]
        forked = next((e for e in theirs if e["what"] == "forked"), None)
        parts = [e for e in theirs if e["what"] == "part"]
        line = [f"worker {pid}: forked at {at(forked, 'at') if forked else '?'}"]
        for part in parts:
            line.append(f"[{at(part, 'begun')}-{at(part)} decode {part['decoding']:.2f} write "
                        f"{part['cpu'] - part['decoding']:.2f} {part['size'] / 1e6:.1f} MB, "
                        f"{part['faults']} faults, {part['threads']} threads]")  # fmt: skip
            totals["parts"] += 1
            totals["cpu"] += part["cpu"]
            totals["decoding"] += part["decoding"]
            totals["size"] += part["size"]
            totals["faults"] += part["faults"]
        print(" ".join(line))
    print(f"{totals['parts']} parts of {totals['size'] / 1e6:,.0f} MB: CPU in the workers {totals['cpu']:.2f} s, "
          f"of which decoding {totals['decoding']:.2f} s; {totals['faults']:,} page faults")  # fmt: skip


def main():
    if sys.argv[1:2] == ["--traced"]:
        return traced_run(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packets", type=int, default=2_000_000, help="packets of the capture (default 2,000,000)")
    parser.add_argument("--times", type=int, default=8, help="the larger capture: the first this many times over")
    parser.add_argument("--jobs", default="1,2,4,8", help="values of --jobs, comma-separated (default 1,2,4,8)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per figure (default 3)")
    parser.add_argument("--against", action="append", default=[], metavar="PYTHON",
                        help="also time the zrdump of this interpreter, in the same rounds")  # fmt: skip
    parser.add_argument("--dir", default=None, help="where the capture and the output go (default: the temp dir)")
    parser.add_argument("--timeline", type=int, metavar="N", help="one run of --jobs N taken apart, on the capture "
                        "--times over")  # fmt: skip
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="zr-jobs-", dir=args.dir) as work:
        (timeline if args.timeline else scaling)(args, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
