"""The module's caches keyed on version tags, when the interpreter hands tags out again.

Up to 3.10 sys._clear_type_cache() starts the interpreter's tag counter from 0
and invalidates every type, so a class whose namespace changed can get its old
tag back.  The tests change tags only as any program can: by clearing the
interpreter's cache, changing classes and looking attributes up; ctypes reads
a tag to aim, never writes one.  From 3.11 on no tag comes back, and the same
steps check that a change to the class is seen.
"""

import contextlib
import ctypes
import gc
import sys
import weakref

import pytest
from test_dw_packet import rebound

import model
import zr_packets
from packets import clear_type_cache, dw_packet, module_names, ranging_payload, report, uwb_header

# tp_version_tag in PyTypeObject, after 48 pointer-sized fields on 3.9 to 3.13.
TAG_OFFSET = 48 * ctypes.sizeof(ctypes.c_void_p)
TAGS_COME_BACK = sys.version_info < (3, 11)
PACKET = dw_packet(src_addr=0x0105, msg_type=1, payload=b"raw", fcs=0x0102)


def version_tag(cls):
    return ctypes.c_uint.from_address(id(cls) + TAG_OFFSET).value


def reissue(cls, tag):
    """Gives cls the tag `tag` again, if the interpreter hands it out again.

    After the counter is reset, a probe class that changes and is looked up
    at each step takes one tag a step, up to the one before `tag`; the next
    look-up on cls then gives it `tag`.  Whether that happened.
    """
    probe = type("Probe", (), {})
    probe_tag = ctypes.c_uint.from_address(id(probe) + TAG_OFFSET)
    for _ in range(5):
        clear_type_cache()
        getattr(probe, "step", None)
        if probe_tag.value >= tag:
            continue  # no reset (3.11 on), or the warm-up took too many
        while probe_tag.value < tag - 1:
            probe.step = None  # a new tag at the next look-up
            getattr(probe, "step", None)
        getattr(cls, "step", None)
        if version_tag(cls) == tag:
            return True
    return False


def python_init(log):
    def __init__(self, data):
        log.append(bytes(data))
        self.src_addr = -1

    return __init__


# What the section class's __init__ is while the module caches its look-up:
# the module's own (a stale entry would build the section directly), or a
# Python function that the change frees (a stale entry would hand it out).
BEFORE = {
    "module initialiser": lambda log: None,
    "Python initialiser freed by the change": lambda log: python_init([]),
}


@pytest.mark.parametrize("before", BEFORE.values(), ids=BEFORE.keys())
def test_class_lookup_sees_the_change_when_the_tag_comes_back(before):
    log = []

    class Section(zr_packets.UWBHeader):
        pass

    first = before(log)
    if first is not None:
        Section.__init__ = first
    gone = weakref.ref(Section.__dict__.get("__init__", Section))
    with module_names(UWBHeader=Section):
        for _ in range(2):  # the first gives Section its tag, the second caches under it
            zr_packets.ZRDWPacket(None, PACKET)
        tag = version_tag(Section)
        Section.__init__ = python_init(log)
        aimed = reissue(Section, tag)
        p = zr_packets.ZRDWPacket(None, PACKET)
    assert aimed or not TAGS_COME_BACK
    assert (log, p.addr) == ([uwb_header(0x0105)], -1)
    if first is not None:
        del first
        gc.collect()
        assert gone() is None  # nothing keeps the replaced function alive


def test_base_initialiser_sees_the_change_when_the_tag_comes_back():
    class Mid(zr_packets.BasePacket):
        # super().__init__(9) in UWBHeader then calls __len__(self, 9)
        __init__ = zr_packets.BasePacket.__len__

    class Section(zr_packets.UWBHeader, Mid):
        pass

    with pytest.raises(TypeError, match=r"__len__\(\) takes exactly one argument \(2 given\)"):
        Section(uwb_header(7))
    tag = version_tag(Section)
    del Mid.__init__  # BasePacket.__init__ from now on
    aimed = reissue(Section, tag)
    section = Section(uwb_header(7))
    assert aimed or not TAGS_COME_BACK
    assert (len(section), section.src_addr) == (9, 7)


# The construction plan of a section class: what a construction reads from
# its class (the length constant, the stores' targets, the base initialiser)
# is resolved once for the class's version tag and then taken as it is.  Each
# change below must be seen at the next construction, or at the next step of
# the one under way, exactly as the pure-Python model sees it.


