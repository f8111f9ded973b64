#!/usr/bin/env python
"""Benchmark zr_packets against the pure-Python model and a C API floor.

    python bench/run.py                  # this interpreter: time and instructions
    python bench/run.py --quick          # a short pass, for CI (asserts nothing)
    python bench/run.py --json OUT.json  # also keep every figure and profile
    python bench/run.py --combine A.json B.json ...   # one table for several runs

`python -m nox -s bench` runs it on every supported interpreter and then
combines the results (bench/README.md has the method).

Everything of one run happens on the interpreter that runs this script, with
the zr_packets installed there.  The pure-Python implementation is
tests/model.py, loaded by file path under the name "zr_packets_pure".  The
floor is bench/floor.cpp, compiled here on first use into bench/build/ for
this interpreter: for every construction timed here it builds the same
instances (the real classes' own tp_new) with the same attribute stores, and
nothing else.

Instructions: each implementation runs every operation under
valgrind --tool=callgrind, in one child process per implementation and
memory layout (PYTHONHASHSEED and a few dummy allocations first); after a
warm-up, collection is switched on only inside zr_floor.measured(), which
runs N calls, and each such call is dumped as its own profile.  The figure is
the median over the layouts of (Ir collected) / N.  Times are nanoseconds per
call, minimum over interleaved timeit repeats.  PASS/MISS compare the ratios
with the bars; they never change the exit status.
"""

import argparse
import concurrent.futures
import gc
import importlib.util
import itertools
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import timeit
import tracemalloc
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODEL_PATH = os.path.join(ROOT, "tests", "model.py")
FLOOR_SOURCE = os.path.join(HERE, "floor.cpp")
KEPT_PACKETS = 100_000
FLOOR_BAR = 1.25  # module / floor, at most, for every construction


# --------------------------------------------------------------------------
# Packets


def frame(payload, message_type, src_addr=0x0105, fcs=0x0102):
    """Packet bytes: frame header, sub-header, UWB header/params, payload, fcs."""
    total = 39 + len(payload)
    frame_header = b"@ZR@DW" + total.to_bytes(2, "little") + b"\x00"
    sub_header = bytes([0x5A, 0xB0, 1, 2, 3, 4, 5, 6, 7, 8])
    uwb_header = bytes(7) + src_addr.to_bytes(2, "little")
    uwb_params = bytes(8) + bytes([message_type])
    return frame_header + sub_header + uwb_header + uwb_params + payload + fcs.to_bytes(2, "little")


def report_bytes(k, flags=None, addr=None, ts=None, dist=None):
    return (
        bytes([k & 1 if flags is None else flags])
        + (0x1200 + k if addr is None else addr).to_bytes(2, "little")
        + (0x12_3456_7890 + 1000 * k if ts is None else ts).to_bytes(5, "little")
        + (1000 + 7 * k if dist is None else dist).to_bytes(2, "little")
    )


def ranging(cnt):
    header = bytes(range(0x40, 0x40 + 18)) + bytes([cnt])
    return frame(header + b"".join(report_bytes(k) for k in range(cnt)), 16)


def workload_packets(count=10_000, seed=12):
    """`count` varied packets: ranging ones with 0 to 8 reports, one in eight raw.

    Drawn with getrandbits alone, which gives the same packets on every
    interpreter.
    """
    rnd = random.Random(seed)

    def draw(bits):
        return rnd.getrandbits(bits)

    def some_bytes(n):
        return draw(8 * n).to_bytes(n, "little") if n else b""

    packets = []
    for _ in range(count):
        src, fcs = draw(16), draw(16)
        if draw(3) == 0:
            message_type = (0, 1, 2, 17, 255, 15, 64, 128)[draw(3)]
            packets.append(frame(some_bytes(draw(5)), message_type, src, fcs))
            continue
        cnt = draw(4) % 9
        reports = b"".join(report_bytes(0, draw(8), draw(16), draw(40), draw(16)) for _ in range(cnt))
        packets.append(frame(some_bytes(18) + bytes([cnt]) + reports, 16, src, fcs))
    return packets


