#!/usr/bin/env python
"""Benchmark zr_packets against the pure-Python model and a C API floor.

    python bench/run.py                  # this interpreter: time and instructions
    python bench/run.py --quick          # a short pass, for CI (asserts nothing)
    python bench/run.py --json OUT.json  # also keep every figure and profile
    python bench/run.py --combine A.json B.json ...   # one table for several runs

`python -m nox -s bench` runs it on every supported interpreter and then
combines the results (bench/README.md has the method).

Everything of one run happens on the interpreter that runs this script, with
the zr_packets installed there.  This file is the command line; the work is
in the files beside it:

    operations.py       the packets, the operations measured, their bars
    implementations.py  loading the module, the pure-Python model, the floor
    consistency.py      whether the three build the same objects
    measure.py          times, kept memory, instructions under callgrind
    callgrind_dump.py   a callgrind dump read into a profile by function
    tables.py           the ratios and bars, the tables and the profiles

PASS/MISS compare the ratios with the bars; they never change the exit status.
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys

from consistency import check_consistency
from implementations import MODEL_PATH, floor_path, load_all
from measure import KEPT_PACKETS, cg_worker, run_callgrind, run_memory, run_timing
from operations import WORKLOAD
from tables import combine, print_run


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
