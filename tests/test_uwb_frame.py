"""UWBHeader, UWBParams, UWBFooter, UWBRawMessage, UWBRangingReport and
UWBRangingMessage, each on its own."""

import collections

import pytest

import zr_packets
from packets import DELETE, attempt, blank, interpreter_error, module_names, ranging_payload, report
from zr_packets import (
    UWBFooter,
    UWBHeader,
    UWBParams,
    UWBRangingMessage,
    UWBRangingReport,
    UWBRawMessage,
)


class Tape(bytes):
    """Section bytes that record len(), items and slices into ``Tape.log``."""

    log = []

    def __len__(self):
        Tape.log.append("len")
        return bytes.__len__(self)

    def __getitem__(self, key):
        if isinstance(key, slice):
            Tape.log.append(("slice", key.start, key.stop, key.step))
        else:
            Tape.log.append(("item", key))
        return bytes.__getitem__(self, key)


def watched(cls):
    """A subclass that records every attribute assignment into ``Tape.log``."""

    class Watched(cls):
        def __setattr__(self, name, value):
            Tape.log.append(("set", name, value))
            object.__setattr__(self, name, value)

    return Watched


@pytest.fixture
def tape():
    Tape.log = []
    yield Tape.log
    Tape.log = []


HEAD = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99])


# -- UWBHeader, UWBParams, UWBFooter --------------------------------------------

FIXED_GOOD = [
    (UWBHeader, HEAD[:7] + b"\x34\x12", "src_addr", 4660),
    (UWBHeader, bytes(7) + b"\x34\x12", "src_addr", 4660),
    (UWBHeader, b"\xff" * 9, "src_addr", 65535),
    (UWBHeader, bytes(9), "src_addr", 0),
    (UWBParams, HEAD[:8] + b"\x10", "type", 16),
    (UWBParams, bytes(8) + b"\xff", "type", 255),
    (UWBParams, b"\xff" * 8 + b"\x00", "type", 0),
    (UWBFooter, b"\xcd\xab", "fcs", 43981),
    (UWBFooter, b"\xff\xff", "fcs", 65535),
    (UWBFooter, b"\x00\x00", "fcs", 0),
]


@pytest.mark.parametrize("cls,data,field,value", FIXED_GOOD)
@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_fixed_sections(cls, data, field, value, kind):
    for obj in (cls(kind(data)), cls(bytes=kind(data))):
        assert list(vars(obj)) == ["_len", field]
        assert getattr(obj, field) == value and type(getattr(obj, field)) is int
        assert len(obj) == len(data)


@pytest.mark.parametrize(
    "cls,size",
    [
        (UWBHeader, 8),
        (UWBHeader, 10),
        (UWBParams, 8),
        (UWBParams, 10),
        (UWBFooter, 1),
        (UWBFooter, 3),
        (UWBFooter, 0),
        (UWBHeader, 0),
    ],
)
def test_fixed_sections_wrong_length(cls, size):
    err, left = attempt(cls, bytes(size))
    assert type(err) is AssertionError and err.args == ()
    assert left == {}


def test_fixed_sections_take_only_their_field(tape):
    watched(UWBHeader)(Tape(HEAD))
    watched(UWBParams)(Tape(HEAD))
    watched(UWBFooter)(Tape(b"\x01\x02"))
    assert tape == [
        "len",
        ("set", "_len", 9),
        ("slice", 7, None, None),
        ("set", "src_addr", 0x9988),
        "len",
        ("set", "_len", 9),
        ("item", 8),
        ("set", "type", 0x99),
        # the footer decodes the object itself: no item, no slice
        "len",
        ("set", "_len", 2),
        ("set", "fcs", 0x0201),
    ]


class Unsliceable:
    def __len__(self):
        return 9


