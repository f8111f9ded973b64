"""zr_packets against the pure-Python model, on random and boundary inputs.

Both implementations get the same inputs; what they store (attribute by
attribute, in order, recursively), what they return and what they raise must
agree, with assertions enabled here and with assertions disabled in a
``python -O`` child that runs the same driver.
"""

import json
import os
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _driver_differential import VALID_HEADER, agree, evaluate

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_driver_differential.py")
SETTINGS = settings(
    max_examples=300,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

SECTION_LENGTHS = {
    "Header": 9,
    "SubHeader": 10,
    "UWBHeader": 9,
    "UWBParams": 9,
    "UWBRangingReport": 10,
    "UWBFooter": 2,
}


# -- comparison ------------------------------------------------------------


def check(cases, outcomes):
    bad = [(case, mod, mdl) for case, (mod, mdl) in zip(cases, outcomes) if not agree(mod, mdl)]
    assert not bad, "module and model disagree:\n" + "\n".join(
        f"case {json.dumps(c)}\n  module: {json.dumps(a)}\n  model:  {json.dumps(b)}" for c, a, b in bad[:5]
    )


def check_here(cases):
    check(cases, [evaluate(case) for case in cases])


def check_optimized(cases, flag="-O"):
    proc = subprocess.run(
        [sys.executable, flag, DRIVER],
        input=json.dumps(cases),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    outcomes = json.loads(proc.stdout)
    assert len(outcomes) == len(cases)
    check(cases, outcomes)


# -- inputs ----------------------------------------------------------------

BOUNDARY_PACKET_LENGTHS = [
    0,
    1,
    2,
    3,
    18,
    19,
    20,
    26,
    27,
    28,
    29,
    35,
    36,
    37,
    38,
    39,
    40,
    41,
    55,
    56,
    57,
    58,
    59,
    67,
    68,
    69,
    77,
    78,
    79,
    88,
    98,
    108,
    118,
    120,
]

list_items = st.one_of(
    st.integers(0, 255),
    st.integers(0, 255),
    st.integers(0, 255),
    st.integers(-(2**70), 2**70),
    st.booleans(),
    st.floats(allow_nan=False, allow_infinity=False, width=32),
    st.sampled_from(["7", "x", "", " 3 "]),
    st.none(),
)
odd_values = st.one_of(
    st.integers(-(2**70), 2**70).map(lambda n: ["int", n]),
    st.just(["none"]),
    st.floats(allow_nan=False, allow_infinity=False).map(lambda f: ["float", f]),
    st.just(["object"]),
)


@st.composite
def wrap(draw, data, text_ok=True):
    """Present raw bytes as bytes, bytearray, memoryview, list, tuple or str."""
    kind = draw(
        st.sampled_from(
            ["bytes"] * 8
            + ["bytearray"] * 5
            + ["memoryview", "list", "list", "tuple"]
            + (["str", "mixed"] if text_ok else ["mixed"])
        )
    )
    if kind in ("bytes", "bytearray", "memoryview"):
        return [kind, data.hex()]
    if kind in ("list", "tuple"):
        return [kind, list(data)]
    if kind == "mixed":
        return [
            draw(st.sampled_from(["list", "tuple"])),
            draw(st.lists(list_items, min_size=len(data), max_size=len(data))),
        ]
    alphabet = "0123456789@ZRDWHBdwaz\x7f\xe9"
    return ["str", "".join(alphabet[b % len(alphabet)] for b in data)]


@st.composite
def packet_bytes(draw):
    n = draw(st.one_of(st.sampled_from(BOUNDARY_PACKET_LENGTHS), st.integers(0, 120)))
    data = bytearray(draw(st.binary(min_size=n, max_size=n)))
    if n > 36 and draw(st.booleans()):
        data[36] = 16
    if n > 55 and draw(st.integers(0, 3)):
        full = max(0, (n - 58) // 10)
        data[55] = draw(st.sampled_from([full - 1, full, full + 1, 0, 1, 2, 255]).filter(lambda c: 0 <= c <= 255))
    return bytes(data)


@st.composite
def section_bytes(draw, cls):
    if cls == "UWBRangingMessage":
        n = draw(st.one_of(st.sampled_from([0, 17, 18, 19, 20, 28, 29, 30, 38, 39, 40, 49]), st.integers(0, 70)))
    elif cls == "UWBRawMessage":
        n = draw(st.integers(0, 40))
    else:
        size = SECTION_LENGTHS[cls]
        n = draw(st.one_of(st.integers(max(0, size - 3), size + 3), st.integers(0, 24)))
    data = bytearray(draw(st.binary(min_size=n, max_size=n)))
    if cls == "Header" and n >= 6 and draw(st.integers(0, 3)):
        data[:4] = draw(st.sampled_from([b"@ZR@", b"@ZR@", b"@zr@", b"@ZR\x80"]))
        data[4:6] = draw(st.sampled_from([b"DW", b"HB", b"dw", b"XX", b"D\xff"]))
    if cls == "UWBRangingMessage" and n > 18:
        data[18] = draw(
            st.sampled_from([max(0, (n - 19) // 10), (n - 19) // 10 + 1, 0, 1, 2, 200]).filter(lambda c: 0 <= c <= 255)
        )
    return bytes(data)


section_classes = st.sampled_from(
    [
        "Header",
        "SubHeader",
        "UWBHeader",
        "UWBParams",
        "UWBRawMessage",
        "UWBRangingReport",
        "UWBRangingMessage",
        "UWBFooter",
    ]
)


@st.composite
def section_case(draw):
    cls = draw(section_classes)
    if draw(st.integers(0, 9)) == 0:
        data = draw(odd_values)
    else:
        data = draw(wrap(draw(section_bytes(cls))))
    return {"cls": cls, "data": data}


header_args = st.one_of(
    st.just(["none"]),
    st.just(["int", 7]),
    st.just(["str", "DW"]),
    st.just(["object"]),
    st.just(["header", VALID_HEADER[:9].hex()]),
)
callback_args = st.one_of(
    st.just(["omit"]),
    st.just(["none"]),
    st.just(["object"]),
    st.just(["int", 123456789]),
    st.just(["list", [1, 2]]),
)


@st.composite
def packet_case(draw):
    if draw(st.integers(0, 14)) == 0:
        data = draw(odd_values)
    else:
        data = draw(wrap(draw(packet_bytes())))
    return {"cls": "ZRDWPacket", "data": data, "header": draw(header_args), "callback": draw(callback_args)}


base_case = st.one_of(st.integers(-5, 2**65), st.text(max_size=3)).map(
    lambda v: {"cls": "BasePacket", "data": ["int" if isinstance(v, int) else "str", v]}
)
any_case = st.one_of(packet_case(), packet_case(), section_case(), base_case)


# -- deterministic boundary sweep -----------------------------------------


def sweep():
    """Every packet length 0..120, ranging or not, with counts around the fit."""
    cases = []
    for n in range(121):
        for kind in ("bytes", "bytearray"):
            for mtype in (16, 1):
                counts = sorted({(n - 58) // 10, (n - 58) // 10 + 1, 0}) if n > 55 else [None]
                for cnt in counts:
                    if cnt is not None and not 0 <= cnt <= 255:
                        continue
                    data = bytearray((i * 37 + 11) % 256 for i in range(n))
                    if n > 36:
                        data[36] = mtype
                    if cnt is not None:
                        data[55] = cnt
                    cases.append(
                        {"cls": "ZRDWPacket", "data": [kind, data.hex()], "header": ["none"], "callback": ["object"]}
                    )
    for cls, size in list(SECTION_LENGTHS.items()) + [("UWBRawMessage", 3), ("UWBRangingMessage", 40)]:
        for n in range(size + 25):
            for kind in ("bytes", "bytearray", "list"):
                data = bytearray((i * 53 + 5) % 256 for i in range(n))
                if cls == "Header" and n >= 6:
                    data[:6] = b"@ZR@HB"
                if cls == "UWBRangingMessage" and n > 18:
                    data[18] = max(0, (n - 19) // 10) + n % 2
                desc = [kind, list(data) if kind == "list" else data.hex()]
                cases.append({"cls": cls, "data": desc})
    return cases


SWEEP = sweep()


def test_boundary_sweep_assertions_enabled():
    check_here(SWEEP)


@pytest.mark.parametrize("flag", ["-O", "-OO"])
def test_boundary_sweep_assertions_disabled(flag):
    check_optimized(SWEEP, flag)


# -- random cases ----------------------------------------------------------


@SETTINGS
@given(packet_case())
def test_packets_assertions_enabled(case):
    check_here([case])


@SETTINGS
@given(section_case())
def test_sections_assertions_enabled(case):
    check_here([case])


@settings(SETTINGS, max_examples=50)
@given(base_case)
def test_base_packet_lengths(case):
    check_here([case])


@settings(SETTINGS, max_examples=12)
@given(st.lists(any_case, min_size=50, max_size=250))
def test_mixed_batches_assertions_disabled(cases):
    check_optimized(cases)


@pytest.mark.parametrize("flags", [0, 1, 2, 3, 255, -1, 2**80 + 1, True, False, None, "1", 1.0])
@pytest.mark.parametrize("flag_anchor", [1, 2, 0, None])
def test_is_anchor(flags, flag_anchor):
    import model
    import zr_packets

    def outcome(impl):
        msg = impl.UWBRangingMessage(bytes(19))
        msg.flags = flags
        if flag_anchor is not None:
            msg.FLAG_ANCHOR = flag_anchor
        try:
            result = msg.is_anchor()
        except Exception as exc:
            return ("raise", type(exc), str(exc))
        return ("ok", type(result), result)

    assert outcome(zr_packets) == outcome(model)


# -- argument binding ---------------------------------------------------------
#
# The messages differ by nature (Python functions word them their own way), so
# only which calls bind, and what they then store, is compared.  One-argument
# functions (is_anchor, __len__, the property getters) are left out: a Python
# ``def f(self)`` takes ``self=`` by keyword, the module's refuse any keyword.

BINDING_CLASSES = ["BasePacket", "UWBHeader", "UWBRawMessage", "UWBFooter", "ZRDWPacket"]
BINDING_DATA = {
    "BasePacket": 5,
    "UWBHeader": bytes(7) + b"\x34\x12",
    "UWBRawMessage": b"raw",
    "UWBFooter": b"\xcd\xab",
    "ZRDWPacket": VALID_HEADER[:9] + bytes(10) + bytes(7) + b"\x05\x01" + bytes(9) + b"xy\x02\x01",
}


def bind(impl, cls_name, n_positional, keywords):
    cls = getattr(impl, cls_name)
    obj = cls.__new__(cls)
    data = BINDING_DATA[cls_name]
    if cls_name == "ZRDWPacket":
        order = [obj, "header", data, "callback", "extra"]
        values = {"self": obj, "header": "header", "bytes": data, "callback": "callback"}
    else:
        order = [obj, data, "extra"]
        values = {"self": obj, "bytes": data, "length": data}
    values = dict({"header": "header", "callback": "callback", "length": 5, "x": 1}, **values)
    args = order[:n_positional] + ["extra"] * max(0, n_positional - len(order))
    kwargs = {k: values[k] for k in keywords}
    try:
        returned = cls.__init__(*args, **kwargs)
    except TypeError:
        return "TypeError"
    return [
        repr(returned),
        {k: repr(v) if not hasattr(v, "__dict__") else type(v).__name__ for k, v in vars(obj).items()},
    ]


@settings(SETTINGS, max_examples=400)
@given(
    st.sampled_from(BINDING_CLASSES),
    st.integers(0, 6),
    st.lists(st.sampled_from(["self", "bytes", "length", "header", "callback", "x"]), unique=True, max_size=4),
)
def test_binding_accepts_the_same_calls(cls_name, n_positional, keywords):
    import model
    import zr_packets

    assert bind(zr_packets, cls_name, n_positional, keywords) == bind(model, cls_name, n_positional, keywords)
