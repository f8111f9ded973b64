"""Header (frame header) and SubHeader (frame sub-header)."""

import collections

import pytest

from packets import DELETE, attempt, blank, frame_header, interpreter_error, module_names
from zr_packets import Header, SubHeader

SUB_FIELDS = ["scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8"]


# -- Header ---------------------------------------------------------------------

GOOD_HEADERS = [
    (frame_header(b"DW", 0x1234, last=0x00), "DW", 4660),
    (frame_header(b"DW", 0x1234, last=0xFF), "DW", 4660),
    (frame_header(b"HB", 0x1234, last=0x7E), "HB", 4660),
    (frame_header(b"HB", 0xFFFF), "HB", 65535),
    (frame_header(b"DW", 0), "DW", 0),
    (frame_header(b"DW", 0x0100), "DW", 256),
]


@pytest.mark.parametrize("data,ftype,packet_len", GOOD_HEADERS)
@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_header_fields(data, ftype, packet_len, kind):
    for h in (Header(kind(data)), Header(bytes=kind(data))):
        assert list(vars(h)) == ["_len", "type", "packet_len"]
        assert (h.type, h.packet_len, len(h), h._len) == (ftype, packet_len, 9, 9)
        assert type(h.type) is str and type(h.packet_len) is int
    assert Header.__init__(blank(Header), data) is None


class Unsliceable:
    def __len__(self):
        return 9


LongName = type("L" * 250, (Unsliceable,), {})

HEADER_FAILURES = [
    # (label, input, exception, message or None, attributes left)
    ("empty", b"", AssertionError, "", {}),
    ("8 bytes", frame_header()[:8], AssertionError, "", {}),
    ("10 bytes", frame_header() + b"\x00", AssertionError, "", {}),
    ("magic last char", b"@ZR#DW\x00\x00\x00", AssertionError, "", {"_len": 9}),
    ("magic case", b"@zr@DW\x00\x00\x00", AssertionError, "", {"_len": 9}),
    ("magic first char", b"#ZR@DW\x00\x00\x00", AssertionError, "", {"_len": 9}),
    ("magic spaces", b"    DW\x00\x00\x00", AssertionError, "", {"_len": 9}),
    ("non-ASCII magic", b"@Z\xd2@DW\x00\x00\x00", UnicodeDecodeError, None, {"_len": 9}),
    ("non-ASCII magic before bad type", b"\x80ZR@XX\x00\x00\x00", UnicodeDecodeError, None, {"_len": 9}),
    ("non-ASCII type", b"@ZR@D\xd7\x00\x00\x00", UnicodeDecodeError, None, {"_len": 9}),
    ("bad magic then non-ASCII type", b"@ZR!\xc4W\x00\x00\x00", AssertionError, "", {"_len": 9}),
    (
        "lower-case type",
        frame_header(b"dw"),
        AssertionError,
        "",
        {
            "_len": 9,
            "type": "dw",
        },
    ),
    ("other type", frame_header(b"XX"), AssertionError, "", {"_len": 9, "type": "XX"}),
    ("type with space", frame_header(b"D "), AssertionError, "", {"_len": 9, "type": "D "}),
    ("str", "@ZR@DW\x00\x00\x00", AttributeError, "'str' object has no attribute 'decode'", {"_len": 9}),
    ("list", list(frame_header()), AttributeError, "'list' object has no attribute 'decode'", {"_len": 9}),
    ("tuple", tuple(frame_header()), AttributeError, "'tuple' object has no attribute 'decode'", {"_len": 9}),
    (
        "memoryview",
        memoryview(frame_header()),
        AttributeError,
        "'memoryview' object has no attribute 'decode'",
        {"_len": 9},
    ),
    ("set", set(range(9)), TypeError, "'set' object is unsliceable", {"_len": 9}),
    (
        "deque (items, no slices)",
        collections.deque(frame_header()),
        TypeError,
        "'collections.deque' object is unsliceable",
        {"_len": 9},
    ),
    ("long type name", LongName(), TypeError, "'%s' object is unsliceable" % ("L" * 200), {"_len": 9}),
    ("int", 5, TypeError, "object of type 'int' has no len()", {}),
    ("None", None, TypeError, "object of type 'NoneType' has no len()", {}),
]