HEADER_BYTES = b"@ZR@DW" + (78).to_bytes(2, "little") + b"\x00"
SUB_HEADER_BYTES = bytes([0x5A, 0xB0, 1, 2, 3, 4, 5, 6, 7, 8])
REPORT_BYTES = report_bytes(3)
RAW41 = frame(b"\x11\x22", 1)
RANGING2 = ranging(2)
RANGING8 = ranging(8)
WORKLOAD = workload_packets()
assert len(RAW41) == 41 and len(RANGING2) == 78 and len(RANGING8) == 138


# --------------------------------------------------------------------------
# Operations.  make(ns) gives the locals of the timing loop for one
# implementation; ns has the attributes Header, SubHeader, UWBRangingReport
# and ZRDWPacket (for the floor: its builders of the same objects).


WORKLOAD_STMT = """\
for b in packets:
    p = C(None, b)
    p.addr
    if p.message_type == 16:
        for r in p.reports:
            r.addr
            r.dist
"""


def _message_with_flags(ns):
    message = ns.ZRDWPacket(None, RANGING2).uwb_payload
    message.flags = 0x01
    return {"m": message}


class Op:
    def __init__(self, name, kind, stmt, make, bar=None, calls=1.0):
        self.name, self.kind, self.stmt, self.make, self.bar = name, kind, stmt, make, bar
        self.calls = calls  # callgrind calls, as a fraction of --calls
        self.has_floor = kind != "read"


OPERATIONS = [
    Op("Header", "construction", "C(b)", lambda ns: {"C": ns.Header, "b": HEADER_BYTES}, 2.0),
    Op("SubHeader", "construction", "C(b)", lambda ns: {"C": ns.SubHeader, "b": SUB_HEADER_BYTES}, 2.0),
    Op("UWBRangingReport", "construction", "C(b)", lambda ns: {"C": ns.UWBRangingReport, "b": REPORT_BYTES}, 2.0),
    Op("ZRDWPacket raw 41 B", "construction", "C(h, b)", lambda ns: {"C": ns.ZRDWPacket, "h": None, "b": RAW41}, 2.0),
    Op(
        "ZRDWPacket 2 reports",
        "construction",
        "C(h, b)",
        lambda ns: {"C": ns.ZRDWPacket, "h": None, "b": RANGING2},
        2.5,
    ),
    Op(
        "ZRDWPacket 8 reports",
        "construction",
        "C(h, b)",
        lambda ns: {"C": ns.ZRDWPacket, "h": None, "b": RANGING8},
        2.0,
        0.5,
    ),
    Op("read addr", "read", "p.addr", lambda ns: {"p": ns.ZRDWPacket(None, RANGING2)}),
    Op("read reports", "read", "p.reports", lambda ns: {"p": ns.ZRDWPacket(None, RANGING2)}),
    Op("read message_type", "read", "p.message_type", lambda ns: {"p": ns.ZRDWPacket(None, RANGING2)}),
    Op("is_anchor()", "read", "m.is_anchor()", _message_with_flags),
    Op("len(Header)", "read", "L(s)", lambda ns: {"L": len, "s": ns.Header(HEADER_BYTES)}),
    Op(
        "workload 10,000 packets",
        "workload",
        WORKLOAD_STMT,
        lambda ns: {"C": ns.ZRDWPacket, "packets": WORKLOAD},
        2.0,
        0,
    ),
]
if os.environ.get("ZR_BENCH_OPS"):  # --ops: a comma-separated choice of operations
    _chosen = os.environ["ZR_BENCH_OPS"].split(",")
    OPERATIONS = [op for op in OPERATIONS if any(c.strip().lower() in op.name.lower() for c in _chosen)]
OPS = {op.name: op for op in OPERATIONS}
MAIN_OP = "ZRDWPacket 2 reports"
IMPLS = ("module", "python", "floor")


def impls_of(op):
    return IMPLS if op.has_floor else IMPLS[:2]


# --------------------------------------------------------------------------
# Loading the implementations