def test_fixed_sections_other_inputs():
    # lists and tuples work with int.from_bytes and int()
    assert UWBHeader([0] * 7 + [0x34, 0x12]).src_addr == 4660
    assert UWBParams((0,) * 8 + (2.7,)).type == 2
    assert UWBParams("000000009").type == 9
    big = 2**90
    assert UWBParams([0] * 8 + [big]).type is big
    assert UWBFooter((0xCD, 0xAB)).fcs == 43981
    assert UWBFooter([1, 0]).fcs == 1
    # errors of the conversions, unchanged
    for cls, data, reference in [
        (UWBHeader, "abcdefghi", lambda: int.from_bytes("hi", byteorder="little")),
        (UWBHeader, [0] * 7 + [300, 0], lambda: int.from_bytes([300, 0], byteorder="little")),
        (UWBFooter, "ab", lambda: int.from_bytes("ab", byteorder="little")),
        (UWBParams, "00000000x", lambda: int("x")),
        (UWBParams, [0] * 8 + [None], lambda: int(None)),
    ]:
        err, left = attempt(cls, data)
        assert (type(err), str(err)) == interpreter_error(reference), cls
        assert left == {"_len": len(data)}
    # the UWB header slices through the mapping subscript only
    for data, name in [(Unsliceable(), "Unsliceable"), (collections.deque(range(9)), "collections.deque")]:
        err, left = attempt(UWBHeader, data)
        assert (type(err), str(err)) == (TypeError, "'%s' object is unsliceable" % name)
        assert left == {"_len": 9}
    # a type without a length fails in the length check
    for cls in (UWBHeader, UWBParams, UWBFooter):
        err, left = attempt(cls, 12)
        assert (type(err), str(err)) == (TypeError, "object of type 'int' has no len()")
        assert left == {}


def test_fixed_sections_subclass_constants():
    class Wide(UWBHeader):
        UWB_HEADER_LENGTH = 10

    w = Wide(bytes(7) + b"\x01\x02\x03")
    assert (w.src_addr, len(w)) == (0x030201, 10)
    assert type(attempt(Wide, bytes(9))[0]) is AssertionError

    class Params(UWBParams):
        UWB_PARAMS_LENGTH = 12

    p = Params(bytes(8) + b"\x05\x06\x07\x08")
    assert (p.type, len(p)) == (5, 12)

    class Footer(UWBFooter):
        UWB_FOOTER_LENGTH = 3

    f = Footer(b"\x01\x02\x03")
    assert (f.fcs, len(f)) == (0x030201, 3)


def test_footer_value_is_taken_at_construction():
    data = bytearray(b"\xcd\xab")
    f = UWBFooter(data)
    data[0] = 0
    assert f.fcs == 43981


# -- UWBRawMessage --------------------------------------------------------------


@pytest.mark.parametrize(
    "data",
    [b"", b"x", bytes(range(40)), bytearray(b"abc"), [1, 2, 3], "text", {1: 2}, (), range(5)],
    ids=["empty", "one", "forty", "bytearray", "list", "str", "dict", "tuple", "range"],
)
def test_raw_message_keeps_the_object(data):
    m = UWBRawMessage(data)
    assert list(vars(m)) == ["_len", "message"]
    assert m.message is data
    assert len(m) == m._len == len(data)
    assert bool(m) is (len(data) > 0)
    assert UWBRawMessage(bytes=data).message is data


def test_raw_message_later_changes():
    data = bytearray(b"abc")
    m = UWBRawMessage(data)
    data.extend(b"defg")
    assert m.message == b"abcdefg" and len(m) == 3


def test_raw_message_takes_only_the_length(tape):
    watched(UWBRawMessage)(Tape(b"12345"))
    assert tape == ["len", ("set", "_len", 5), ("set", "message", b"12345")]


def test_raw_message_without_length():
    for data in (5, None, iter(b"ab")):
        err, left = attempt(UWBRawMessage, data)
        assert (type(err), str(err)) == interpreter_error(lambda: len(data))
        assert left == {}


# -- UWBRangingReport -----------------------------------------------------------

REPORTS = [
    (bytes([0x01, 0x34, 0x12, 0, 0, 0, 0, 0x01, 0xE8, 0x03]), (1, 4660, 2**32, 1000)),
    (b"\xff" * 10, (255, 65535, 2**40 - 1, 65535)),
    (bytes(10), (0, 0, 0, 0)),
    (report(0x80, 0xBEEF, 0x0102030405, 0x0A0B), (0x80, 0xBEEF, 0x0102030405, 0x0A0B)),
]


@pytest.mark.parametrize("data,fields", REPORTS)
@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_ranging_report_fields(data, fields, kind):
    r = UWBRangingReport(kind(data))
    assert list(vars(r)) == ["_len", "flags", "addr", "ts", "dist"]
    assert (r.flags, r.addr, r.ts, r.dist) == fields
    assert len(r) == 10
    assert vars(UWBRangingReport(bytes=kind(data))) == vars(r)


