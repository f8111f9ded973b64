"""Hostile inputs and environments, run the same way on zr_packets and the model.

Every scenario is a function of the implementation (the extension module or
tests/model.py) that returns a JSON-able outcome.  test_hostile.py runs them
here (assertions enabled) and, through ``run_all()``, in a ``python -O``
child, and compares the two implementations and the expected results.
Scenarios restore every module name they touch before they return.
"""

import builtins
import contextlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import model  # noqa: E402
import zr_packets  # noqa: E402
from _driver_differential import attributes, exception  # noqa: E402

IMPLS = {"module": zr_packets, "model": model}
SCENARIOS = {}

REPORT_A = bytes([0x01, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x01, 0xE8, 0x03])
REPORT_B = bytes(range(0xA0, 0xAA))
RANGING_PAYLOAD = bytes(range(18)) + b"\x02" + REPORT_A + REPORT_B  # 39 bytes
VALID_HEADER = b"@ZR@DW\x34\x12\x00"
SUB_HEADER = bytes(range(10))


def packet(payload=RANGING_PAYLOAD, mtype=16, fcs=b"\xcd\xab"):
    uwb_header = bytes(7) + b"\x05\x01"
    uwb_params = bytes(8) + bytes([mtype])
    return VALID_HEADER + SUB_HEADER + uwb_header + uwb_params + payload + fcs


RANGING_PACKET = packet()
RAW_PACKET = packet(b"\x11\x22", mtype=1)


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def attempt(obj, *args):
    """Run ``obj.__init__(*args)``; report the exception and what was stored."""
    result = {"exc": None}
    try:
        obj.__init__(*args)
    except Exception as exc:
        result["exc"] = exception(exc)
    result["attrs"] = attributes(obj, {})
    return result


def construct(cls, *args):
    return attempt(cls.__new__(cls), *args)


@contextlib.contextmanager
def restored(namespace):
    """Put ``namespace`` back as it was, values and order, when the block ends.

    A name deleted and bound again would move to the end of the dict; the
    order of the module's names is part of what it exports.
    """
    saved = list(namespace.items())
    try:
        yield
    finally:
        if list(namespace.items()) != saved:
            namespace.clear()
            namespace.update(saved)


@contextlib.contextmanager
def rebound(namespace, **names):
    """Bind (or, with the value ``DELETE``, remove) names for the duration."""
    with restored(namespace):
        for name, value in names.items():
            if value is DELETE:
                namespace.pop(name, None)
            else:
                namespace[name] = value
        yield


DELETE = object()


# -- recording inputs ----------------------------------------------------------


def key_text(key):
    if isinstance(key, slice):
        parts = ["" if v is None else str(v) for v in (key.start, key.stop)]
        if key.step is not None:
            parts.append(str(key.step))
        return ":".join(parts)
    return repr(key)


class Recorder:
    """Wraps bytes and logs every operation made on it (and on its slices)."""

    def __init__(self, data, log, tag="in"):
        self.data = data
        self.log = log
        self.tag = tag

    def __len__(self):
        self.log.append(f"{self.tag}.len")
        return len(self.data)

    def __getitem__(self, key):
        self.log.append(f"{self.tag}[{key_text(key)}]")
        value = self.data[key]
        if isinstance(key, slice):
            return Recorder(value, self.log, f"{self.tag}[{key_text(key)}]")
        return value

    def __iter__(self):
        self.log.append(f"{self.tag}.iter")
        return iter(self.data)

    def decode(self, encoding):
        self.log.append(f"{self.tag}.decode({encoding})")
        return self.data.decode(encoding)


CONSTANTS = (
    "HEADER_LENGTH",
    "SUB_HEADER_LENGTH",
    "UWB_HEADER_LENGTH",
    "UWB_PARAMS_LENGTH",
    "RANGING_REPORT_LENGTH",
    "RANGING_MESSAGE_HEADER_LENGTH",
    "FLAG_ANCHOR",
    "UWB_FOOTER_LENGTH",
    "_SUB_HEADER_SLICE",
    "_UWB_HEADER_SLICE",
    "_UWB_PARAMS_SLICE",
    "_UWB_PAYLOAD_SLICE",
    "_UWB_FOOTER_SLICE",
    "_MESSAGE_TYPE_RANGING",
)


