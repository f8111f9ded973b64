"""ZRDWPacket: cutting the packet bytes into sections and building them."""

import collections
import contextlib
import ctypes
import gc
import importlib.util
import operator
import sys
import tracemalloc
import weakref

import pytest

import model
import zr_packets
from packets import (
    DELETE,
    clear_type_cache,
    dw_packet,
    frame_header,
    fresh_module,
    interpreter_error,
    module_names,
    ranging_payload,
    report,
    snapshot,
)
from zr_packets import (
    Header,
    UWBFooter,
    UWBHeader,
    UWBParams,
    UWBRangingMessage,
    UWBRangingReport,
    UWBRawMessage,
    ZRDWPacket,
)

ATTRS = ["uwb_header", "uwb_params", "uwb_payload", "uwb_footer", "callback_handle"]

# 46 distinct byte values, none of them 16, so byte 36 never selects a ranging payload
DISTINCT = bytes(range(100, 146))

R1 = report(1, 0x1111, 0x0101010101, 100)
R2 = report(2, 0x2222, 0x0202020202, 200)


def blank():
    return ZRDWPacket.__new__(ZRDWPacket)


def attempt(*args, cls=ZRDWPacket, obj=None):
    """Run __init__ on a fresh (or given) object; return (exception or None, object)."""
    obj = cls.__new__(cls) if obj is None else obj
    try:
        obj.__init__(*args)
    except Exception as exc:
        return exc, obj
    return None, obj


# -- packet layout ----------------------------------------------------------------


def test_raw_packet_of_41_bytes():
    data = bytearray(41)
    data[26:28] = b"\x05\x01"
    data[36] = 1
    data[37:39] = b"xy"
    data[39:41] = b"\x02\x01"
    data = bytes(data)
    p = ZRDWPacket(None, data)
    assert list(vars(p)) == ATTRS
    assert (p.addr, p.message_type, p.uwb_footer.fcs) == (261, 1, 258)
    assert type(p.uwb_header) is UWBHeader and type(p.uwb_params) is UWBParams
    assert type(p.uwb_payload) is UWBRawMessage and type(p.uwb_footer) is UWBFooter
    assert p.uwb_payload.message == b"xy" and len(p.uwb_payload) == 2
    assert p.callback_handle is None
    with pytest.raises(AttributeError) as info:
        p.reports
    assert str(info.value) == "'UWBRawMessage' object has no attribute 'reports'"
    with pytest.raises(TypeError):
        len(p)
    assert not hasattr(p, "_len")


def test_ranging_packet_of_78_bytes():
    payload = ranging_payload([R1, R2], head=bytes(range(200, 218)))
    data = dw_packet(src_addr=0xBEEF, msg_type=16, payload=payload, fcs=0xCAFE)
    assert len(data) == 78 and data[36] == 16 and data[55] == 2
    assert data[56:66] == R1 and data[66:76] == R2
    p = ZRDWPacket(None, data)
    assert type(p.uwb_payload) is UWBRangingMessage
    assert p.uwb_payload.cnt == 2
    assert p.reports is p.uwb_payload.reports
    assert [snapshot(r) for r in p.reports] == [snapshot(UWBRangingReport(R1)), snapshot(UWBRangingReport(R2))]
    assert (p.addr, p.message_type, p.uwb_footer.fcs) == (0xBEEF, 16, 0xCAFE)


def test_sections_are_the_slices_of_the_packet():
    got = {}

    def recording(name):
        original = getattr(zr_packets, name)

        class Recording(original):
            def __init__(self, data):
                got[name] = data
                original.__init__(self, data)

        return Recording

    names = ["UWBHeader", "UWBParams", "UWBRawMessage", "UWBFooter"]
    data = DISTINCT[:44]
    with module_names(**{n: recording(n) for n in names}):
        ZRDWPacket(None, data)
    assert got == {
        "UWBHeader": data[19:28],
        "UWBParams": data[28:37],
        "UWBRawMessage": data[37:42],
        "UWBFooter": data[42:44],
    }


def _expected(n, optimized):
    """What a packet of n bytes of DISTINCT gives, from the section lengths."""
    data = DISTINCT[:n]
    if n < 28 and not optimized:
        return ["raise", "AssertionError", [], "zr_packets.UWBHeader.__init__"]
    if n < 37:
        exc = "IndexError" if optimized else "AssertionError"
        return [
            "raise",
            exc,
            ["uwb_header"],
            "zr_packets.UWBParams.__init__",
            int.from_bytes(data[19:28][7:], "little"),
        ]
    return [
        "ok",
        int.from_bytes(data[26:28], "little"),
        data[36],
        list(data[37:-2]),
        int.from_bytes(data[-2:], "little"),
    ]