def test_ranging_report_order_of_steps(tape):
    watched(UWBRangingReport)(Tape(report(7, 0x0102, 0x0304050607, 0x0809)))
    assert tape == [
        "len",
        ("set", "_len", 10),
        ("item", 0),
        ("set", "flags", 7),
        ("slice", 1, 3, None),
        ("set", "addr", 0x0102),
        ("slice", 3, 8, None),
        ("set", "ts", 0x0304050607),
        ("slice", 8, None, None),
        ("set", "dist", 0x0809),
    ]


def test_ranging_report_failures():
    for size in (0, 9, 11):
        err, left = attempt(UWBRangingReport, bytes(size))
        assert type(err) is AssertionError and err.args == () and left == {}
    # item access works on a deque, slicing does not
    err, left = attempt(UWBRangingReport, collections.deque(range(10)))
    assert (type(err), str(err)) == (TypeError, "'collections.deque' object is unsliceable")
    assert left == {"_len": 10, "flags": 0}
    # int() of byte 0 and int.from_bytes of the slices
    err, left = attempt(UWBRangingReport, "a123456789")
    assert (type(err), str(err)) == interpreter_error(lambda: int("a"))
    assert left == {"_len": 10}
    err, left = attempt(UWBRangingReport, "0123456789")
    assert (type(err), str(err)) == interpreter_error(lambda: int.from_bytes("12", byteorder="little"))
    assert left == {"_len": 10, "flags": 0}
    lst = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    r = UWBRangingReport(lst)
    assert (r.flags, r.addr, r.ts, r.dist) == (1, 0x0302, 0x0807060504, 0x0A09)


def test_ranging_report_subclass_length():
    class Long(UWBRangingReport):
        RANGING_REPORT_LENGTH = 12

    r = Long(bytes(8) + b"\x01\x02\x03\x04")
    assert (r.dist, len(r)) == (0x04030201, 12)
    assert type(attempt(Long, bytes(10))[0]) is AssertionError


# -- UWBRangingMessage ----------------------------------------------------------

R1 = report(1, 0x1111, 0x0101010101, 100)
R2 = report(2, 0x2222, 0x0202020202, 200)
R3 = report(3, 0x3333, 0x0303030303, 300)
NOISE = bytes(range(0xA0, 0xB2))  # 18 bytes that are never decoded


def fields(r):
    return (type(r), r.flags, r.addr, r.ts, r.dist, len(r))


def expected(*raw):
    return [fields(UWBRangingReport(x)) for x in raw]


@pytest.mark.parametrize(
    "payload,cnt,reports",
    [
        (ranging_payload(head=NOISE), 0, []),
        (ranging_payload(head=NOISE, tail=R1 + R2), 0, []),
        (ranging_payload([R1], head=NOISE), 1, [R1]),
        (ranging_payload([R1, R2], head=NOISE), 2, [R1, R2]),
        (ranging_payload([R1, R2], head=NOISE, tail=b"123456"), 2, [R1, R2]),
        (ranging_payload([R1, R2, R3], head=bytes(18)), 3, [R1, R2, R3]),
        (ranging_payload([R1, R2, R3], cnt=2), 2, [R1, R2]),
    ],
    ids=["none", "none, data after", "one", "two", "two, 6 extra", "three", "count below data"],
)
@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_ranging_message(payload, cnt, reports, kind):
    m = UWBRangingMessage(kind(payload))
    assert list(vars(m)) == ["cnt", "reports"]
    assert m.cnt == cnt and type(m.cnt) is int
    assert type(m.reports) is list
    assert [fields(r) for r in m.reports] == expected(*reports)
    assert not hasattr(m, "_len") and not hasattr(m, "flags")
    with pytest.raises(TypeError):
        len(m)
    assert [fields(r) for r in UWBRangingMessage(bytes=kind(payload)).reports] == expected(*reports)


def test_ranging_message_without_reports_needs_no_report_class():
    with module_names(UWBRangingReport=DELETE):
        assert UWBRangingMessage(ranging_payload(tail=R1)).reports == []
        err, left = attempt(UWBRangingMessage, ranging_payload([R1]))
    assert (type(err), str(err)) == (NameError, "name 'UWBRangingReport' is not defined")
    assert left == {"cnt": 1, "reports": [None]}