def logging_subclass(cls, log):
    """A subclass whose class constants log each read through an instance."""

    def const(name, value, where):
        def get(self):
            log.append(f"{cls.__name__}{where}.{name}")
            return value

        return property(get)

    names = [name for name in CONSTANTS if hasattr(cls, name)]
    # Reads through the class (the report length) log too, through the metaclass.
    meta = type("Meta", (type(cls),), {n: const(n, getattr(cls, n), " class") for n in names})
    return meta(cls.__name__, (cls,), {n: const(n, getattr(cls, n), "") for n in names})


TRACE_INPUTS = {
    "Header": [VALID_HEADER, b"@ZR@HB\xff\xff\x00", b"@ZR@XX\x00\x00\x00", b"@zr@DW\x00\x00\x00", b"@ZR@", b""],
    "SubHeader": [SUB_HEADER, bytes(9), bytes(11)],
    "UWBHeader": [bytes(range(9)), bytes(range(12)), bytes(7)],
    "UWBParams": [bytes(range(9)), bytes(8)],
    "UWBRawMessage": [b"", b"abc"],
    "UWBRangingReport": [REPORT_A, REPORT_A[:6], b""],
    "UWBRangingMessage": [RANGING_PAYLOAD, RANGING_PAYLOAD[:35], RANGING_PAYLOAD[:29], RANGING_PAYLOAD[:18], bytes(19)],
    "UWBFooter": [b"\xcd\xab", b"\x01\x02\x03\x04", b""],
    "ZRDWPacket": [
        RANGING_PACKET,
        RAW_PACKET,
        RANGING_PACKET[:-5],
        RANGING_PACKET[:41],
        RAW_PACKET[:37],
        RAW_PACKET[:36],
        RAW_PACKET[:27],
        b"",
    ],
}


def trace(impl, cls_name, data):
    """Log of every read, in order, for one construction with logging classes."""
    log = []
    sections = {
        name: logging_subclass(getattr(impl, name), log)
        for name in ("UWBHeader", "UWBParams", "UWBRawMessage", "UWBRangingReport", "UWBRangingMessage", "UWBFooter")
    }
    cls = logging_subclass(getattr(impl, cls_name), log)
    args = (None, Recorder(data, log)) if cls_name == "ZRDWPacket" else (Recorder(data, log),)
    with rebound(vars(impl), **sections):
        result = construct(cls, *args)
    result["log"] = log
    return result


@scenario
def traces(impl):
    return {f"{name} {data.hex()}": trace(impl, name, data) for name, inputs in TRACE_INPUTS.items() for data in inputs}


def hooked_subclass(cls, log):
    """A subclass whose instances log every attribute read and store on themselves."""

    def __getattribute__(self, name):
        if not name.startswith("__"):
            log.append(f"get {name}")
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        log.append(f"set {name}")
        object.__setattr__(self, name, value)

    return type(cls.__name__, (cls,), {"__getattribute__": __getattribute__, "__setattr__": __setattr__})


@scenario
def attribute_hooks(impl):
    """Reads through self and stores on self, in order, seen by the instance's own hooks."""
    out = {}
    for cls_name, inputs in TRACE_INPUTS.items():
        for data in inputs:
            log = []
            cls = hooked_subclass(getattr(impl, cls_name), log)
            sections = {
                name: hooked_subclass(getattr(impl, name), log)
                for name in ("UWBHeader", "UWBParams", "UWBRawMessage", "UWBRangingMessage", "UWBFooter")
            }
            args = (None, data, "cb") if cls_name == "ZRDWPacket" else (data,)
            with rebound(vars(impl), **sections):
                result = construct(cls, *args)
                result["log"] = list(log)
                if cls_name == "ZRDWPacket" and result["exc"] is None:
                    obj = cls.__new__(cls)
                    obj.__init__(*args)
                    del log[:]
                    for prop in ("addr", "message_type", "reports"):
                        try:
                            getattr(obj, prop)
                        except AttributeError as exc:
                            log.append(f"raised {exc}")
                    result["properties"] = list(log)
            out[f"{cls_name} {data.hex()}"] = result

    # Descriptors on the packet class see the stores, and the read-back goes through them.
    class Params:
        type = 16

    class Swapped(impl.ZRDWPacket):
        @property
        def uwb_params(self):
            return Params()

        @uwb_params.setter
        def uwb_params(self, value):
            self.stored_params = value

    out["read-back of uwb_params"] = construct(Swapped, None, RAW_PACKET)

    class NoCallback(impl.ZRDWPacket):
        @property
        def callback_handle(self):
            return None

    out["callback store refused"] = construct(NoCallback, None, RAW_PACKET, "cb")
    return out


