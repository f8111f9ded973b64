"""Module lifecycle: re-import, reload, sub-interpreters, threads, pickle and copy.

Whatever could crash the interpreter runs in a child process, so that a crash
shows as a failed test with the child's stderr instead of a dead test run.
"""

import copy
import copyreg
import json
import os
import pickle
import random
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import model
import zr_packets as zr
from _driver_differential import snapshot

TESTS = os.path.dirname(os.path.abspath(__file__))
REPORT_A = bytes([0x01, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x01, 0xE8, 0x03])
REPORT_B = bytes(range(0xA0, 0xAA))
HEADER = b"@ZR@DW\x34\x12\x00"


def packet(payload, mtype, src=b"\x05\x01", fcs=b"\xcd\xab"):
    return HEADER + bytes(range(10)) + bytes(7) + src + bytes(8) + bytes([mtype]) + payload + fcs


RANGING = packet(bytes(18) + b"\x02" + REPORT_A + REPORT_B, 16)
RAW = packet(b"raw payload", 1)


def run_child(source, timeout=120):
    """Run ``source`` in a fresh interpreter; return the JSON value it prints last."""
    prelude = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {TESTS!r})
        RANGING = {RANGING!r}
        RAW = {RAW!r}
    """)
    proc = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(source)], capture_output=True, text=True, timeout=timeout
    )
    assert proc.returncode == 0, f"child exited with {proc.returncode}:\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


# -- re-import and reload -------------------------------------------------------


def test_reimport_gives_an_independent_module():
    result = run_child("""
        import gc
        import zr_packets as first
        old_packet = first.ZRDWPacket(None, RANGING)
        OldPacket, OldHeader = first.ZRDWPacket, first.UWBHeader
        del sys.modules["zr_packets"]
        import zr_packets as second
        out = {
            "new module": second is not first,
            "new classes": all(getattr(first, n) is not getattr(second, n)
                               for n in ("BasePacket", "Header", "ZRDWPacket", "UWBHeader")),
            "names": [n for n in vars(second) if not n.startswith("__")],
        }
        # Each module looks its names up in its own namespace.
        new_header = second.UWBHeader
        second.UWBHeader = None
        out["old class after the new module changed"] = OldPacket(None, RAW).addr
        try:
            second.ZRDWPacket(None, RAW)
        except TypeError:
            out["new module uses its own binding"] = True
        second.UWBHeader = new_header
        fresh = second.ZRDWPacket(None, RAW)
        out["sections of the new module"] = [
            isinstance(fresh.uwb_header, second.UWBHeader),
            isinstance(fresh.uwb_header, first.UWBHeader),
        ]
        # The old module object may go away; its classes keep their namespace.
        del first
        gc.collect()
        out["old packet"] = [old_packet.addr, [r.dist for r in old_packet.reports]]
        out["old classes"] = [OldPacket(None, RANGING).message_type,
                              type(OldPacket(None, RAW).uwb_header) is OldHeader]
        for _ in range(5):
            del sys.modules["zr_packets"]
            import zr_packets
            zr_packets.ZRDWPacket(None, RANGING)
        gc.collect()
        out["after more imports"] = OldPacket(None, RANGING).addr
        print(json.dumps(out))
    """)
    assert result == {
        "new module": True,
        "new classes": True,
        "names": [
            "TYPE_DW",
            "TYPE_HB",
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
        ],
        "old class after the new module changed": 0x0105,
        "new module uses its own binding": True,
        "sections of the new module": [True, False],
        "old packet": [0x0105, [1000, 0xA9A8]],
        "old classes": [16, True],
        "after more imports": 0x0105,
    }


def test_reload_keeps_the_module_working():
    result = run_child("""
        import importlib
        import zr_packets
        before = {n: getattr(zr_packets, n) for n in ("Header", "ZRDWPacket", "UWBHeader")}
        pkt = zr_packets.ZRDWPacket(None, RANGING)
        again = importlib.reload(zr_packets)
        out = {
            "same module": again is zr_packets,
            "same classes": all(getattr(again, n) is c for n, c in before.items()),
            "old object": [pkt.addr, len(pkt.reports)],
            "old class": before["ZRDWPacket"](None, RAW).uwb_payload.message.decode(),
            "new object": again.ZRDWPacket(None, RANGING).reports[1].dist,
        }
        print(json.dumps(out))
    """)
    assert result == {
        "same module": True,
        "same classes": True,
        "old object": [0x0105, 2],
        "old class": "raw payload",
        "new object": 0xA9A8,
    }


def test_reload_in_the_middle_of_a_construction():
    result = run_child("""
        import importlib
        import zr_packets
        real = zr_packets.UWBHeader

        class Reloading(real):
            def __init__(self, data):
                importlib.reload(zr_packets)
                super().__init__(data)

        zr_packets.UWBHeader = Reloading
        pkt = zr_packets.ZRDWPacket(None, RANGING)
        zr_packets.UWBHeader = real
        print(json.dumps([pkt.addr, [r.dist for r in pkt.reports], type(pkt.uwb_header).__name__]))
    """)
    assert result == [0x0105, [1000, 0xA9A8], "Reloading"]


# -- sub-interpreters ---------------------------------------------------------------

SUB_SCRIPT = """
import json
try:
    import zr_packets
