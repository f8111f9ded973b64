"""Builders for packet bytes and small recording helpers shared by the tests."""

import contextlib
import sys

import zr_packets


def frame_header(ftype=b"DW", packet_len=0, last=0, magic=b"@ZR@"):
    """The 9-byte frame header."""
    return magic + ftype + packet_len.to_bytes(2, "little") + bytes([last])


def uwb_header(src_addr=0, head=bytes(7)):
    """The 9-byte UWB header: 7 unread bytes and the source address."""
    return head + src_addr.to_bytes(2, "little")


def uwb_params(msg_type=1, head=bytes(8)):
    """The 9-byte UWB parameters: 8 unread bytes and the message type."""
    return head + bytes([msg_type])


def report(flags=0, addr=0, ts=0, dist=0):
    """One 10-byte ranging report."""
    return bytes([flags]) + addr.to_bytes(2, "little") + ts.to_bytes(5, "little") + dist.to_bytes(2, "little")


def ranging_payload(reports=(), cnt=None, head=bytes(18), tail=b""):
    """A ranging payload: 18 unread bytes, the report count, the reports."""
    if cnt is None:
        cnt = len(reports)
    return head + bytes([cnt]) + b"".join(reports) + tail


def dw_packet(src_addr=0, msg_type=1, payload=b"", fcs=0, sub=bytes(range(10)), header=None):
    """Complete packet bytes: 39 fixed bytes around ``payload``."""
    if header is None:
        header = frame_header(packet_len=39 + len(payload))
    return header + sub + uwb_header(src_addr) + uwb_params(msg_type) + payload + fcs.to_bytes(2, "little")


def tb_names(exc_info):
    """Function names of the traceback entries of a caught exception, outermost first."""
    import traceback

    return [entry.name for entry in traceback.extract_tb(exc_info.tb)]


def module_entries(exc_info):
    """Only the traceback entries that the module added."""
    return [name for name in tb_names(exc_info) if name.startswith("zr_packets.")]


@contextlib.contextmanager
def module_names(**names):
    """Rebind (value) or delete (value ``DELETE``) names in the module namespace.

    Afterwards the namespace holds its old entries again, in their old order.
    """
    namespace = zr_packets.__dict__
    saved = list(namespace.items())
    try:
        for name, value in names.items():
            if value is DELETE:
                namespace.pop(name, None)
            else:
                namespace[name] = value
        yield
    finally:
        namespace.clear()
        namespace.update(saved)


@contextlib.contextmanager
def builtin_names(**names):
    """Rebind (value) or delete (value ``DELETE``) names in the builtins module."""
    import builtins

    saved = {}
    missing = object()
    try:
        for name, value in names.items():
            saved[name] = builtins.__dict__.get(name, missing)
            if value is DELETE:
                builtins.__dict__.pop(name, None)
            else:
                builtins.__dict__[name] = value
        yield
    finally:
        for name, value in saved.items():
            if value is missing:
                builtins.__dict__.pop(name, None)
            else:
                builtins.__dict__[name] = value


DELETE = object()


def snapshot(obj):
    """Attributes of module objects, recursively, for comparing two results."""
    if isinstance(obj, list):
        return [snapshot(x) for x in obj]
    if type(obj).__module__ == "zr_packets" or isinstance(obj, zr_packets.BasePacket):
        return (type(obj).__name__, {k: snapshot(v) for k, v in vars(obj).items()})
    return obj


def fresh_module():
    """A second, freshly initialised module object, for tests that change classes."""
    import importlib.util

    import_spec = zr_packets.__spec__
    module = importlib.util.module_from_spec(import_spec)
    import_spec.loader.exec_module(module)
    return module


def blank(cls):
    """An instance whose __init__ has not run."""
    return cls.__new__(cls)


def attempt(cls, data):
    """Run __init__ on a fresh object; return (exception or None, attributes left)."""
    obj = blank(cls)
    try:
        obj.__init__(data)
    except Exception as exc:
        return exc, vars(obj)
    return None, vars(obj)


def interpreter_error(fn):
    """(type, message) of what fn() raises: the interpreter's own words to compare with."""
    try:
        fn()
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("no error")


def clear_type_cache():
    """Empties the interpreter's type cache: sys._clear_internal_caches() from
    3.13 on (3.14 deprecates the older call), sys._clear_type_cache() before,
    which up to 3.10 also starts the version tags from 0 again."""
    if hasattr(sys, "_clear_internal_caches"):
        sys._clear_internal_caches()
    else:
        sys._clear_type_cache()