def _report_classes(impl):
    """A report class of its own, with a base of its own between it and BasePacket."""

    class Mid(impl.BasePacket):
        pass

    class Report(impl.UWBRangingReport, Mid):
        pass

    return Report, Mid


@contextlib.contextmanager
def _patched(changes, now=True):
    """Sets (class, name, value) attributes, now or later by the caller's
    code; afterwards each class holds what it held."""
    missing = object()
    saved = [(cls, name, cls.__dict__.get(name, missing)) for cls, name, _ in changes]
    try:
        for cls, name, value in changes if now else ():
            setattr(cls, name, value)
        yield
    finally:
        for cls, name, value in reversed(saved):
            if value is missing:
                if name in cls.__dict__:  # the caller's code may not have set it
                    delattr(cls, name)
            else:
                setattr(cls, name, value)


def _negated(name):
    return property(lambda self: vars(self)["_" + name], lambda self, value: vars(self).update({"_" + name: -value}))


def _base_init(self, length):
    self._len = ("base", length)


def _marking_setattr(self, name, value):
    object.__setattr__(self, name, ("set", value))


def _python_report_init(self, data):
    self.addr = ("python", bytes(data))


# What changes, as (class, name, value) for a report class and a base of it.
PLAN_CHANGES = {
    "length constant": lambda report, base: [(report, "RANGING_REPORT_LENGTH", 11)],
    "length constant a float": lambda report, base: [(report, "RANGING_REPORT_LENGTH", 10.0)],
    "stored name a data descriptor": lambda report, base: [(report, "addr", _negated("addr"))],
    "stored name a data descriptor on a base": lambda report, base: [(base, "ts", _negated("ts"))],
    "base initialiser": lambda report, base: [(base, "__init__", _base_init)],
    "__setattr__ of the class": lambda report, base: [(report, "__setattr__", _marking_setattr)],
    "__init__ of the class": lambda report, base: [(report, "__init__", _python_report_init)],
}

REPORT = report(flags=1, addr=0x1234, ts=0x12_3456_7890, dist=999)
# Two reports, and two bytes more: room for reports of 11 bytes.
RANGING = dw_packet(msg_type=16, payload=ranging_payload([REPORT, report(addr=7)], tail=bytes(2)), fcs=0xABCD)


def _state(obj):
    """What a built object holds, recursively, for comparing the two implementations."""
    if isinstance(obj, list):
        return [_state(item) for item in obj]
    if hasattr(obj, "__dict__") and not isinstance(obj, (type, property)) and not callable(obj):
        return (type(obj).__name__, {name: _state(value) for name, value in vars(obj).items()})
    if isinstance(obj, tuple):
        return tuple(_state(item) for item in obj)
    return (type(obj).__name__, obj)


def _outcome(build):
    try:
        return _state(build())
    except Exception as exc:
        return (type(exc).__name__, str(exc))


def _report_called(impl):
    """The module's own report class called (its class call is the module's),
    and BasePacket as the base."""
    return impl.UWBRangingReport, impl.BasePacket, contextlib.nullcontext(), lambda: impl.UWBRangingReport(REPORT)


def _report_in_packet(impl):
    """A report class of the test's own, built by the packet's report loop."""
    report_class, mid = _report_classes(impl)
    return report_class, mid, rebound(impl, UWBRangingReport=report_class), lambda: impl.ZRDWPacket(None, RANGING)


BUILT = {"class call": _report_called, "report loop": _report_in_packet}


@pytest.mark.parametrize("reissued", [False, True], ids=["same tags", "tag reissued"])
@pytest.mark.parametrize("built", BUILT.values(), ids=BUILT.keys())
@pytest.mark.parametrize("change", PLAN_CHANGES.values(), ids=PLAN_CHANGES.keys())
def test_plan_follows_a_change_between_constructions(change, built, reissued):
    outcomes = {}
    for impl in (zr_packets, model):
        report_class, base, names, build = built(impl)
        with names:
            before = [_outcome(build) for _ in range(3)]  # the plan is made, then followed
            tag = version_tag(report_class)
            with _patched(change(report_class, base)):
                if reissued:
                    assert reissue(report_class, tag) or not TAGS_COME_BACK
                outcomes[impl] = (before[-1], _outcome(build))
    assert outcomes[zr_packets] == outcomes[model]
    assert outcomes[model][0] != outcomes[model][1]  # the change shows


