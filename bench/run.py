#!/usr/bin/env python
"""Benchmark zr_packets against the pure-Python model and a C API floor.

    python bench/run.py               # full run (about a minute)
    python bench/run.py --quick       # short run, for CI
    python bench/run.py --callgrind   # also count instructions under valgrind

Everything runs on the interpreter that runs this script, with the zr_packets
installed there.  The pure-Python implementation is tests/model.py, loaded by
file path under the name "zr_packets_pure".  The floor is bench/floor.cpp,
compiled here on first use into bench/build/ for this interpreter.

Times are nanoseconds per call: each operation is run by timeit for R repeats
of n calls each, the repeats of all implementations interleaved, and the
statistic is the minimum over the repeats (the median is printed beside it).
The timeit loop overhead is not subtracted, and each call's objects are freed
inside the loop, so every figure includes their deallocation, for all three
implementations alike.  The PASS/MISS columns compare the ratios with the
performance bars; they are informational and never change the exit status.

The floor builds the object graph of a 2-report packet from instances of the
real zr_packets classes with nothing but allocation and attribute stores (see
bench/floor.cpp); "module = k x floor" is the price of everything else.

Memory is tracemalloc's traced memory of 100,000 packets kept alive in a list.

--callgrind runs each operation of each implementation twice under
valgrind --tool=callgrind, once with 300 warm-up calls plus N timed calls and
once with the same warm-up and 0 timed calls, and prints (Ir difference) / N.
It then diffs callgrind_annotate's per-function counts of the two runs of the
module, which shows where the module's instructions go, per call.
"""

import argparse
import concurrent.futures
import gc
import importlib.util
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import timeit
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODEL_PATH = os.path.join(ROOT, "tests", "model.py")
FLOOR_SOURCE = os.path.join(HERE, "floor.cpp")
KEPT_PACKETS = 100_000


# --------------------------------------------------------------------------
# Packets


def frame(payload, message_type):
    """Packet bytes: frame header, sub-header, UWB header/params, payload, fcs."""
    total = 39 + len(payload)
    frame_header = b"@ZR@DW" + total.to_bytes(2, "little") + b"\x00"
    sub_header = bytes([0x5A, 0xB0, 1, 2, 3, 4, 5, 6, 7, 8])
    uwb_header = bytes(7) + (0x0105).to_bytes(2, "little")
    uwb_params = bytes(8) + bytes([message_type])
    return frame_header + sub_header + uwb_header + uwb_params + payload + b"\x02\x01"


def report_bytes(k):
    return (
        bytes([k & 1])
        + (0x1200 + k).to_bytes(2, "little")
        + (0x12_3456_7890 + 1000 * k).to_bytes(5, "little")
        + (1000 + 7 * k).to_bytes(2, "little")
    )


def ranging(cnt):
    header = bytes(range(0x40, 0x40 + 18)) + bytes([cnt])
    return frame(header + b"".join(report_bytes(k) for k in range(cnt)), 16)


HEADER_BYTES = b"@ZR@DW" + (78).to_bytes(2, "little") + b"\x00"
SUB_HEADER_BYTES = bytes([0x5A, 0xB0, 1, 2, 3, 4, 5, 6, 7, 8])
REPORT_BYTES = report_bytes(3)
RAW41 = frame(b"\x11\x22", 1)
RANGING2 = ranging(2)
RANGING8 = ranging(8)
assert len(RAW41) == 41 and len(RANGING2) == 78 and len(RANGING8) == 138


# --------------------------------------------------------------------------
# Operations: name, statement, objects it uses, bar against pure Python.
# The objects are made per implementation by make(mod); the statement sees
# them as locals of the timing loop.


def bar_ranging2():
    return 2.5 if sys.version_info < (3, 11) else 2.0


OPERATIONS = [
    ("Header", "C(b)", lambda m: {"C": m.Header, "b": HEADER_BYTES}, lambda: 2.0),
    ("SubHeader", "C(b)", lambda m: {"C": m.SubHeader, "b": SUB_HEADER_BYTES}, lambda: 2.0),
    ("UWBRangingReport", "C(b)",
     lambda m: {"C": m.UWBRangingReport, "b": REPORT_BYTES}, lambda: 2.0),
    ("ZRDWPacket raw 41 B", "C(h, b)",
     lambda m: {"C": m.ZRDWPacket, "h": None, "b": RAW41}, lambda: 2.0),
    ("ZRDWPacket 2 reports", "C(h, b)",
     lambda m: {"C": m.ZRDWPacket, "h": None, "b": RANGING2}, bar_ranging2),
    ("ZRDWPacket 8 reports", "C(h, b)",
     lambda m: {"C": m.ZRDWPacket, "h": None, "b": RANGING8}, lambda: 2.0),
    ("3 properties", "p.addr; p.reports; p.message_type",
     lambda m: {"p": m.ZRDWPacket(None, RANGING2)}, lambda: 1.3),
]
FLOOR_OP = "ZRDWPacket 2 reports"
FLOOR_BAR = 1.6  # module time / floor time, at most