# Run here and, unchanged, in the ``python -O`` child.
OUTCOME_SOURCE = """
import traceback
from zr_packets import ZRDWPacket
DISTINCT = bytes(range(100, 146))

def outcome_of_length(n):
    p = ZRDWPacket.__new__(ZRDWPacket)
    try:
        p.__init__(None, DISTINCT[:n])
    except Exception as err:
        entries = [e.name for e in traceback.extract_tb(err.__traceback__) if e.name.startswith("zr_packets.")]
        out = ["raise", type(err).__name__, list(vars(p)), entries[-1]]
        if "uwb_header" in vars(p):
            out.append(p.uwb_header.src_addr)
        return out
    return ["ok", p.addr, p.message_type, list(p.uwb_payload.message), p.uwb_footer.fcs]
"""
_namespace = {}
exec(OUTCOME_SOURCE, _namespace)
_outcome = _namespace["outcome_of_length"]


@pytest.mark.parametrize("n", range(0, 47))
def test_every_length(n):
    assert _outcome(n) == _expected(n, optimized=False)
    if n >= 37:
        p = ZRDWPacket(None, DISTINCT[:n])
        assert len(p.uwb_header) == len(p.uwb_params) == 9 and len(p.uwb_footer) == 2
        assert len(p.uwb_payload) == max(n - 39, 0)


def test_every_length_under_python_O(optimized):
    result = optimized(OUTCOME_SOURCE + "\nprint(json.dumps([outcome_of_length(n) for n in range(47)]))\n")
    assert result == [_expected(n, optimized=True) for n in range(47)]


@pytest.mark.parametrize("n", [37, 38, 39])
def test_short_packets_with_ranging_type(n):
    data = bytearray(DISTINCT[:n])
    data[36] = 16
    err, p = attempt(None, bytes(data))
    assert type(err) is IndexError
    assert list(vars(p)) == ["uwb_header", "uwb_params"]
    assert p.message_type == 16


def test_37_byte_packet_footer_overlaps_the_parameters():
    data = DISTINCT[:37]
    p = ZRDWPacket(None, data)
    assert p.uwb_footer.fcs == data[35] | data[36] << 8
    assert p.uwb_payload.message == b""
    p = ZRDWPacket(None, DISTINCT[:38])
    assert p.uwb_footer.fcs == DISTINCT[36] | DISTINCT[37] << 8


def test_trailing_bytes_join_the_payload():
    data = dw_packet(msg_type=3, payload=b"abc", fcs=0x0201)
    p = ZRDWPacket(None, data + b"\x07")
    assert p.uwb_payload.message == b"abc\x01"
    assert p.uwb_footer.fcs == 0x0702
    # ranging payloads ignore what follows their reports
    data = dw_packet(msg_type=16, payload=ranging_payload([R1], tail=b"tail"))
    p = ZRDWPacket(None, data)
    assert [snapshot(r) for r in p.reports] == [snapshot(UWBRangingReport(R1))]


def test_ranging_packet_too_short_for_its_count():
    data = dw_packet(msg_type=16, payload=ranging_payload([R1], cnt=2))
    err, p = attempt(None, data)
    assert type(err) is AssertionError and err.args == ()
    assert list(vars(p)) == ["uwb_header", "uwb_params"]
    assert module_entries_of(err) == [
        "zr_packets.ZRDWPacket.__init__",
        "zr_packets.UWBRangingMessage.__init__",
        "zr_packets.UWBRangingReport.__init__",
    ]


def module_entries_of(err):
    import traceback

    return [e.name for e in traceback.extract_tb(err.__traceback__) if e.name.startswith("zr_packets.")]


# -- inputs -----------------------------------------------------------------------


@pytest.mark.parametrize("kind", [bytearray, list, tuple, memoryview])
def test_other_sliceable_inputs(kind):
    data = dw_packet(src_addr=0x0A0B, msg_type=5, payload=b"pay", fcs=0x0C0D)
    p = ZRDWPacket(None, kind(data))
    assert (p.addr, p.message_type, p.uwb_footer.fcs) == (0x0A0B, 5, 0x0C0D)
    assert type(p.uwb_payload.message) is kind
    assert p.uwb_payload.message == kind(b"pay")
    q = ZRDWPacket(None, kind(dw_packet(msg_type=16, payload=ranging_payload([R1, R2]))))
    assert [snapshot(r) for r in q.reports] == [snapshot(UWBRangingReport(R1)), snapshot(UWBRangingReport(R2))]


