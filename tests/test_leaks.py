"""Reference leaks: every path, repeated, leaves the number of allocated blocks flat."""

import gc
import sys
import textwrap

import pytest

import zr_packets as zr
from _driver_hostile import restored

ROUNDS = 3
REPEAT = 4000
SLACK = 40  # blocks; a leak of one object per call shows as thousands

REPORT = bytes([0x01, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x01, 0xE8, 0x03])
PAYLOAD = bytes(18) + b"\x02" + REPORT + REPORT
HEADER = b"@ZR@DW\x34\x12\x00"


def packet(payload=PAYLOAD, mtype=16):
    return HEADER + bytes(range(10)) + bytes(7) + b"\x05\x01" + bytes(8) + bytes([mtype]) + payload + b"\xcd\xab"


RANGING = packet()
RAW = packet(b"raw payload", mtype=1)
CALLBACK = object()


def growth(fn):
    """Smallest growth of allocated blocks over ``ROUNDS`` runs of ``REPEAT`` calls."""
    for _ in range(200):
        fn()
    results = []
    for _ in range(ROUNDS):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(REPEAT):
            fn()
        gc.collect()
        results.append(sys.getallocatedblocks() - before)
    return min(results)


def raising(exc_type, fn):
    def call():
        try:
            fn()
        except exc_type:
            pass
        else:
            raise AssertionError(f"{exc_type.__name__} not raised")

    return call


def use_properties():
    pkt = zr.ZRDWPacket(None, RANGING, CALLBACK)
    return pkt.addr, pkt.reports, pkt.message_type, len(pkt.uwb_header)


def reinit_partial():
    pkt = zr.ZRDWPacket(None, RAW)
    try:
        pkt.__init__(None, RAW[:30])
    except AssertionError:
        pass


def anchor():
    msg = zr.UWBRangingMessage(PAYLOAD)
    msg.flags = 3
    return msg.is_anchor()


class Unsliceable:
    def __len__(self):
        return 9


def packet_in_a_cycle():
    pkt = zr.ZRDWPacket(None, RAW)
    pkt.callback_handle = pkt


def callback_in_a_cycle():
    holder = []
    holder.append(zr.ZRDWPacket(None, RANGING, holder))


MAIN_PATHS = {
    "packet that refers to itself": packet_in_a_cycle,
    "packet whose callback refers to it": callback_in_a_cycle,
    "ranging packet": lambda: zr.ZRDWPacket(None, RANGING, CALLBACK),
    "ranging packet from a bytearray": lambda: zr.ZRDWPacket(None, bytearray(RANGING)),
    "raw packet by keyword": lambda: zr.ZRDWPacket(header=None, bytes=RAW),
    "properties": use_properties,
    "header": lambda: zr.Header(HEADER),
    "sub-header": lambda: zr.SubHeader(bytes(range(10))),
    "sub-header from a list": lambda: zr.SubHeader([2**70] * 10),
    "uwb header": lambda: zr.UWBHeader(bytes(9)),
    "uwb params": lambda: zr.UWBParams(bytes(9)),
    "uwb footer": lambda: zr.UWBFooter(b"\x01\x02"),
    "raw message": lambda: zr.UWBRawMessage(b"abc"),
    "ranging report": lambda: zr.UWBRangingReport(REPORT),
    "ranging message": lambda: zr.UWBRangingMessage(PAYLOAD),
    "is_anchor": anchor,
    "base packet": lambda: len(zr.BasePacket(5)),
    "repeated init that fails midway": reinit_partial,
}