def floor_objects(floor):
    return {"C": floor.build, "h": None, "b": RANGING2}


# --------------------------------------------------------------------------
# Loading the implementations


def load_by_path(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    spec.loader.exec_module(mod)
    return mod


def load_model(path):
    if not os.path.exists(path):
        sys.exit(f"pure-Python implementation not found: {path}")
    return load_by_path("zr_packets_pure", path)


def floor_path():
    tag = sys.implementation.cache_tag + ("d" if hasattr(sys, "gettotalrefcount") else "")
    return os.path.join(HERE, "build", tag, "zr_floor" + sysconfig.get_config_var("EXT_SUFFIX"))


def build_floor(verbose=True):
    """Compile bench/floor.cpp for this interpreter unless it is up to date."""
    out = floor_path()
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(FLOOR_SOURCE):
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    cxx = os.environ.get("CXX", "g++")
    # Same optimisation as the module's release build (CMake Release: -O3).
    cmd = [cxx, "-O3", "-DNDEBUG", "-std=c++17", "-fPIC", "-shared", "-fno-strict-aliasing",
           "-fvisibility=hidden", "-I", sysconfig.get_paths()["include"],
           FLOOR_SOURCE, "-o", out]
    if verbose:
        print("building floor:", " ".join(cmd), file=sys.stderr)
    subprocess.run(cmd, check=True)
    return out


def load_floor(module):
    floor = load_by_path("zr_floor", build_floor())
    floor.setup(module.ZRDWPacket, module.UWBHeader, module.UWBParams,
                module.UWBRangingMessage, module.UWBRangingReport, module.UWBFooter)
    return floor


def load_all(model_path):
    import zr_packets
    model = load_model(model_path)
    floor = None
    if all(hasattr(zr_packets, n) for n in ("ZRDWPacket", "UWBRangingReport", "UWBFooter")):
        floor = load_floor(zr_packets)
    return zr_packets, model, floor


# --------------------------------------------------------------------------
# Consistency: the three implementations must build the same objects, or
# their times say nothing.


def shape(obj, depth=0):
    if isinstance(obj, (int, str, bytes, type(None))):
        return obj
    if isinstance(obj, list):
        return [shape(x, depth + 1) for x in obj]
    return (type(obj).__name__, [(k, shape(v, depth + 1)) for k, v in vars(obj).items()])


def check_consistency(module, model, floor):
    problems = []
    cases = [("Header", HEADER_BYTES), ("SubHeader", SUB_HEADER_BYTES),
             ("UWBRangingReport", REPORT_BYTES)]
    for name, data in cases:
        if hasattr(module, name):
            a, b = shape(getattr(module, name)(data)), shape(getattr(model, name)(data))
            if a != b:
                problems.append(f"{name}: module {a} != model {b}")
    if hasattr(module, "ZRDWPacket"):
        for data in (RAW41, RANGING2, RANGING8):
            try:
                a = shape(module.ZRDWPacket(None, data))
            except Exception as exc:  # a module mid-edit: report, don't stop
                problems.append(f"ZRDWPacket({len(data)} B) raised {exc!r}")
                continue
            b = shape(model.ZRDWPacket(None, data))
            if a != b:
                problems.append(f"ZRDWPacket({len(data)} B): module {a} != model {b}")
        if floor is not None:
            a, b = shape(module.ZRDWPacket(None, RANGING2)), shape(floor.build(None, RANGING2))
            if a != b:
                problems.append(f"floor graph differs: module {a} != floor {b}")
    return problems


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


def time_group(timers, repeat, seconds):
    """timers: {key: Timer}. Returns {key: [ns per call, one per repeat]}."""
    numbers = {k: calibrate(t, seconds) for k, t in timers.items()}
    results = {k: [] for k in timers}
    for _ in range(repeat):
        for k, t in timers.items():  # interleaved, so drift hits all alike
            results[k].append(t.timeit(numbers[k]) / numbers[k] * 1e9)
    return results, numbers


def passmark(ok):
    return "PASS" if ok else "MISS"


def run_timing(module, model, floor, repeat, seconds):
    rows = []
    floor_row = None
    for name, stmt, make, bar in OPERATIONS:
        try:
            timers = {"model": make_timer(stmt, make(model)),
                      "module": make_timer(stmt, make(module))}
        except AttributeError as exc:
            rows.append((name, None, None, bar(), str(exc)))
            continue
        if name == FLOOR_OP and floor is not None:
            timers["floor"] = make_timer(stmt, floor_objects(floor))
        res, numbers = time_group(timers, repeat, seconds)
        rows.append((name, res["model"], res["module"], bar(), numbers["module"]))
        if "floor" in res:
            floor_row = (res["module"], res["floor"], numbers["floor"])
    return rows, floor_row


def print_timing(rows, floor_row, repeat):
    print(f"\nTime, ns per call: min of {repeat} repeats (median in brackets); "
          "speedup = pure Python / module")
    head = f"{'operation':22} {'pure Python':>20} {'zr_packets':>20} {'speedup':>8} {'bar':>6}"
    print(head + "  result")
    print("-" * (len(head) + 8))
    for name, py, mod, bar, extra in rows:
        if py is None:
            print(f"{name:22} {'n/a: ' + extra}")
            continue
        ratio = min(py) / min(mod)
        print(f"{name:22} {min(py):9.1f} [{statistics.median(py):8.1f}] "
              f"{min(mod):9.1f} [{statistics.median(mod):8.1f}] {ratio:7.2f}x "
              f"{'>=' + format(bar, '.1f'):>6}  {passmark(ratio >= bar)}")
    if floor_row:
        mod, flo, _ = floor_row
        ratio = min(mod) / min(flo)
        print(f"\nFloor ({FLOOR_OP}): floor {min(flo):.1f} ns "
              f"[{statistics.median(flo):.1f}], zr_packets {min(mod):.1f} ns: "
              f"module = {ratio:.2f}x floor (bar <= {FLOOR_BAR}x)  "
              f"{passmark(ratio <= FLOOR_BAR)}")


# --------------------------------------------------------------------------
# Memory


def kept_memory(cls, data, count, with_blocks=False):
    """Traced bytes held by `count` packets parsed from `data` and kept alive.

    With with_blocks, also the same allocations as pymalloc blocks (slow: it
    walks a snapshot of every traced allocation).
    """
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot() if with_blocks else None
        base = tracemalloc.get_traced_memory()[0]
        kept = [cls(None, data) for _ in range(count)]
        traced = tracemalloc.get_traced_memory()[0] - base
        after = tracemalloc.take_snapshot() if with_blocks else None
    finally:
        tracemalloc.stop()  # before the packets go: untraced frees are quicker
    assert len(kept) == count
    del kept
    return traced, (blocks(after) - blocks(before) if with_blocks else None)


def blocks(snapshot):
    """Bytes of the traced allocations as pymalloc hands them out.

    tracemalloc records the size asked for; pymalloc serves requests of up to
    512 bytes from 16-byte size classes, so a 28-byte and a 32-byte request
    cost the same.  (3.11's PyLong_FromLong asks for 32 bytes where
    int.from_bytes asks for 28: the traced figure differs, the memory not.)
    """
    total = 0
    for trace in snapshot.traces:
        size = trace.size
        total += (size + 15) & ~15 if size <= 512 else size
    return total


BLOCK_SAMPLE = 5_000


def run_memory(module, model, floor, count):
    print(f"\nMemory: {count:,} parsed 2-report packets kept alive, list included. "
          "traced = tracemalloc's traced memory; blocks = the same allocations\n"
          "rounded up to pymalloc's 16-byte size classes, per packet, from a sample "
          f"of {BLOCK_SAMPLE:,} packets")
    impls = [("pure Python", model.ZRDWPacket), ("zr_packets", module.ZRDWPacket)]
    if floor is not None:
        impls.append(("floor", floor.build))
    sizes = {}
    for label, cls in impls:
        traced = kept_memory(cls, RANGING2, count)[0]
        blk = kept_memory(cls, RANGING2, BLOCK_SAMPLE, with_blocks=True)[1] / BLOCK_SAMPLE
        sizes[label] = traced, blk
        print(f"  {label:12} traced {traced / 2**20:7.2f} MiB = {traced / count:6.1f} B/packet;"
              f"  blocks {blk:6.1f} B/packet")
    mod, py = sizes["zr_packets"], sizes["pure Python"]
    print(f"  zr_packets / pure Python: traced {mod[0] / py[0]:.3f} (bar <= 1.0)  "
          f"{passmark(mod[0] <= py[0])};  blocks {mod[1] / py[1]:.3f}")
    return sizes


# --------------------------------------------------------------------------
# Instruction counts under callgrind


WARMUP = 300


def cg_worker(impl, opname, count, model_path):
    """Child run under valgrind: set up, warm up, then `count` calls."""
    module, model, floor = load_all(model_path)
    if opname == "empty loop":
        stmt, objects = "pass", {}
    else:
        stmt, make = next((op[1], op[2]) for op in OPERATIONS if op[0] == opname)
        if impl == "floor":
            objects = floor_objects(floor)
        else:
            objects = make(module if impl == "module" else model)
    timer = make_timer(stmt, objects)
    timer.timeit(WARMUP)
    timer.timeit(count)  # count 0 is the baseline: the same work but the calls


def callgrind_run(impl, opname, count, model_path, outdir):
    out = os.path.join(outdir, f"cg.{impl}.{opname.replace(' ', '_')}.{count}")
    env = dict(os.environ, PYTHONHASHSEED="0")
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
           sys.executable, os.path.abspath(__file__), "--model", model_path,
           "--cg-worker", impl, opname, str(count)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"callgrind run failed: {' '.join(cmd)}\n{proc.stderr[-3000:]}")
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return out, int(line.split()[1])
    raise RuntimeError(f"no totals in {out}")


