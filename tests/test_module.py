"""The module object, its classes and functions, argument binding, traceback
entries, name look-up at call time, BasePacket, and the assertion switch."""

import builtins
import ctypes
import functools
import gc
import importlib.util
import inspect
import json
import os
import subprocess
import sys
import textwrap
import traceback
import types
import warnings
import weakref

import pytest

import model
import zr_packets
from packets import (
    DELETE,
    blank,
    builtin_names,
    dw_packet,
    frame_header,
    fresh_module,
    module_entries,
    module_names,
    ranging_payload,
    report,
    tb_names,
)
from zr_packets import (
    BasePacket,
    Header,
    SubHeader,
    UWBFooter,
    UWBHeader,
    UWBParams,
    UWBRangingMessage,
    UWBRangingReport,
    UWBRawMessage,
    ZRDWPacket,
)

CLASS_ORDER = [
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

# (class, base, own namespace entries in order)
CLASS_TABLE = [
    (BasePacket, None, ["__init__", "__len__"]),
    (Header, BasePacket, ["HEADER_LENGTH", "__init__"]),
    (SubHeader, BasePacket, ["SUB_HEADER_LENGTH", "__init__"]),
    (UWBHeader, BasePacket, ["UWB_HEADER_LENGTH", "__init__"]),
    (UWBParams, BasePacket, ["UWB_PARAMS_LENGTH", "__init__"]),
    (UWBRawMessage, BasePacket, ["__init__"]),
    (UWBRangingReport, BasePacket, ["RANGING_REPORT_LENGTH", "__init__"]),
    (UWBRangingMessage, None, ["RANGING_MESSAGE_HEADER_LENGTH", "FLAG_ANCHOR", "__init__", "is_anchor"]),
    (UWBFooter, BasePacket, ["UWB_FOOTER_LENGTH", "__init__"]),
    (
        ZRDWPacket,
        None,
        [
            "_SUB_HEADER_SLICE",
            "_UWB_HEADER_SLICE",
            "_UWB_PARAMS_SLICE",
            "_UWB_PAYLOAD_SLICE",
            "_UWB_FOOTER_SLICE",
            "_MESSAGE_TYPE_RANGING",
            "__init__",
            "addr",
            "reports",
            "message_type",
        ],
    ),
]

INT_CONSTANTS = [
    (Header, "HEADER_LENGTH", 9),
    (SubHeader, "SUB_HEADER_LENGTH", 10),
    (UWBHeader, "UWB_HEADER_LENGTH", 9),
    (UWBParams, "UWB_PARAMS_LENGTH", 9),
    (UWBRangingReport, "RANGING_REPORT_LENGTH", 10),
    (UWBRangingMessage, "RANGING_MESSAGE_HEADER_LENGTH", 19),
    (UWBRangingMessage, "FLAG_ANCHOR", 1),
    (UWBFooter, "UWB_FOOTER_LENGTH", 2),
    (ZRDWPacket, "_MESSAGE_TYPE_RANGING", 16),
]

SLICE_CONSTANTS = [
    ("_SUB_HEADER_SLICE", 9, 19),
    ("_UWB_HEADER_SLICE", 19, 28),
    ("_UWB_PARAMS_SLICE", 28, 37),
    ("_UWB_PAYLOAD_SLICE", 37, -2),
    ("_UWB_FOOTER_SLICE", -2, None),
]

# Every function of the module: (qualified name, function object)
FUNCTIONS = [
    ("BasePacket.__init__", BasePacket.__init__),
    ("BasePacket.__len__", BasePacket.__len__),
    ("Header.__init__", Header.__init__),
    ("SubHeader.__init__", SubHeader.__init__),
    ("UWBHeader.__init__", UWBHeader.__init__),
    ("UWBParams.__init__", UWBParams.__init__),
    ("UWBRawMessage.__init__", UWBRawMessage.__init__),
    ("UWBRangingReport.__init__", UWBRangingReport.__init__),
    ("UWBRangingMessage.__init__", UWBRangingMessage.__init__),
    ("UWBRangingMessage.is_anchor", UWBRangingMessage.is_anchor),
    ("UWBFooter.__init__", UWBFooter.__init__),
    ("ZRDWPacket.__init__", ZRDWPacket.__init__),
    ("ZRDWPacket.addr", ZRDWPacket.addr.fget),
    ("ZRDWPacket.reports", ZRDWPacket.reports.fget),
    ("ZRDWPacket.message_type", ZRDWPacket.message_type.fget),
]

# A valid argument for each two-parameter constructor: (class, parameter, value)
TWO_PARAMETER = [
    (BasePacket, "length", 5),
    (Header, "bytes", frame_header(packet_len=0x1234)),
    (SubHeader, "bytes", bytes(range(10))),
    (UWBHeader, "bytes", bytes(7) + b"\x34\x12"),
    (UWBParams, "bytes", bytes(8) + b"\x07"),
    (UWBRawMessage, "bytes", b"raw"),
    (UWBRangingReport, "bytes", report(1, 2, 3, 4)),
    (UWBRangingMessage, "bytes", ranging_payload([report(1, 2, 3, 4)])),
    (UWBFooter, "bytes", b"\xcd\xab"),
]
TWO_PARAMETER_IDS = [cls.__name__ for cls, _, _ in TWO_PARAMETER]

PACKET = dw_packet(src_addr=0x0105, msg_type=1, payload=b"xy", fcs=0x0102)


def type_error(call):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    return info


# -- module namespace ---------------------------------------------------------


@pytest.mark.parametrize("module", [zr_packets, fresh_module()], ids=["imported", "fresh"])
def test_namespace_holds_two_constants_then_ten_classes_in_order(module):
    names = list(vars(module))
    own = [n for n in names if not (n.startswith("__") and n.endswith("__"))]
    assert own == ["TYPE_DW", "TYPE_HB"] + CLASS_ORDER
    # the import attributes all come before the module's own names
    assert all(n.startswith("__") for n in names[: len(names) - len(own)])
    assert module.TYPE_DW == "DW" and type(module.TYPE_DW) is str
    assert module.TYPE_HB == "HB" and type(module.TYPE_HB) is str
    assert module.__name__ == "zr_packets"
    assert module.__doc__ is None


def test_nothing_has_a_docstring():
    assert zr_packets.__doc__ is None
    for cls, _, entries in CLASS_TABLE:
        assert cls.__doc__ is None, cls
        for name in entries:
            value = cls.__dict__[name]
            if callable(value) or isinstance(value, property):
                assert value.__doc__ is None, (cls, name)
    for _, func in FUNCTIONS:
        assert func.__doc__ is None


@pytest.mark.parametrize("cls,base,entries", CLASS_TABLE, ids=CLASS_ORDER)
def test_class_shape(cls, base, entries):
    assert type(cls) is type
    assert cls.__name__ == cls.__qualname__ == CLASS_ORDER[CLASS_TABLE.index((cls, base, entries))]
    assert cls.__module__ == "zr_packets"
    assert cls.__bases__ == ((base,) if base else (object,))
    assert getattr(zr_packets, cls.__name__) is cls
    # the same namespace built by ``type`` in Python, to get the entries that
    # ``type`` appends (__dict__, __weakref__, __doc__) in their place
    ref_base = type("BasePacket", (), {"__module__": "zr_packets", "__qualname__": "BasePacket"})
    ns = {"__module__": "zr_packets", "__qualname__": cls.__name__}
    ns.update((name, None) for name in entries)
    reference = type(cls.__name__, (ref_base,) if base else (), ns)
    assert list(cls.__dict__) == list(reference.__dict__)
    assert list(vars(getattr(fresh_module(), cls.__name__))) == list(reference.__dict__)


@pytest.mark.parametrize("cls,name,value", INT_CONSTANTS, ids=[n for _, n, _ in INT_CONSTANTS])
def test_integer_class_constants(cls, name, value):
    assert type(cls.__dict__[name]) is int
    assert cls.__dict__[name] == value


@pytest.mark.parametrize("name,start,stop", SLICE_CONSTANTS, ids=[n for n, _, _ in SLICE_CONSTANTS])
def test_slice_class_constants(name, start, stop):
    value = ZRDWPacket.__dict__[name]
    assert type(value) is slice
    assert (value.start, value.stop, value.step) == (start, stop, None)


def test_base_packet_derived_classes():
    derived = {Header, SubHeader, UWBHeader, UWBParams, UWBRawMessage, UWBRangingReport, UWBFooter}
    for name in CLASS_ORDER:
        cls = getattr(zr_packets, name)
        assert issubclass(cls, BasePacket) == (cls in derived or cls is BasePacket)
    assert not hasattr(UWBRangingMessage, "__len__")
    assert not hasattr(ZRDWPacket, "__len__")


@pytest.mark.parametrize("qualname,func", FUNCTIONS, ids=[q for q, _ in FUNCTIONS])
def test_function_names(qualname, func):
    assert func.__name__ == qualname.split(".")[1]
    assert func.__qualname__ == qualname
    assert func.__module__ == "zr_packets"
    assert func.__doc__ is None


def _parameters_of(func):
    if func is ZRDWPacket.__init__:
        return ("self", "header", "bytes", "callback")
    if func.__name__ == "__init__":
        return ("self", "length") if func is BasePacket.__init__ else ("self", "bytes")
    return ("self",)


@pytest.mark.parametrize("qualname,func", FUNCTIONS, ids=[q for q, _ in FUNCTIONS])
def test_function_attributes_of_python_functions(qualname, func):
    params = _parameters_of(func)
    assert func.__defaults__ == ((None,) if len(params) == 4 else None)
    assert func.__kwdefaults__ is None and func.__closure__ is None
    assert func.__globals__ is vars(zr_packets)
    assert func.__annotations__ == {} and func.__annotations__ is func.__annotations__
    code = func.__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_name, code.co_argcount, code.co_varnames) == (func.__name__, len(params), params)
    assert func.__dict__ == {}
    # nothing shows a memory address or an offset
    assert not [name for name in dir(func) if name.endswith("offset__")]


