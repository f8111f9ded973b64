"""Reading a callgrind dump into a profile by function.

Self and inclusive instructions and calls of each function, with the
function names shortened as the tables print them.
"""

import os
import re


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
