"""Taking the measurements: times, kept memory, and instruction counts.

Times are nanoseconds per call, minimum over interleaved timeit repeats.
Memory is tracemalloc's traced memory of parsed packets kept alive.
Instructions: each implementation runs every operation under
valgrind --tool=callgrind, in one child process per implementation and
memory layout (PYTHONHASHSEED and a few dummy allocations first); after a
warm-up, collection is switched on only inside zr_floor.measured(), which
runs N calls, and each such call is dumped as its own profile.  The figure is
the median over the layouts of (Ir collected) / N.
"""

import concurrent.futures
import gc
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
import tracemalloc

from callgrind_dump import profile
from implementations import load_all
from operations import IMPLS, OPERATIONS, OPS, RANGING2, WORKLOAD, Op, impls_of

# The command line whose --cg-worker runs one child under callgrind.
RUN_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
KEPT_PACKETS = 100_000


# --------------------------------------------------------------------------
# Timing


def make_timer(stmt, objects):
    setup = "; ".join(f"{k} = _objects[{k!r}]" for k in objects) or "pass"
    return timeit.Timer(stmt, setup=setup, globals={"_objects": objects})


def calibrate(timer, seconds):
    number = 1
    while True:
        if timer.timeit(number) >= seconds / 4:
            break
        number *= 2
    t = timer.timeit(number)
    return max(1, int(number * seconds / max(t, 1e-9)))


def run_timing(ns, repeat, seconds, only=None):
    """{op: {impl: [ns per call, one per repeat]}}, the implementations interleaved."""
    result = {}
    for op in OPERATIONS:
        if only and op.name not in only:
            continue
        timers = {impl: make_timer(op.stmt, op.make(ns[impl])) for impl in impls_of(op)}
        numbers = {k: calibrate(t, seconds) for k, t in timers.items()}
        times = {k: [] for k in timers}
        for _ in range(repeat):
            for k, t in timers.items():  # interleaved, so that drift hits all alike
                times[k].append(t.timeit(numbers[k]) / numbers[k] * 1e9)
        result[op.name] = times
    return result


# --------------------------------------------------------------------------
# Memory


def kept_memory(cls, data, count):
    """Traced bytes held by `count` packets parsed from `data` and kept alive."""
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        kept = [cls(None, data) for _ in range(count)]
        traced = tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()  # before the packets go: untraced frees are quicker
    assert len(kept) == count
    del kept
    return traced


def run_memory(ns, count):
    """Bytes per kept 2-report packet: what `count` kept packets take beyond
    what a tenth of them takes, per packet, so that what the first calls
    allocate once (caches, interned names, frames) cancels out."""
    few = count // 10
    return {
        impl: (kept_memory(ns[impl].ZRDWPacket, RANGING2, count) - kept_memory(ns[impl].ZRDWPacket, RANGING2, few))
        / (count - few)
        for impl in IMPLS
    }


# --------------------------------------------------------------------------
# Instruction counts under callgrind

WARMUP = 300
MEASURED = "zr_bench_measured"


def cg_worker(impl, layout, calls, model_path):
    """Child run under valgrind: every operation of one implementation.

    Prints the names of the measured calls, in the order of their dumps.
    """
    # A few dummy allocations of a size that depends on the layout, kept
    # alive, so that what follows lands at other addresses.
    padding = [bytearray(24 + 40 * layout + 8 * i) for i in range(3 * layout)]
    ns, floor = load_all(model_path)
    names = []
    gc.disable()  # as timeit does while it times

    def measure(name, timer, number):
        floor.measured(timer.inner, itertools.repeat(None, number), time.perf_counter)
        names.append(name)

    # The warm-up calls are measured too, and their dumps dropped: callgrind
    # counts calls also while it collects no instructions, so this keeps the
    # call counts of each dump to its own calls.
    for op in [Op("empty loop", "read", "pass", lambda ns: {})] + OPERATIONS:
        if impl not in impls_of(op):
            continue
        objects = dict(op.make(ns[impl]))
        timer = make_timer(op.stmt, objects)
        if op.kind == "workload":
            # warm the same code on a few hundred packets, then one full pass
            objects["packets"] = WORKLOAD[:300]
            measure(None, timer, 3)
            objects["packets"] = WORKLOAD
            measure(op.name, timer, 1)
        else:
            measure(None, timer, WARMUP)
            measure(op.name, timer, max(1, int(calls * op.calls)))
    del padding
    print(json.dumps(names))


def callgrind_run(impl, layout, calls, model_path, outdir):
    """Runs one child; returns {op: (dump file, Ir per call)}."""
    out = os.path.join(outdir, f"cg.{impl}.{layout}")
    env = dict(os.environ, PYTHONHASHSEED=str(layout))
    cmd = [
        "valgrind",
        "--tool=callgrind",
        "--collect-atstart=no",
        f"--toggle-collect={MEASURED}",
        f"--dump-after={MEASURED}",
        f"--callgrind-out-file={out}",
        sys.executable,
        RUN_SCRIPT,
        "--model",
        model_path,
        "--cg-worker",
        impl,
        str(layout),
        str(calls),
    ]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"callgrind run failed: {' '.join(cmd)}\n{proc.stderr[-3000:]}")
    names = json.loads(proc.stdout.strip().splitlines()[-1])
    result = {}
    for i, name in enumerate(names, 1):
        path = f"{out}.{i}"
        if name is None:  # a warm-up
            os.unlink(path)
            continue
        total = None
        with open(path) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total = int(line.split()[1])
        if total is None:
            raise RuntimeError(f"no totals in {path}")
        number = (
            1
            if OPS.get(name) and OPS[name].kind == "workload"
            else max(1, int(calls * (OPS[name].calls if name in OPS else 1)))
        )
        result[name] = (path, total / number, number)
    return result


def run_callgrind(model_path, calls, layouts, workers=None):
    """Instruction counts of every operation and implementation.

    Returns (per_call, profiles): per_call[op][impl] = {"median", "layouts"};
    profiles[op][impl] = {"self": {...}, "inclusive": {...}} of the layout
    whose count is the median, for every operation that has a floor.
    """
    outdir = tempfile.mkdtemp(prefix="zr-callgrind-")
    jobs = [(impl, layout) for impl in IMPLS for layout in layouts]
    workers = workers or max(1, min(len(jobs), (os.cpu_count() or 2) - 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futs = {job: pool.submit(callgrind_run, *job, calls, model_path, outdir) for job in jobs}
        res = {job: f.result() for job, f in futs.items()}
    per_call, chosen = {}, {}
    for name in ["empty loop"] + [op.name for op in OPERATIONS]:
        per_call[name] = {}
        for impl in IMPLS:
            runs = [res[impl, layout][name] for layout in layouts if name in res[impl, layout]]
            if not runs:
                continue
            counts = [r[1] for r in runs]
            median = statistics.median(counts)
            per_call[name][impl] = {"median": median, "layouts": counts}
            # the profile of the run closest to the median
            chosen[name, impl] = min(runs, key=lambda r: abs(r[1] - median))
    profiles = {}
    wanted = [(op.name, impl) for op in OPERATIONS if op.kind == "construction" for impl in ("module", "floor")]
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futs = {
            (name, impl): pool.submit(profile, chosen[name, impl][0], chosen[name, impl][2]) for name, impl in wanted
        }
        for (name, impl), f in futs.items():
            profiles.setdefault(name, {})[impl] = f.result()
    return per_call, profiles, outdir