class _Triggered(bytes):
    """Report bytes whose len() applies a change once it is armed."""

    def __len__(self):
        if _Triggered.armed:
            _Triggered.armed.pop()()
        return super().__len__()

    armed = []


def _during_input_len(impl, report_class, apply):
    _Triggered.armed[:] = [apply]
    return report_class(_Triggered(REPORT))


class _CutTriggered(bytes):
    """A ranging payload whose first cut of a report applies a change once armed."""

    def __getitem__(self, key):
        if isinstance(key, slice) and _CutTriggered.armed:
            _CutTriggered.armed.pop()()
        return bytes(self)[key]

    armed = []


def _during_report_loop(impl, report_class, apply):
    # After the first report's length is read, before that report is built.
    _CutTriggered.armed[:] = [apply]
    return impl.UWBRangingMessage(_CutTriggered(RANGING[37:-2]))


def _during_finalizer(impl, report_class, apply):
    # The UWB header puts an object on the packet whose finalizer runs when
    # the packet's store of uwb_params replaces it, before the reports.
    class Trap:
        def __del__(self):
            apply()

    class Header(impl.UWBHeader):
        def __init__(self, data):
            super().__init__(data)
            for packet in gc.get_objects():
                if type(packet) is impl.ZRDWPacket and not hasattr(packet, "callback_handle"):
                    packet.uwb_params = Trap()

    with rebound(impl, UWBHeader=Header):
        return impl.ZRDWPacket(None, RANGING)


def _during_descriptor_get(impl, report_class, apply):
    # The packet's payload slice is a non-data descriptor: its __get__ runs
    # when the payload is cut, before the reports.
    class Slice:
        def __get__(self, instance, owner):
            apply()
            return slice(37, -2)

    class Packet(impl.ZRDWPacket):
        _UWB_PAYLOAD_SLICE = Slice()

    return Packet(None, RANGING)


DURING = {
    "input's __len__": _during_input_len,
    "finalizer": _during_finalizer,
    "descriptor's __get__": _during_descriptor_get,
    "input's cut in the report loop": _during_report_loop,
}


@pytest.mark.parametrize("during", DURING.values(), ids=DURING.keys())
@pytest.mark.parametrize("change", PLAN_CHANGES.values(), ids=PLAN_CHANGES.keys())
def test_plan_follows_a_change_made_during_a_construction(change, during):
    outcomes = {}
    for impl in (zr_packets, model):
        report_class, mid = _report_classes(impl)
        with rebound(impl, UWBRangingReport=report_class):
            for _ in range(3):
                report_class(REPORT)  # the plan is made, then followed
                impl.ZRDWPacket(None, RANGING)
            ran = []

            def apply():
                for cls, name, value in change(report_class, mid):
                    setattr(cls, name, value)
                ran.append(True)

            outcomes[impl] = _outcome(lambda: during(impl, report_class, apply))
            assert ran == [True]
    assert outcomes[zr_packets] == outcomes[model]


# The plans of the packet and of the ranging message: the constants they
# read through self, and the names they store.  Only the module's classes,
# called as they are, follow them.
def _packet(impl):
    return impl.ZRDWPacket, lambda: impl.ZRDWPacket(None, RANGING)


def _message(impl):
    return impl.UWBRangingMessage, lambda: impl.UWBRangingMessage(RANGING[37:-2])


OWN_PLAN_CHANGES = {
    "packet's footer slice": (_packet, lambda cls: [(cls, "_UWB_FOOTER_SLICE", slice(-4, -2))]),
    "packet's ranging type": (_packet, lambda cls: [(cls, "_MESSAGE_TYPE_RANGING", 1)]),
    "packet's stored name a data descriptor": (_packet, lambda cls: [(cls, "uwb_params", _negated("uwb_params"))]),
    "packet's __setattr__": (_packet, lambda cls: [(cls, "__setattr__", _marking_setattr)]),
    "message's header length": (_message, lambda cls: [(cls, "RANGING_MESSAGE_HEADER_LENGTH", 20)]),
    "message's count a data descriptor": (_message, lambda cls: [(cls, "cnt", _negated("cnt"))]),
    "message's __setattr__": (_message, lambda cls: [(cls, "__setattr__", _marking_setattr)]),
}


