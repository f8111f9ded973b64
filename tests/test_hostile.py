"""Hostile inputs and environments: the module raises what the model raises.

The scenarios live in _driver_hostile.py so that a ``python -O`` child can run
them too.  Each one is compared between zr_packets and the model, and the
important outcomes are also pinned down here.  Nothing may crash, leak a
SystemError or leave a half-built object that differs from the model's.
"""

import builtins
import json
import os
import subprocess
import sys

import pytest

import _driver_hostile as hostile
import model
import zr_packets
from _driver_differential import agree

TESTS = os.path.dirname(os.path.abspath(__file__))
_DISABLED = {}


@pytest.fixture(autouse=True)
def module_names_intact():
    """Every test leaves the module namespaces and builtins as it found them."""
    saved = {impl: list(vars(impl).items()) for impl in (zr_packets, model)}
    builtin_names = set(vars(builtins))
    yield
    broken = []
    for impl, items in saved.items():
        if list(vars(impl).items()) != items:
            broken.append(impl.__name__)
            vars(impl).clear()
            vars(impl).update(items)
    for name in set(vars(builtins)) - builtin_names:
        broken.append(f"builtins.{name}")
        delattr(builtins, name)
    assert not broken, f"namespaces left changed: {broken}"


@pytest.fixture
def disabled(optimized):
    """All scenarios' outcomes with assertions disabled (one child for the file)."""
    if not _DISABLED:
        _DISABLED.update(
            optimized(
                f"sys.path.insert(0, {TESTS!r})\nimport _driver_hostile\nprint(json.dumps(_driver_hostile.run_all()))\n"
            )
        )
    return _DISABLED


def disagreements(results):
    module, mdl = results["module"], results["model"]
    if isinstance(module, dict) and isinstance(mdl, dict):
        return {
            k: (module.get(k), mdl.get(k)) for k in module.keys() | mdl.keys() if not agree(module.get(k), mdl.get(k))
        }
    return {} if agree(module, mdl) else {"all": (module, mdl)}


@pytest.mark.parametrize("name", sorted(hostile.SCENARIOS))
def test_module_agrees_with_model(name):
    scenario = hostile.SCENARIOS[name]
    # Through JSON, as the outcomes of the -O child travel.
    results = json.loads(json.dumps({label: scenario(impl) for label, impl in hostile.IMPLS.items()}))
    assert disagreements(results) == {}


@pytest.mark.parametrize("name", sorted(hostile.SCENARIOS))
def test_module_agrees_with_model_assertions_disabled(name, disabled):
    assert disagreements(disabled[name]) == {}


def exc_name(result):
    return None if result["exc"] is None else result["exc"][0]