ERROR_PATHS = {
    "no argument": (TypeError, lambda: zr.Header()),
    "too many arguments": (TypeError, lambda: zr.Header(HEADER, 1)),
    "unexpected keyword": (TypeError, lambda: zr.UWBHeader(bytes(9), size=1)),
    "multiple values": (TypeError, lambda: zr.BasePacket(1, length=2)),
    "packet too few": (TypeError, lambda: zr.ZRDWPacket(RAW)),
    "packet too many": (TypeError, lambda: zr.ZRDWPacket(None, RAW, None, None)),
    "packet missing bytes": (TypeError, lambda: zr.ZRDWPacket(header=None, callback=1)),
    "one-argument with keyword": (TypeError, lambda: zr.UWBRangingMessage(PAYLOAD).is_anchor(x=1)),
    "one-argument with extra": (TypeError, lambda: zr.UWBRangingMessage(PAYLOAD).is_anchor(1)),
    "header length": (AssertionError, lambda: zr.Header(HEADER + b"x")),
    "header magic": (AssertionError, lambda: zr.Header(b"@zr@DW\x00\x00\x00")),
    "header type": (AssertionError, lambda: zr.Header(b"@ZR@XX\x00\x00\x00")),
    "header not ascii": (UnicodeDecodeError, lambda: zr.Header(b"@ZR\x80DW\x00\x00\x00")),
    "header from a str": (AttributeError, lambda: zr.Header("@ZR@DW123")),
    "unsliceable": (TypeError, lambda: zr.UWBHeader(Unsliceable())),
    "no length": (TypeError, lambda: zr.UWBFooter(5)),
    "sub-header item": (ValueError, lambda: zr.SubHeader("01234x6789")),
    "packet short": (AssertionError, lambda: zr.ZRDWPacket(None, RAW[:30])),
    "packet not subscriptable": (TypeError, lambda: zr.ZRDWPacket(None, 5)),
    "ranging payload without count": (IndexError, lambda: zr.ZRDWPacket(None, packet(bytes(5)))),
    "ranging report short": (AssertionError, lambda: zr.UWBRangingMessage(PAYLOAD[:-3])),
    # A count that fits Py_ssize_t but not in memory, and one past Py_ssize_t.
    "ranging count too big for memory": (MemoryError, lambda: zr.UWBRangingMessage([0] * 18 + [sys.maxsize // 2 + 1])),
    "ranging count overflow": (OverflowError, lambda: zr.UWBRangingMessage([0] * 18 + [sys.maxsize + 1])),
    "reports of a raw packet": (AttributeError, lambda: zr.ZRDWPacket(None, RAW).reports),
    "addr of an empty packet": (AttributeError, lambda: zr.ZRDWPacket.__new__(zr.ZRDWPacket).addr),
    "set a property": (AttributeError, lambda: setattr(zr.ZRDWPacket(None, RAW), "addr", 1)),
    "len of a str length": (TypeError, lambda: len(zr.BasePacket("x"))),
    "len without _len": (AttributeError, lambda: len(zr.BasePacket.__new__(zr.BasePacket))),
}


@pytest.mark.parametrize("name", sorted(MAIN_PATHS))
def test_main_paths_do_not_leak(name):
    assert growth(MAIN_PATHS[name]) <= SLACK


@pytest.mark.parametrize("name", sorted(ERROR_PATHS))
def test_error_paths_do_not_leak(name):
    exc_type, fn = ERROR_PATHS[name]
    assert growth(raising(exc_type, fn)) <= SLACK


@pytest.fixture
def without(request):
    """Remove a module name for the test; put it back afterwards."""
    name = request.param
    with restored(vars(zr)):
        delattr(zr, name)
        yield name


@pytest.mark.parametrize(
    "without, fn",
    [
        ("UWBHeader", lambda: zr.ZRDWPacket(None, RAW)),
        ("UWBRawMessage", lambda: zr.ZRDWPacket(None, RAW)),
        ("UWBFooter", lambda: zr.ZRDWPacket(None, RANGING)),
        ("UWBRangingReport", lambda: zr.UWBRangingMessage(PAYLOAD)),
        ("TYPE_DW", lambda: zr.Header(HEADER)),
    ],
    indirect=["without"],
)
def test_name_errors_do_not_leak(without, fn):
    assert growth(raising(NameError, fn)) <= SLACK


def test_rebound_names_do_not_leak():
    class Report(zr.UWBRangingReport):
        pass

    saved = zr.UWBRangingReport

    def swap():
        zr.UWBRangingReport = Report if zr.UWBRangingReport is saved else saved
        zr.UWBRangingMessage(PAYLOAD)

    with restored(vars(zr)):
        assert growth(swap) <= SLACK


def test_paths_with_assertions_disabled_do_not_leak(optimized):
    grown = optimized(
        textwrap.dedent(f"""
        import gc
        zr = zr_packets
        def growth(fn):
            for _ in range(200):
                fn()
            results = []
            for _ in range({ROUNDS}):
                gc.collect()
                before = sys.getallocatedblocks()
                for _ in range({REPEAT}):
                    fn()
                gc.collect()
                results.append(sys.getallocatedblocks() - before)
            return min(results)
        def quiet(exc_type, fn):
            def call():
                try:
                    fn()
                except exc_type:
                    pass
                else:
                    raise RuntimeError("not raised")
            return call
        raw = {RAW!r}
        cases = {{
            "header of nothing": lambda: zr.Header(b""),
            "long footer": lambda: zr.UWBFooter(bytes(12)),
            "long uwb header": lambda: zr.UWBHeader(bytes(20)),
            "short report": lambda: zr.UWBRangingReport(bytes(4)),
            "short packet": quiet(IndexError, lambda: zr.ZRDWPacket(None, raw[:27])),
            "short params": quiet(IndexError, lambda: zr.UWBParams(bytes(8))),
            "short sub-header": quiet(IndexError, lambda: zr.SubHeader(bytes(9))),
            "empty report": quiet(IndexError, lambda: zr.UWBRangingReport(b"")),
            "unsliceable int": quiet(TypeError, lambda: zr.Header(5)),
            "bad type in any mode": quiet(UnicodeDecodeError,
                                          lambda: zr.Header(b"@ZR@\\xffW\\x00\\x00\\x00")),
        }}
        print(json.dumps({{name: growth(fn) for name, fn in cases.items()}}))
    """)
    )
    assert {name: n for name, n in grown.items() if n > SLACK} == {}