def test_bytearray_payload_is_a_copy_of_the_packet():
    data = bytearray(dw_packet(payload=b"abc"))
    p = ZRDWPacket(None, data)
    data[37] = ord("z")
    assert p.uwb_payload.message == bytearray(b"abc")


NOT_SUBSCRIPTABLE = [
    (5, "'int' object is not subscriptable"),
    (None, "'NoneType' object is not subscriptable"),
    (object(), "'object' object is not subscriptable"),
    ({1, 2}, "'set' object is not subscriptable"),
    (type("N" * 250, (), {})(), "'%s' object is not subscriptable" % ("N" * 200)),
]


@pytest.mark.parametrize("data,message", NOT_SUBSCRIPTABLE, ids=["int", "None", "object", "set", "long name"])
def test_not_subscriptable(data, message):
    err, p = attempt(None, data)
    assert (type(err), str(err)) == (TypeError, message)
    assert vars(p) == {}
    assert module_entries_of(err) == ["zr_packets.ZRDWPacket.__init__"]


def test_integer_indexing_only():
    # A type with integer indexing and no mapping-style subscript cannot be
    # cut: the slice fails as an index, with the words of that conversion.
    data = collections.deque(dw_packet())
    err, p = attempt(None, data)
    assert (type(err), str(err)) == interpreter_error(lambda: operator.index(slice(19, 28)))
    assert str(err) == "'slice' object cannot be interpreted as an integer"
    assert vars(p) == {}
    assert module_entries_of(err) == ["zr_packets.ZRDWPacket.__init__"]


def test_class_lookup_comes_before_the_first_cut():
    class Watched(ZRDWPacket):
        def __getattribute__(self, name):
            log.append(name)
            return object.__getattribute__(self, name)

    log = []
    with module_names(UWBHeader=DELETE):
        err, p = attempt(None, 5, cls=Watched)
    assert (type(err), str(err)) == (NameError, "name 'UWBHeader' is not defined")
    assert [x for x in log if not x.startswith("__")] == []


@pytest.mark.parametrize(
    "name,data,stored",
    [
        ("UWBHeader", dw_packet(), []),
        ("UWBParams", dw_packet(), ["uwb_header"]),
        ("UWBRawMessage", dw_packet(msg_type=3), ["uwb_header", "uwb_params"]),
        ("UWBRangingMessage", dw_packet(msg_type=16, payload=ranging_payload()), ["uwb_header", "uwb_params"]),
        ("UWBFooter", dw_packet(), ["uwb_header", "uwb_params", "uwb_payload"]),
    ],
)
def test_missing_section_class(name, data, stored):
    with module_names(**{name: DELETE}):
        err, p = attempt(None, data)
    assert (type(err), str(err)) == (NameError, "name '%s' is not defined" % name)
    assert list(vars(p)) == stored


def test_only_the_payload_class_taken_is_looked_up():
    with module_names(UWBRangingMessage=DELETE):
        assert type(ZRDWPacket(None, dw_packet(msg_type=15)).uwb_payload) is UWBRawMessage
    with module_names(UWBRawMessage=DELETE):
        p = ZRDWPacket(None, dw_packet(msg_type=16, payload=ranging_payload([R1])))
        assert type(p.uwb_payload) is UWBRangingMessage


def test_rebound_section_classes_are_used():
    class Params(UWBParams):
        pass

    def footer(data):
        return ("footer", data)

    with module_names(UWBParams=Params, UWBFooter=footer, UWBRawMessage=list):
        p = ZRDWPacket(None, dw_packet(payload=b"ab", fcs=0x0102))
    assert type(p.uwb_params) is Params
    assert p.uwb_footer == ("footer", b"\x02\x01")
    assert p.uwb_payload == [ord("a"), ord("b")]
    assert type(ZRDWPacket(None, dw_packet()).uwb_params) is UWBParams


def test_every_module_instance_sees_its_names_rebound():
    # More instances alive than the interpreter has dict watchers to give
    # (3.14 on, where a watcher tells a module that its namespace changed).
    modules = [fresh_module() for _ in range(10)]
    data = dw_packet(src_addr=0x0105)
    for module in modules:
        original = module.UWBParams

        class Params(original):
            pass

        types = [type(module.ZRDWPacket(None, data).uwb_params)]
        module.UWBParams = Params
        types.append(type(module.ZRDWPacket(None, data).uwb_params))
        module.UWBParams = original
        types.append(type(module.ZRDWPacket(None, data).uwb_params))
        assert types == [original, Params, original]