def test_ranging_message_failures():
    # the count byte is missing: nothing set
    for size in (0, 18):
        err, left = attempt(UWBRangingMessage, bytes(size))
        assert type(err) is IndexError and left == {}
    # the second report is short: the first stays, the second is None
    err, left = attempt(UWBRangingMessage, ranging_payload([R1, R2[:6]], cnt=2))
    assert type(err) is AssertionError and err.args == ()
    assert left["cnt"] == 2 and len(left["reports"]) == 2
    assert fields(left["reports"][0]) == expected(R1)[0] and left["reports"][1] is None
    # an item access without slices
    err, left = attempt(UWBRangingMessage, collections.deque(ranging_payload([R1])))
    assert (type(err), str(err)) == (TypeError, "'collections.deque' object is unsliceable")
    assert left == {"cnt": 1, "reports": [None]}
    # the count goes through int()
    err, left = attempt(UWBRangingMessage, [0] * 18 + ["two"])
    assert (type(err), str(err)) == interpreter_error(lambda: int("two"))
    assert left == {}


def test_ranging_message_count_conversion():
    assert UWBRangingMessage([0] * 18 + [0.9]).reports == []
    assert UWBRangingMessage("x" * 18 + "0").cnt == 0
    m = UWBRangingMessage([0] * 18 + [-3])
    assert (m.cnt, m.reports) == (-3, [])
    m = UWBRangingMessage(list(ranging_payload([R1, R2], cnt=2))[:18] + [2.5] + list(R1 + R2))
    assert m.cnt == 2 and [fields(r) for r in m.reports] == expected(R1, R2)


def test_ranging_message_order_of_steps(tape):
    class Watched(UWBRangingMessage):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                Tape.log.append(("get", name))
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            Tape.log.append(("set", name, list(value) if isinstance(value, list) else value))
            object.__setattr__(self, name, value)

    built = []

    class Report(UWBRangingReport):
        def __init__(self, data):
            Tape.log.append(("report", bytes(data)))
            built.append(self)
            UWBRangingReport.__init__(self, data)

    data = Tape(ranging_payload([R1, R2], head=NOISE, tail=b"zz"))
    with module_names(UWBRangingReport=Report):
        m = Watched(data)
    assert tape == [
        ("item", 18),
        ("set", "cnt", 2),
        ("get", "cnt"),
        ("set", "reports", [None, None]),
        ("get", "RANGING_MESSAGE_HEADER_LENGTH"),
        ("get", "cnt"),
        ("slice", 19, 29, None),
        ("report", R1),
        ("get", "reports"),
        ("slice", 29, 39, None),
        ("report", R2),
        ("get", "reports"),
    ]
    assert m.reports == built


def test_ranging_message_reads_the_report_class_at_each_report():
    seen = []

    class Short(UWBRangingReport):
        RANGING_REPORT_LENGTH = 4

        def __init__(self, data):
            seen.append(("short", bytes(data)))
            UWBRangingReport.__init__(self, data)

    class Switching(UWBRangingReport):
        def __init__(self, data):
            seen.append(("switching", bytes(data)))
            UWBRangingReport.__init__(self, data)
            zr_packets.UWBRangingReport = Short

    payload = ranging_payload([R1], cnt=3, tail=b"abcdefgh")
    with module_names(UWBRangingReport=Switching):
        m = UWBRangingMessage(payload)
    assert seen == [("switching", R1), ("short", b"abcd"), ("short", b"efgh")]
    assert [type(r) for r in m.reports] == [Switching, Short, Short]
    assert [len(r) for r in m.reports] == [10, 4, 4]


def test_ranging_message_stores_each_report_when_built():
    states = []
    holder = {}

    class Report(UWBRangingReport):
        def __init__(self, data):
            states.append(list(vars(holder["m"])["reports"]))
            UWBRangingReport.__init__(self, data)

    m = blank(UWBRangingMessage)
    holder["m"] = m
    with module_names(UWBRangingReport=Report):
        m.__init__(ranging_payload([R1, R2, R3]))
    r = m.reports
    assert [[x is None or type(x) for x in s] for s in states] == [
        [True, True, True],
        [Report, True, True],
        [Report, Report, True],
    ]
    assert states[2][:2] == r[:2]