def _renamed(func, **attrs):
    saved = {name: getattr(func, name) for name in attrs}
    for name, value in attrs.items():
        setattr(func, name, value)
    return saved


def test_function_attributes_are_writable_as_on_python_functions():
    func = Header.__init__
    saved = _renamed(func, __name__="renamed", __qualname__="Other.renamed", __doc__="text", __module__="elsewhere")
    try:
        func.custom = 1
        assert func.__dict__ == {"custom": 1} and func.custom == 1
        func.__dict__ = {"other": 2}
        assert func.other == 2 and not hasattr(func, "custom")
        func.__annotations__ = {"bytes": bytes}
        assert func.__annotations__ == {"bytes": bytes}
        assert (func.__name__, func.__qualname__, func.__doc__, func.__module__) == (
            "renamed",
            "Other.renamed",
            "text",
            "elsewhere",
        )
        # the messages and traceback entries keep the names the module gave
        with pytest.raises(TypeError) as info:
            Header()
        assert str(info.value) == "__init__() takes exactly 2 positional arguments (1 given)"
        assert module_entries(info) == ["zr_packets.Header.__init__"]
    finally:
        _renamed(func, **saved)
        func.__dict__ = {}
        del func.__annotations__
    assert func.__annotations__ == {}


def _python_function(self, bytes):
    pass


WRONG_ATTRIBUTES = [
    ("__name__", 1),
    ("__qualname__", None),
    ("__dict__", 1),
    ("__annotations__", 1),
    ("__globals__", {}),
    ("__closure__", ()),
]


@pytest.mark.parametrize("name,value", WRONG_ATTRIBUTES, ids=[n for n, _ in WRONG_ATTRIBUTES])
def test_function_attribute_errors_are_those_of_python_functions(name, value):
    def outcome(func):
        try:
            setattr(func, name, value)
        except (TypeError, AttributeError) as exc:
            return type(exc), str(exc)
        return None

    assert outcome(Header.__init__) == outcome(_python_function) is not None


def test_read_only_function_attributes():
    for name in ("__code__", "__defaults__", "__kwdefaults__"):
        with pytest.raises(AttributeError):
            setattr(ZRDWPacket.__init__, name, None)
    assert ZRDWPacket.__init__.__defaults__ == (None,)


# Every route by which a function object itself can be called with a keyword
# dict: the dict reaches binding as it is.
_py_call = ctypes.pythonapi.PyObject_Call
_py_call.restype = ctypes.py_object
_py_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

KEYWORD_ROUTES = [
    ("unpacked", lambda func, args, kwargs: func(*args, **kwargs)),
    ("PyObject_Call", lambda func, args, kwargs: _py_call(func, tuple(args), kwargs)),
    ("functools.partial", lambda func, args, kwargs: functools.partial(func, *args)(**kwargs)),
]


def _keyword_cases():
    data = dw_packet()
    message = UWBRangingMessage(ranging_payload())
    packet = ZRDWPacket(None, data)
    return [
        (
            "Header.__init__",
            Header.__init__,
            [blank(Header), frame_header()],
            {1: 2},
            "__init__() keywords must be strings",
        ),
        (
            "Header.__init__ missing",
            Header.__init__,
            [blank(Header)],
            {1: 2},
            "__init__() takes exactly 2 positional arguments (1 given)",
        ),
        (
            "ZRDWPacket.__init__",
            ZRDWPacket.__init__,
            [blank(ZRDWPacket), None, data],
            {1: 2},
            "__init__() keywords must be strings",
        ),
        (
            "BasePacket.__init__",
            BasePacket.__init__,
            [blank(BasePacket)],
            {"length": 2, 3: 4},
            "__init__() keywords must be strings",
        ),
        ("is_anchor", UWBRangingMessage.is_anchor, [message], {1: 2}, "is_anchor() takes no keyword arguments"),
        ("addr getter", ZRDWPacket.addr.fget, [packet], {1: 2}, "addr() takes no keyword arguments"),
        ("__len__", BasePacket.__len__, [BasePacket(1)], {"self": 1}, "__len__() takes no keyword arguments"),
    ]


@pytest.mark.parametrize("route", [r for _, r in KEYWORD_ROUTES], ids=[n for n, _ in KEYWORD_ROUTES])
def test_keyword_dicts_reach_binding_by_every_route(route):
    for label, func, args, kwargs, message in _keyword_cases():
        with pytest.raises(TypeError) as info:
            route(func, args, kwargs)
        assert (label, str(info.value)) == (label, message)
        assert module_entries(info) == ["zr_packets." + func.__qualname__], label


def test_functions_called_through_the_c_api_bind_as_from_python():
    data = dw_packet(src_addr=0x0105)
    packet = _py_call(ZRDWPacket, (), {"header": None, "bytes": data})
    assert packet.addr == 0x0105
    assert _py_call(ZRDWPacket.addr.fget, (packet,), {}) == 0x0105
    call_without_keywords = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_void_p)(
        ("PyObject_Call", ctypes.pythonapi)
    )
    assert call_without_keywords(ZRDWPacket.addr.fget, (packet,), None) == 0x0105  # a null dict
    obj = blank(BasePacket)
    assert _py_call(BasePacket.__init__, (), {"self": obj, "length": 7}) is None and len(obj) == 7


# -- what Python code can do in the middle of a call -----------------------------


def test_a_namespace_key_that_changes_the_bases_while_the_base_initialiser_is_found():
    class Collides:
        """A key of a class namespace that a look-up of "__init__" compares."""

        def __hash__(self):
            return hash("__init__")

        def __eq__(self, other):
            if Sub.__bases__ != (Header,):
                Sub.__bases__ = (Header,)  # frees the old MRO
            return False

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # 3.13 warns of the key that is not a str
        Mixin = type("Mixin", (BasePacket,), {Collides(): 1})

    class Sub(Header, Mixin):
        pass

    for _ in range(3):
        obj = Sub(frame_header(b"HB", 7))
        assert (len(obj), obj.type, obj.packet_len) == (9, "HB", 7)
        Sub.__bases__ = (Header, Mixin)


def test_a_property_read_that_recurses_into_itself():
    class Looping(ZRDWPacket):
        pass

    p = Looping(None, PACKET)
    Looping.uwb_header = ZRDWPacket.addr  # p.addr reads p.uwb_header, which is p.addr
    with pytest.raises(RecursionError):
        p.addr


def test_a_base_initialiser_that_resolves_to_its_caller(optimize_flag):
    class Base(BasePacket):
        __init__ = UWBRangingReport.__init__

    class Looping(UWBRangingReport, Base):
        pass

    optimize_flag.value = 1  # no length check: the value is always accepted
    with pytest.raises(RecursionError):
        Looping(report())


def test_sections_that_construct_themselves_without_end():
    class Same(bytes):
        """Every slice of it is itself."""

        def __getitem__(self, key):
            return self if isinstance(key, slice) else bytes(self)[key]

    class Nested(UWBRangingMessage):
        RANGING_REPORT_LENGTH = 40

    payload = Same(ranging_payload([report()] * 3))
    with module_names(UWBRangingReport=Nested):
        with pytest.raises(RecursionError):
            Nested(payload)


NESTING = """
import json, sys, threading
sys.path.insert(0, {tests!r})
import model, zr_packets

class Endless:
    # Report bytes that are the whole message again: each level builds the next.
    def __init__(self):
        self.levels = 0
    def __len__(self):
        return 40
    def __getitem__(self, key):
        if isinstance(key, slice):
            return self
        self.levels += 1  # the report count, read once a level
        return 16

def levels(impl):
    impl.UWBRangingMessage.RANGING_REPORT_LENGTH = 10
    impl.UWBRangingReport = impl.UWBRangingMessage
    data = Endless()
    try:
        impl.UWBRangingMessage(data)
    except RecursionError:
        return data.levels

found = {{}}
def run():
    if {limit}:
        sys.setrecursionlimit({limit})
    found.update(module=levels(zr_packets), model=levels(model))
if {stack}:
    threading.stack_size({stack})
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(json.dumps(found))
"""