@pytest.mark.skipif(sys.version_info < (3, 14), reason="module namespaces are watched from 3.14 on")
def test_module_instances_leave_dict_watchers_to_others():
    # An interpreter has six dict watchers for all of its extensions: the
    # module's instances share one.
    callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.py_object)
    callback = callback_type(lambda *args: 0)
    add, clear = ctypes.pythonapi.PyDict_AddWatcher, ctypes.pythonapi.PyDict_ClearWatcher
    add.argtypes, clear.argtypes = [callback_type], [ctypes.c_int]
    modules = [fresh_module() for _ in range(8)]
    taken = []
    try:
        for _ in range(4):
            taken.append(add(callback))
    finally:
        for watcher in taken:
            clear(watcher)
    assert len(taken) == 4
    assert all(type(module.ZRDWPacket(None, dw_packet()).uwb_params) is module.UWBParams for module in modules)


# -- order of steps -------------------------------------------------------------


class Verdict:
    def __init__(self, log, value):
        self.log, self.value = log, value

    def __bool__(self):
        self.log.append(("bool", self.value))
        return self.value


def _order_setup(log, type_is_ranging):
    class Tape(bytes):
        def __getitem__(self, key):
            # the cut is made with the class attribute itself, no new slice
            assert any(key is v for v in vars(ZRDWPacket).values())
            log.append(("cut", key.start, key.stop))
            return bytes.__getitem__(self, key)

    class MessageType:
        def __eq__(self, other):
            log.append(("type ==", other))
            return Verdict(log, type_is_ranging)

    class Ranging:
        def __eq__(self, other):
            log.append(("ranging ==", other))
            return NotImplemented

        def __repr__(self):
            return "RANGING"

    ranging = Ranging()

    class Params:
        def __init__(self, data):
            log.append(("UWBParams", bytes(data)))
            self.type = MessageType()

        def __getattribute__(self, name):
            if name == "type":
                log.append(("get params.type",))
            return object.__getattribute__(self, name)

    def section(name):
        def make(data):
            log.append((name, bytes(data)))
            return name

        return make

    class Watched(ZRDWPacket):
        _MESSAGE_TYPE_RANGING = ranging

        def __getattribute__(self, name):
            if not name.startswith("__"):
                log.append(("get", name))
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            log.append(("set", name))
            object.__setattr__(self, name, value)

    names = dict(
        UWBHeader=section("UWBHeader"),
        UWBParams=Params,
        UWBRawMessage=section("UWBRawMessage"),
        UWBRangingMessage=section("UWBRangingMessage"),
        UWBFooter=section("UWBFooter"),
    )
    return Tape, Watched, names, ranging


@pytest.mark.parametrize("ranging", [False, True])
def test_order_of_steps(ranging):
    log = []
    Tape, Watched, names, ranging_const = _order_setup(log, ranging)
    data = DISTINCT[:42]
    callback = object()
    with module_names(**names):
        p = Watched(object(), Tape(data), callback)
    payload_class = "UWBRangingMessage" if ranging else "UWBRawMessage"
    assert log == [
        ("get", "_UWB_HEADER_SLICE"),
        ("cut", 19, 28),
        ("UWBHeader", data[19:28]),
        ("set", "uwb_header"),
        ("get", "_UWB_PARAMS_SLICE"),
        ("cut", 28, 37),
        ("UWBParams", data[28:37]),
        ("set", "uwb_params"),
        ("get", "_UWB_PAYLOAD_SLICE"),
        ("cut", 37, -2),
        ("get", "uwb_params"),
        ("get params.type",),
        ("get", "_MESSAGE_TYPE_RANGING"),
        ("type ==", ranging_const),
        ("bool", ranging),
        (payload_class, data[37:40]),
        ("set", "uwb_payload"),
        ("get", "_UWB_FOOTER_SLICE"),
        ("cut", -2, None),
        ("UWBFooter", data[40:42]),
        ("set", "uwb_footer"),
        ("set", "callback_handle"),
    ]
    assert object.__getattribute__(p, "callback_handle") is callback


def test_truth_of_the_comparison_can_fail():
    class Odd:
        def __eq__(self, other):
            return self

        def __bool__(self):
            raise ZeroDivisionError("truth")

    class Params(UWBParams):
        def __init__(self, data):
            UWBParams.__init__(self, data)
            self.type = Odd()

    with module_names(UWBParams=Params):
        err, p = attempt(None, dw_packet())
    assert type(err) is ZeroDivisionError
    assert list(vars(p)) == ["uwb_header", "uwb_params"]


# -- repeated initialisation and what a failure leaves -------------------------