@pytest.mark.parametrize("data,exc,message,left", [c[1:] for c in HEADER_FAILURES], ids=[c[0] for c in HEADER_FAILURES])
def test_header_failures(data, exc, message, left):
    with pytest.raises(exc) as info:
        Header(data)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    if exc is AssertionError:
        assert info.value.args == ()
    err, attrs = attempt(Header, data)
    assert type(err) is exc and attrs == left


def test_header_unicode_error_is_strict_ascii():
    with pytest.raises(UnicodeDecodeError) as info:
        Header(b"@ZR@D\xd7\x00\x00\x00")
    assert info.value.encoding == "ascii"
    assert info.value.object == b"D\xd7"
    assert (info.value.start, info.value.end) == (1, 2)


def test_header_under_python_O(optimized):
    result = optimized(
        r"""
        def probe(data):
            obj = zr_packets.Header.__new__(zr_packets.Header)
            try:
                obj.__init__(data)
                return ["ok", vars(obj), len(obj)]
            except Exception as exc:
                return ["raise", type(exc).__name__, str(exc), vars(obj)]
        cases = {
            "empty": b"",
            "7 bytes": b"@ZR@HB\x05",
            "long": b"@ZR@DW\x34\x12\x99\x88\x77",
            "bad magic": b"#zr#DW\x01\x00\x00",
            "non-ascii magic": b"\xff\xfe\xfd\xfcDW\x01\x00\x00",
            "other type": b"@ZR@XY\x02\x00\x00",
            "non-ascii type": b"@ZR@\x80W\x00\x00\x00",
            "bad magic, non-ascii type": b"@ZR!\xc4W\x00\x00\x00",
            "8 bytes": b"@ZR@DW\x01\x02",
        }
        out = {k: probe(v) for k, v in cases.items()}
        out["str"] = probe("@ZR@DW\x00\x00\x00")
        out["int"] = probe(5)
        out["no TYPE_DW"] = None
        del zr_packets.TYPE_DW, zr_packets.TYPE_HB
        out["no TYPE_DW"] = probe(b"@ZR@QQ\x00\x00\x00")
        print(json.dumps(out))
        """
    )

    def ok(frame_type, packet_len):
        return ["ok", {"_len": 9, "type": frame_type, "packet_len": packet_len}, 9]

    assert result == {
        "empty": ok("", 0),
        "7 bytes": ok("HB", 5),
        "long": ok("DW", 0x1234),
        "bad magic": ok("DW", 1),
        "non-ascii magic": ok("DW", 1),
        "other type": ok("XY", 2),
        "non-ascii type": [
            "raise",
            "UnicodeDecodeError",
            "'ascii' codec can't decode byte 0x80 in position 0: ordinal not in range(128)",
            {"_len": 9},
        ],
        "bad magic, non-ascii type": [
            "raise",
            "UnicodeDecodeError",
            "'ascii' codec can't decode byte 0xc4 in position 0: ordinal not in range(128)",
            {"_len": 9},
        ],
        "8 bytes": ok("DW", 0x0201),
        "str": ["raise", "AttributeError", "'str' object has no attribute 'decode'", {"_len": 9}],
        "int": ["raise", "TypeError", "'int' object is unsliceable", {"_len": 9}],
        "no TYPE_DW": ok("QQ", 0),
    }


def test_header_frame_type_constants_are_looked_up_late():
    hb, dw = frame_header(b"HB"), frame_header(b"DW")
    with module_names(TYPE_HB="XY"):
        assert Header(frame_header(b"XY")).type == "XY"
        err, left = attempt(Header, hb)
        assert type(err) is AssertionError and left == {"_len": 9, "type": "HB"}
    with module_names(TYPE_HB=DELETE):
        assert Header(dw).type == "DW"  # TYPE_HB is not needed for DW
        err, left = attempt(Header, hb)
        assert type(err) is NameError and str(err) == "name 'TYPE_HB' is not defined"
        assert left == {"_len": 9, "type": "HB"}
    with module_names(TYPE_DW=DELETE):
        for data in (dw, hb, frame_header(b"XX")):
            err, left = attempt(Header, data)
            assert type(err) is NameError and str(err) == "name 'TYPE_DW' is not defined"
            assert left["_len"] == 9 and list(left) == ["_len", "type"]
    with module_names(TYPE_DW="HB", TYPE_HB="DW"):
        assert Header(dw).type == "DW" and Header(hb).type == "HB"
    assert Header(hb).type == "HB"


