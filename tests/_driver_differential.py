"""Run packet-parsing cases through zr_packets and through tests/model.py.

A case is plain JSON so that it can travel to a ``python -O`` child:

    {"cls": "ZRDWPacket", "data": ["bytes", "00ff..."],
     "header": ["none"], "callback": ["object"]}

``evaluate(case)`` builds the inputs afresh for each implementation, constructs
the object as ``obj = Cls.__new__(Cls); obj.__init__(...)`` so that whatever a
failing constructor stored stays observable, and returns a JSON-able outcome
per implementation.  Run as a script it reads a JSON list of cases from stdin
and prints the list of ``[module outcome, model outcome]`` pairs.
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import model  # noqa: E402
import zr_packets  # noqa: E402

IMPLS = (zr_packets, model)
CLASS_NAMES = frozenset(
    [
        "BasePacket",
        "Header",
        "SubHeader",
        "UWBHeader",
        "UWBParams",
        "UWBRawMessage",
        "UWBRangingReport",
        "UWBRangingMessage",
        "UWBFooter",
        "ZRDWPacket",
    ]
)
VALID_HEADER = bytes.fromhex("405a5240445734120099")  # "@ZR@", "DW", 0x1234, spare byte


def build(desc, impl):
    """Make the Python object that ``desc`` describes."""
    kind = desc[0]
    if kind == "bytes":
        return bytes.fromhex(desc[1])
    if kind == "bytearray":
        return bytearray.fromhex(desc[1])
    if kind == "memoryview":
        return memoryview(bytes.fromhex(desc[1]))
    if kind == "list":
        return list(desc[1])
    if kind == "tuple":
        return tuple(desc[1])
    if kind in ("str", "int", "float"):
        return desc[1]
    if kind == "none":
        return None
    if kind == "object":
        return object()
    if kind == "header":
        return impl.Header(bytes.fromhex(desc[1]))
    raise ValueError(kind)


LONG = 1000  # items of a list described one by one


def snapshot(value, refs):
    """Describe ``value`` as JSON; objects in ``refs`` by their label."""
    label = refs.get(id(value))
    if label is not None and label[1] is value:
        return ["ref", label[0]]
    tp = type(value)
    if tp.__name__ in CLASS_NAMES and tp.__module__ in ("zr_packets", "model"):
        return ["obj", tp.__name__, attributes(value, refs)]
    if tp in (list, tuple):
        if len(value) > LONG:
            # [None] * count for a large count (a hostile report count): its
            # head, and the Nones after it counted in C, not described one by one.
            head = value[:LONG]
            nones = value.count(None) - head.count(None)
            if nones == len(value) - LONG:
                return [tp.__name__, [snapshot(v, refs) for v in head], ["None", nones]]
        return [tp.__name__, [snapshot(v, refs) for v in value]]
    if tp in (bytes, bytearray):
        return [tp.__name__, value.hex()]
    if tp is memoryview:
        return ["memoryview", value.tobytes().hex()]
    if tp in (int, bool, float, str, type(None)):
        return [tp.__name__, repr(value)]
    return ["other", tp.__name__]


def attributes(obj, refs):
    """The instance attributes of ``obj`` in the order they were stored."""
    return [[k, snapshot(v, refs)] for k, v in vars(obj).items()]


UNSLICEABLE = re.compile(r"'(.*)' object is unsliceable")
NOT_SLICEABLE = re.compile(
    r"'(.*)' object is not subscriptable|sequence index must be integer, "
    r"not 'slice'"
)


# A packet cut of a type with integer indexing only: the module fails as the
# slice's conversion to an index does, the model's subscript words it so.
SLICE_AS_INDEX = ("'slice' object cannot be interpreted as an integer", "sequence index must be integer, not 'slice'")


def agree(got, want):
    """Outcomes of the module (``got``) and the model (``want``) agree.

    They must be equal, except that the module words a fixed slice of an input
    without a mapping subscript as "'T' object is unsliceable" where the model
    gets the interpreter's own subscript message, and a packet cut of an input
    with integer indexing only as SLICE_AS_INDEX says; the type must still be
    TypeError on both sides.
    """
    if got == want:
        return True
    if isinstance(got, dict) and isinstance(want, dict):
        return got.keys() == want.keys() and all(agree(got[k], want[k]) for k in got)
    if isinstance(got, list) and isinstance(want, list) and len(got) == len(want):
        if (
            len(got) >= 2
            and got[-2] == want[-2] == "TypeError"
            and got[:-2] == want[:-2]
            and isinstance(got[-1], str)
            and isinstance(want[-1], str)
        ):
            mine, theirs = UNSLICEABLE.fullmatch(got[-1]), NOT_SLICEABLE.fullmatch(want[-1])
            if mine and theirs and theirs.group(1) in (None, mine.group(1)):
                return True
            if (got[-1], want[-1]) == SLICE_AS_INDEX:
                return True
        return all(agree(a, b) for a, b in zip(got, want))
    return False


def exception(exc):
    return [type(exc).__name__, str(exc)]


def call(fn, refs):
    try:
        return ["ok", snapshot(fn(), refs)]
    except Exception as exc:  # every failure is part of the outcome
        return ["raise"] + exception(exc)


def run(case, impl):
    cls = getattr(impl, case["cls"])
    data = build(case["data"], impl)
    refs = {id(data): ("input", data)}
    args = [data]
    if case["cls"] == "ZRDWPacket":
        header = build(case.get("header", ["none"]), impl)
        refs[id(header)] = ("header", header)
        args.insert(0, header)
        callback_desc = case.get("callback", ["omit"])
        if callback_desc[0] != "omit":
            callback = build(callback_desc, impl)
            refs[id(callback)] = ("callback", callback)
            args.append(callback)
    obj = cls.__new__(cls)
    result = {}
    try:
        returned = obj.__init__(*args)
    except Exception as exc:
        result["exc"] = exception(exc)
    else:
        result["returned"] = snapshot(returned, refs)
    result["attrs"] = attributes(obj, refs)
    if "exc" not in result:
        if isinstance(obj, impl.BasePacket):
            result["len"] = call(lambda: len(obj), refs)
        if case["cls"] == "ZRDWPacket":
            for name in ("addr", "reports", "message_type"):
                result[name] = call(lambda: getattr(obj, name), refs)
        if case["cls"] == "UWBRangingMessage":
            result["is_anchor"] = call(obj.is_anchor, refs)
    return result


def evaluate(case):
    """``[module outcome, model outcome]`` for one case."""
    return [run(case, impl) for impl in IMPLS]


def main():
    cases = json.load(sys.stdin)
    json.dump([evaluate(case) for case in cases], sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