def test_reinitialisation_replaces_attributes_one_by_one():
    first_cb, second_cb = object(), object()
    p = ZRDWPacket(None, dw_packet(src_addr=1, msg_type=2, payload=b"one", fcs=3), first_cb)
    old = dict(vars(p))
    assert p.__init__(None, dw_packet(src_addr=4, msg_type=5, payload=b"two!", fcs=6), second_cb) is None
    assert (p.addr, p.message_type, p.uwb_payload.message, p.uwb_footer.fcs) == (4, 5, b"two!", 6)
    assert p.callback_handle is second_cb
    assert all(vars(p)[k] is not old[k] for k in ATTRS)
    # a failing one replaces what it reached and keeps the rest
    old = dict(vars(p))
    err, _ = attempt(None, DISTINCT[:30], obj=p)
    assert type(err) is AssertionError
    assert vars(p)["uwb_header"] is not old["uwb_header"]
    assert p.uwb_header.src_addr == DISTINCT[26] | DISTINCT[27] << 8
    assert all(vars(p)[k] is old[k] for k in ATTRS[1:])


def test_failed_construction_returns_no_object():
    made = []

    class Tracked(ZRDWPacket):
        def __init__(self, *args):
            made.append(self)
            ZRDWPacket.__init__(self, *args)

    with pytest.raises(AssertionError):
        Tracked(None, bytes(30))
    assert list(vars(made[0])) == ["uwb_header"]


# -- header and callback ---------------------------------------------------------


class Untouchable:
    """Fails on every use besides identity."""

    def _fail(self, *args, **kwargs):
        raise RuntimeError("touched")

    __getattr__ = __eq__ = __ne__ = __bool__ = __len__ = __call__ = __hash__ = _fail
    __getitem__ = __iter__ = __index__ = __int__ = __repr__ = __str__ = _fail


def test_header_is_never_used_or_kept():
    data = dw_packet(src_addr=7)
    reference = snapshot(ZRDWPacket(None, data))
    for header in (5, "text", Header(frame_header()), Untouchable()):
        assert snapshot(ZRDWPacket(header, data)) == reference
    header = Untouchable()
    ref = weakref.ref(header)
    p = ZRDWPacket(header, data)
    del header
    assert ref() is None
    assert p.addr == 7


def test_callback_is_stored_and_never_called():
    cb = Untouchable()
    p = ZRDWPacket(None, dw_packet(), cb)
    assert p.callback_handle is cb
    p = ZRDWPacket(None, dw_packet(), callback=print)
    assert p.callback_handle is print
    assert ZRDWPacket(None, dw_packet()).callback_handle is None
    assert ZRDWPacket(None, dw_packet(), None).callback_handle is None


def test_header_and_callback_by_keyword_in_any_order():
    data = dw_packet(src_addr=9, payload=b"k")
    cb = object()
    reference = snapshot(ZRDWPacket(None, data, cb))
    for p in (
        ZRDWPacket(header=None, bytes=data, callback=cb),
        ZRDWPacket(callback=cb, bytes=data, header=None),
        ZRDWPacket(bytes=data, callback=cb, header=None),
        ZRDWPacket(None, data, callback=cb),
    ):
        assert snapshot(p) == reference and p.callback_handle is cb


# -- class attributes read through the instance ------------------------------------


def test_subclass_slices():
    class Moved(ZRDWPacket):
        _UWB_HEADER_SLICE = slice(0, 9)
        _UWB_FOOTER_SLICE = slice(0, 2)
        _UWB_PAYLOAD_SLICE = slice(37, None)

    data = dw_packet(payload=b"pq", fcs=0x0102)
    p = Moved(None, data)
    assert p.addr == int.from_bytes(data[7:9], "little")
    assert p.uwb_footer.fcs == int.from_bytes(data[:2], "little")
    assert p.uwb_payload.message == b"pq\x02\x01"


def test_instance_slice_attributes():
    p = blank()
    p._UWB_PARAMS_SLICE = slice(19, 28)  # the UWB header bytes as parameters
    data = dw_packet(src_addr=0x4142)
    p.__init__(None, data)
    assert p.message_type == 0x41
    assert ZRDWPacket(None, data).message_type == 1


def test_subclass_ranging_message_type():
    class Typed(ZRDWPacket):
        _MESSAGE_TYPE_RANGING = 7

    ranging = dw_packet(msg_type=7, payload=ranging_payload([R1]))
    p = Typed(None, ranging)
    assert type(p.uwb_payload) is UWBRangingMessage and len(p.reports) == 1
    assert type(ZRDWPacket(None, ranging).uwb_payload) is UWBRawMessage
    sixteen = dw_packet(msg_type=16, payload=ranging_payload([R1]))
    assert type(Typed(None, sixteen).uwb_payload) is UWBRawMessage