# (scenario, case): (exception with assertions enabled, with assertions disabled);
# None means the construction succeeds.
EXPECTED = {
    ("bad_lengths", "Header raises"): ("ValueError", None),
    ("bad_lengths", "Header str"): ("TypeError", None),
    ("bad_lengths", "Header huge"): ("OverflowError", None),
    ("bad_lengths", "Header negative"): ("ValueError", None),
    ("bad_lengths", "Header index9"): (None, None),
    ("bad_lengths", "Header index_raises"): ("KeyError", None),
    ("bad_lengths", "Header true"): ("AssertionError", None),
    ("bad_lengths", "Header index_huge"): ("OverflowError", None),
    ("bad_lengths", "Header index_str"): ("TypeError", None),
    ("item_access_raises", "SubHeader 3"): ("LookupError", "LookupError"),
    ("item_access_raises", "ZRDWPacket 2"): ("LookupError", "LookupError"),
    ("bad_lengths", "UWBRawMessage raises"): ("ValueError", "ValueError"),
    ("bad_lengths", "UWBRawMessage huge"): ("OverflowError", "OverflowError"),
    ("bad_lengths", "UWBRawMessage index9"): (None, None),
    ("bad_decodes", "magic_raises"): ("LookupError", "LookupError"),
    ("bad_decodes", "magic_int"): ("AssertionError", None),
    ("bad_decodes", "magic_eq_raises"): ("RuntimeError", None),
    ("bad_decodes", "magic_truth_raises"): ("ZeroDivisionError", None),
    ("bad_decodes", "magic_eq_true"): (None, None),
    ("bad_decodes", "type_object_equal"): (None, None),
    ("bad_decodes", "type_eq_raises"): ("RuntimeError", None),
    ("bad_decodes", "type_bytes"): ("AssertionError", None),
    ("bad_decodes", "type_not_equal_then_hb"): ("AssertionError", None),
    ("odd_items", "SubHeader index_only"): (None, None),
    ("odd_items", "SubHeader index_raises"): ("OverflowError", "OverflowError"),
    ("odd_items", "SubHeader int_returns_str"): ("TypeError", "TypeError"),
    ("odd_items", "SubHeader huge"): (None, None),
    ("odd_items", "SubHeader letter"): ("ValueError", "ValueError"),
    ("odd_items", "UWBRangingMessage negative"): (None, None),
    ("odd_items", "UWBRangingMessage huge"): ("MemoryError", "MemoryError"),
    ("odd_items", "UWBRangingMessage too_big"): ("OverflowError", "OverflowError"),
    ("odd_items", "UWBRangingMessage float"): ("AssertionError", "IndexError"),
    ("odd_items", "UWBRangingReport ints_too_big"): ("ValueError", "ValueError"),
    ("attribute_hooks", "read-back of uwb_params"): ("IndexError", "IndexError"),
    ("attribute_hooks", "callback store refused"): ("AttributeError", "AttributeError"),
    ("container_kinds", "list subclass items"): (None, None),
    ("container_kinds", "dict items"): (None, None),
    ("container_kinds", "deque cut"): ("TypeError", "TypeError"),
    ("container_kinds", "deque section"): ("TypeError", "TypeError"),
    ("container_kinds", "released memoryview"): ("ValueError", "ValueError"),
    ("container_kinds", "wide memoryview footer"): (None, None),
    ("container_kinds", "class as input"): ("TypeError", "TypeError"),
    ("names_changed_midway", "delete UWBParams during first cut"): ("NameError", "NameError"),
    ("names_changed_midway", "delete UWBFooter during payload cut"): ("NameError", "NameError"),
    ("names_changed_midway", "delete report class between its two lookups"): ("NameError", "NameError"),
    ("names_changed_midway", "rebind report class between its two lookups"): (None, None),
    ("names_changed_midway", "delete TYPE_DW before the type test"): ("NameError", None),
    ("names_changed_midway", "rebind TYPE_DW before the type test"): ("AssertionError", None),
    ("names_changed_midway", "rebind TYPE_HB, HB frame"): ("AssertionError", None),
    ("names_changed_midway", "rebind TYPE_DW to HB, HB frame"): (None, None),
    ("names_changed_midway", "delete TYPE_HB, DW frame"): (None, None),
    ("names_changed_midway", "delete TYPE_HB, HB frame"): ("NameError", None),
    ("resized_while_parsed", "UWBParams cleared"): ("IndexError", "IndexError"),
    ("resized_while_parsed", "UWBHeader grown"): (None, None),
    ("resized_while_parsed", "SubHeader truncated"): ("IndexError", "IndexError"),
    ("resized_while_parsed", "Header magic rewritten"): ("AssertionError", None),
    ("resized_while_parsed", "UWBRangingReport cleared"): ("IndexError", "IndexError"),
    ("resized_while_parsed", "ranging payload truncated"): ("AssertionError", "IndexError"),
    ("resized_while_parsed", "ranging payload grown"): (None, None),
    ("resized_while_parsed", "packet grown before the footer"): (None, None),
    ("resized_while_parsed", "packet truncated before the params"): ("AssertionError", "IndexError"),
    ("resized_while_parsed", "packet cleared before the footer"): ("AssertionError", None),
    ("resized_while_parsed", "reports shrink the payload"): ("AssertionError", None),
    ("resized_while_parsed", "bytearray subclass shrinks itself"): ("AssertionError", "IndexError"),
    ("resized_while_parsed", "bytearray subclass in a section"): ("AssertionError", None),
    ("wrong_constants", "Header str"): ("AssertionError", None),
    ("wrong_constants", "Header float"): (None, None),
    ("wrong_constants", "Header none"): ("AssertionError", None),
    ("wrong_constants", "Header raising"): ("RuntimeError", "RuntimeError"),
    ("wrong_constants", "Header eq_raises"): ("KeyError", None),
    ("wrong_constants", "UWBRangingMessage str"): ("TypeError", "TypeError"),
    ("wrong_constants", "UWBRangingMessage float"): ("TypeError", "TypeError"),
    ("wrong_constants", "UWBRangingMessage negative"): ("AssertionError", "IndexError"),
    ("wrong_constants", "UWBRangingMessage raising"): ("RuntimeError", "RuntimeError"),
    ("wrong_constants", "UWBRangingMessage index"): ("TypeError", "TypeError"),
    ("wrong_constants", "report length zero"): ("IndexError", "IndexError"),
    ("wrong_constants", "report length raising"): ("RuntimeError", "RuntimeError"),
    ("wrong_constants", "ZRDWPacket str ranging"): (None, None),
    ("wrong_constants", "ZRDWPacket float ranging"): (None, None),
    ("wrong_constants", "ZRDWPacket raising raw"): ("RuntimeError", "RuntimeError"),
    ("wrong_constants", "ZRDWPacket eq_raises raw"): ("ValueError", "ValueError"),
    ("wrong_constants", "ZRDWPacket one raw"): ("IndexError", "IndexError"),
    ("wrong_slices", "_UWB_HEADER_SLICE int"): ("TypeError", "TypeError"),
    ("wrong_slices", "_UWB_HEADER_SLICE str"): ("TypeError", "TypeError"),
    ("wrong_slices", "_UWB_HEADER_SLICE raising"): ("RuntimeError", "RuntimeError"),
    ("wrong_slices", "_UWB_HEADER_SLICE reversed"): ("AssertionError", None),
    ("wrong_slices", "_UWB_PARAMS_SLICE none"): ("TypeError", "TypeError"),
    ("wrong_slices", "_UWB_PAYLOAD_SLICE reversed"): (None, None),
    ("wrong_slices", "_UWB_FOOTER_SLICE int"): ("TypeError", "TypeError"),
    ("wrong_slices", "_UWB_FOOTER_SLICE stepped"): ("AssertionError", None),
    ("wrong_slices", "mapping input"): (None, None),
    ("wrong_slices", "instance attributes"): (None, None),
    ("reentrant", "same object re-initialised from a cut"): (None, None),
    ("reentrant", "class between the section and its base"): (None, None),
}