@pytest.mark.parametrize(
    "stack, limit",
    [(0, 0), (4 << 20, 0), (0, 3000)],
    ids=["default stack", "4 MiB thread", "limit 3000"],
)
def test_nested_constructions_end_at_the_depth_of_python_frames(stack, limit):
    # Each level counts against sys.getrecursionlimit() as calling a class
    # with a Python __init__ does: the module stops at about the plain
    # rendering's depth and never deeper, whatever the C recursion limit or
    # the thread's stack.  In a child, so that an overflowed C stack shows as
    # a failed test.
    source = NESTING.format(tests=os.path.dirname(os.path.abspath(__file__)), stack=stack, limit=limit)
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    found = json.loads(proc.stdout)
    assert found["model"] > 100
    assert found["model"] * 0.9 <= found["module"] <= found["model"], found


RAISED_LIMIT = """
import sys, threading
sys.path.insert(0, {tests!r})
import zr_packets
from packets import report

class Endless:
    def __len__(self):
        return 40
    def __getitem__(self, key):
        return self if isinstance(key, slice) else 16

def nesting():
    zr_packets.UWBRangingMessage.RANGING_REPORT_LENGTH = 10
    zr_packets.UWBRangingReport = zr_packets.UWBRangingMessage
    zr_packets.UWBRangingMessage(Endless())

def base_initialiser_loop():
    # the base's __init__ is the subclass's own: each level calls the next
    # with the length constant, which only -O lets through
    class Base(zr_packets.BasePacket):
        __init__ = zr_packets.UWBRangingReport.__init__
    class Looping(zr_packets.UWBRangingReport, Base):
        pass
    Looping(report())

outcome = []
def run():
    sys.setrecursionlimit(20000)
    try:
        {case}()
    except RecursionError:
        outcome.append("RecursionError")
threading.stack_size(4 << 20)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome)
"""