@pytest.mark.parametrize("reissued", [False, True], ids=["same tags", "tag reissued"])
@pytest.mark.parametrize("built, change", OWN_PLAN_CHANGES.values(), ids=OWN_PLAN_CHANGES.keys())
def test_own_plan_follows_a_change_between_constructions(built, change, reissued):
    outcomes = {}
    for impl in (zr_packets, model):
        cls, build = built(impl)
        before = [_outcome(build) for _ in range(3)]  # the plan is made, then followed
        tag = version_tag(cls)
        with _patched(change(cls)):
            if reissued:
                assert reissue(cls, tag) or not TAGS_COME_BACK
            outcomes[impl] = (before[-1], _outcome(build))
    assert outcomes[zr_packets] == outcomes[model]
    assert outcomes[model][0] != outcomes[model][1]  # the change shows


@pytest.mark.parametrize("built, change", OWN_PLAN_CHANGES.values(), ids=OWN_PLAN_CHANGES.keys())
def test_own_plan_follows_a_change_made_during_a_construction(built, change):
    outcomes = {}
    for impl in (zr_packets, model):
        cls, build = built(impl)
        ran = []

        def apply():
            if not ran:
                for target, name, value in change(cls):
                    setattr(target, name, value)
                ran.append(True)

        # Sections built inside the construction, once it follows its plan:
        # the packet's UWB header, the message's first report.
        class Header(impl.UWBHeader):
            def __init__(self, data):
                super().__init__(data)
                apply()

        class Report(impl.UWBRangingReport):
            def __init__(self, data):
                apply()
                super().__init__(data)

        for _ in range(3):
            build()  # the plan is made, then followed
        with rebound(impl, UWBHeader=Header, UWBRangingReport=Report), _patched(change(cls), now=False):
            outcomes[impl] = _outcome(build)
        assert ran == [True]
    assert outcomes[zr_packets] == outcomes[model]


# Up to 3.11 any allocation of a GC-tracked object may start a collection on
# the spot, and the collection runs code: here a gc.callbacks entry that
# changes what the rest of the construction reads.  Collections are made to
# start every `threshold` allocations, for thresholds that put the first one
# at each step of the construction; the change is made only while the object
# under construction lacks `before`, so that everything the change touches
# comes after it in both implementations, and the outcome is the one with the
# change made before the call.  A collection that starts later changes
# nothing.
def _footer_subclass(impl):
    class Footer(impl.UWBFooter):
        pass

    return Footer


COLLECTION_CHANGES = {
    "packet's footer slice": (
        _packet,
        "uwb_payload",
        lambda impl, cls: [(cls, "_UWB_FOOTER_SLICE", slice(-4, -2))],
    ),
    "packet's footer a data descriptor": (
        _packet,
        "uwb_payload",
        lambda impl, cls: [(cls, "uwb_footer", _negated("uwb_footer"))],
    ),
    "module's footer class": (
        _packet,
        "uwb_payload",
        lambda impl, cls: [(impl, "UWBFooter", _footer_subclass(impl))],
    ),
    "message's reports a data descriptor": (
        _message,
        "reports",
        lambda impl, cls: [(cls, "reports", _negated("reports"))],
    ),
    "message's header length": (
        _message,
        "reports",
        lambda impl, cls: [(cls, "RANGING_MESSAGE_HEADER_LENGTH", 20)],
    ),
}


@pytest.fixture
def frozen_heap():
    """What lives now is left out of collections, which then take little time."""
    gc.freeze()
    yield
    gc.unfreeze()


