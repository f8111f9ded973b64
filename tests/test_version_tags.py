"""The module's caches keyed on version tags, when the interpreter hands tags out again.

Up to 3.10 sys._clear_type_cache() starts the interpreter's tag counter from 0
and invalidates every type, so a class whose namespace changed can get its old
tag back.  The tests change tags only as any program can: by clearing the
interpreter's cache, changing classes and looking attributes up; ctypes reads
a tag to aim, never writes one.  From 3.11 on no tag comes back, and the same
steps check that a change to the class is seen.
"""

import ctypes
import gc
import sys
import weakref

import pytest

import zr_packets
from packets import dw_packet, module_names, uwb_header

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
        sys._clear_type_cache()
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