@pytest.mark.parametrize("case", ["nesting", "base_initialiser_loop"])
def test_a_raised_recursion_limit_ends_in_recursion_error_before_the_stack_ends(case):
    # At 20,000 levels the count alone allows more nesting than a 4 MiB
    # stack holds, since the module's levels take C stack where Python
    # frames (from 3.11 on) take none: the stack's own end must stop it.
    source = RAISED_LIMIT.format(tests=os.path.dirname(os.path.abspath(__file__)), case=case)
    proc = subprocess.run([sys.executable, "-O", "-c", source], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["['RecursionError']"]


def test_functions_bind_like_python_functions():
    h = Header(frame_header())
    assert Header.__dict__["__init__"] is Header.__init__
    assert Header.__init__.__get__(None, Header) is Header.__init__
    bound = h.__init__
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is h and bound.__func__ is Header.__init__
    msg = UWBRangingMessage(ranging_payload())
    assert UWBRangingMessage.__dict__["is_anchor"] is UWBRangingMessage.is_anchor
    assert isinstance(msg.is_anchor, types.MethodType)
    assert msg.is_anchor.__func__ is UWBRangingMessage.is_anchor
    b = BasePacket(3)
    assert b.__len__.__func__ is BasePacket.__len__ and b.__len__() == 3

    # a subclass inherits the same function
    class Sub(Header):
        pass

    assert Sub.__init__ is Header.__init__


def test_properties_have_getter_only():
    for name in ("addr", "reports", "message_type"):
        prop = ZRDWPacket.__dict__[name]
        assert type(prop) is property
        assert prop.fset is None and prop.fdel is None and prop.__doc__ is None
        assert prop.fget.__qualname__ == "ZRDWPacket." + name


def test_instances_are_plain_objects():
    for obj in (BasePacket(1), Header(frame_header()), UWBRangingMessage(ranging_payload()), ZRDWPacket(None, PACKET)):
        obj.anything = 1
        assert vars(obj)["anything"] == 1
        assert weakref.ref(obj)() is obj
    with pytest.raises(TypeError):
        len(UWBRangingMessage(ranging_payload()))
    with pytest.raises(TypeError):
        len(ZRDWPacket(None, PACKET))


# -- signatures ----------------------------------------------------------------

SIGNATURES = (
    [
        (ZRDWPacket, "(header, bytes, callback=None)"),
        (ZRDWPacket.__init__, "(self, header, bytes, callback=None)"),
        (BasePacket, "(length)"),
        (BasePacket.__init__, "(self, length)"),
        (BasePacket.__len__, "(self)"),
        (UWBRangingMessage.is_anchor, "(self)"),
        (ZRDWPacket.addr.fget, "(self)"),
        (ZRDWPacket.reports.fget, "(self)"),
        (ZRDWPacket.message_type.fget, "(self)"),
    ]
    + [(cls, "(bytes)") for cls, p, _ in TWO_PARAMETER if p == "bytes"]
    + [(cls.__init__, "(self, bytes)") for cls, p, _ in TWO_PARAMETER if p == "bytes"]
)


@pytest.mark.parametrize("obj,text", SIGNATURES, ids=[t + " " + getattr(o, "__qualname__", "") for o, t in SIGNATURES])
def test_signature(obj, text):
    sig = inspect.signature(obj)
    assert str(sig) == text
    for param in sig.parameters.values():
        assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert param.annotation is inspect.Parameter.empty


def test_signature_details():
    sig = inspect.signature(ZRDWPacket)
    assert list(sig.parameters) == ["header", "bytes", "callback"]
    assert sig.parameters["callback"].default is None
    assert sig.parameters["header"].default is inspect.Parameter.empty
    assert sig == inspect.Signature(
        [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in ("header", "bytes")]
        + [inspect.Parameter("callback", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None)]
    )
    assert str(inspect.signature(UWBRangingMessage(ranging_payload()).is_anchor)) == "()"
    assert str(inspect.signature(BasePacket(1).__init__)) == "(length)"
    assert str(inspect.signature(ZRDWPacket(None, PACKET).__init__)) == "(header, bytes, callback=None)"


# -- argument binding: two-parameter form ---------------------------------------

EXACTLY = "__init__() takes exactly 2 positional arguments ({} given)"


def two_parameter_cases(cls, pname, value):
    """(label, call, expected message) for one two-parameter constructor."""
    init = cls.__init__
    call_slot = type(init).__call__
    return [
        ("class no args", lambda: cls(), EXACTLY.format(1)),
        ("class two args", lambda: cls(value, value), EXACTLY.format(3)),
        ("function no args", lambda: init(), EXACTLY.format(0)),
        ("function self only", lambda: init(blank(cls)), EXACTLY.format(1)),
        ("function three args", lambda: init(blank(cls), value, value), EXACTLY.format(3)),
        ("keyword missing", lambda: cls(size=1), EXACTLY.format(1)),
        ("self missing", lambda: init(**{pname: value}), EXACTLY.format(0)),
        ("self missing, unknown keyword", lambda: init(size=1), EXACTLY.format(0)),
        ("too many with keyword", lambda: cls(value, value, **{pname: value}), EXACTLY.format(3)),
        ("too many with unknown keyword", lambda: cls(value, value, size=1), EXACTLY.format(3)),
        ("unexpected keyword", lambda: cls(value, size=1), "__init__() got an unexpected keyword argument 'size'"),
        (
            "unexpected beside named",
            lambda: cls(**{pname: value, "size": 1}),
            "__init__() got an unexpected keyword argument 'size'",
        ),
        (
            "parameter twice",
            lambda: cls(value, **{pname: value}),
            "__init__() got multiple values for keyword argument '%s'" % pname,
        ),
        (
            "self twice",
            lambda: cls(self=blank(cls), **{pname: value}),
            "__init__() got multiple values for keyword argument 'self'",
        ),
        (
            "non-string keyword",
            lambda: call_slot(init, blank(cls), value, **{1: 2}),
            "__init__() keywords must be strings",
        ),
        (
            "non-string beside named",
            lambda: call_slot(init, blank(cls), **{pname: value, 1: 2}),
            "__init__() keywords must be strings",
        ),
        ("non-string, parameter missing", lambda: call_slot(init, blank(cls), **{1: 2}), EXACTLY.format(1)),
        ("empty keywords, too few", lambda: call_slot(init, blank(cls), **{}), EXACTLY.format(1)),
    ]


TWO_PARAMETER_ERRORS = [
    pytest.param(call, message, id=f"{cls.__name__}-{label}")
    for cls, pname, value in TWO_PARAMETER
    for label, call, message in two_parameter_cases(cls, pname, value)
]


@pytest.mark.parametrize("call,message", TWO_PARAMETER_ERRORS)
def test_two_parameter_binding_errors(call, message):
    info = type_error(call)
    assert str(info.value) == message


@pytest.mark.parametrize("cls,pname,value", TWO_PARAMETER, ids=TWO_PARAMETER_IDS)
def test_two_parameter_binding_forms(cls, pname, value):
    expected = _snapshot(cls(value))
    results = []
    for call in (
        lambda o: cls.__init__(o, value),
        lambda o: cls.__init__(o, **{pname: value}),
        lambda o: cls.__init__(self=o, **{pname: value}),
        lambda o: cls.__init__(**{pname: value, "self": o}),
        lambda o: o.__init__(value),
        lambda o: o.__init__(**{pname: value}),
        lambda o: type(cls.__init__).__call__(cls.__init__, o, value),
        lambda o: type(cls.__init__).__call__(cls.__init__, o, **{pname: value}),
        lambda o: type(cls.__init__).__call__(cls.__init__, o, value, **{}),
    ):
        obj = blank(cls)
        results.append((call(obj), _snapshot(obj)))
    assert results == [(None, expected)] * len(results)
    assert _snapshot(cls(**{pname: value})) == expected


# -- argument binding: four-parameter form --------------------------------------

AT_LEAST = "__init__() takes at least 3 positional arguments ({} given)"
AT_MOST = "__init__() takes at most 4 positional arguments ({} given)"
_dw_init = ZRDWPacket.__init__
_dw_call = type(_dw_init).__call__

FOUR_PARAMETER_ERRORS = [
    ("no args", lambda: ZRDWPacket(), AT_LEAST.format(1)),
    ("one arg", lambda: ZRDWPacket(PACKET), AT_LEAST.format(2)),
    ("four args", lambda: ZRDWPacket(None, PACKET, None, None), AT_MOST.format(5)),
    ("five args", lambda: ZRDWPacket(None, PACKET, None, None, None), AT_MOST.format(6)),
    ("function no args", lambda: _dw_init(), AT_LEAST.format(0)),
    ("function self only", lambda: _dw_init(blank(ZRDWPacket)), AT_LEAST.format(1)),
    ("bytes keyword only", lambda: ZRDWPacket(bytes=PACKET), AT_LEAST.format(1)),
    ("callback and bytes keywords", lambda: ZRDWPacket(callback=1, bytes=PACKET), AT_LEAST.format(1)),
    ("header, callback keyword", lambda: ZRDWPacket(None, callback=1), AT_LEAST.format(2)),
    ("header twice but bytes missing", lambda: ZRDWPacket(None, header=1), AT_LEAST.format(2)),
    ("self missing", lambda: _dw_init(header=None, bytes=PACKET), AT_LEAST.format(0)),
    ("too many with keyword", lambda: ZRDWPacket(None, PACKET, None, None, callback=1), AT_MOST.format(5)),
    (
        "callback twice",
        lambda: ZRDWPacket(None, PACKET, None, callback=1),
        "__init__() got multiple values for keyword argument 'callback'",
    ),
    (
        "header twice",
        lambda: ZRDWPacket(None, PACKET, header=1),
        "__init__() got multiple values for keyword argument 'header'",
    ),
    (
        "bytes twice",
        lambda: ZRDWPacket(None, PACKET, bytes=PACKET),
        "__init__() got multiple values for keyword argument 'bytes'",
    ),
    (
        "self twice",
        lambda: ZRDWPacket(self=1, header=None, bytes=PACKET),
        "__init__() got multiple values for keyword argument 'self'",
    ),
    (
        "unexpected keyword",
        lambda: ZRDWPacket(None, PACKET, handle=1),
        "__init__() got an unexpected keyword argument 'handle'",
    ),
    (
        "unexpected after callback",
        lambda: ZRDWPacket(None, PACKET, None, handle=1),
        "__init__() got an unexpected keyword argument 'handle'",
    ),
    (
        "unexpected among keywords",
        lambda: ZRDWPacket(header=None, bytes=PACKET, handle=1),
        "__init__() got an unexpected keyword argument 'handle'",
    ),
    (
        "non-string keyword",
        lambda: _dw_call(_dw_init, blank(ZRDWPacket), None, PACKET, **{1: 2}),
        "__init__() keywords must be strings",
    ),
    (
        "non-string after callback",
        lambda: _dw_call(_dw_init, blank(ZRDWPacket), None, PACKET, None, **{1: 2}),
        "__init__() keywords must be strings",
    ),
    (
        "non-string, bytes missing",
        lambda: _dw_call(_dw_init, blank(ZRDWPacket), None, **{1: 2}),
        AT_LEAST.format(2),
    ),
]


@pytest.mark.parametrize(
    "call,message", [c[1:] for c in FOUR_PARAMETER_ERRORS], ids=[c[0] for c in FOUR_PARAMETER_ERRORS]
)
def test_four_parameter_binding_errors(call, message):
    info = type_error(call)
    assert str(info.value) == message


def test_four_parameter_binding_forms():
    handle = object()
    ref = ZRDWPacket(None, PACKET, handle)
    expected_addr = ref.addr
    forms = [
        lambda: ZRDWPacket(None, PACKET),
        lambda: ZRDWPacket(header=None, bytes=PACKET),
        lambda: ZRDWPacket(bytes=PACKET, header=None),
        lambda: ZRDWPacket(None, bytes=PACKET),
        lambda: ZRDWPacket(None, PACKET, handle),
        lambda: ZRDWPacket(None, PACKET, callback=handle),
        lambda: ZRDWPacket(callback=handle, bytes=PACKET, header=None),
        lambda: ZRDWPacket(None, bytes=PACKET, callback=handle),
    ]
    for form in forms:
        p = form()
        assert p.addr == expected_addr
        assert p.callback_handle in (None, handle)
    assert ZRDWPacket(header=None, bytes=PACKET).callback_handle is None
    assert ZRDWPacket(callback=handle, bytes=PACKET, header=None).callback_handle is handle
    for call in (
        lambda o: _dw_init(o, None, PACKET),
        lambda o: _dw_init(self=o, header=None, bytes=PACKET, callback=handle),
        lambda o: _dw_init(callback=handle, bytes=PACKET, header=None, self=o),
        lambda o: _dw_call(_dw_init, o, None, PACKET, handle),
        lambda o: _dw_call(_dw_init, o, None, bytes=PACKET, callback=handle),
        lambda o: _dw_call(_dw_init, o, None, PACKET, **{}),
    ):
        obj = blank(ZRDWPacket)
        assert call(obj) is None
        assert obj.addr == expected_addr and obj.callback_handle in (None, handle)


# -- argument binding: one-argument form ----------------------------------------


def _one_argument_targets():
    msg = UWBRangingMessage(ranging_payload())
    msg.flags = 1
    pkt = ZRDWPacket(None, dw_packet(msg_type=16, payload=ranging_payload()))
    return [
        ("__len__", BasePacket.__len__, BasePacket(4), 4),
        ("is_anchor", UWBRangingMessage.is_anchor, msg, True),
        ("addr", ZRDWPacket.addr.fget, pkt, 0),
        ("reports", ZRDWPacket.reports.fget, pkt, []),
        ("message_type", ZRDWPacket.message_type.fget, pkt, 16),
    ]


ONE_ARGUMENT = _one_argument_targets()


@pytest.mark.parametrize("name,func,obj,result", ONE_ARGUMENT, ids=[t[0] for t in ONE_ARGUMENT])
def test_one_argument_binding(name, func, obj, result):
    slot = type(func).__call__
    exactly = name + "() takes exactly one argument ({} given)"
    no_keywords = name + "() takes no keyword arguments"
    cases = [
        (lambda: func(), exactly.format(0)),
        (lambda: func(obj, obj), exactly.format(2)),
        (lambda: func(obj, 1, 2), exactly.format(3)),
        (lambda: func(obj, x=1), no_keywords),
        (lambda: func(self=obj), no_keywords),
        (lambda: func(x=1), no_keywords),
        (lambda: func(obj, 1, x=1), no_keywords),
        (lambda: slot(func, obj, **{1: 2}), no_keywords),
    ]
    messages = [str(type_error(call).value) for call, _ in cases]
    assert messages == [m for _, m in cases]
    assert func(obj) == result
    assert slot(func, obj) == result
    assert slot(func, obj, **{}) == result


def test_bound_one_argument_counts_the_instance():
    msg = UWBRangingMessage(ranging_payload())
    assert str(type_error(lambda: msg.is_anchor(1)).value) == "is_anchor() takes exactly one argument (2 given)"
    assert str(type_error(lambda: msg.is_anchor(flags=1)).value) == "is_anchor() takes no keyword arguments"
    b = BasePacket(1)
    assert str(type_error(lambda: b.__len__(1)).value) == "__len__() takes exactly one argument (2 given)"


def test_binding_fails_before_anything_runs():
    obj = blank(ZRDWPacket)
    with module_names(UWBHeader=DELETE):
        info = type_error(lambda: _dw_init(obj, None, PACKET, None, extra=1))
    assert str(info.value) == "__init__() got an unexpected keyword argument 'extra'"
    assert vars(obj) == {}
    h = blank(Header)
    type_error(lambda: Header.__init__(h, frame_header(), extra=1))
    assert vars(h) == {}


# -- traceback entries ------------------------------------------------------------


class ReadOnlyLen(Header):
    _len = property(lambda self: 0)


def _raise_from_python(data):
    raise LookupError("from a replacement")


TRACEBACKS = [
    ("direct assertion", lambda: Header(b""), AssertionError, ["zr_packets.Header.__init__"]),
    ("binding", lambda: Header(), TypeError, ["zr_packets.Header.__init__"]),
    ("binding four", lambda: ZRDWPacket(), TypeError, ["zr_packets.ZRDWPacket.__init__"]),
    ("binding one", lambda: BasePacket.__len__(), TypeError, ["zr_packets.BasePacket.__len__"]),
    (
        "section in packet",
        lambda: ZRDWPacket(None, bytes(27)),
        AssertionError,
        ["zr_packets.ZRDWPacket.__init__", "zr_packets.UWBHeader.__init__"],
    ),
    (
        "report in packet",
        lambda: ZRDWPacket(None, dw_packet(msg_type=16, payload=ranging_payload([report()], cnt=2))),
        AssertionError,
        [
            "zr_packets.ZRDWPacket.__init__",
            "zr_packets.UWBRangingMessage.__init__",
            "zr_packets.UWBRangingReport.__init__",
        ],
    ),
    (
        "base initialisation",
        lambda: ReadOnlyLen(frame_header()),
        AttributeError,
        ["zr_packets.Header.__init__", "zr_packets.BasePacket.__init__"],
    ),
    (
        "interpreter error",
        lambda: SubHeader("012345678x"),
        ValueError,
        ["zr_packets.SubHeader.__init__"],
    ),
    ("len", lambda: len(blank(BasePacket)), AttributeError, ["zr_packets.BasePacket.__len__"]),
    ("property", lambda: blank(ZRDWPacket).addr, AttributeError, ["zr_packets.ZRDWPacket.addr"]),
    (
        "reports of raw payload",
        lambda: ZRDWPacket(None, PACKET).reports,
        AttributeError,
        ["zr_packets.ZRDWPacket.reports"],
    ),
    (
        "is_anchor",
        lambda: UWBRangingMessage(ranging_payload()).is_anchor(),
        AttributeError,
        ["zr_packets.UWBRangingMessage.is_anchor"],
    ),
]


@pytest.mark.parametrize("call,exc,entries", [t[1:] for t in TRACEBACKS], ids=[t[0] for t in TRACEBACKS])
def test_traceback_entries(call, exc, entries):
    with pytest.raises(exc) as info:
        call()
    names = tb_names(info)
    # the caller's frame first, then one entry per module function, innermost last
    assert names[-len(entries) :] == entries
    assert module_entries(info) == entries
    text = "".join(traceback.format_exception(info.type, info.value, info.tb))
    for entry in entries:
        assert entry in text


def test_traceback_interleaves_python_frames():
    with module_names(UWBParams=_raise_from_python):
        with pytest.raises(LookupError) as info:
            ZRDWPacket(None, PACKET)
    names = tb_names(info)
    assert names[-2:] == ["zr_packets.ZRDWPacket.__init__", "_raise_from_python"]
    assert names.count("zr_packets.ZRDWPacket.__init__") == 1


# -- late look-up of module names ------------------------------------------------


def _ranging_packet(n=1):
    return dw_packet(msg_type=16, payload=ranging_payload([report(1, 2, 3, 4)] * n))


# (name, call that needs it)
LOOKUPS = [
    ("TYPE_DW", lambda: Header(frame_header(b"HB"))),
    ("UWBHeader", lambda: ZRDWPacket(None, PACKET)),
    ("UWBParams", lambda: ZRDWPacket(None, PACKET)),
    ("UWBRawMessage", lambda: ZRDWPacket(None, PACKET)),
    ("UWBRangingMessage", lambda: ZRDWPacket(None, _ranging_packet())),
    ("UWBFooter", lambda: ZRDWPacket(None, PACKET)),
    ("UWBRangingReport", lambda: UWBRangingMessage(ranging_payload([report()]))),
]


@pytest.mark.parametrize("name,call", LOOKUPS, ids=[n for n, _ in LOOKUPS])
def test_missing_module_name_is_a_name_error(name, call):
    with module_names(**{name: DELETE}):
        with pytest.raises(NameError) as info:
            call()
    assert type(info.value) is NameError
    assert str(info.value) == "name '%s' is not defined" % name
    call()  # restored: works again


@pytest.mark.parametrize("name,call", LOOKUPS[1:], ids=[n for n, _ in LOOKUPS[1:]])
def test_name_found_in_builtins_then_module_again(name, call):
    original = getattr(zr_packets, name)
    seen = []

    def stand_in(where):
        class StandIn(original):
            def __init__(self, data):
                seen.append(where)
                original.__init__(self, data)

        return StandIn

    with module_names(**{name: DELETE}), builtin_names(**{name: stand_in("builtins")}):
        call()
        # a module binding made now takes precedence over builtins at the next use
        with module_names(**{name: stand_in("module")}):
            call()
        call()
    assert seen == ["builtins", "module", "builtins"]
    assert not hasattr(builtins, name)


def test_frame_type_constant_found_in_builtins():
    def outcomes():
        out = []
        for ftype in (b"DW", b"XY"):
            try:
                out.append(Header(frame_header(ftype)).type)
            except AssertionError:
                out.append("AssertionError")
        return out

    with module_names(TYPE_DW=DELETE), builtin_names(TYPE_DW="XY"):
        from_builtins = outcomes()
        with module_names(TYPE_DW="DW"):
            from_module = outcomes()
        again = outcomes()
    assert from_builtins == ["AssertionError", "XY"]
    assert from_module == ["DW", "AssertionError"]
    assert again == from_builtins
    assert outcomes() == ["DW", "AssertionError"]


def test_rebinding_takes_effect_at_next_use():
    made = []

    class Marked(UWBHeader):
        def __init__(self, data):
            made.append(len(made))
            UWBHeader.__init__(self, data)

    first = ZRDWPacket(None, PACKET)
    with module_names(UWBHeader=Marked):
        second = ZRDWPacket(None, PACKET)
        with module_names(UWBHeader=UWBHeader):
            third = ZRDWPacket(None, PACKET)
        fourth = ZRDWPacket(None, PACKET)
    fifth = ZRDWPacket(None, PACKET)
    kinds = [type(p.uwb_header) for p in (first, second, third, fourth, fifth)]
    assert kinds == [UWBHeader, Marked, UWBHeader, Marked, UWBHeader]


def _snapshot(obj):
    if isinstance(obj, list):
        return [_snapshot(x) for x in obj]
    if type(obj).__module__ == "zr_packets":
        return (type(obj).__name__, {k: _snapshot(v) for k, v in vars(obj).items()})
    return obj


_real_len = len
_EVERYTHING_INPUTS = {
    "header": frame_header(b"HB", 0x1234),
    "sub": bytes(range(10)),
    "sub_list": [1, 2.5, True, 4, 5, 6, 7, 8, 9, "7"],
    "ranging3": _ranging_packet(3),
    "ranging2": _ranging_packet(2),
    "report": report(1, 2, 3, 4),
}


def _run_everything():
    """Every class once; must not name len, int, super, range or property itself."""
    d = _EVERYTHING_INPUTS
    out = []
    for call in (
        lambda: Header(d["header"]),
        lambda: SubHeader(d["sub"]),
        lambda: SubHeader(d["sub_list"]),
        lambda: UWBHeader(b"\x00\x00\x00\x00\x00\x00\x00\x01\x02"),
        lambda: UWBParams(b"\x00\x00\x00\x00\x00\x00\x00\x00\x10"),
        lambda: UWBFooter(b"\x01\x02"),
        lambda: UWBRawMessage(b"abc"),
        lambda: UWBRangingReport(d["report"]),
        lambda: ZRDWPacket(None, d["ranging3"]),
        lambda: ZRDWPacket(None, PACKET),
        lambda: Header(b""),
        lambda: _real_len(BasePacket(7)),
        lambda: ZRDWPacket(None, d["ranging2"]).reports[1].ts,
    ):
        try:
            out.append(("ok", _snapshot(call())))
        except Exception as exc:  # the outcome itself is compared
            out.append(("raise", type(exc).__name__, str(exc)))
    return out


def test_rebinding_interpreter_names_changes_nothing():
    baseline = _run_everything()
    calls = []

    def trap(name):
        def replacement(*args, **kwargs):
            calls.append(name)
            raise RuntimeError(name)

        return replacement

    names = {n: trap(n) for n in ("len", "int", "super", "range", "property")}
    with module_names(**names):
        in_module = _run_everything()
    with builtin_names(**names):
        in_builtins = _run_everything()
    with module_names(**{n: DELETE for n in names}), builtin_names(**{n: DELETE for n in names}):
        deleted = _run_everything()
    assert calls == []
    assert in_module == baseline
    assert in_builtins == baseline
    assert deleted == baseline


# -- BasePacket -----------------------------------------------------------------


@pytest.mark.parametrize("value,truth", [(5, True), (0, False), (1, True)])
def test_base_packet_length(value, truth):
    for b in (BasePacket(value), BasePacket(length=value)):
        assert vars(b) == {"_len": value}
        assert len(b) == value
        assert bool(b) is truth


def test_base_packet_stores_length_unchanged():
    token = object()
    b = BasePacket(token)
    assert b._len is token
    assert b.__len__() is token
    assert BasePacket.__init__(b, 2) is None
    assert len(b) == 2


@pytest.mark.parametrize(
    "value,exc",
    [("5", TypeError), (-1, ValueError), (2.0, TypeError), (None, TypeError)],
)
def test_base_packet_len_rules_of_the_interpreter(value, exc):
    b = BasePacket(1)
    b._len = value
    with pytest.raises(exc):
        len(b)
    assert b.__len__() is value
    with pytest.raises(exc):
        bool(b)


def test_base_packet_missing_len():
    b = BasePacket(1)
    del b._len
    with pytest.raises(AttributeError) as info:
        len(b)
    assert "_len" in str(info.value)
    with pytest.raises(AttributeError):
        b.__len__()


def test_base_packet_uses_ordinary_attribute_access():
    log = []

    class Watched(BasePacket):
        _len = 3

        def __setattr__(self, name, value):
            log.append((name, value))
            object.__setattr__(self, name, value)

    w = Watched.__new__(Watched)
    assert len(w) == 3  # class attribute found by the ordinary lookup
    Watched.__init__(w, 8)
    assert log == [("_len", 8)]
    assert len(w) == 8


def test_base_initialisation_uses_the_defining_class():
    calls = []

    class Middle(BasePacket):
        def __init__(self, length):
            calls.append(length)
            BasePacket.__init__(self, length + 100)

    class Custom(Header, Middle):
        pass

    assert Custom.__mro__[1:3] == (Header, Middle)
    obj = Custom(frame_header())
    assert calls == [9]
    assert len(obj) == 109

    class Below(Header):
        def __init__(self, data):
            calls.append("below")
            Header.__init__(self, data)

    # super() starts after Header, whatever the class of self
    assert len(Below(frame_header())) == 9
    assert calls == [9, "below"]


def test_a_second_module_object_is_independent():
    import_spec = zr_packets.__spec__
    other = importlib.util.module_from_spec(import_spec)
    import_spec.loader.exec_module(other)
    assert other is not zr_packets
    assert other.ZRDWPacket is not ZRDWPacket
    own = [n for n in vars(other) if not n.startswith("__")]
    assert own == ["TYPE_DW", "TYPE_HB"] + CLASS_ORDER
    assert issubclass(other.Header, other.BasePacket) and not issubclass(other.Header, BasePacket)
    p = other.ZRDWPacket(None, _ranging_packet(2))
    assert type(p.uwb_header) is other.UWBHeader
    assert [type(r) for r in p.reports] == [other.UWBRangingReport] * 2
    # each module looks names up in its own namespace
    del other.UWBHeader
    with pytest.raises(NameError):
        other.ZRDWPacket(None, PACKET)
    assert type(ZRDWPacket(None, PACKET).uwb_header) is UWBHeader
    with module_names(TYPE_DW="XX"):
        assert other.Header(frame_header(b"DW")).type == "DW"


def test_initialisation_needs_property_super_and_range():
    source = textwrap.dedent(
        """
        import builtins, importlib.util, json, sys
        import zr_packets
        import_spec = zr_packets.__spec__
        saved = {n: getattr(builtins, n) for n in ("property", "super", "range")}
        out = []
        for missing in (("property", "super", "range"), ("super", "range"), ("range",), ("super",)):
            m = importlib.util.module_from_spec(import_spec)
            for n in missing:
                delattr(builtins, n)
            try:
                import_spec.loader.exec_module(m)
                out.append(["ok"])
            except BaseException as exc:
                out.append([type(exc).__name__, str(exc)])
            finally:
                for n in missing:
                    setattr(builtins, n, saved[n])
        print(json.dumps(out))
        """
    )
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == (
        '[["NameError", "name \'property\' is not defined"], '
        '["NameError", "name \'super\' is not defined"], '
        '["NameError", "name \'range\' is not defined"], '
        '["NameError", "name \'super\' is not defined"]]'
    )


# -- assertion mode -------------------------------------------------------------


def test_assertion_mode_is_read_at_every_call(optimize_flag):
    results = []
    for value in (0, 1, 0, 2, 0):
        optimize_flag.value = value
        try:
            h = Header(b"")
            results.append((value, "ok", h.type, h.packet_len, len(h)))
        except AssertionError as exc:
            results.append((value, "AssertionError", str(exc)))
    optimize_flag.value = 0
    assert results == [
        (0, "AssertionError", ""),
        (1, "ok", "", 0, 9),
        (0, "AssertionError", ""),
        (2, "ok", "", 0, 9),
        (0, "AssertionError", ""),
    ]


LENGTH_CHECKED = [
    (Header, "HEADER_LENGTH", frame_header()),
    (SubHeader, "SUB_HEADER_LENGTH", bytes(10)),
    (UWBHeader, "UWB_HEADER_LENGTH", bytes(9)),
    (UWBParams, "UWB_PARAMS_LENGTH", bytes(9)),
    (UWBRangingReport, "RANGING_REPORT_LENGTH", bytes(10)),
    (UWBFooter, "UWB_FOOTER_LENGTH", bytes(2)),
]


def _length_probe(cls, const, truth, log):
    """A subclass whose constant is an object that logs reads, comparison and truth."""

    class Verdict:
        def __bool__(self):
            log.append("bool")
            return truth

    class Constant:
        def __eq__(self, other):
            log.append(("eq", other))
            return Verdict()

        __hash__ = object.__hash__

    token = Constant()

    class Probe(cls):
        pass

    def read(self):
        log.append("read")
        return token

    setattr(Probe, const, property(read))
    return Probe, token


@pytest.mark.parametrize("cls,const,data", LENGTH_CHECKED, ids=[c.__name__ for c, _, _ in LENGTH_CHECKED])
def test_length_check_steps(cls, const, data, optimize_flag):
    class Data(bytes):
        def __len__(self):
            log.append("len")
            return bytes.__len__(self)

    log = []
    Probe, token = _length_probe(cls, const, True, log)
    obj = Probe(Data(data))
    assert log == ["len", "read", ("eq", len(data)), "bool", "read"]
    assert obj._len is token

    log.clear()
    Probe, token = _length_probe(cls, const, False, log)
    obj = blank(Probe)
    with pytest.raises(AssertionError) as info:
        obj.__init__(Data(data))
    assert str(info.value) == "" and info.value.args == ()
    assert log == ["len", "read", ("eq", len(data)), "bool"]
    assert vars(obj) == {}

    # assertions disabled: no length taken, the constant read once (for _len)
    log.clear()
    optimize_flag.value = 1
    Probe(Data(data))
    optimize_flag.value = 0
    assert log == ["read"]


def test_length_check_under_python_O(optimized):
    result = optimized(
        """
        out = {}
        class Data(bytes):
            calls = 0
            def __len__(self):
                Data.calls += 1
                return bytes.__len__(self)
        for name, data in [("Header", b"@ZR@DW\\x00\\x00\\x00"), ("SubHeader", bytes(10)),
                           ("UWBHeader", bytes(9)), ("UWBParams", bytes(9)),
                           ("UWBRangingReport", bytes(10)), ("UWBFooter", bytes(2))]:
            cls = getattr(zr_packets, name)
            obj = cls(Data(data + b"\\x00"))
            out[name] = [len(obj), Data.calls]
        print(json.dumps(out))
        """
    )
    assert result == {
        "Header": [9, 0],
        "SubHeader": [10, 0],
        "UWBHeader": [9, 0],
        "UWBParams": [9, 0],
        "UWBRangingReport": [10, 0],
        "UWBFooter": [2, 0],
    }
    result_oo = optimized("print(json.dumps(outcome(lambda: len(zr_packets.Header(b'')))))", flag="-OO")
    assert result_oo == ["ok", 9]


# -- ordinary classes and functions ------------------------------------------------


def test_classes_are_called_like_ordinary_classes():
    data = frame_header()
    seen = []

    class WithNew(Header):
        def __new__(cls, *args, **kwargs):
            seen.append((args, kwargs))
            return super().__new__(cls)

    assert vars(WithNew(bytes=data)) == vars(Header(data))
    assert seen == [((), {"bytes": data})]

    class Other(Header):
        def __new__(cls, *args):
            return 42

    assert Other(data) == 42  # __init__ is not run for a foreign object
    assert vars(type.__call__(Header, data)) == vars(Header(data))

    # replacing __init__ on a module class takes effect at the next call
    fresh = fresh_module().Header
    original = fresh.__dict__["__init__"]
    assert vars(fresh(data)) == {"_len": 9, "type": "DW", "packet_len": 0}
    fresh.__init__ = lambda self, *args: setattr(self, "args", args)
    assert vars(fresh(1, 2)) == {"args": (1, 2)}
    del fresh.__init__
    assert vars(fresh(7)) == {"_len": 7}  # BasePacket.__init__ now
    fresh.__init__ = original
    assert vars(fresh(data)) == {"_len": 9, "type": "DW", "packet_len": 0}

    class Plain(Header):
        def __init__(self, *args):
            self.args = args

    assert vars(Plain(1, 2, 3)) == {"args": (1, 2, 3)}
    h = Header(data)

    class Other2(Header):
        pass

    h.__class__ = Other2
    assert vars(h) == {"_len": 9, "type": "DW", "packet_len": 0}


def test_instances_pickle_and_copy():
    import copy
    import pickle

    p = ZRDWPacket(None, _ranging_packet(2), [1, 2])
    for clone in (pickle.loads(pickle.dumps(p)), copy.deepcopy(p)):
        assert type(clone) is ZRDWPacket
        assert _snapshot(clone) == _snapshot(p)
        assert type(clone.reports[1]) is UWBRangingReport and len(clone.reports[1]) == 10


def test_functions_do_not_check_the_type_of_self():
    ns = types.SimpleNamespace
    assert ZRDWPacket.addr.fget(ns(uwb_header=ns(src_addr=5))) == 5
    assert ZRDWPacket.reports.fget(ns(uwb_payload=ns(reports="r"))) == "r"
    assert ZRDWPacket.message_type.fget(ns(uwb_params=ns(type=3))) == 3
    assert UWBRangingMessage.is_anchor(ns(flags=1, FLAG_ANCHOR=1)) is True
    assert BasePacket.__len__(ns(_len="x")) == "x"
    target = ns()
    assert BasePacket.__init__(target, 4) is None and target._len == 4
    m = ns(RANGING_MESSAGE_HEADER_LENGTH=19)
    UWBRangingMessage.__init__(m, ranging_payload())
    assert vars(m) == {"RANGING_MESSAGE_HEADER_LENGTH": 19, "cnt": 0, "reports": []}


@pytest.mark.parametrize(
    "cls,data",
    [(Header, frame_header()), (SubHeader, bytes(10)), (UWBFooter, bytes(2)), (UWBRawMessage, 5)],
)
def test_base_initialisation_calls_super(cls, data):
    target = types.SimpleNamespace(**{k: v for k, v in vars(cls).items() if k.isupper()})
    with pytest.raises(TypeError) as info:
        cls.__init__(target, data)
    try:
        super(cls, target)
    except TypeError as exc:
        reference = str(exc)
    assert str(info.value) == reference
    assert vars(target) == {k: v for k, v in vars(cls).items() if k.isupper()}


def test_keywords_compare_by_value():
    class Key(str):
        pass

    data = frame_header()
    computed = "".join(["by", "tes"])
    init = Header.__init__
    for kwargs in ({Key("bytes"): data}, {computed: data}):
        assert vars(Header(**kwargs)) == vars(Header(data))
        obj = blank(Header)
        type(init).__call__(init, obj, **kwargs)
        assert vars(obj) == vars(Header(data))
    assert str(type_error(lambda: Header(data, **{Key("bytes"): 1})).value) == (
        "__init__() got multiple values for keyword argument 'bytes'"
    )
    assert str(type_error(lambda: Header(data, **{Key("size"): 1})).value) == (
        "__init__() got an unexpected keyword argument 'size'"
    )

    class Shown(str):
        def __str__(self):
            return "shown"

    assert str(type_error(lambda: Header(data, **{Shown("size"): 1})).value) == (
        "__init__() got an unexpected keyword argument 'size'"
    )
    cb = "".join(["call", "back"])
    p = ZRDWPacket(**{"".join(["hea", "der"]): None, computed: PACKET, cb: 3})
    assert p.callback_handle == 3


class Alias(str):
    """A keyword equal to "bytes" whatever its text."""

    def __eq__(self, other):
        return other == "bytes"

    __hash__ = str.__hash__


class Unequal(str):
    """A keyword with the text "bytes" that is equal to nothing."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class FailingKey(str):
    def __eq__(self, other):
        raise ZeroDivisionError("compared")

    __hash__ = str.__hash__


@pytest.mark.parametrize("key", [Alias("data"), Unequal("bytes"), FailingKey("bytes")], ids=type)
def test_keywords_match_as_python_binding_compares_them(key):
    """The keyword itself, else one that == the name: no comparison of the text alone."""

    def outcome(call):
        try:
            return type(call()).__name__
        except Exception as exc:
            return type(exc).__name__

    def python_init(self, bytes):
        return Header(bytes)

    data = frame_header()
    expected = outcome(lambda: python_init(None, **{key: data}))
    assert outcome(lambda: Header(**{key: data})) == expected
    packet_expected = "ZRDWPacket" if expected == "Header" else expected
    assert outcome(lambda: ZRDWPacket(None, **{key: dw_packet()})) == packet_expected


def test_a_keyword_s_comparison_reaches_the_packet_under_construction():
    outcomes = []
    for impl in (zr_packets, model):

        class Reaching(str):
            def __eq__(self, other):
                for packet in gc.get_objects():
                    if type(packet) is impl.ZRDWPacket and not vars(packet):
                        packet._UWB_FOOTER_SLICE = slice(0, 2)
                return other == "bytes"

            __hash__ = str.__hash__

        p = impl.ZRDWPacket(None, **{Reaching("data"): dw_packet(fcs=0xABCD)})
        outcomes.append((p.uwb_footer.fcs, vars(p)["_UWB_FOOTER_SLICE"]))
    assert outcomes[0] == outcomes[1] == (int.from_bytes(dw_packet()[0:2], "little"), slice(0, 2))


def test_builtins_binding_is_read_at_each_use():
    class First(UWBHeader):
        pass

    class Second(UWBHeader):
        pass

    with module_names(UWBHeader=DELETE):
        with builtin_names(UWBHeader=First):
            a = ZRDWPacket(None, PACKET)
            builtins.UWBHeader = Second
            b = ZRDWPacket(None, PACKET)
            del builtins.UWBHeader
            with pytest.raises(NameError):
                ZRDWPacket(None, PACKET)
    assert (type(a.uwb_header), type(b.uwb_header)) == (First, Second)


def test_exceptions_carry_no_stray_context():
    for call in (
        lambda: Header(b""),
        lambda: ZRDWPacket(None, bytes(30)),
        lambda: Header(),
        lambda: UWBRangingMessage(b""),
        lambda: blank(ZRDWPacket).addr,
    ):
        with pytest.raises(Exception) as info:
            call()
        assert info.value.__context__ is None and info.value.__cause__ is None
        # raised while another exception is handled: chained to it as usual
        try:
            raise KeyError("outer")
        except KeyError as outer:
            try:
                call()
            except Exception as inner:
                assert inner.__context__ is outer


BASE_INIT_ORDER = LENGTH_CHECKED + [(UWBRawMessage, None, b"abc")]


@pytest.mark.parametrize("cls,const,data", BASE_INIT_ORDER, ids=[c.__name__ for c, _, _ in BASE_INIT_ORDER])
def test_base_initialisation_resolves_then_evaluates_then_calls(cls, const, data):
    log = []

    class Resolving:
        def __get__(self, obj, owner):
            log.append("resolve __init__")

            def init(length):
                log.append(("call", length))
                BasePacket.__init__(obj, length)

            return init

    class Middle(BasePacket):
        __init__ = Resolving()

    class Data(bytes):
        def __len__(self):
            log.append("len")
            return bytes.__len__(self)

    namespace = {}
    if const:
        value = getattr(cls, const)

        def read(self):
            log.append("read constant")
            return value

        namespace[const] = property(read)
    Probe = type("Probe", (cls, Middle), namespace)
    obj = Probe(Data(data))
    if const:
        expected = ["len", "read constant", "resolve __init__", "read constant", ("call", len(data))]
    else:
        expected = ["resolve __init__", "len", ("call", len(data))]
    assert log == expected
    assert len(obj) == len(data)


def test_entry_point_is_the_only_export():
    import shutil

    nm = shutil.which("nm")
    with open(zr_packets.__file__, "rb") as f:
        elf = f.read(4) == b"\x7fELF"
    if not (nm and elf):
        pytest.skip("needs nm and an ELF extension")
    out = subprocess.run([nm, "-D", "--defined-only", zr_packets.__file__], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    exported = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[1:2] != ["A"]]
    assert exported == ["PyInit_zr_packets"]


def test_module_object_takes_its_import_name():
    import_spec = importlib.util.spec_from_file_location("somepkg.zr_packets", zr_packets.__file__)
    other = importlib.util.module_from_spec(import_spec)
    import_spec.loader.exec_module(other)
    assert other.__name__ == "somepkg.zr_packets"
    assert other.__doc__ is None
    # the classes keep the module name of their namespace
    assert [getattr(other, n).__module__ for n in CLASS_ORDER] == ["zr_packets"] * 10
    assert other.Header(frame_header(b"HB")).type == "HB"


# -- class constants through the instance, by every kind of attribute lookup -------


class NonData:
    """A non-data descriptor: an instance attribute of the same name wins over it."""

    def __init__(self, value):
        self.value = value

    def __get__(self, obj, owner):
        return self.value


def constant_variants(cls, const, value):
    """Fresh objects on which ``obj.<const>`` gives ``value``, each by another route."""
    real = getattr(cls, const)

    def instance_dict():
        obj = blank(cls)
        obj.__dict__[const] = value
        return obj

    def replaced_dict():
        obj = blank(cls)
        obj.__dict__ = {const: value}
        return obj

    def non_data_descriptor():
        return blank(type("Sub", (cls,), {const: NonData(value)}))

    def instance_over_non_data():
        obj = blank(type("Sub", (cls,), {const: NonData(real)}))
        obj.__dict__[const] = value
        return obj

    def data_descriptor_over_instance():
        obj = blank(type("Sub", (cls,), {const: property(lambda self: value)}))
        obj.__dict__[const] = real
        return obj

    def getattr_fallback():
        # on a class of a second module object, so that the module's own stay intact
        base = getattr(fresh_module(), cls.__name__)
        delattr(base, const)
        sub = type("Sub", (base,), {"__getattr__": lambda self, name: value if name == const else 1 / 0})
        return blank(sub)

    return [
        instance_dict,
        replaced_dict,
        non_data_descriptor,
        instance_over_non_data,
        data_descriptor_over_instance,
        getattr_fallback,
    ]


VARIANT_IDS = [
    "instance dict",
    "replaced dict",
    "non-data descriptor",
    "instance over non-data",
    "data descriptor over instance",
    "__getattr__",
]

LENGTH_CONSTANTS = [
    (Header, "HEADER_LENGTH", lambda n: frame_header() + bytes(n - 9)),
    (SubHeader, "SUB_HEADER_LENGTH", bytes),
    (UWBHeader, "UWB_HEADER_LENGTH", bytes),
    (UWBParams, "UWB_PARAMS_LENGTH", bytes),
    (UWBRangingReport, "RANGING_REPORT_LENGTH", bytes),
    (UWBFooter, "UWB_FOOTER_LENGTH", bytes),
]


@pytest.mark.parametrize("variant", range(6), ids=VARIANT_IDS)
@pytest.mark.parametrize("cls,const,make", LENGTH_CONSTANTS, ids=[c.__name__ for c, _, _ in LENGTH_CONSTANTS])
def test_length_constant_lookup(cls, const, make, variant):
    value = getattr(cls, const) + 3
    make_object = constant_variants(cls, const, value)[variant]
    obj = make_object()
    assert obj.__init__(make(value)) is None
    assert obj._len == value and len(obj) == value
    obj = make_object()
    with pytest.raises(AssertionError):
        obj.__init__(make(value - 3))


@pytest.mark.parametrize("variant", range(6), ids=VARIANT_IDS)
def test_packet_constant_lookup(variant):
    obj = constant_variants(ZRDWPacket, "_MESSAGE_TYPE_RANGING", 5)[variant]()
    obj.__init__(None, dw_packet(msg_type=5, payload=ranging_payload([report(1, 2, 3, 4)])))
    assert type(obj.uwb_payload).__name__ == "UWBRangingMessage" and obj.reports[0].dist == 4
    obj = constant_variants(ZRDWPacket, "_UWB_FOOTER_SLICE", slice(0, 2))[variant]()
    obj.__init__(None, PACKET)
    assert obj.uwb_footer.fcs == int.from_bytes(PACKET[:2], "little")


@pytest.mark.parametrize("variant", range(6), ids=VARIANT_IDS)
def test_ranging_constants_lookup(variant):
    obj = constant_variants(UWBRangingMessage, "RANGING_MESSAGE_HEADER_LENGTH", 21)[variant]()
    obj.__init__(bytes(18) + b"\x01??" + report(7, 8, 9, 10))
    assert (obj.reports[0].flags, obj.reports[0].dist) == (7, 10)
    obj = constant_variants(UWBRangingMessage, "FLAG_ANCHOR", 4)[variant]()
    obj.__dict__["flags"] = 5
    assert obj.is_anchor() is True
    obj.__dict__["flags"] = 3
    assert obj.is_anchor() is False


def test_instances_take_part_in_garbage_collection():
    import gc

    makers = [
        lambda: BasePacket(1),
        lambda: Header(frame_header()),
        lambda: UWBRangingMessage(ranging_payload([report()])),
        lambda: ZRDWPacket(None, PACKET),
    ]
    for make in makers:
        obj = make()
        assert gc.is_tracked(obj)
        obj.me = obj  # a reference cycle
        ref = weakref.ref(obj)
        del obj
        gc.collect()
        assert ref() is None
    cycle = []
    p = ZRDWPacket(None, PACKET, cycle)
    cycle.append(p)
    ref = weakref.ref(p)
    del p, cycle
    gc.collect()
    assert ref() is None


def test_new_replaced_on_a_module_class():
    # in a child: restoring __new__ afterwards is not possible in CPython
    source = textwrap.dedent(
        """
        import json, zr_packets
        seen = []
        def new(cls, *args, **kwargs):
            seen.append([cls.__name__, len(args), sorted(kwargs)])
            return object.__new__(cls)
        zr_packets.Header.__new__ = staticmethod(new)
        h = zr_packets.Header(b"@ZR@HB\\x01\\x00\\x00")
        zr_packets.ZRDWPacket.__new__ = staticmethod(lambda cls, *a, **k: 42)
        print(json.dumps([seen, vars(h), zr_packets.ZRDWPacket(None, bytes(41))]))
        """
    )
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == ('[[["Header", 1, []]], {"_len": 9, "type": "HB", "packet_len": 1}, 42]')


def _call_outcome(cls, *args):
    try:
        obj = cls(*args)
    except Exception as exc:
        return ("raise", type(exc).__name__, str(exc).replace(cls.__name__, "C"))
    return ("ok", type(obj).__name__ == cls.__name__, dict(vars(obj)) if hasattr(obj, "__dict__") else obj)


@pytest.mark.parametrize("name", ["Header", "ZRDWPacket", "UWBRangingMessage"])
def test_init_replacements_behave_as_for_a_python_class(name):
    """A module class and a Python class of the same shape, changed the same way."""
    calls = []

    class Callable:
        def __call__(self, *args):
            calls.append(len(args))

    module_cls = getattr(fresh_module(), name)
    bases = tuple(b for b in module_cls.__bases__ if b is not object)
    python_base = () if not bases else (type("BasePacket", (), {"__init__": BasePacket.__init__}),)
    python_cls = type(name, python_base, {"__init__": lambda self, *args: setattr(self, "args", args)})
    module_cls.__init__ = lambda self, *args: setattr(self, "args", args)

    steps = [
        ("replaced", lambda c: None, (1, 2)),
        ("returns a value", lambda c: setattr(c, "__init__", lambda self, *a: 5), (1,)),
        ("callable without __get__", lambda c: setattr(c, "__init__", Callable()), (1, 2)),
        ("deleted", lambda c: delattr(c, "__init__"), (3,)),
        ("deleted, no args", lambda c: None, ()),
        ("staticmethod", lambda c: setattr(c, "__init__", staticmethod(lambda *a: calls.append(a))), (4,)),
    ]
    got, want = [], []
    for _, change, args in steps:
        change(module_cls)
        got.append(_call_outcome(module_cls, *args))
        change(python_cls)
        want.append(_call_outcome(python_cls, *args))
    assert got == want
    assert calls == [2, 2, (4,), (4,)]


@pytest.mark.parametrize(
    "stand_in",
    [
        "pass",
        "def get_stats(): raise RuntimeError('no stats here')",
        "get_stats = get_threshold = isenabled = lambda: None",
    ],
    ids=["empty", "raising", "odd answers"],
)
def test_a_gc_module_that_is_not_the_interpreters_leaves_the_import_whole(stand_in):
    """The module asks gc once, when it is imported; a stand-in that cannot answer makes no import fail."""
    script = textwrap.dedent(
        f"""
        import sys, types
        sys.modules["gc"] = gc = types.ModuleType("gc")
        exec({stand_in!r}, vars(gc))
        import zr_packets
        header = zr_packets.Header(b"@ZR@DW\\x34\\x12\\x00")
        print(header.type, header.packet_len)
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "DW 4660\n", "")