def test_ranging_message_propagates_report_errors():
    class Broken(UWBRangingReport):
        def __init__(self, data):
            raise KeyError("report")

    with module_names(UWBRangingReport=Broken):
        err, left = attempt(UWBRangingMessage, ranging_payload([R1]))
    assert type(err) is KeyError and err.args == ("report",)
    assert left == {"cnt": 1, "reports": [None]}


def test_ranging_message_header_length_is_read_through_the_instance():
    class Longer(UWBRangingMessage):
        RANGING_MESSAGE_HEADER_LENGTH = 21

    m = Longer(ranging_payload(cnt=1, tail=b"\xee\xee" + R2))
    assert [fields(r) for r in m.reports] == expected(R2)
    m = blank(UWBRangingMessage)
    m.RANGING_MESSAGE_HEADER_LENGTH = 20
    m.__init__(ranging_payload(cnt=1, tail=b"\xee" + R3))
    assert [fields(r) for r in m.reports] == expected(R3)


# -- is_anchor ------------------------------------------------------------------


@pytest.mark.parametrize(
    "flags,anchor_flag,result",
    [
        (1, None, True),
        (3, None, True),
        (2, None, False),
        (0, None, False),
        (255, None, True),
        (True, None, True),
        (4, 4, True),
        (5, 4, True),
        (1, 3, False),
        (7, 3, True),
        (2**65 + 1, None, True),
    ],
)
def test_is_anchor(flags, anchor_flag, result):
    m = UWBRangingMessage(ranging_payload())
    m.flags = flags
    if anchor_flag is not None:
        m.FLAG_ANCHOR = anchor_flag
    assert m.is_anchor() is result
    assert UWBRangingMessage.is_anchor(m) is result


def test_is_anchor_without_flags():
    m = UWBRangingMessage(ranging_payload([R1]))
    with pytest.raises(AttributeError) as info:
        m.is_anchor()
    assert "flags" in str(info.value)


def test_is_anchor_order_and_result_unchanged():
    log = []
    sentinel = object()

    class Masked:
        def __eq__(self, other):
            log.append(("eq", other))
            return sentinel

    class Flags:
        def __and__(self, other):
            log.append(("and", other))
            return Masked()

    class Watched(UWBRangingMessage):
        FLAG_ANCHOR = 8

        def __getattribute__(self, name):
            if name in ("flags", "FLAG_ANCHOR"):
                log.append(("get", name))
            return object.__getattribute__(self, name)

    m = blank(Watched)
    m.flags = Flags()
    assert m.is_anchor() is sentinel
    assert log == [("get", "flags"), ("get", "FLAG_ANCHOR"), ("and", 8), ("get", "FLAG_ANCHOR"), ("eq", 8)]


# -- with assertions disabled ---------------------------------------------------