class Piece(bytes):
    """A slice that records its decoding."""

    log = None

    def decode(self, *args, **kwargs):
        Piece.log.append(("decode", bytes(self), args, kwargs))
        return bytes.decode(self, *args, **kwargs)


class Tape(bytes):
    """Packet bytes that record len() and slicing, and hand out Pieces."""

    def __len__(self):
        Piece.log.append("len")
        return bytes.__len__(self)

    def __getitem__(self, key):
        Piece.log.append(("slice", key.start, key.stop, key.step))
        return Piece(bytes.__getitem__(self, key))


class Verdict:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        Piece.log.append(("bool", self.value))
        return self.value


class FrameType(str):
    """A frame-type constant that records comparisons with it."""

    def __eq__(self, other):
        Piece.log.append(("eq", str(self), other))
        return Verdict(str.__eq__(self, other))

    __hash__ = str.__hash__


class WatchedHeader(Header):
    def __getattribute__(self, name):
        if name in ("type", "HEADER_LENGTH"):
            Piece.log.append(("get", name))
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        Piece.log.append(("set", name, value))
        object.__setattr__(self, name, value)


@pytest.fixture
def tape_log():
    Piece.log = []
    with module_names(TYPE_DW=FrameType("DW"), TYPE_HB=FrameType("HB")):
        yield Piece.log
    Piece.log = None


def _header_steps(ftype):
    first = [
        "len",
        ("get", "HEADER_LENGTH"),
        ("get", "HEADER_LENGTH"),
        ("set", "_len", 9),
        ("slice", None, 4, None),
        ("decode", b"@ZR@", ("ascii",), {}),
    ]
    middle = [
        ("slice", 4, 6, None),
        ("decode", ftype.encode(), ("ascii",), {}),
        ("set", "type", ftype),
        ("get", "type"),
        ("eq", "DW", ftype),
        ("bool", ftype == "DW"),
    ]
    if ftype != "DW":
        middle += [("get", "type"), ("eq", "HB", ftype), ("bool", ftype == "HB")]
    last = [("slice", 6, 8, None), ("set", "packet_len", 0x0201)]
    return first, middle, last


@pytest.mark.parametrize("ftype", ["DW", "HB"])
def test_header_order_of_steps(ftype, tape_log, optimize_flag):
    WatchedHeader(Tape(frame_header(ftype.encode(), 0x0201)))
    first, middle, last = _header_steps(ftype)
    assert tape_log == first + middle + last

    # assertions disabled: no length, no magic, no type test
    del tape_log[:]
    optimize_flag.value = 1
    WatchedHeader(Tape(frame_header(ftype.encode(), 0x0201, magic=b"\xff\xff\xff\xff")))
    optimize_flag.value = 0
    assert tape_log == [
        ("get", "HEADER_LENGTH"),
        ("set", "_len", 9),
        ("slice", 4, 6, None),
        ("decode", ftype.encode(), ("ascii",), {}),
        ("set", "type", ftype),
        ("slice", 6, 8, None),
        ("set", "packet_len", 0x0201),
    ]


def test_header_rejected_type_stops_before_packet_length(tape_log):
    with pytest.raises(AssertionError):
        WatchedHeader(Tape(frame_header(b"QQ", 0x0201)))
    first, middle, _ = _header_steps("QQ")
    assert tape_log == first + middle