# -- inputs whose protocols misbehave -----------------------------------------


class Sized:
    def __init__(self, data, length):
        self.data = data
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, key):
        return self.data[key]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


LENGTHS = {
    "raises": ValueError("no length today"),
    "str": "9",
    "float": 9.0,
    "huge": 2**100,
    "negative": -1,
    "index9": Index(9),
    "index_raises": Index(KeyError("index")),
    "index_huge": Index(2**100),
    "index_str": Index("9"),
    "true": True,
}


@scenario
def bad_lengths(impl):
    out = {}
    for cls_name, data in (
        ("Header", VALID_HEADER),
        ("UWBHeader", bytes(9)),
        ("UWBRawMessage", bytes(9)),
        ("UWBFooter", bytes(2)),
    ):
        for label, length in LENGTHS.items():
            out[f"{cls_name} {label}"] = construct(getattr(impl, cls_name), Sized(data, length))
    return out


class FailsAt:
    """Bytes whose n-th item access (counting from 0) raises LookupError."""

    def __init__(self, data, n):
        self.data = data
        self.left = n

    def __len__(self):
        return len(self.data)

    def __getitem__(self, key):
        if self.left == 0:
            raise LookupError(f"item {key_text(key)}")
        self.left -= 1
        return self.data[key]


@scenario
def item_access_raises(impl):
    out = {}
    for cls_name, data in (
        ("Header", VALID_HEADER),
        ("SubHeader", SUB_HEADER),
        ("UWBParams", bytes(9)),
        ("UWBRangingReport", REPORT_A),
        ("UWBRangingMessage", RANGING_PAYLOAD),
        ("ZRDWPacket", RANGING_PACKET),
    ):
        cls = getattr(impl, cls_name)
        for n in range(5):
            args = (None, FailsAt(data, n)) if cls_name == "ZRDWPacket" else (FailsAt(data, n),)
            out[f"{cls_name} {n}"] = construct(cls, *args)
    return out


class Decoded:
    """Slices of this input decode to whatever ``text`` says."""

    def __init__(self, texts):
        self.texts = texts

    def __len__(self):
        return 9

    def __getitem__(self, key):
        if isinstance(key, slice):
            return Decoded(self.texts)
        return 0

    def __iter__(self):
        return iter(b"\x34\x12")

    def decode(self, encoding):
        text = self.texts.pop(0)
        if isinstance(text, BaseException):
            raise text
        return text


class Eq:
    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    __hash__ = None


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@scenario
def bad_decodes(impl):
    cases = {
        "magic_raises": [LookupError("codec")],
        "magic_int": [5, "DW"],
        "magic_eq_raises": [Eq(RuntimeError("eq")), "DW"],
        "magic_truth_raises": [Eq(Truth(ZeroDivisionError("bool"))), "DW"],
        "magic_eq_true": [Eq(True), "DW"],
        "type_object_equal": ["@ZR@", Eq(True)],
        "type_eq_raises": ["@ZR@", Eq(RuntimeError("type eq"))],
        "type_bytes": ["@ZR@", b"DW"],
        "type_not_equal_then_hb": ["@ZR@", Eq(NotImplemented)],
    }
    out = {}
    for label, texts in cases.items():
        obj = impl.Header.__new__(impl.Header)
        result = attempt(obj, Decoded(list(texts)))
        result["type_kept"] = obj.__dict__.get("type") is texts[-1] if len(texts) > 1 else None
        out[label] = result
    return out