def test_uwb_sections_under_python_O(optimized):
    result = optimized(
        r"""
        def probe(name, data):
            cls = getattr(zr_packets, name)
            obj = cls.__new__(cls)
            try:
                obj.__init__(data)
                res = ["ok"]
            except Exception as exc:
                res = ["raise", type(exc).__name__]
            attrs = {k: (v if not isinstance(v, list) else [None if r is None else vars(r) for r in v])
                     for k, v in vars(obj).items() if k != "message"}
            return res + [attrs]
        r1 = bytes([1, 0x34, 0x12, 0, 0, 0, 0, 1, 0xE8, 3])
        out = {
            "header 8": probe("UWBHeader", bytes(7) + b"\x07"),
            "header 7": probe("UWBHeader", b"\xff" * 7),
            "header 0": probe("UWBHeader", b""),
            "header 12": probe("UWBHeader", bytes(7) + bytes([1, 2, 3, 4, 5])),
            "params 8": probe("UWBParams", b"\x01" * 8),
            "params 12": probe("UWBParams", bytes(8) + bytes([9, 10, 11, 12])),
            "footer 4": probe("UWBFooter", bytes([1, 2, 3, 4])),
            "footer 0": probe("UWBFooter", b""),
            "footer 1": probe("UWBFooter", b"\x05"),
            "report 0": probe("UWBRangingReport", b""),
            "report 1": probe("UWBRangingReport", b"\x09"),
            "report 6": probe("UWBRangingReport", bytes([1, 2, 3, 4, 5, 6])),
            "report 12": probe("UWBRangingReport", bytes(8) + bytes([1, 2, 3, 4])),
            "ranging 35": probe("UWBRangingMessage", bytes(18) + b"\x02" + r1 + bytes([7, 8, 9, 10, 11, 12])),
            "ranging 29": probe("UWBRangingMessage", bytes(18) + b"\x02" + r1),
            "ranging 18": probe("UWBRangingMessage", bytes(18)),
        }
        print(json.dumps(out))
        """
    )
    r1 = {"_len": 10, "flags": 1, "addr": 4660, "ts": 2**32, "dist": 1000}
    assert result == {
        "header 8": ["ok", {"_len": 9, "src_addr": 7}],
        "header 7": ["ok", {"_len": 9, "src_addr": 0}],
        "header 0": ["ok", {"_len": 9, "src_addr": 0}],
        "header 12": ["ok", {"_len": 9, "src_addr": 0x0504030201}],
        "params 8": ["raise", "IndexError", {"_len": 9}],
        "params 12": ["ok", {"_len": 9, "type": 9}],
        "footer 4": ["ok", {"_len": 2, "fcs": 0x04030201}],
        "footer 0": ["ok", {"_len": 2, "fcs": 0}],
        "footer 1": ["ok", {"_len": 2, "fcs": 5}],
        "report 0": ["raise", "IndexError", {"_len": 10}],
        "report 1": ["ok", {"_len": 10, "flags": 9, "addr": 0, "ts": 0, "dist": 0}],
        "report 6": ["ok", {"_len": 10, "flags": 1, "addr": 0x0302, "ts": 0x060504, "dist": 0}],
        "report 12": ["ok", {"_len": 10, "flags": 0, "addr": 0, "ts": 0, "dist": 0x04030201}],
        "ranging 35": [
            "ok",
            {"cnt": 2, "reports": [r1, {"_len": 10, "flags": 7, "addr": 0x0908, "ts": 0x0C0B0A, "dist": 0}]},
        ],
        "ranging 29": ["raise", "IndexError", {"cnt": 2, "reports": [r1, None]}],
        "ranging 18": ["raise", "IndexError", {}],
    }


class OwnBytes(bytes):
    """Up to 3.14 int.from_bytes reads such an object through its __bytes__;
    from 3.15 on through its buffer.  The two give different values here."""

    def __bytes__(self):
        return b"\x05\x00\x00"


class Converting(int):
    """int() of an int subclass goes through __int__."""

    def __int__(self):
        return 99


class CutsOwnBytes(bytes):
    def __getitem__(self, key):
        item = bytes.__getitem__(self, key)
        return OwnBytes(item) if isinstance(key, slice) else item


class ItemsConverting(bytes):
    def __getitem__(self, key):
        item = bytes.__getitem__(self, key)
        return item if isinstance(key, slice) else Converting(item)


def test_little_endian_fields_follow_int_from_bytes():
    def from_bytes(data):  # as the interpreter running the suite reads it
        return int.from_bytes(data, byteorder="little")

    footer = OwnBytes(b"\x01\x02")
    assert from_bytes(footer) in (5, 0x0201)
    assert UWBFooter(footer).fcs == from_bytes(footer)
    header = CutsOwnBytes(bytes(range(1, 10)))
    assert from_bytes(header[7:]) in (5, 0x0908)
    assert UWBHeader(header).src_addr == from_bytes(header[7:])
    report = CutsOwnBytes(bytes(range(1, 11)))
    r = UWBRangingReport(report)
    assert (r.flags, r.addr, r.ts, r.dist) == (
        1,
        *(from_bytes(report[cut]) for cut in (slice(1, 3), slice(3, 8), slice(8, None))),
    )


def test_byte_fields_follow_int():
    assert int(Converting(3)) == 99
    assert UWBParams(ItemsConverting(bytes(9))).type == 99
    assert UWBRangingReport(ItemsConverting(bytes(10))).flags == 99
    m = blank(UWBRangingMessage)
    with pytest.raises(AssertionError):  # 99 reports announced, none there
        m.__init__(ItemsConverting(bytes(19)))
    assert m.cnt == 99 and len(m.reports) == 99