except ImportError as exc:
    result = {"import_error": str(exc)}
else:
    pkt = zr_packets.ZRDWPacket(None, RANGING, "cb")
    raw = zr_packets.ZRDWPacket(None, RAW)
    result = {
        "addr": pkt.addr,
        "reports": [[r.flags, r.addr, r.ts, r.dist] for r in pkt.reports],
        "raw": raw.uwb_payload.message.decode(),
        "header": zr_packets.Header(RANGING[:9]).packet_len,
        "errors": [],
    }
    for fn in (lambda: zr_packets.Header(b"@zr@DW\\x00\\x00\\x00"),
               lambda: zr_packets.ZRDWPacket(None, 5)):
        try:
            fn()
        except Exception as exc:
            result["errors"].append(type(exc).__name__)
with open(OUT, "w") as f:
    json.dump(result, f)
"""


def sub_runner(api):
    """Source that defines run_sub(script) for one way of making a sub-interpreter."""
    if api == "testcapi":
        return """
            import _testcapi
            if not hasattr(_testcapi, "run_in_subinterp"):
                print(json.dumps("unavailable")); raise SystemExit
            def run_sub(script):
                assert _testcapi.run_in_subinterp(script) == 0
        """
    return f"""
        try:
            import _interpreters as interpreters
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters
            except ImportError:
                print(json.dumps("unavailable")); raise SystemExit
        own = {api == "own GIL"}
        def make():
            if interpreters.__name__ == "_interpreters":
                return interpreters.create("isolated" if own else "legacy")
            if sys.version_info >= (3, 12):
                return interpreters.create(isolated=own)
            if own:
                print(json.dumps("unavailable")); raise SystemExit
            return interpreters.create()
        def run_sub(script):
            interp = make()
            try:
                failure = interpreters.run_string(interp, script)
                assert failure is None, failure
            finally:
                interpreters.destroy(interp)
    """


@pytest.mark.parametrize("order", ["main first", "sub-interpreter first"])
@pytest.mark.parametrize("api", ["testcapi", "shared GIL", "own GIL"])
def test_sub_interpreter_import(api, order, tmp_path):
    out_file = str(tmp_path / "sub.json")
    source = textwrap.dedent(sub_runner(api)) + textwrap.dedent(f"""
        OUT = {out_file!r}
        script = "RANGING = %r\\nRAW = %r\\nOUT = %r\\n" % (RANGING, RAW, OUT) + {SUB_SCRIPT!r}
        if {order == "main first"}:
            import zr_packets
            zr_packets.ZRDWPacket(None, RANGING)
        results = []
        for _ in range(2):
            run_sub(script)
            with open(OUT) as f:
                results.append(json.load(f))
        import gc
        gc.collect()
        import zr_packets
        main = zr_packets.ZRDWPacket(None, RANGING)
        print(json.dumps({{"subs": results, "main": [main.addr, main.reports[0].ts]}}))
    """)
    result = run_child(source)
    if result == "unavailable":
        pytest.skip(f"no {api} sub-interpreters on this interpreter")
    assert result["main"] == [0x0105, 2**32]
    working = {
        "addr": 0x0105,
        "reports": [[1, 0x1234, 2**32, 1000], [0xA0, 0xA2A1, 0xA7A6A5A4A3, 0xA9A8]],
        "raw": "raw payload",
        "header": 0x1234,
        "errors": ["AssertionError", "TypeError"],
    }
    for sub in result["subs"]:
        if "import_error" in sub:
            assert api == "own GIL", sub
        else:
            assert sub == working


# -- threads ------------------------------------------------------------------------


def varied_packets(count=24):
    rng = random.Random(1234)
    packets = []
    for i in range(count):
        cnt = i % 4
        reports = b"".join(bytes(rng.randrange(256) for _ in range(10)) for _ in range(cnt))
        mtype = 16 if i % 3 else rng.choice([0, 1, 17, 255])
        payload = bytes(18) + bytes([cnt]) + reports if mtype == 16 else bytes(i)
        packets.append(packet(payload, mtype, src=bytes([i, 255 - i]), fcs=bytes([i, i])))
    return packets


def test_threads_parse_at_once():
    packets = varied_packets()
    expected = [snapshot(model.ZRDWPacket(None, p), {}) for p in packets]
    errors = []
    start = threading.Barrier(8)

    def work(seed):
        rng = random.Random(seed)
        start.wait()
        for _ in range(1500):
            i = rng.randrange(len(packets))
            data = packets[i] if rng.random() < 0.5 else bytearray(packets[i])
            got = snapshot(zr.ZRDWPacket(None, data), {})
            want = expected[i]
            if isinstance(data, bytearray):
                got = json.loads(json.dumps(got).replace('"bytearray"', '"bytes"'))
            if got != want:
                errors.append((i, got, want))
                return

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []


def test_threads_parse_while_names_change():
    saved = zr.UWBRangingReport

    class Other(zr.UWBRangingReport):
        pass

    stop = threading.Event()
    kinds = set()
    errors = []

    def flip():
        while not stop.is_set():
            zr.UWBRangingReport = Other
            zr.UWBRangingReport = saved

    def parse():
        for _ in range(3000):
            try:
                reports = zr.ZRDWPacket(None, RANGING).reports
                kinds.update(type(r) for r in reports)
                if [r.dist for r in reports] != [1000, 0xA9A8]:
                    errors.append([r.dist for r in reports])
            except Exception as exc:  # collected and reported below
                errors.append(repr(exc))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    flipper = threading.Thread(target=flip)
    workers = [threading.Thread(target=parse) for _ in range(4)]
    try:
        flipper.start()
        for t in workers:
            t.start()
        for t in workers:
            t.join()
    finally:
        stop.set()
        flipper.join()
        zr.UWBRangingReport = saved
        sys.setswitchinterval(interval)
    assert errors == []
    assert kinds <= {Other, saved} and saved in kinds


# -- pickle and copy ----------------------------------------------------------------


@pytest.fixture
def classes_kept_clean():
    """Pickling and copying leave ``__slotnames__`` on the classes (copyreg's cache);
    take it off again so that other tests see the classes as the module made them."""
    classes = [c for impl in (zr, model) for c in vars(impl).values() if isinstance(c, type)]
    had = {c for c in classes if "__slotnames__" in vars(c)}
    yield
    for c in classes:
        if c not in had and "__slotnames__" in vars(c):
            del c.__slotnames__


def built_objects(impl):
    raw_array = impl.ZRDWPacket(None, bytearray(RAW), ("callback", 1))
    return {
        "Header": impl.Header(HEADER),
        "SubHeader": impl.SubHeader(bytes(range(10))),
        "UWBHeader": impl.UWBHeader(bytes(7) + b"\x05\x01"),
        "UWBParams": impl.UWBParams(bytes(8) + b"\x10"),
        "UWBFooter": impl.UWBFooter(b"\xcd\xab"),
        "UWBRawMessage": impl.UWBRawMessage(b"raw"),
        "UWBRawMessage of a bytearray": impl.UWBRawMessage(bytearray(b"raw")),
        "UWBRangingReport": impl.UWBRangingReport(REPORT_A),
        "UWBRangingMessage": impl.UWBRangingMessage(bytes(18) + b"\x01" + REPORT_B),
        "BasePacket": impl.BasePacket(5),
        "ZRDWPacket ranging": impl.ZRDWPacket(None, RANGING, None),
        "ZRDWPacket raw": impl.ZRDWPacket(None, RAW, ["callback"]),
        "ZRDWPacket raw from a bytearray": raw_array,
    }


OBJECTS = sorted(built_objects(zr))


def plain(value):
    """A reduce value with the module's and the model's classes both shown by name."""
    if isinstance(value, type) and value.__module__ in ("zr_packets", "model"):
        return ["class", value.__qualname__]
    if isinstance(value, tuple):
        return ["tuple", [plain(v) for v in value]]
    if isinstance(value, dict):
        return ["dict", [[k, snapshot(v, {})] for k, v in value.items()]]
    if callable(value):
        return ["callable", getattr(value, "__qualname__", repr(value))]
    return snapshot(value, {})


@pytest.mark.parametrize("name", OBJECTS)
@pytest.mark.usefixtures("classes_kept_clean")
def test_reduces_like_an_ordinary_instance(name):
    obj, peer = built_objects(zr)[name], built_objects(model)[name]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert plain(obj.__reduce_ex__(protocol)) == plain(peer.__reduce_ex__(protocol))
    assert obj.__reduce_ex__(2)[0] is copyreg.__newobj__


@pytest.mark.parametrize("name", OBJECTS)
@pytest.mark.parametrize("how", ["deepcopy", "copy"] + [f"pickle {p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)])
@pytest.mark.usefixtures("classes_kept_clean")
def test_round_trip(name, how):
    obj = built_objects(zr)[name]
    if how == "deepcopy":
        clone = copy.deepcopy(obj)
    elif how == "copy":
        clone = copy.copy(obj)
    else:
        clone = pickle.loads(pickle.dumps(obj, protocol=int(how.split()[1])))
    assert type(clone) is type(obj) and clone is not obj
    assert snapshot(clone, {}) == snapshot(obj, {})
    if how == "copy":
        assert all(getattr(clone, k) is v for k, v in vars(obj).items())
    else:
        nested = (list, bytearray, zr.BasePacket, zr.UWBRangingMessage)
        assert all(getattr(clone, k) is not v for k, v in vars(obj).items() if isinstance(v, nested))
    if isinstance(obj, zr.BasePacket):
        assert len(clone) == len(obj)
    if isinstance(obj, zr.ZRDWPacket):
        assert clone.addr == obj.addr and clone.message_type == obj.message_type
        if isinstance(obj.uwb_payload, zr.UWBRangingMessage):
            assert clone.reports is clone.uwb_payload.reports
            assert [r.ts for r in clone.reports] == [r.ts for r in obj.reports]


@pytest.mark.usefixtures("classes_kept_clean")
def test_classes_pickle_by_reference():
    for name in ("BasePacket", "Header", "UWBRangingMessage", "ZRDWPacket"):
        cls = getattr(zr, name)
        assert pickle.loads(pickle.dumps(cls)) is cls
        assert copy.deepcopy(cls) is cls


@pytest.mark.usefixtures("classes_kept_clean")
def test_functions_copy_pickle_and_weakref_like_python_functions():
    # as a callback kept by a packet, for instance
    for f in (zr.Header.__init__, zr.BasePacket.__len__, zr.UWBRangingMessage.is_anchor):
        assert copy.copy(f) is f and copy.deepcopy(f) is f
        assert pickle.loads(pickle.dumps(f)) is f
        assert weakref.ref(f)() is f
    pkt = zr.ZRDWPacket(None, bytes(41), zr.UWBRangingMessage.is_anchor)
    assert copy.deepcopy(pkt).callback_handle is zr.UWBRangingMessage.is_anchor