def test_header_subclass_length():
    class Long(Header):
        HEADER_LENGTH = 12

    h = Long(frame_header(b"HB", 0x0A0B) + b"\xff\xff\xff")
    assert (h.type, h.packet_len, len(h)) == ("HB", 0x0A0B, 12)
    err, left = attempt(Long, frame_header())
    assert type(err) is AssertionError and left == {}
    # an instance attribute is read through the instance as well
    h = Header(frame_header())
    h.HEADER_LENGTH = 6
    with pytest.raises(AssertionError):
        h.__init__(frame_header(b"HB"))
    assert vars(h) == {"_len": 9, "type": "DW", "packet_len": 0, "HEADER_LENGTH": 6}
    h.__init__(b"@ZR@HB")
    assert (h.type, h.packet_len, len(h)) == ("HB", 0, 6)


# -- SubHeader ------------------------------------------------------------------


@pytest.mark.parametrize(
    "data,values",
    [
        (bytes(range(10)), list(range(10))),
        (b"\xff" * 10, [255] * 10),
        (b"\xb0\x7f\x80\x00\x01\xfe\x10\x20\x30\x40", [176, 127, 128, 0, 1, 254, 16, 32, 48, 64]),
        (bytearray(range(10, 20)), list(range(10, 20))),
        ("0123456789", list(range(10))),
        ("9999999999", [9] * 10),
        ([-1, 2**70, 0, True, False, 2.9, -2.9, 7, 8, 9], [-1, 2**70, 0, 1, 0, 2, -2, 7, 8, 9]),
        (tuple(range(100, 110)), list(range(100, 110))),
        ({i: i * 3 for i in range(10)}, [i * 3 for i in range(10)]),
        (collections.deque(range(10)), list(range(10))),
    ],
    ids=["bytes", "ff", "mixed", "bytearray", "digits", "nines", "list", "tuple", "dict", "deque"],
)
def test_sub_header_fields(data, values):
    s = SubHeader(data)
    assert list(vars(s)) == ["_len"] + SUB_FIELDS
    assert [getattr(s, f) for f in SUB_FIELDS] == values
    assert all(type(getattr(s, f)) is int for f in SUB_FIELDS)
    assert len(s) == 10
    assert vars(SubHeader(bytes=data)) == vars(s)


def test_sub_header_keeps_exact_ints_and_converts_others():
    big = 2**80
    neg = -12345

    class MyInt(int):
        pass

    class Convertible:
        def __int__(self):
            return 42

    items = [big, neg, MyInt(5), Convertible(), 1, 2, 3, 4, 5, 6]
    s = SubHeader(items)
    assert s.scramble is big and s.rssi is neg
    assert type(s.ts1) is int and s.ts1 == 5
    assert s.ts2 == 42


SUB_FAILURES = [
    ("9 bytes", bytes(9), AssertionError, {}),
    ("11 bytes", bytes(11), AssertionError, {}),
    ("empty", b"", AssertionError, {}),
    ("letter", "01234a6789", ValueError, {"_len": 10, "scramble": 0, "rssi": 1, "ts1": 2, "ts2": 3, "ts3": 4}),
    ("first letter", "x123456789", ValueError, {"_len": 10}),
    ("None item", [1, None] + [0] * 8, TypeError, {"_len": 10, "scramble": 1}),
    ("text item", [1, 2, "x"] + [0] * 7, ValueError, {"_len": 10, "scramble": 1, "rssi": 2}),
    ("no length", 7, TypeError, {}),
]


@pytest.mark.parametrize("data,exc,left", [c[1:] for c in SUB_FAILURES], ids=[c[0] for c in SUB_FAILURES])
def test_sub_header_failures(data, exc, left):
    err, attrs = attempt(SubHeader, data)
    assert type(err) is exc
    assert attrs == left
    if exc is AssertionError:
        assert err.args == ()


def test_sub_header_not_indexable_uses_the_interpreters_item_access():
    data = set(range(10))
    err, attrs = attempt(SubHeader, data)
    assert (type(err), str(err)) == interpreter_error(lambda: data[0])
    assert attrs == {"_len": 10}