@pytest.mark.parametrize(
    "name,stored",
    [
        ("_UWB_HEADER_SLICE", []),
        ("_UWB_PARAMS_SLICE", ["uwb_header"]),
        ("_UWB_PAYLOAD_SLICE", ["uwb_header", "uwb_params"]),
        ("_MESSAGE_TYPE_RANGING", ["uwb_header", "uwb_params"]),
        ("_UWB_FOOTER_SLICE", ["uwb_header", "uwb_params", "uwb_payload"]),
    ],
)
def test_missing_class_attribute(name, stored):
    module = fresh_module()
    delattr(module.ZRDWPacket, name)
    err, p = attempt(None, dw_packet(), cls=module.ZRDWPacket)
    assert (type(err), str(err)) == (AttributeError, "'ZRDWPacket' object has no attribute '%s'" % name)
    assert list(vars(p)) == stored


# -- properties -------------------------------------------------------------------


def test_properties_follow_reassignment():
    p = ZRDWPacket(None, dw_packet(src_addr=1, msg_type=16, payload=ranging_payload([R1])))
    p.uwb_header = UWBHeader(bytes(7) + b"\x02\x00")
    p.uwb_params = UWBParams(bytes(8) + b"\x09")
    new_reports = []
    p.uwb_payload = UWBRangingMessage(ranging_payload())
    p.uwb_payload.reports = new_reports
    assert (p.addr, p.message_type) == (2, 9)
    assert p.reports is new_reports
    p.uwb_header.src_addr = "anything"
    assert p.addr == "anything"


def test_properties_without_sections():
    p = blank()
    for name, missing in [("addr", "uwb_header"), ("reports", "uwb_payload"), ("message_type", "uwb_params")]:
        with pytest.raises(AttributeError) as info:
            getattr(p, name)
        assert str(info.value) == "'ZRDWPacket' object has no attribute '%s'" % missing
    p.uwb_header = object()
    with pytest.raises(AttributeError) as info:
        p.addr
    assert str(info.value) == "'object' object has no attribute 'src_addr'"


def test_properties_are_read_only():
    names = ("addr", "reports", "message_type")
    reference = type("ZRDWPacket", (), {n: property(lambda self: None) for n in names})()
    p = ZRDWPacket(None, dw_packet())
    for name in names:
        with pytest.raises(AttributeError) as info:
            setattr(p, name, 1)
        assert (type(info.value), str(info.value)) == interpreter_error(lambda: setattr(reference, name, 1))
        with pytest.raises(AttributeError) as info:
            delattr(p, name)
        assert (type(info.value), str(info.value)) == interpreter_error(lambda: delattr(reference, name))
    assert "addr" not in vars(p)


def test_frame_header_and_sub_header_are_left_to_the_caller():
    data = dw_packet(header=frame_header(b"HB", 0x0102), sub=bytes(range(50, 60)))
    with module_names(Header=DELETE, SubHeader=DELETE):
        p = ZRDWPacket(None, data)
    assert list(vars(p)) == ATTRS
    h = Header(data[:9])
    s = zr_packets.SubHeader(data[ZRDWPacket._SUB_HEADER_SLICE])
    assert (h.type, h.packet_len) == ("HB", 0x0102)
    assert (s.scramble, s.rssi, s.ts8) == (50, 51, 59)


# -- code that reaches the packet under construction ----------------------------
#
# Any code that runs while a packet is built can find it through the garbage
# collector and set attributes on it; what it sets must take effect exactly as
# in the pure-Python model.