FUNC_LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.+?)\s*$")


def functions(cgfile, inclusive=False):
    """{function: Ir} from callgrind_annotate.

    Self cost sums a function's recursion levels (name'2, name'3, ...);
    inclusive cost is taken from the outermost level alone, which holds the
    inner ones.
    """
    text = subprocess.run(["callgrind_annotate", "--threshold=100",
                           f"--inclusive={'yes' if inclusive else 'no'}", cgfile],
                          capture_output=True, text=True, check=True).stdout
    result = {}
    for line in text.splitlines():
        m = FUNC_LINE.match(line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        name = m.group(2)
        if re.search(r"'\d+", name):
            if inclusive:  # a recursion level: its cost is already in level 1
                continue
            name = re.sub(r"'\d+", "", name)
        name = re.sub(r"^.*?/(Objects|Python|Modules|Include|Parser)/", r"\1/", name)
        name = re.sub(r"\[(.*/)?([^/\]]+)\]$", r"[\2]", name)
        name = name.replace("???:", "").replace("(anonymous namespace)::", "")
        result[name] = result.get(name, 0) + int(m.group(1).replace(",", ""))
    return result


def per_function(run_file, base_file, count, inclusive=False, only=None):
    """{function: Ir per call}: the run's counts minus the baseline's, over count."""
    a, b = functions(run_file, inclusive), functions(base_file, inclusive)
    return {k: (a.get(k, 0) - b.get(k, 0)) / count for k in set(a) | set(b)
            if only is None or only in k}


def top_functions(run_file, base_file, count, limit, inclusive=False, only=None):
    diff = per_function(run_file, base_file, count, inclusive, only)
    return sorted(diff.items(), key=lambda kv: -kv[1])[:limit]


def run_callgrind(model_path, count, top):
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        print("\ncallgrind: valgrind not found; skipped")
        return None
    jobs = []
    for name, _, _, _ in OPERATIONS:
        jobs += [("module", name), ("python", name)]
        if name == FLOOR_OP:
            jobs.append(("floor", name))
    jobs.append(("module", "empty loop"))
    outdir = tempfile.mkdtemp(prefix="zr-callgrind-")
    workers = max(1, min(len(jobs) * 2, (os.cpu_count() or 2) - 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futs = {(impl, op, n): pool.submit(callgrind_run, impl, op, n, model_path, outdir)
                for impl, op in jobs for n in (0, count)}
        res = {k: f.result() for k, f in futs.items()}
    per_call = {}
    for impl, op in jobs:
        per_call[impl, op] = (res[impl, op, count][1] - res[impl, op, 0][1]) / count

    print(f"\nInstructions per call (callgrind Ir, {count} calls after {WARMUP} warm-up calls, "
          "minus the same run with 0 calls)")
    print(f"  empty timeit loop: {per_call['module', 'empty loop']:.0f} Ir per iteration "
          "(included in every figure below)")
    head = f"{'operation':22} {'pure Python':>12} {'zr_packets':>11} {'floor':>8} {'Py/mod':>7} {'mod/floor':>9}"
    print(head + "  bar   result")
    print("-" * (len(head) + 15))
    misses = []
    for name, _, _, bar in OPERATIONS:
        py, mod = per_call["python", name], per_call["module", name]
        ratio = py / mod
        line = f"{name:22} {py:12.0f} {mod:11.0f}"
        ok = ratio >= bar()
        verdict = f">={bar():.1f} {passmark(ok)}"
        if ("floor", name) in per_call:
            flo = per_call["floor", name]
            fr = mod / flo
            line += f" {flo:8.0f} {ratio:6.2f}x {fr:8.2f}x"
            ok_floor = fr <= FLOOR_BAR
            verdict += f", floor <={FLOOR_BAR} {passmark(ok_floor)}"
            ok = ok and ok_floor
        else:
            line += f" {'':8} {ratio:6.2f}x {'':9}"
        print(line + "  " + verdict)
        if not ok:
            misses.append(name)
    shown = [FLOOR_OP] + [m for m in misses if m != FLOOR_OP]
    if top:
        shown = [name for name, _, _, _ in OPERATIONS]
    for name in shown:
        print(f"\nWhere zr_packets spends its instructions: {name} "
              "(self Ir per call, by function)")
        files = res["module", name, count][0], res["module", name, 0][0]
        for fn, ir in top_functions(*files, count, 15):
            if ir >= 1:
                print(f"  {ir:8.1f}  {fn}")
        print("  the module's own functions, inclusive Ir per call (callees included):")
        for fn, ir in top_functions(*files, count, 12, inclusive=True, only="[zr_packets"):
            if ir >= 1:
                print(f"  {ir:8.1f}  {fn}")
    if ("floor", FLOOR_OP) in per_call:
        print(f"\nThe module's instructions beyond the floor: {FLOOR_OP} "
              "(self Ir per call, module minus floor, by function)")
        mod = per_function(res["module", FLOOR_OP, count][0], res["module", FLOOR_OP, 0][0], count)
        flo = per_function(res["floor", FLOOR_OP, count][0], res["floor", FLOOR_OP, 0][0], count)
        gap = {k: mod.get(k, 0) - flo.get(k, 0) for k in set(mod) | set(flo)}
        for fn, ir in sorted(gap.items(), key=lambda kv: -abs(kv[1]))[:20]:
            if abs(ir) >= 1:
                print(f"  {ir:+8.1f}  {fn}")
    print(f"\ncallgrind files: {outdir}")
    return per_call


# --------------------------------------------------------------------------


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="few short repeats (CI)")
    ap.add_argument("--callgrind", action="store_true",
                    help="also count instructions per call with valgrind's callgrind")
    ap.add_argument("--calls", type=int, default=None,
                    help="calls per callgrind run (default 2000, quick 500)")
    ap.add_argument("--top-all", action="store_true",
                    help="with --callgrind, show the module's top functions for every operation")
    ap.add_argument("--no-timing", action="store_true", help="skip timing and memory")
    ap.add_argument("--model", default=MODEL_PATH, help=argparse.SUPPRESS)
    ap.add_argument("--cg-worker", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.cg_worker:
        impl, op, count = args.cg_worker
        cg_worker(impl, op, int(count), args.model)
        return 0

    module, model, floor = load_all(args.model)
    print(f"Python {sys.version.split()[0]} ({sys.executable}), {platform.machine()}, "
          f"{cpu_name()}, {os.cpu_count()} CPUs, assertions "
          f"{'disabled' if sys.flags.optimize else 'enabled'}")
    print(f"zr_packets: {getattr(module, '__file__', '?')}")
    print(f"pure Python: {args.model}")
    print(f"floor: {floor_path() if floor else 'n/a (module has no ZRDWPacket yet)'}")
    problems = check_consistency(module, model, floor)
    for p in problems:
        print("WARNING: implementations disagree:", p)
    if not problems:
        print("consistency: module, pure Python and floor build the same objects")

    rows = None
    if not args.no_timing:
        repeat, seconds = (5, 0.01) if args.quick else (25, 0.05)
        rows, floor_row = run_timing(module, model, floor, repeat, seconds)
        print_timing(rows, floor_row, repeat)
        if hasattr(module, "ZRDWPacket"):
            run_memory(module, model, floor, KEPT_PACKETS // 5 if args.quick else KEPT_PACKETS)
    if args.callgrind:
        count = args.calls or (500 if args.quick else 2000)
        run_callgrind(args.model, count, args.top_all)
    return 0


if __name__ == "__main__":
    sys.exit(main())