@pytest.mark.parametrize("key", sorted(EXPECTED), ids=" / ".join)
def test_expected_outcome(key, disabled):
    name, case = key
    want_enabled, want_disabled = EXPECTED[key]
    assert exc_name(hostile.SCENARIOS[name](zr_packets)[case]) == want_enabled
    assert exc_name(disabled[name]["module"][case]) == want_disabled


def attrs(result):
    return {k: v for k, v in result["attrs"]}


def test_items_go_through_the_subclass_and_ints_pass_unchanged():
    out = hostile.SCENARIOS["container_kinds"](zr_packets)
    assert attrs(out["list subclass items"])["ts8"] == ["int", "10"]
    assert attrs(out["tuple subclass items"])["type"] == ["int", "9"]
    assert attrs(out["dict items"])["ts8"] == ["int", "18"]
    assert out["exact ints kept"] == [True, True]
    # Two 16-bit items pass the length check; int.from_bytes reads their four bytes.
    assert attrs(out["wide memoryview footer"])["fcs"] == ["int", repr(0x03020100)]


def test_failing_item_access_leaves_the_earlier_fields():
    out = hostile.SCENARIOS["item_access_raises"](zr_packets)
    assert [k for k, _ in out["SubHeader 3"]["attrs"]] == ["_len", "scramble", "rssi", "ts1"]
    assert out["SubHeader 3"]["exc"] == ["LookupError", "item 3"]
    assert [k for k, _ in out["ZRDWPacket 2"]["attrs"]] == ["uwb_header", "uwb_params"]
    assert out["ZRDWPacket 2"]["exc"] == ["LookupError", "item 37:-2"]


