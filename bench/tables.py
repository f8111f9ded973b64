"""Writing the results: the ratios and bars, the table of one run, and the
combined tables and profiles of several runs (one per interpreter).
"""

import json
import os

from operations import FLOOR_BAR, MAIN_OP, OPERATIONS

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

    def measured(kind):
        """The operations that every run measured (a run with --ops measures some)."""
        return [op for op in OPERATIONS if all(op.name in r[kind] for r in runs)]

    if have_cg:
        rows = []
        for op in measured("instructions"):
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
        for op in measured("instructions"):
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
        for op in measured("instructions"):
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
        for op in measured("time"):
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
        for op in measured("instructions") if have_cg else []:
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