@scenario
def odd_items(impl):
    out = {}
    items = {
        "index_only": [Index(7)] * 10,
        "index_raises": [Index(OverflowError("idx"))] * 10,
        "int_returns_str": [IntLike("3")] * 10,
        "int_method": [IntLike(3)] * 10,
        "huge": [10**40, -(10**40)] * 5,
        "digits": list("0123456789"),
        "letter": list("01234x6789"),
    }
    for label, data in items.items():
        out[f"SubHeader {label}"] = construct(impl.SubHeader, data)
        out[f"UWBParams {label}"] = construct(impl.UWBParams, data[:9])
    # "huge" fits Py_ssize_t but [None] * cnt cannot be allocated (MemoryError);
    # "too_big" is one past Py_ssize_t (OverflowError), on either width, and
    # "too_small" one below it (OverflowError, where any other negative count
    # makes an empty list).
    for label, cnt in (
        ("negative", -3),
        ("too_small", -sys.maxsize - 2),
        ("bool", True),
        ("huge", sys.maxsize // 2 + 1),
        ("too_big", sys.maxsize + 1),
        ("float", 2.9),
        ("str", "1"),
    ):
        data = [0] * 18 + [cnt] + list(REPORT_A)
        out[f"UWBRangingMessage {label}"] = construct(impl.UWBRangingMessage, data)
    out["UWBRangingReport ints_too_big"] = construct(impl.UWBRangingReport, [300] * 10)
    out["UWBFooter str"] = construct(impl.UWBFooter, "ab")
    out["UWBHeader floats"] = construct(impl.UWBHeader, [1.5] * 9)
    return out


class ShiftedList(list):
    def __getitem__(self, key):
        value = list.__getitem__(self, key)
        return value + 1 if isinstance(key, int) else value


class ShiftedTuple(tuple):
    def __getitem__(self, key):
        value = tuple.__getitem__(self, key)
        return value + 1 if isinstance(key, int) else value


@scenario
def container_kinds(impl):
    import collections

    big = 2**70
    released = memoryview(b"\x01\x02")
    released.release()
    wide = memoryview(bytes(range(20))).cast("H")
    cases = {
        "list subclass items": (impl.SubHeader, ShiftedList(range(10))),
        "tuple subclass items": (impl.UWBParams, ShiftedTuple(range(9))),
        "list subclass cut": (impl.ZRDWPacket, ShiftedList(RAW_PACKET)),
        "dict items": (impl.SubHeader, {i: i * 2 for i in range(10)}),
        "deque cut": (impl.ZRDWPacket, collections.deque(RAW_PACKET)),
        "deque section": (impl.UWBHeader, collections.deque(range(9))),
        "released memoryview": (impl.UWBFooter, released),
        "wide memoryview footer": (impl.UWBFooter, wide[:2]),
        "wide memoryview report": (impl.UWBRangingReport, wide[:10]),
        "wide memoryview packet": (impl.ZRDWPacket, memoryview(RAW_PACKET + bytes(1)).cast("H")),
        "class as input": (impl.ZRDWPacket, list),
    }
    out = {}
    for label, (cls, data) in cases.items():
        args = (None, data) if cls is impl.ZRDWPacket else (data,)
        out[label] = construct(cls, *args)
    ints = impl.SubHeader([big] * 10)
    out["exact ints kept"] = [ints.ts8 is big, impl.UWBParams([big] * 9).type is big]
    return out


# -- module names changing under a running constructor ------------------------


class Hook:
    """Sliceable bytes that run ``action`` when a chosen key is requested."""

    def __init__(self, data, when, action):
        self.data = data
        self.when = when
        self.action = action

    def __len__(self):
        return len(self.data)

    def decode(self, encoding):
        return self.data.decode(encoding)

    def __getitem__(self, key):
        if key == self.when and self.action is not None:
            action, self.action = self.action, None
            action()
        value = self.data[key]
        if isinstance(value, bytes) and isinstance(key, slice):
            return Hook(value, self.when, self.action)
        return value


@scenario
def names_changed_midway(impl):
    ns = vars(impl)
    out = {}

    def fake_report(data):
        return ["fake", data.data.hex()]

    fake_report.RANGING_REPORT_LENGTH = 4

    actions = {
        "delete UWBParams during first cut": ("ZRDWPacket", RANGING_PACKET, slice(19, 28), lambda: ns.pop("UWBParams")),
        "delete UWBFooter during payload cut": ("ZRDWPacket", RAW_PACKET, slice(37, -2), lambda: ns.pop("UWBFooter")),
        "delete report class between its two lookups": (
            "UWBRangingMessage",
            RANGING_PAYLOAD,
            slice(19, 29),
            lambda: ns.pop("UWBRangingReport"),
        ),
        "rebind report class between its two lookups": (
            "UWBRangingMessage",
            RANGING_PAYLOAD,
            slice(19, 29),
            lambda: ns.__setitem__("UWBRangingReport", fake_report),
        ),
        "delete TYPE_DW before the type test": ("Header", VALID_HEADER, slice(4, 6), lambda: ns.pop("TYPE_DW")),
        "rebind TYPE_DW before the type test": (
            "Header",
            VALID_HEADER,
            slice(4, 6),
            lambda: ns.__setitem__("TYPE_DW", "XX"),
        ),
        "rebind TYPE_HB, HB frame": (
            "Header",
            b"@ZR@HB\x00\x00\x00",
            slice(4, 6),
            lambda: ns.__setitem__("TYPE_HB", "XX"),
        ),
        "rebind TYPE_DW to HB, HB frame": (
            "Header",
            b"@ZR@HB\x00\x00\x00",
            slice(4, 6),
            lambda: ns.__setitem__("TYPE_DW", "HB"),
        ),
        "delete TYPE_HB, DW frame": ("Header", VALID_HEADER, slice(4, 6), lambda: ns.pop("TYPE_HB")),
        "delete TYPE_HB, HB frame": ("Header", b"@ZR@HB\x00\x00\x00", slice(4, 6), lambda: ns.pop("TYPE_HB")),
    }
    for label, (cls_name, data, when, action) in actions.items():
        cls = getattr(impl, cls_name)
        args = (Hook(data, when, action),)
        if cls_name == "ZRDWPacket":
            args = (None,) + args
        with restored(ns):
            out[label] = construct(cls, *args)
    return out


@scenario
def names_from_builtins(impl):
    """A name missing from the module comes from builtins, and follows changes there."""
    ns = vars(impl)
    bns = vars(builtins)
    out = []

    class Other(impl.UWBHeader):
        pass

    class Third(impl.UWBHeader):
        pass

    def kind():
        try:
            return type(impl.ZRDWPacket(None, RAW_PACKET).uwb_header).__name__
        except NameError as exc:
            return str(exc)

    with rebound(ns, UWBHeader=DELETE), rebound(bns, UWBHeader=DELETE):
        out.append(kind())
        bns["UWBHeader"] = Other
        out.append(kind())
        bns["UWBHeader"] = Third
        out.append(kind())
        ns["UWBHeader"] = Other
        out.append(kind())
        del ns["UWBHeader"]
        out.append(kind())
        del bns["UWBHeader"]
        out.append(kind())
    return out


@scenario
def names_alternating(impl):
    """Lookups that are cached must still follow every rebinding."""
    ns = vars(impl)
    seen = []

    class A(impl.UWBRangingReport):
        pass

    class B(impl.UWBRangingReport):
        pass

    with rebound(ns, UWBRangingReport=DELETE):
        for i in range(60):
            choice = (A, B, DELETE)[i % 3]
            if choice is DELETE:
                ns.pop("UWBRangingReport", None)
            else:
                ns["UWBRangingReport"] = choice
            try:
                msg = impl.UWBRangingMessage(RANGING_PAYLOAD)
                seen.append([type(r).__name__ for r in msg.reports])
            except NameError as exc:
                seen.append(str(exc))
    return seen


@scenario
def base_name_deleted(impl):
    """The base class is found by the defining class, never by name at call time."""
    with rebound(vars(impl), BasePacket=DELETE):
        return [construct(impl.UWBFooter, b"\x01\x02"), construct(impl.UWBRawMessage, b"xyz")]


# -- a bytearray that changes while it is parsed --------------------------------


def resizing_subclass(cls, const, data, change):
    """Subclass whose constant ``const`` applies ``change`` to ``data`` on every read,
    through an instance or through the class."""
    value = getattr(cls, const)

    def get(self):
        change(data)
        return value

    meta = type("Meta", (type(cls),), {const: property(get)})
    return meta(cls.__name__, (cls,), {const: property(get)})


def clear(data):
    del data[:]


@scenario
def resized_while_parsed(impl):
    out = {}

    def grow(data):
        data.extend(b"\x01\x02\x03")

    def truncate_to(n):
        def change(data):
            del data[n:]

        return change

    def corrupt_magic(data):
        data[1:3] = b"zr"

    plans = {
        "UWBParams cleared": ("UWBParams", "UWB_PARAMS_LENGTH", bytes(range(9)), clear),
        "UWBHeader grown": ("UWBHeader", "UWB_HEADER_LENGTH", bytes(range(9)), grow),
        "SubHeader truncated": ("SubHeader", "SUB_HEADER_LENGTH", SUB_HEADER, truncate_to(5)),
        "Header magic rewritten": ("Header", "HEADER_LENGTH", VALID_HEADER, corrupt_magic),
        "UWBRangingReport cleared": ("UWBRangingReport", "RANGING_REPORT_LENGTH", REPORT_A, clear),
        "ranging payload truncated": (
            "UWBRangingMessage",
            "RANGING_MESSAGE_HEADER_LENGTH",
            RANGING_PAYLOAD,
            truncate_to(25),
        ),
        "ranging payload grown": ("UWBRangingMessage", "RANGING_MESSAGE_HEADER_LENGTH", RANGING_PAYLOAD, grow),
        "packet grown before the footer": ("ZRDWPacket", "_MESSAGE_TYPE_RANGING", RAW_PACKET, grow),
        "packet truncated before the params": ("ZRDWPacket", "_UWB_PARAMS_SLICE", RAW_PACKET, truncate_to(30)),
        "packet cleared before the footer": ("ZRDWPacket", "_UWB_FOOTER_SLICE", RAW_PACKET, clear),
    }
    for label, (cls_name, const, raw, change) in plans.items():
        data = bytearray(raw)
        cls = resizing_subclass(getattr(impl, cls_name), const, data, change)
        args = (None, data) if cls_name == "ZRDWPacket" else (data,)
        out[label] = construct(cls, *args)
        out[label]["data_after"] = data.hex()

    # Reports built by a class whose length constant shrinks the shared payload.
    data = bytearray(RANGING_PAYLOAD)
    shrinking = resizing_subclass(impl.UWBRangingReport, "RANGING_REPORT_LENGTH", data, truncate_to(33))
    with rebound(vars(impl), UWBRangingReport=shrinking):
        out["reports shrink the payload"] = construct(impl.UWBRangingMessage, data)

    class Shrinking(bytearray):
        """Loses its tail the first time an item is read."""

        def __getitem__(self, key):
            if len(self) > 20:
                del self[20:]
            return bytearray.__getitem__(self, key)

    out["bytearray subclass shrinks itself"] = construct(impl.ZRDWPacket, None, Shrinking(RAW_PACKET))
    out["bytearray subclass in a section"] = construct(impl.UWBParams, Shrinking(bytes(30)))
    return out


# -- class constants and slices of the wrong kind -------------------------------


class Raising:
    def __get__(self, obj, owner=None):
        raise RuntimeError("constant unavailable")


WRONG_CONSTANTS = {
    "str": "9",
    "float": 9.0,
    "none": None,
    "raising": Raising(),
    "negative": -9,
    "eq_raises": Eq(KeyError("eq")),
}
CONSTANT_INPUTS = {
    "Header": ("HEADER_LENGTH", VALID_HEADER),
    "SubHeader": ("SUB_HEADER_LENGTH", SUB_HEADER),
    "UWBHeader": ("UWB_HEADER_LENGTH", bytes(range(9))),
    "UWBParams": ("UWB_PARAMS_LENGTH", bytes(range(9))),
    "UWBRangingReport": ("RANGING_REPORT_LENGTH", REPORT_A),
    "UWBFooter": ("UWB_FOOTER_LENGTH", b"\x01\x02"),
}


def len_outcome(obj):
    try:
        return ["ok", len(obj)]
    except Exception as exc:
        return ["raise"] + exception(exc)


@scenario
def wrong_constants(impl):
    out = {}
    for cls_name, (const, data) in CONSTANT_INPUTS.items():
        for label, value in WRONG_CONSTANTS.items():
            cls = type(cls_name, (getattr(impl, cls_name),), {const: value})
            obj = cls.__new__(cls)
            result = attempt(obj, data)
            if result["exc"] is None:
                result["len"] = len_outcome(obj)
            out[f"{cls_name} {label}"] = result
    ranging = {
        "str": "19",
        "float": 19.0,
        "half": 19.5,
        "none": None,
        "negative": -20,
        "raising": Raising(),
        "index": Index(19),
    }
    for label, value in ranging.items():
        cls = type("UWBRangingMessage", (impl.UWBRangingMessage,), {"RANGING_MESSAGE_HEADER_LENGTH": value})
        out[f"UWBRangingMessage {label}"] = construct(cls, RANGING_PAYLOAD)
    # start + length past Py_ssize_t, and a length beyond it: the cut takes
    # the rest of the payload.
    report = {
        "str": "10",
        "float": 10.0,
        "none": None,
        "zero": 0,
        "negative": -3,
        "largest": sys.maxsize,
        "past Py_ssize_t": sys.maxsize + 1,
        "raising": Raising(),
    }
    for label, value in report.items():
        cls = type("UWBRangingReport", (impl.UWBRangingReport,), {"RANGING_REPORT_LENGTH": value})
        with rebound(vars(impl), UWBRangingReport=cls):
            out[f"report length {label}"] = construct(impl.UWBRangingMessage, RANGING_PAYLOAD)
    for label, value in {
        "str": "16",
        "float": 16.0,
        "none": None,
        "raising": Raising(),
        "eq_raises": Eq(ValueError("eq")),
        "one": 1,
    }.items():
        cls = type("ZRDWPacket", (impl.ZRDWPacket,), {"_MESSAGE_TYPE_RANGING": value})
        out[f"ZRDWPacket {label} ranging"] = construct(cls, None, RANGING_PACKET)
        out[f"ZRDWPacket {label} raw"] = construct(cls, None, RAW_PACKET)
    return out


CUT_NAMES = ("_UWB_HEADER_SLICE", "_UWB_PARAMS_SLICE", "_UWB_PAYLOAD_SLICE", "_UWB_FOOTER_SLICE")


@scenario
def wrong_slices(impl):
    out = {}
    values = {
        "int": 19,
        "str": "x",
        "none": None,
        "tuple": (19, 28),
        "raising": Raising(),
        "reversed": slice(-1, None, -1),
        "stepped": slice(None, None, 2),
        "list": [1, 2],
    }
    for name in CUT_NAMES:
        for label, value in values.items():
            cls = type("ZRDWPacket", (impl.ZRDWPacket,), {name: value})
            out[f"{name} {label}"] = construct(cls, None, RAW_PACKET)
    # A mapping keyed by whatever the cut attributes are: cuts are plain subscripts.
    cls = type(
        "ZRDWPacket",
        (impl.ZRDWPacket,),
        {"_UWB_HEADER_SLICE": "h", "_UWB_PARAMS_SLICE": "p", "_UWB_PAYLOAD_SLICE": "m", "_UWB_FOOTER_SLICE": 2},
    )
    mapping = {"h": bytes(7) + b"\x05\x01", "p": bytes(8) + b"\x10", "m": RANGING_PAYLOAD, 2: b"\xcd\xab"}
    out["mapping input"] = construct(cls, None, mapping)
    # Instance attributes take effect as well.
    obj = impl.ZRDWPacket.__new__(impl.ZRDWPacket)
    obj._UWB_FOOTER_SLICE = slice(19, 21)
    obj._MESSAGE_TYPE_RANGING = 3
    out["instance attributes"] = attempt(obj, None, RANGING_PACKET)
    return out


# -- re-entrancy and unusual selves ----------------------------------------------


@scenario
def reentrant(impl):
    out = {}
    pkt = impl.ZRDWPacket.__new__(impl.ZRDWPacket)
    inner = bytes(26) + b"\x99\x88" + bytes(8) + b"\x03\x00\x00"
    out["same object re-initialised from a cut"] = attempt(
        pkt, None, Hook(RANGING_PACKET, slice(28, 37), lambda: pkt.__init__("h", inner, "cb"))
    )

    class Deep:
        def __len__(self):
            return 60

        def __getitem__(self, key):
            return impl.ZRDWPacket(None, self)

    try:
        impl.ZRDWPacket(None, Deep())
        out["unbounded recursion"] = None
    except RecursionError:
        out["unbounded recursion"] = "RecursionError"

    class Plain:
        pass

    class WithLength:
        HEADER_LENGTH = 9

    for cls_name, data, foreign in (
        ("Header", VALID_HEADER, Plain),
        ("Header with its constant", VALID_HEADER, WithLength),
        ("UWBRawMessage", b"ab", Plain),
        ("UWBRangingMessage", RANGING_PAYLOAD, Plain),
    ):
        try:
            target = foreign()
            getattr(impl, cls_name.split()[0]).__init__(target, data)
            out[f"{cls_name} on a foreign self"] = ["ok", attributes(target, {})]
        except Exception as exc:
            out[f"{cls_name} on a foreign self"] = ["raise", type(exc).__name__]

    class Between(impl.BasePacket):
        def __init__(self, length):
            self.between = length
            super().__init__(length * 2)

    class Sub(impl.UWBFooter, Between):
        pass

    out["class between the section and its base"] = construct(Sub, b"\x01\x02")
    return out


def run_all():
    return {name: {label: fn(impl) for label, impl in IMPLS.items()} for name, fn in SCENARIOS.items()}