def test_partial_objects_keep_what_was_stored():
    midway = hostile.SCENARIOS["names_changed_midway"](zr_packets)
    assert [k for k, _ in midway["delete UWBParams during first cut"]["attrs"]] == ["uwb_header"]
    assert [k for k, _ in midway["delete UWBFooter during payload cut"]["attrs"]] == [
        "uwb_header",
        "uwb_params",
        "uwb_payload",
    ]
    report_gone = attrs(midway["delete report class between its two lookups"])
    assert report_gone["reports"] == ["list", [["NoneType", "None"]] * 2]
    assert midway["delete TYPE_DW before the type test"]["exc"] == ["NameError", "name 'TYPE_DW' is not defined"]
    assert [k for k, _ in midway["delete TYPE_DW before the type test"]["attrs"]] == ["_len", "type"]
    # The report class is looked up again for the call: the rebound one builds report 0,
    # and its length then places report 1.
    fake = attrs(midway["rebind report class between its two lookups"])["reports"]
    parts = [item[1][1][1] for item in fake[1]]
    assert parts == [repr(hostile.REPORT_A.hex()), repr(hostile.REPORT_B[:4].hex())]


def test_resized_bytearray_results():
    out = hostile.SCENARIOS["resized_while_parsed"](zr_packets)
    grown = attrs(out["UWBHeader grown"])
    # The length constant is read twice, each read appends three bytes.
    assert grown["src_addr"] == ["int", repr(int.from_bytes(bytes([7, 8, 1, 2, 3, 1, 2, 3]), "little"))]
    footer = attrs(out["packet grown before the footer"])["uwb_footer"]
    assert ["fcs", ["int", repr(0x0302)]] in footer[2]
    assert out["ranging payload grown"]["data_after"].startswith(hostile.RANGING_PAYLOAD.hex())


def test_names_follow_rebinding_everywhere():
    # Missing from the module, the name comes from builtins, and follows changes there.
    want = ["name 'UWBHeader' is not defined", "Other", "Third", "Other", "Third", "name 'UWBHeader' is not defined"]
    assert hostile.SCENARIOS["names_from_builtins"](zr_packets) == want
    seen = hostile.SCENARIOS["names_alternating"](zr_packets)
    assert seen == [["A", "A"], ["B", "B"], "name 'UWBRangingReport' is not defined"] * 20


def test_wrong_kinds_of_constants_reach_len(disabled):
    out = hostile.SCENARIOS["wrong_constants"](zr_packets)
    assert out["Header float"]["len"][:2] == ["raise", "TypeError"]
    assert attrs(out["Header float"])["_len"] == ["float", "9.0"]
    off = disabled["wrong_constants"]["module"]
    assert attrs(off["Header str"])["_len"] == ["str", "'9'"]
    assert off["Header negative"]["len"][:2] == ["raise", "ValueError"]
    assert off["Header none"]["len"][:2] == ["raise", "TypeError"]
    payload = attrs(out["ZRDWPacket str ranging"])["uwb_payload"]
    assert payload[1] == "UWBRawMessage"


def test_recursion_and_foreign_selves():
    out = hostile.SCENARIOS["reentrant"](zr_packets)
    assert out["unbounded recursion"] == "RecursionError"
    assert out["Header on a foreign self"] == ["raise", "AttributeError"]
    assert out["Header with its constant on a foreign self"] == ["raise", "TypeError"]
    assert out["UWBRawMessage on a foreign self"] == ["raise", "TypeError"]
    assert out["UWBRangingMessage on a foreign self"] == ["raise", "AttributeError"]
    between = out["class between the section and its base"]
    assert between["attrs"] == [["between", ["int", "2"]], ["_len", ["int", "4"]], ["fcs", ["int", repr(0x0201)]]]
    again = attrs(out["same object re-initialised from a cut"])
    assert again["callback_handle"] == ["NoneType", "None"]
    assert ["src_addr", ["int", repr(0x8899)]] in again["uwb_header"][2]