def test_sub_header_order_of_steps():
    log = []

    class Element:
        def __init__(self, i):
            self.i = i

        def __int__(self):
            log.append(("int", self.i))
            return self.i * 10

    class Items:
        def __len__(self):
            log.append("len")
            return 10

        def __getitem__(self, i):
            log.append(("item", i))
            return Element(i)

    class Watched(SubHeader):
        def __setattr__(self, name, value):
            log.append(("set", name, value))
            object.__setattr__(self, name, value)

    Watched(Items())
    expected = ["len", ("set", "_len", 10)]
    for i, name in enumerate(SUB_FIELDS):
        expected += [("item", i), ("int", i), ("set", name, i * 10)]
    assert log == expected


def test_sub_header_subclass_length():
    class Long(SubHeader):
        SUB_HEADER_LENGTH = 12

    s = Long(bytes(range(12)))
    assert len(s) == 12
    assert [getattr(s, f) for f in SUB_FIELDS] == list(range(10))
    err, left = attempt(Long, bytes(10))
    assert type(err) is AssertionError and left == {}


def test_sub_header_under_python_O(optimized):
    result = optimized(
        """
        def probe(data):
            obj = zr_packets.SubHeader.__new__(zr_packets.SubHeader)
            try:
                obj.__init__(data)
                return ["ok", vars(obj), len(obj)]
            except Exception as exc:
                return ["raise", type(exc).__name__, vars(obj), len(obj)]
        print(json.dumps({
            "11": probe(bytes(range(11))),
            "9": probe(bytes(range(9))),
            "empty": probe(b""),
            "short list": probe([5, 6]),
        }))
        """
    )
    fields = ["scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8"]
    full = {"_len": 10, **dict(zip(fields, range(10)))}
    assert result == {
        "11": ["ok", full, 10],
        "9": ["raise", "IndexError", {"_len": 10, **dict(zip(fields[:9], range(9)))}, 10],
        "empty": ["raise", "IndexError", {"_len": 10}, 10],
        "short list": ["raise", "IndexError", {"_len": 10, "scramble": 5, "rssi": 6}, 10],
    }


def test_header_reuses_its_slice_objects():
    keys = []

    class Keys(bytes):
        def __getitem__(self, key):
            keys.append(key)
            return bytes.__getitem__(self, key)

    Header(Keys(frame_header()))
    Header(Keys(frame_header(b"HB")))
    assert [(k.start, k.stop, k.step) for k in keys] == [(None, 4, None), (4, 6, None), (6, 8, None)] * 2
    assert all(a is b for a, b in zip(keys[:3], keys[3:]))


def test_header_compares_decoded_values_with_eq():
    log = []

    class Text:
        def __init__(self, raw):
            self.raw = raw

        def __eq__(self, other):
            log.append((self.raw, other))
            return True

        __hash__ = object.__hash__

    class Decoding(bytes):
        def decode(self, encoding):
            return Text(bytes(self))

    class Input(bytes):
        def __getitem__(self, key):
            return Decoding(bytes.__getitem__(self, key))

    h = Header(Input(b"\xff\xfe\xfd\xfcQQ\x01\x00\x00"))
    assert type(h.type) is Text and h.type.raw == b"QQ" and h.packet_len == 1
    # the decoded value is the left operand: the magic literal, then TYPE_DW
    assert log == [(b"\xff\xfe\xfd\xfc", "@ZR@"), (b"QQ", "DW")]


def test_packet_length_follows_int_from_bytes():
    # Up to 3.14 int.from_bytes reads a bytes subclass through its __bytes__,
    # from 3.15 on through its buffer: the field is whichever the interpreter
    # running the suite reads.
    class OwnBytes(bytes):
        def __bytes__(self):
            return b"\x05\x01"

    class Cuts(bytes):
        def __getitem__(self, key):
            return OwnBytes(bytes.__getitem__(self, key))

    data = Cuts(frame_header(packet_len=0xFFFF))
    expected = int.from_bytes(data[6:8], byteorder="little")
    assert expected in (0x0105, 0xFFFF)
    assert Header(data).packet_len == expected


def test_sub_header_items_follow_int():
    class Converting(int):
        def __int__(self):
            return 99

    class Items(bytes):
        def __getitem__(self, key):
            return Converting(bytes.__getitem__(self, key))

    s = SubHeader(Items(bytes(10)))
    assert [getattr(s, f) for f in SUB_FIELDS] == [99] * 10
