"""Whether module, pure Python and floor build the same objects.

The three must build identical objects (same classes, same attributes in the
same order, same values) for every construction and every packet of the
workload, and the workload must read the same values in all three, or their
figures say nothing.
"""

from operations import (
    HEADER_BYTES,
    IMPLS,
    RANGING2,
    RANGING8,
    RAW41,
    REPORT_BYTES,
    SUB_HEADER_BYTES,
    WORKLOAD,
    WORKLOAD_STMT,
)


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