@contextlib.contextmanager
def rebound(impl, **names):
    saved = {name: getattr(impl, name) for name in names}
    for name, value in names.items():
        setattr(impl, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(impl, name, value)


def under_construction(cls):
    """The instances of cls whose constructor has not finished."""
    return [o for o in gc.get_objects() if isinstance(o, cls) and not hasattr(o, "callback_handle")]


def _set_on_packet(impl, **attrs):
    for packet in under_construction(impl.ZRDWPacket):
        for name, value in attrs.items():
            setattr(packet, name, value)


def _header_that_sets(impl, **attrs):
    class Reaching(impl.UWBHeader):
        def __init__(self, data):
            super().__init__(data)
            _set_on_packet(impl, **attrs)

    return {"UWBHeader": Reaching}


def _footer_that_sets(impl, **attrs):
    class Reaching(impl.UWBFooter):
        def __init__(self, data):
            _set_on_packet(impl, **attrs)
            super().__init__(data)

    return {"UWBFooter": Reaching}


def _report_that_rebinds(impl):
    class Probe(impl.UWBRangingMessage):
        pass

    class Rebinding(impl.UWBRangingReport):
        def __init__(self, data):
            super().__init__(data)
            for message in gc.get_objects():
                if type(message) is Probe and message.reports[0] is None:
                    message.reports = ["first", "second", "third"]

    return {"UWBRangingMessage": Probe, "UWBRangingReport": Rebinding}


def _input_that_sets(impl, **attrs):
    class Reaching(bytes):
        def __getitem__(self, key):
            _set_on_packet(impl, **attrs)
            return bytes(self)[key]

    return Reaching


def _built(packet):
    payload = packet.uwb_payload
    reports = getattr(payload, "reports", None)
    return {
        "payload": type(payload).__name__,
        "payload_bytes": getattr(payload, "message", None),
        "reports": None if reports is None else [getattr(r, "addr", r) for r in reports],
        "fcs": packet.uwb_footer.fcs,
        "shadowed": sorted(k for k in vars(packet) if k.startswith("_")),
    }


RANGING = dw_packet(msg_type=16, payload=ranging_payload([report(addr=0x1234), report(addr=0x1235)]), fcs=0xABCD)

REACHING = [
    ("header sets the payload slice", lambda impl: (_header_that_sets(impl, _UWB_PAYLOAD_SLICE=slice(0, 4)), bytes)),
    (
        "header sets a raw payload",
        lambda impl: (_header_that_sets(impl, _UWB_PAYLOAD_SLICE=slice(0, 4), _MESSAGE_TYPE_RANGING=1), bytes),
    ),
    ("header sets the ranging type", lambda impl: (_header_that_sets(impl, _MESSAGE_TYPE_RANGING=99), bytes)),
    ("header sets the footer slice", lambda impl: (_header_that_sets(impl, _UWB_FOOTER_SLICE=slice(0, 2)), bytes)),
    (
        "footer sets the footer slice too late",
        lambda impl: (_footer_that_sets(impl, _UWB_FOOTER_SLICE=slice(0, 2)), bytes),
    ),
    ("report rebinds reports", lambda impl: (_report_that_rebinds(impl), bytes)),
    (
        "input's __getitem__ sets the slices",
        lambda impl: ({}, _input_that_sets(impl, _UWB_PARAMS_SLICE=slice(19, 28), _MESSAGE_TYPE_RANGING=1)),
    ),
]


@pytest.mark.parametrize("make", [m for _, m in REACHING], ids=[n for n, _ in REACHING])
def test_code_that_reaches_the_packet_through_the_collector(make):
    outcomes = []
    for impl in (zr_packets, model):
        names, wrap = make(impl)
        with rebound(impl, **names):
            try:
                outcomes.append(_built(impl.ZRDWPacket(None, wrap(RANGING))))
            except Exception as exc:
                outcomes.append((type(exc), str(exc)))
    assert outcomes[0] == outcomes[1]


def _params_type_through_get(impl, armed):
    """UWBParams with no `type` of its own and a class attribute with __get__
    and no __set__, which the read of params.type runs."""

    class Getter:
        def __get__(self, obj, cls):
            if armed:
                armed.clear()
                _set_on_packet(impl, _UWB_FOOTER_SLICE=slice(0, 2))
            return 16

    class Params(impl.UWBParams):
        __init__ = impl.BasePacket.__init__  # stores _len, and no type
        type = Getter()

    return {"UWBParams": Params}


def _namespace_key_compared(impl, armed):
    """A message class whose namespace holds a str subclass with the hash of
    "reports": the interpreter's look-up inside the store of `reports` runs its
    __eq__ once its type cache was emptied, whatever the module's own cache
    knows, and the __eq__ sets the count to 0 before the reports are built."""

    class Key(str):
        def __hash__(self):
            return hash("reports")

        def __eq__(self, other):
            if armed:
                armed.clear()
                for message in gc.get_objects():
                    if type(message) is Probe and "reports" not in vars(message):
                        message.cnt = 0
            return False

    Probe = type("Probe", (impl.UWBRangingMessage,), {Key("other"): None})
    return {"UWBRangingMessage": Probe}


CODE_THE_INTERPRETER_RUNS = {
    "a descriptor's __get__ in the read of params.type": (_params_type_through_get, "fcs", 0x5A40),
    "a namespace key's __eq__ in the store of reports": (_namespace_key_compared, "reports", [None, None]),
}


@pytest.mark.parametrize("make, field, expected", CODE_THE_INTERPRETER_RUNS.values(), ids=CODE_THE_INTERPRETER_RUNS)
def test_code_that_the_interpreter_runs_inside_a_read_or_store_ends_the_shortcuts(make, field, expected):
    # The module's caches are warm and the interpreter's own is empty, so that
    # the code runs inside the interpreter's call and nowhere else.  The
    # model runs cold: once specialized, its own store would skip the look-up.
    outcomes = []
    for impl in (zr_packets, model):
        armed = []
        with rebound(impl, **make(impl, armed)):
            if impl is zr_packets:
                # A miss of the module's cache ends the shortcuts, and with them
                # the look-ups that would fill it: each run fills a little more.
                for _ in range(50):
                    impl.ZRDWPacket(None, RANGING)
            armed.append(True)
            clear_type_cache()
            outcomes.append(_built(impl.ZRDWPacket(None, RANGING)))
            assert not armed  # the code ran
    assert outcomes[0] == outcomes[1]
    assert outcomes[1][field] == expected


def test_a_finalizer_run_by_a_collection_reaches_the_packet():
    """A collection during an allocation runs a finalizer that finds the packet.

    Up to 3.11 the collection runs inside the allocation that starts it, so the
    finalizer runs while the packet is being built; from 3.12 on it waits for
    the evaluation loop, which the module's own code does not enter.  Whenever
    it ran before the footer was cut, the footer follows the slice it set.
    """

    class Probe(ZRDWPacket):
        pass

    found = []

    class Trap:
        def __init__(self, left):
            self.cycle, self.left = self, left

        def __del__(self):
            packets = [o for o in gc.get_objects() if type(o) is Probe and not hasattr(o, "callback_handle")]
            if packets:
                packets[0]._UWB_FOOTER_SLICE = slice(0, 2)
                found.append(not hasattr(packets[0], "uwb_footer"))
            elif self.left:
                Trap(self.left - 1)  # the next collection, until the packet exists

    threshold = gc.get_threshold()
    Trap(20)
    gc.set_threshold(1)
    try:
        p = Probe(None, RANGING)
    finally:
        gc.set_threshold(*threshold)
    if sys.version_info < (3, 12):
        assert found == [True]
    assert p.uwb_footer.fcs == (int.from_bytes(RANGING[0:2], "little") if found == [True] else 0xABCD)


def test_small_field_values_are_the_objects_int_from_bytes_makes():
    # Up to 3.10 int.from_bytes makes a new int even for a small value, which
    # the interpreter otherwise shares; from 3.11 on it shares it as well.
    def shared(data, value):
        return int.from_bytes(data, "little") is int(str(value))

    p = ZRDWPacket(None, dw_packet(src_addr=7, fcs=0))
    assert (p.addr is int("7")) == shared(b"\x07\x00", 7)
    assert (p.uwb_footer.fcs is int("0")) == shared(b"\x00\x00", 0)


# Fields of one, two, three and more significant bytes: int.from_bytes sizes
# an int by its significant bytes, PyLong_FromLong by a whole PyLongObject.
@pytest.mark.parametrize(
    "name, args",
    [
        ("UWBHeader", (bytes(7) + (0x1234).to_bytes(2, "little"),)),
        ("UWBFooter", ((0xFFFF).to_bytes(2, "little"),)),
        ("UWBRangingReport", (report(flags=1, addr=300, ts=0x1_0000, dist=0xFFFF),)),
        ("UWBRangingReport", (report(addr=7, ts=0x12_3456_7890, dist=999),)),
        ("ZRDWPacket", (None, dw_packet(0x0105, 16, ranging_payload([report(1, 0x1200, 77, 1000)] * 2), 0x0102))),
    ],
)
def test_kept_objects_take_the_memory_of_the_pure_python_ones(name, args):
    def traced(cls, count):
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            kept = [cls(*args) for _ in range(count)]
            return tracemalloc.get_traced_memory()[0] - before, kept
        finally:
            tracemalloc.stop()

    def per_object(cls):
        traced(cls, 50)  # the sizes of the instances' inline attribute values settle first
        # the memory that 100 more kept objects take: what a first call
        # allocates once (frames, caches) cancels out
        return traced(cls, 200)[0] - traced(cls, 100)[0]

    # Classes of their own: other tests leave instances of the shared ones
    # with attributes that the classes' shared keys no longer hold.
    pure_spec = importlib.util.spec_from_file_location("model_copy", model.__file__)
    pure = importlib.util.module_from_spec(pure_spec)
    pure_spec.loader.exec_module(pure)
    assert per_object(getattr(fresh_module(), name)) == per_object(getattr(pure, name))