def load_by_path(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    spec.loader.exec_module(mod)
    return mod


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
    cmd = [
        cxx,
        "-O3",
        "-DNDEBUG",
        "-std=c++17",
        "-fPIC",
        "-shared",
        "-fno-strict-aliasing",
        "-fvisibility=hidden",
        "-I",
        sysconfig.get_paths()["include"],
        FLOOR_SOURCE,
        "-o",
        out + ".tmp",
    ]
    if verbose:
        print("building floor:", " ".join(cmd), file=sys.stderr)
    subprocess.run(cmd, check=True)
    os.replace(out + ".tmp", out)
    return out


def load_all(model_path):
    """(namespaces by implementation, floor module)."""
    import zr_packets

    if not os.path.exists(model_path):
        sys.exit(f"pure-Python implementation not found: {model_path}")
    model = load_by_path("zr_packets_pure", model_path)
    floor = load_by_path("zr_floor", build_floor())
    floor.setup(zr_packets)
    floor_ns = types.SimpleNamespace(
        Header=floor.header, SubHeader=floor.sub_header, UWBRangingReport=floor.report, ZRDWPacket=floor.packet
    )
    return {"module": zr_packets, "python": model, "floor": floor_ns}, floor


# --------------------------------------------------------------------------
# Consistency: the three implementations must build the same objects, or
# their figures say nothing.


def shape(obj):
    if isinstance(obj, (int, str, bytes, type(None))):
        return obj
    if isinstance(obj, list):
        return [shape(x) for x in obj]
    return (type(obj).__name__, [(k, shape(v)) for k, v in vars(obj).items()])


def check_consistency(ns):
    problems = []
    cases = [("Header", HEADER_BYTES), ("SubHeader", SUB_HEADER_BYTES), ("UWBRangingReport", REPORT_BYTES)]
    cases += [("ZRDWPacket", data) for data in [RAW41, RANGING2, RANGING8] + WORKLOAD]
    for cls, data in cases:
        args = (data,) if cls != "ZRDWPacket" else (None, data)
        got = {}
        for impl in IMPLS:
            try:
                got[impl] = shape(getattr(ns[impl], cls)(*args))
            except Exception as exc:  # a module mid-edit: report, don't stop
                got[impl] = f"raised {exc!r}"
        for impl in ("python", "floor"):
            if got[impl] != got["module"]:
                problems.append(f"{cls}({len(data)} B): module {got['module']} != {impl} {got[impl]}")
        if len(problems) > 5:
            break
    # The timed statements must do the same work in every implementation.
    results = {}
    for impl in IMPLS:
        objects = {"C": ns[impl].ZRDWPacket, "packets": WORKLOAD}
        code = "out = []\n" + WORKLOAD_STMT.replace(
            "    p.addr\n", "    out.append((p.addr, p.message_type))\n"
        ).replace("            r.addr\n            r.dist\n", "            out.append((r.addr, r.dist))\n")
        exec(code, objects)
        results[impl] = objects["out"]
    for impl in ("python", "floor"):
        if results[impl] != results["module"]:
            problems.append(f"workload: {impl} reads other values than the module")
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
    return {impl: kept_memory(ns[impl].ZRDWPacket, RANGING2, count) / count for impl in IMPLS}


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
        os.path.abspath(__file__),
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


def collapse_templates(fn, longest=24):
    """Template argument lists longer than `longest` characters become <...>."""
    out, depth, start = [], 0, 0
    for i, ch in enumerate(fn):
        if ch == "<" and fn[i - 1 : i] not in ("", " ", "<") and not fn.startswith("operator", max(0, i - 8)):
            if depth == 0:
                start = i
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
            if depth == 0:
                inner = fn[start : i + 1]
                out.append(inner if len(inner) <= longest else "<...>")
            continue
        if depth == 0:
            out.append(ch)
    return "".join(out) if depth == 0 else fn


def short_name(fn, obj):
    """A function as the profiles print it: its name without the parameter
    list, and the file name of its object."""
    fn = fn.replace("(anonymous namespace)::", "")
    clone = ""
    m = re.search(r"\s*\[clone [^\]]*\]$", fn)
    if m:
        clone, fn = " [clone]", fn[: m.start()]
    rec = ""
    m = re.search(r"'\d+$", fn)
    if m:
        rec, fn = m.group(0), fn[: m.start()]
    if fn.endswith(" const"):
        fn = fn[:-6]
    if fn.endswith(")") and "::" in fn:
        depth = 0
        for i in range(len(fn) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(fn[i], 0)
            if depth == 0:
                fn = fn[:i]
                break
        if fn.endswith("}::operator()"):  # a lambda's call operator
            fn = re.sub(r"\((?:[^()]|\([^()]*\))*\)(?=::\{lambda)", "", fn[: -len("::operator()")])
    fn = collapse_templates(fn)
    obj = os.path.basename(obj)
    obj = re.sub(r"\.cpython-\d+[a-z]*-[^ ]*\.so$", ".so", obj)
    obj = re.sub(r"^libpython3\.\d+\.so.*$", "libpython", obj)
    return f"{fn}{rec}{clone} [{obj}]"


def functions(cgfile):
    """({function: self Ir}, {function: inclusive Ir}, {function: calls}) of one dump.

    Read from the file itself: a cost line belongs to the current function,
    and the line after a calls= line is the inclusive cost of that call.
    Recursion levels (name'2, ...) are separate functions, as callgrind
    writes them; the inclusive cost of the first level holds the others.
    """
    names = {"fn": {}, "ob": {}}
    self_cost, incl, calls = {}, {}, {}
    fn = obj = cfn = cob = None
    fn = (None, None)
    after_call = False
    with open(cgfile) as f:
        for line in f:
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                if len(parts) < 2:
                    continue
                cost = int(parts[1])
                if after_call:
                    after_call = False
                    if cfn != fn[0]:  # a call of itself is in its own cost already
                        incl[fn] = incl.get(fn, 0) + cost
                else:
                    self_cost[fn] = self_cost.get(fn, 0) + cost
                    incl[fn] = incl.get(fn, 0) + cost
                continue
            key, _, value = line.rstrip("\n").partition("=")
            if key in ("fn", "cfn", "ob", "cob"):
                kind = "fn" if key.endswith("fn") else "ob"
                m = re.match(r"\((\d+)\)(?: (.*))?$", value)
                if m:
                    if m.group(2) is not None:
                        names[kind][m.group(1)] = m.group(2)
                    value = names[kind].get(m.group(1), m.group(1))
                if key == "ob":
                    obj = value
                elif key == "cob":
                    cob = value
                elif key == "fn":
                    fn = (value, obj)
                else:
                    cfn = value
                    callee = (value, cob or obj)
                    cob = None
            elif key == "calls":
                after_call = True
                calls[callee] = calls.get(callee, 0) + int(value.split()[0])
    self_out, incl_out, calls_out = {}, {}, {}
    for table, out in ((self_cost, self_out), (incl, incl_out), (calls, calls_out)):
        for (name, o), v in table.items():
            k = short_name(name, o or "?")
            out[k] = out.get(k, 0) + v
    return self_out, incl_out, calls_out


def profile(cgfile, number):
    own, incl, calls = functions(cgfile)
    return {
        "self": {k: v / number for k, v in own.items() if v / number >= 0.5},
        "inclusive": {k: v / number for k, v in incl.items() if v / number >= 0.5},
        "calls": {k: v / number for k, v in calls.items() if v / number >= 0.05},
    }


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


# --------------------------------------------------------------------------
# Ratios and bars


def ratios(op, figures):
    """Ratios of one operation from {impl: figure}, and whether each meets its bar.

    pure Python / module must reach the operation's bar, unless the floor
    itself is less far ahead of pure Python than that: then no construction
    could reach it, and the floor ratio alone is the bar.  module / floor
    must stay at or below FLOOR_BAR.  Reads have no bar.
    """
    mod, py, flo = figures.get("module"), figures.get("python"), figures.get("floor")
    out = {"py_mod": py / mod if mod and py else None}
    if flo:
        out["mod_floor"] = mod / flo
        out["py_floor"] = py / flo
    if op.bar is not None and out["py_mod"] is not None:
        if flo and py / flo < op.bar:
            out["bar"] = None  # judged by the floor ratio alone
        else:
            out["bar"] = op.bar
            out["py_ok"] = out["py_mod"] >= op.bar
        if flo:
            out["floor_ok"] = out["mod_floor"] <= FLOOR_BAR
    return out


def mark(ok):
    return "" if ok is None else (" PASS" if ok else " MISS")


def cell(x, ok=None):
    return "n/a" if x is None else f"{x:.2f}x" + ("" if ok is None else ("" if ok else " MISS"))


# --------------------------------------------------------------------------
# Output of one run


def fmt_ir(x):
    return f"{x / 1e6:.1f}M" if x >= 1e6 else f"{x:.0f}"


def print_run(result):
    cg, times = result.get("instructions"), result.get("time")
    if cg:
        print(
            f"\nInstructions per call (callgrind Ir, median over {len(result['layouts'])} memory layouts; "
            f"empty timeit loop {cg['empty loop']['module']['median']:.0f} Ir per iteration, included)"
        )
        head = (
            f"{'operation':25} {'pure Python':>11} {'zr_packets':>10} {'floor':>8}   "
            f"{'Py/mod':>7} {'bar':>6} {'mod/floor':>9}"
        )
        print(head)
        print("-" * (len(head) + 14))
        for op in OPERATIONS:
            fig = {k: v["median"] for k, v in cg[op.name].items()}
            r = ratios(op, fig)
            spread = max(cg[op.name]["module"]["layouts"]) / min(cg[op.name]["module"]["layouts"]) - 1
            line = (
                f"{op.name:25} {fmt_ir(fig['python']):>11} {fmt_ir(fig['module']):>10} "
                f"{fmt_ir(fig['floor']) if 'floor' in fig else '':>8}   {r['py_mod']:6.2f}x"
            )
            bar = "" if "bar" not in r else "floor" if r["bar"] is None else ">=" + format(r["bar"], ".2f")
            line += f" {bar:>6}{mark(r.get('py_ok')):5}"
            if "mod_floor" in r:
                line += f" {r['mod_floor']:8.2f}x{mark(r.get('floor_ok'))}"
            print(line + (f"   (layouts within {spread * 100:.1f}%)" if spread > 0.005 else ""))
    if times:
        print(f"\nTime, ns per call: min of {result['repeat']} interleaved repeats")
        head = f"{'operation':25} {'pure Python':>11} {'zr_packets':>10} {'floor':>8}   {'Py/mod':>7} {'mod/floor':>9}"
        print(head)
        print("-" * len(head))
        for op in OPERATIONS:
            fig = {k: min(v) for k, v in times[op.name].items()}
            r = ratios(op, fig)
            line = (
                f"{op.name:25} {fig['python']:11.0f} {fig['module']:10.0f} "
                f"{format(fig['floor'], '.0f') if 'floor' in fig else '':>8}   {r['py_mod']:6.2f}x"
            )
            if "mod_floor" in r:
                line += f" {r['mod_floor']:8.2f}x"
            print(line)
    if result.get("memory"):
        mem = result["memory"]
        print(
            "\nMemory of kept 2-report packets (tracemalloc, bytes per packet): "
            + ", ".join(f"{k} {v:.0f}" for k, v in mem.items())
            + f"; zr_packets / pure Python {mem['module'] / mem['python']:.3f} (bar <= 1.0)"
            + mark(mem["module"] <= mem["python"])
        )
    if result.get("profiles") and MAIN_OP in result["profiles"]:
        print_profile(result, MAIN_OP)


def print_profile(result, name, limit=18):
    prof = result["profiles"][name]
    mod, flo = prof["module"], prof["floor"]
    print(
        f"\nWhere the instructions go: {name}, Ir per call by function (self; module beside floor, largest gap first)"
    )
    gap = {k: mod["self"].get(k, 0) - flo["self"].get(k, 0) for k in set(mod["self"]) | set(flo["self"])}
    print(f"  {'module':>8} {'floor':>8} {'gap':>8}  function")
    for fn, g in sorted(gap.items(), key=lambda kv: -abs(kv[1]))[:limit]:
        print(f"  {mod['self'].get(fn, 0):8.1f} {flo['self'].get(fn, 0):8.1f} {g:+8.1f}  {fn}")
    print("  the module's own functions, inclusive (callees included):")
    own = sorted(((k, v) for k, v in mod["inclusive"].items() if "zr_packets" in k), key=lambda kv: -kv[1])
    for fn, ir in own[:12]:
        print(f"  {ir:8.1f}  {fn}")


# --------------------------------------------------------------------------
# Combined table of several runs (one per interpreter)


PROFILE_OPS = ["ZRDWPacket 2 reports", "ZRDWPacket raw 41 B", "Header", "SubHeader"]


def profile_tables(runs, vers, ops, limit=22):
    """Markdown: for each operation, the module's and the floor's self Ir and
    calls per function on each interpreter, largest gap first; then the
    module's own functions, inclusive."""
    lines = []
    for name in ops:
        profs = [(v, r["profiles"][name]) for r, v in zip(runs, vers) if name in r.get("profiles", {})]
        if not profs:
            continue
        gap = {}
        for _, p in profs:
            for k in set(p["module"]["self"]) | set(p["floor"]["self"]):
                g = p["module"]["self"].get(k, 0) - p["floor"]["self"].get(k, 0)
                gap[k] = max(gap.get(k, 0), abs(g))
        top = sorted(gap, key=lambda k: -gap[k])[:limit]
        lines.append(f"\n{name}: self Ir per call by function, module / floor (calls per call in brackets)\n")
        lines.append("| function | " + " | ".join(v for v, _ in profs) + " |")
        lines.append("|---|" + "---|" * len(profs))
        total = ["**total**"]
        for _, p in profs:
            total.append(f"{sum(p['module']['self'].values()):.0f} / {sum(p['floor']['self'].values()):.0f}")
        for k in top:
            row = [f"`{k}`"]
            for _, p in profs:
                m, f = p["module"], p["floor"]
                cm, cf = m.get("calls", {}).get(k), f.get("calls", {}).get(k)
                calls = f" ({cm or 0:.0f}/{cf or 0:.0f})" if cm or cf else ""
                row.append(f"{m['self'].get(k, 0):.0f} / {f['self'].get(k, 0):.0f}{calls}")
            lines.append("| " + " | ".join(row) + " |")
        lines.append("| " + " | ".join(total) + " |")
        own = {}
        for _, p in profs:
            for k, x in p["module"]["inclusive"].items():
                if "[zr_packets" in k:
                    own[k] = max(own.get(k, 0), x)
        lines.append(f"\n{name}: the module's own functions, inclusive Ir per call (callees included)\n")
        lines.append("| function | " + " | ".join(v for v, _ in profs) + " |")
        lines.append("|---|" + "---|" * len(profs))
        for k in sorted(own, key=lambda k: -own[k])[:14]:
            lines.append(
                f"| `{k}` | " + " | ".join(f"{p['module']['inclusive'].get(k, 0):.0f}" for _, p in profs) + " |"
            )
    return lines


def combine(files, markdown=None, out_json=None, profiles_md=None):
    runs = []
    for path in files:
        with open(path) as f:
            runs.append(json.load(f))
    runs.sort(key=lambda r: tuple(int(x) for x in r["python"].split(".")[:2]))
    vers = [".".join(r["python"].split(".")[:2]) for r in runs]
    lines = []

    def table(title, header, rows):
        lines.append(f"\n{title}\n")
        lines.append("| " + " | ".join(header) + " |")
        lines.append("|" + "---|" * len(header))
        for row in rows:
            lines.append("| " + " | ".join(row) + " |")

    have_cg = all(r.get("instructions") for r in runs)
    have_time = all(r.get("time") for r in runs)
    if have_cg:
        rows = []
        for op in OPERATIONS:
            row = [op.name]
            for r in runs:
                fig = {k: v["median"] for k, v in r["instructions"][op.name].items()}
                row.append(
                    fmt_ir(fig["module"])
                    + " / "
                    + fmt_ir(fig["python"])
                    + (" / " + fmt_ir(fig["floor"]) if "floor" in fig else "")
                )
            rows.append(row)
        table(
            "Instructions per call (callgrind, median over memory layouts): zr_packets / pure Python / floor",
            ["operation"] + vers,
            rows,
        )
        rows = []
        for op in OPERATIONS:
            row = [op.name]
            for r in runs:
                fig = {k: v["median"] for k, v in r["instructions"][op.name].items()}
                q = ratios(op, fig)
                text = cell(q["py_mod"], q.get("py_ok"))
                if op.bar is not None and q.get("bar") is None:
                    text += f" (floor only {q['py_floor']:.2f}x ahead)"
                row.append(text)
            rows.append(row + [("2.5x" if op.bar == 2.5 else "2x") if op.bar else "none"])
        table(
            "Pure Python / zr_packets, by instructions (MISS: below the bar; where the floor itself is "
            "less far ahead of pure Python than the bar, the floor ratio alone is the bar)",
            ["operation"] + vers + ["bar"],
            rows,
        )
        rows = []
        for op in OPERATIONS:
            if not op.has_floor:
                continue
            row = [op.name]
            for r in runs:
                fig = {k: v["median"] for k, v in r["instructions"][op.name].items()}
                q = ratios(op, fig)
                row.append(cell(q["mod_floor"], q.get("floor_ok")) + f" (floor {q['py_floor']:.2f}x)")
            rows.append(row)
        table(
            f"zr_packets / floor, by instructions (bar: at most {FLOOR_BAR}x; in brackets the floor's "
            "lead over pure Python)",
            ["operation"] + vers,
            rows,
        )
    if have_time:
        rows = []
        for op in OPERATIONS:
            row = [op.name]
            for r in runs:
                fig = {k: min(v) for k, v in r["time"][op.name].items()}
                q = ratios(op, fig)
                text = (
                    f"{fig['module']:.0f} ns, {q['py_mod']:.2f}x"
                    if fig["module"] < 1e6
                    else f"{fig['module'] / 1e6:.1f} ms, {q['py_mod']:.2f}x"
                )
                if "mod_floor" in q:
                    text += f", floor {q['mod_floor']:.2f}x"
                row.append(text)
            rows.append(row)
        table(
            "Time per call (min of interleaved repeats): zr_packets, pure Python / zr_packets, zr_packets / floor",
            ["operation"] + vers,
            rows,
        )
    misses = []
    for r, v in zip(runs, vers):
        for op in OPERATIONS:
            if not have_cg:
                break
            q = ratios(op, {k: x["median"] for k, x in r["instructions"][op.name].items()})
            if q.get("py_ok") is False:
                misses.append(f"{v} {op.name}: pure Python / module {q['py_mod']:.2f}x < {q['bar']:.1f}x")
            if q.get("floor_ok") is False:
                misses.append(f"{v} {op.name}: module / floor {q['mod_floor']:.2f}x > {FLOOR_BAR}x")
    lines.append("")
    lines.append(f"Bars missed (by instructions): {len(misses)}")
    lines += ["- " + m for m in misses]
    lines.append("")
    info = "; ".join(
        f"{r['python']}: {r['cpu']}, assertions {'on' if r['assertions'] else 'off'}"
        + (", QUICK" if r.get("quick") else "")
        for r in runs
    )
    lines.append(f"Runs: {info}")
    text = "\n".join(lines)
    print(text)
    if markdown:
        os.makedirs(os.path.dirname(os.path.abspath(markdown)), exist_ok=True)
        with open(markdown, "w") as f:
            f.write("# Benchmark results\n" + text + "\n")
    if out_json:
        with open(out_json, "w") as f:
            json.dump({"runs": runs}, f)
    if profiles_md:
        text = "\n".join(profile_tables(runs, vers, PROFILE_OPS))
        with open(profiles_md, "w") as f:
            f.write(
                "# Where the instructions go\n\nMedian memory layout of each run; `calls` counts "
                "calls into the function.\n" + text + "\n"
            )
        print(f"\nprofiles by function: {profiles_md}")
    return misses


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
    ap.add_argument(
        "--quick", action="store_true", help="a short pass (CI): few timing repeats, one memory layout, few calls"
    )
    ap.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    ap.add_argument("--no-timing", action="store_true", help="skip timing and memory")
    ap.add_argument("--layouts", type=int, default=None, help="memory layouts for callgrind (default 5)")
    ap.add_argument("--calls", type=int, default=None, help="calls per callgrind measurement (default 2000)")
    ap.add_argument("--json", metavar="FILE", help="write every figure and profile to FILE")
    ap.add_argument(
        "--ops", metavar="NAMES", help="only the operations whose names contain one of these comma-separated words"
    )
    ap.add_argument("--combine", nargs="+", metavar="FILE", help="print one table for these --json files")
    ap.add_argument("--markdown", metavar="FILE", help="with --combine: also write the tables to FILE")
    ap.add_argument(
        "--profiles",
        metavar="FILE",
        help="with --combine: write the profiles by function, module beside floor, to FILE",
    )
    ap.add_argument("--model", default=MODEL_PATH, help=argparse.SUPPRESS)
    ap.add_argument("--cg-worker", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.ops:  # for this process and its children
        os.environ["ZR_BENCH_OPS"] = args.ops
        return subprocess.call(
            [sys.executable, os.path.abspath(__file__)]
            + [a for a in (argv or sys.argv[1:]) if not a.startswith("--ops") and a != args.ops]
        )

    if args.cg_worker:
        impl, layout, calls = args.cg_worker
        cg_worker(impl, int(layout), int(calls), args.model)
        return 0
    if args.combine:
        combine(args.combine, args.markdown, profiles_md=args.profiles)
        return 0

    ns, _ = load_all(args.model)
    module = ns["module"]
    result = {
        "python": platform.python_version(),
        "executable": sys.executable,
        "cpu": cpu_name(),
        "cpus": os.cpu_count(),
        "assertions": not sys.flags.optimize,
        "quick": args.quick,
        "module_file": getattr(module, "__file__", "?"),
    }
    print(
        f"Python {result['python']} ({sys.executable}), {platform.machine()}, {result['cpu']}, "
        f"{result['cpus']} CPUs, assertions {'enabled' if result['assertions'] else 'disabled'}"
    )
    print(f"zr_packets: {result['module_file']}\npure Python: {args.model}\nfloor: {floor_path()}")
    problems = check_consistency(ns)
    result["consistency"] = problems
    for p in problems:
        print("WARNING: implementations disagree:", p)
    if not problems:
        print(
            "consistency: module, pure Python and floor build the same objects "
            f"(every construction here and the {len(WORKLOAD):,} packets of the workload)"
        )

    if not args.no_timing:
        repeat, seconds = (5, 0.01) if args.quick else (25, 0.05)
        result["repeat"] = repeat
        result["time"] = run_timing(ns, repeat, seconds)
        result["memory"] = run_memory(ns, KEPT_PACKETS // 5 if args.quick else KEPT_PACKETS)
    if not args.no_callgrind:
        if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
            print("\ncallgrind: valgrind not found; instruction counts skipped")
        else:
            layouts = list(range(1, 1 + (args.layouts or (1 if args.quick else 5))))
            calls = args.calls or (200 if args.quick else 2000)
            result["layouts"], result["calls"] = layouts, calls
            per_call, profiles, outdir = run_callgrind(args.model, calls, layouts)
            result["instructions"], result["profiles"], result["callgrind_dir"] = per_call, profiles, outdir
    print_run(result)
    if "callgrind_dir" in result:
        print(f"\ncallgrind dumps: {result['callgrind_dir']}")
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