def _built_under_collections(impl, built, before, change, threshold):
    """The outcome of one construction while collections start every
    `threshold` allocations, and whether a collection made the change."""
    cls, build = built(impl)
    for _ in range(2):
        build()  # the plans are made again, for the class as it is now, then followed
    made = []

    def collection_starts(phase, info):
        if phase != "start" or made:
            return
        young = gc.get_objects(generation=0) + gc.get_objects(generation=1)
        if any(type(o) is cls and not hasattr(o, before) for o in young):
            for target, name, value in change(impl, cls):
                setattr(target, name, value)
            made.append(True)

    saved = gc.get_threshold()
    with _patched(change(impl, cls), now=False):
        # The count starts from 0, what lived is no longer young, and the free
        # lists are empty: every list and dict then comes from the allocator.
        gc.collect()
        gc.callbacks.append(collection_starts)
        gc.set_threshold(threshold)
        try:
            outcome = _outcome(build)
        finally:
            gc.set_threshold(*saved)
            gc.callbacks.remove(collection_starts)
    return outcome, bool(made)


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 on a collection waits for the evaluation loop")
def test_a_collection_in_a_clamped_cut_is_code_that_ran(frozen_heap):
    """The payload's cut clamps a bound past Py_ssize_t after an OverflowError
    is raised and cleared; while an exception is handled the error is made at
    once, and its allocation may start a collection.  What such a collection
    changes (here the packet's stored parameters, replaced by ones of another
    message type) is seen by the type test that follows the cut."""

    class Handled(Exception):
        pass

    class Params:
        type = 1

    packet_class = zr_packets.ZRDWPacket

    def build():
        try:
            raise Handled
        except Handled:
            return packet_class(None, RANGING)

    overflow = "Python int too large to convert to C ssize_t"
    in_clamp = 0
    # The same payload, footer and all: a ranging message ignores its tail.
    with _patched([(packet_class, "_UWB_PAYLOAD_SLICE", slice(37, 2**64))]):
        assert type(build().uwb_payload) is zr_packets.UWBRangingMessage
        for threshold in range(1, 40):
            for _ in range(2):
                build()  # the plans are made, then followed
            made = []

            def collection_starts(phase, info):
                young = gc.get_objects(generation=0)
                if phase == "start" and not made and any(type(o) is tuple and o == (overflow,) for o in young):
                    made.append(True)
                    for packet in young + gc.get_objects(generation=1):
                        if type(packet) is packet_class:
                            packet.uwb_params = Params()

            saved = gc.get_threshold()
            gc.collect()
            gc.callbacks.append(collection_starts)
            gc.set_threshold(threshold)
            try:
                packet = build()
            finally:
                gc.set_threshold(*saved)
                gc.callbacks.remove(collection_starts)
            if made:
                assert type(packet.uwb_payload) is zr_packets.UWBRawMessage, threshold
                in_clamp += 1
    assert in_clamp  # some collection did start in the clamp


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 on a collection waits for the evaluation loop")
@pytest.mark.parametrize("built, before, change", COLLECTION_CHANGES.values(), ids=COLLECTION_CHANGES.keys())
def test_a_collection_during_a_construction_is_code_that_ran(frozen_heap, built, before, change):
    for impl in (zr_packets, model):
        cls, build = built(impl)
        unchanged = _outcome(build)
        with _patched(change(impl, cls)):
            changed = _outcome(build)
        assert changed != unchanged  # the change shows
        made_by_collection = []
        for threshold in range(1, 40):
            outcome, made = _built_under_collections(impl, built, before, change, threshold)
            assert outcome == (changed if made else unchanged), (impl.__name__, threshold)
            made_by_collection.append(made)
            if any(made_by_collection) and not made:
                break  # from here on the first collection comes after the step
        # Collections started inside the construction, and after the step too.
        assert any(made_by_collection) and not all(made_by_collection), impl.__name__


def test_a_finalizer_run_while_the_report_plan_is_made_again_is_seen():
    """The message's plan of its report class holds the class's length
    constant until it is made again, after the class has let go of it; its
    release then runs the constant's finalizer, which here rebinds the
    module's report class.  The report being built looks the name up anew
    and is of the class that the name then holds, as the next one is."""
    report_class = zr_packets.UWBRangingReport

    class Sub(report_class):
        pass

    armed, ran = [], []

    class Length(int):
        def __del__(self):
            if armed:
                ran.append(True)
                zr_packets.UWBRangingReport = Sub

    payload = RANGING[37:-2]
    with rebound(zr_packets, UWBRangingReport=report_class), _patched([(report_class, "RANGING_REPORT_LENGTH", 10)]):
        report_class.RANGING_REPORT_LENGTH = Length(10)
        for _ in range(2):
            zr_packets.UWBRangingMessage(payload)  # the report plan holds the Length
        report_class.RANGING_REPORT_LENGTH = 10
        for _ in range(2):
            report_class(REPORT)  # the report's own plan is made again: only the message's holds the Length
        armed.append(True)
        message = zr_packets.UWBRangingMessage(payload)
        if not ran:
            pytest.skip("nothing held the old constant up to this construction")
        assert [type(r) for r in message.reports] == [Sub, Sub]