def test_reads_and_stores_through_the_instance():
    out = hostile.SCENARIOS["attribute_hooks"](zr_packets)
    section = ["get {0}", "get {1}_LENGTH", "get {1}_LENGTH", "set _len", "set {2}", "set {3}"]
    assert out["ZRDWPacket " + hostile.RANGING_PACKET.hex()]["log"] == (
        [line.format("_UWB_HEADER_SLICE", "UWB_HEADER", "src_addr", "uwb_header") for line in section]
        + [line.format("_UWB_PARAMS_SLICE", "UWB_PARAMS", "type", "uwb_params") for line in section]
        + [
            "get _UWB_PAYLOAD_SLICE",
            "get uwb_params",
            "get type",
            "get _MESSAGE_TYPE_RANGING",
            "set cnt",
            "get cnt",
            "set reports",
            "get RANGING_MESSAGE_HEADER_LENGTH",
            "get cnt",
            "get reports",
            "get reports",
            "set uwb_payload",
        ]
        + [line.format("_UWB_FOOTER_SLICE", "UWB_FOOTER", "fcs", "uwb_footer") for line in section]
        + ["set callback_handle"]
    )
    assert out["Header " + hostile.VALID_HEADER.hex()]["log"] == [
        "get HEADER_LENGTH",
        "get HEADER_LENGTH",
        "set _len",
        "set type",
        "get type",
        "set packet_len",
    ]
    hb = out["Header " + b"@ZR@HB\xff\xff\x00".hex()]["log"]
    assert hb[-3:] == ["get type", "get type", "set packet_len"]
    assert out["ZRDWPacket " + hostile.RANGING_PACKET.hex()]["properties"] == [
        "get addr",
        "get uwb_header",
        "get src_addr",
        "get message_type",
        "get uwb_params",
        "get type",
        "get reports",
        "get uwb_payload",
        "get reports",
    ]


def test_trace_of_a_ranging_packet():
    log = hostile.trace(zr_packets, "ZRDWPacket", hostile.RANGING_PACKET)["log"]
    head = [
        "ZRDWPacket._UWB_HEADER_SLICE",
        "in[19:28]",
        "in[19:28].len",
        "UWBHeader.UWB_HEADER_LENGTH",
        "UWBHeader.UWB_HEADER_LENGTH",
        "in[19:28][7:]",
    ]
    assert log[:6] == head
    payload = [e for e in log if e.startswith(("in[37:-2]", "UWBRanging", "ZRDWPacket._MESS"))]
    assert payload[:6] == [
        "in[37:-2]",
        "ZRDWPacket._MESSAGE_TYPE_RANGING",
        "in[37:-2][18]",
        "UWBRangingMessage.RANGING_MESSAGE_HEADER_LENGTH",
        "UWBRangingReport class.RANGING_REPORT_LENGTH",
        "in[37:-2][19:29]",
    ]
    assert log[-7:-4] == ["ZRDWPacket._UWB_FOOTER_SLICE", "in[-2:]", "in[-2:].len"]


def test_trace_of_a_header_with_assertions_disabled(disabled):
    traces = disabled["traces"]["module"]
    log = traces["Header " + hostile.VALID_HEADER.hex()]["log"]
    # No length, no magic, no type test: one constant read, the type and the length slices.
    assert log[:3] == ["Header.HEADER_LENGTH", "in[4:6]", "in[4:6].decode(ascii)"]
    assert "in.len" not in log and "in[:4]" not in log
    on = hostile.trace(zr_packets, "Header", hostile.VALID_HEADER)["log"]
    assert on[:5] == ["in.len", "Header.HEADER_LENGTH", "Header.HEADER_LENGTH", "in[:4]", "in[:4].decode(ascii)"]


@pytest.mark.parametrize("name", ["len", "int", "super", "range", "property"])
@pytest.mark.parametrize("where", ["builtins", "module"])
def test_rebinding_builtins_changes_nothing(name, where):
    def poisoned(*args, **kwargs):
        raise AssertionError(f"{name} was looked up by name")

    namespace = vars(builtins) if where == "builtins" else vars(zr_packets)
    with hostile.rebound(namespace, **{name: poisoned}):
        pkt = zr_packets.ZRDWPacket(None, hostile.RANGING_PACKET)
        sub = zr_packets.SubHeader(hostile.SUB_HEADER)
        header = zr_packets.Header(hostile.VALID_HEADER)
        raw = zr_packets.UWBRawMessage(b"abc")
    assert [r.dist for r in pkt.reports] == [1000, 0xA9A8]
    assert (sub.ts8, header.packet_len, len(raw), len(header)) == (9, 0x1234, 3, 9)


NO_MEMORY = """
import _testcapi
if not hasattr(_testcapi, "set_nomemory"):
    print(json.dumps("unavailable")); raise SystemExit
sys.path.insert(0, TESTS)
import _driver_hostile as h
zr = zr_packets
cases = {
    "ranging packet": (None, lambda: zr.ZRDWPacket(None, h.RANGING_PACKET, 1)),
    "raw packet of a bytearray": (None, lambda: zr.ZRDWPacket(None, bytearray(h.RAW_PACKET))),
    "packet by keyword": (None, lambda: zr.ZRDWPacket(header=None, bytes=h.RAW_PACKET,
                                                      callback=2)),
    "header": (None, lambda: zr.Header(h.VALID_HEADER)),
    "sub-header": (None, lambda: zr.SubHeader(h.SUB_HEADER)),
    "ranging message": (None, lambda: zr.UWBRangingMessage(h.RANGING_PAYLOAD)),
    "failing magic": ("AssertionError", lambda: zr.Header(b"@zr@DW\\x00\\x00\\x00")),
    "binding error": ("TypeError", lambda: zr.Header()),
    "short report": ("AssertionError", lambda: zr.UWBRangingMessage(h.RANGING_PAYLOAD[:-1])),
    "unsliceable": ("TypeError", lambda: zr.UWBRangingReport({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})),
}
remove, fail_from = _testcapi.remove_mem_hooks, _testcapi.set_nomemory

def attempt(fn, start):
    fail_from(start, 0)
    try:
        fn()
    finally:
        remove()

unexpected = {}
for name, (expected, fn) in cases.items():
    for start in range(150):
        try:
            attempt(fn, start)
            got = None
        except BaseException as exc:
            got = type(exc).__name__
        if got not in (expected, "MemoryError"):
            unexpected.setdefault(name, []).append([start, got])
pkt = zr.ZRDWPacket(None, h.RANGING_PACKET)
print(json.dumps({"unexpected": unexpected, "after": [pkt.addr, len(pkt.reports)]}))
"""


# A debug build (Py_DEBUG) checks the interpreter's own invariants with C
# assertions, and some of them do not hold once an allocation fails where the
# interpreter does not expect it: under this sweep Debian's python3.11-dbg
# aborts in its own frame evaluation, and the same sweep over a plain Python
# class aborts it as well ("a function returned NULL without setting an
# exception"), while release builds, with or without the sanitizers, run it.
@pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount"),
    reason="a debug interpreter aborts on its own assertions under injected allocation "
    "failures, for a plain Python class too",
)
def test_allocation_failures_raise_memory_error():
    source = f"import json, sys\nimport zr_packets\nTESTS = {TESTS!r}\n" + NO_MEMORY
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    if result == "unavailable":
        pytest.skip("no allocation-failure hooks in this interpreter")
    assert result == {"unexpected": {}, "after": [0x0105, 2]}


def test_section_class_rebound_to_one_that_builds_sections_again():
    # Each level hands the same object on as its own report bytes, so the
    # nesting never ends by itself and no Python frame stays open between two
    # levels: only the interpreter's recursion guard stops it.  Run in a child
    # so that an overflowed C stack shows as a failed test.
    source = """
import zr_packets

class Endless:
    def __len__(self):
        return 40
    def __getitem__(self, key):
        return self if isinstance(key, slice) else 16

zr_packets.UWBRangingMessage.RANGING_REPORT_LENGTH = 10
zr_packets.UWBRangingReport = zr_packets.UWBRangingMessage
try:
    zr_packets.UWBRangingMessage(Endless())
except RecursionError:
    print("RecursionError")
"""
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout.strip()) == (0, "RecursionError"), proc.stderr
