"""zrdump._columns, the kernel under zrdump.columns, on its own: no pyarrow needed.

The packet layout that zrdump's C++ reads is tied here to zr_packets' own
classes, and the kernel's Arrow arrays are read back with ctypes and struct.
"""

import ctypes
import os
import struct
import subprocess
import sys

import pytest

import zr_packets
from zrdump import _columns

LAYOUT = _columns.LAYOUT


def test_layout_matches_the_classes_of_zr_packets():
    """Every section's offset and width as ZRDWPacket's slices and the section classes' lengths give them."""
    dw = zr_packets.ZRDWPacket
    sections = {
        "frame_header": (0, zr_packets.Header.HEADER_LENGTH),
        "sub_header": (dw._SUB_HEADER_SLICE.start, zr_packets.SubHeader.SUB_HEADER_LENGTH),
        "uwb_header": (dw._UWB_HEADER_SLICE.start, zr_packets.UWBHeader.UWB_HEADER_LENGTH),
        "uwb_params": (dw._UWB_PARAMS_SLICE.start, zr_packets.UWBParams.UWB_PARAMS_LENGTH),
    }
    for name, (start, length) in sections.items():
        assert LAYOUT[name] == (start, length), name
    assert dw._SUB_HEADER_SLICE.stop - dw._SUB_HEADER_SLICE.start == LAYOUT["sub_header"][1]
    assert dw._UWB_HEADER_SLICE.stop == LAYOUT["uwb_params"][0]
    assert LAYOUT["payload_start"] == dw._UWB_PAYLOAD_SLICE.start == dw._UWB_PARAMS_SLICE.stop
    assert -LAYOUT["footer_length"] == dw._UWB_PAYLOAD_SLICE.stop == dw._UWB_FOOTER_SLICE.start
    assert LAYOUT["footer_length"] == zr_packets.UWBFooter.UWB_FOOTER_LENGTH
    assert LAYOUT["fixed_length"] == LAYOUT["payload_start"] + LAYOUT["footer_length"]
    assert LAYOUT["message_type_ranging"] == dw._MESSAGE_TYPE_RANGING
    assert LAYOUT["ranging_header_length"] == zr_packets.UWBRangingMessage.RANGING_MESSAGE_HEADER_LENGTH
    assert LAYOUT["report_length"] == zr_packets.UWBRangingReport.RANGING_REPORT_LENGTH
    assert LAYOUT["reports_start"] == LAYOUT["payload_start"] + LAYOUT["ranging_header_length"]
    assert LAYOUT["magic"] == b"@ZR@"


def test_fields_are_where_the_classes_read_them():
    """Each field's bytes, set alone in a packet, give that field in zr_packets' objects and nowhere else."""
    base = bytearray(b"@ZR@DW" + struct.pack("<H", 78) + bytes(47) + bytes([2]) + bytes(20) + bytes(2))
    base[LAYOUT["message_type"][0]] = LAYOUT["message_type_ranging"]
    read = {
        "packet_len": lambda p: zr_packets.Header(p[0:9]).packet_len,
        "src_addr": lambda p: zr_packets.ZRDWPacket(None, p).addr,
        "message_type": lambda p: zr_packets.ZRDWPacket(None, p).message_type,
        "report_count": lambda p: zr_packets.ZRDWPacket(None, p).uwb_payload.cnt,
    }
    for offset in range(LAYOUT["reports_start"], LAYOUT["reports_start"] + LAYOUT["report_length"]):
        packet = bytearray(base)
        packet[offset] = 0xFF
        report = zr_packets.ZRDWPacket(None, bytes(packet)).reports[0]
        set_fields = [n for n in ("flags", "addr", "ts", "dist") if getattr(report, n)]
        inside = [
            n
            for n in ("flags", "addr", "ts", "dist")
            if LAYOUT[f"report_{n}"][0] <= offset - LAYOUT["reports_start"] < sum(LAYOUT[f"report_{n}"])
        ]
        assert set_fields == inside, offset
    for name, get in read.items():
        offset, width = LAYOUT[name]
        packet = bytearray(base)
        packet[offset + width - 1] ^= 0x02
        assert get(bytes(packet)) != get(bytes(base)), name


def frame(body, frame_type=b"DW"):
    return b"@ZR@" + frame_type + struct.pack("<H", 9 + len(body)) + b"\x00" + body


RANGING = frame(bytes(range(10)) + bytes(7) + b"\x05\x01" + bytes(8) + b"\x10" + bytes(18) + b"\x01"
                + b"\x03\x34\x12\x00\x00\x00\x00\x01\xe8\x03" + b"\xcd\xab")  # fmt: skip


class ArrowArray(ctypes.Structure):
    """struct ArrowArray of the Arrow C data interface."""


ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))),
    ("private_data", ctypes.c_void_p),
]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def exported(capsule):
    """The struct array in an "arrow_array" capsule: its length and, for each child, (null_count, buffers)."""
    array = ArrowArray.from_address(_capsule_pointer(capsule, b"arrow_array"))
    assert (array.offset, array.n_buffers, array.buffers[0], array.null_count) == (0, 1, None, 0)
    children = []
    for i in range(array.n_children):
        child = array.children[i].contents
        assert (child.offset, child.n_children, child.length) == (0, 0, array.length)
        children.append((child.null_count, [child.buffers[k] for k in range(child.n_buffers)]))
    return array.length, children


def column(children, index, size, buffer=1):
    """`size` bytes of a child's buffer (1: values or offsets, 2: data, 0: validity)."""
    address = children[index][1][buffer]
    return None if address is None else ctypes.string_at(address, size)


# Children of the packets' struct array, in the order of the packets schema.
POSITION, FRAME_TYPE, PACKET_LEN, SCRAMBLE, SRC_ADDR, CNT, RAW = 0, 1, 2, 3, 13, 16, 17
REPORT_TS, REPORT_DIST = 8, 9


def test_arrays_hold_the_columns_in_arrow_layout():
    b = _columns.Builder()
    data = RANGING + frame(b"", b"HB") + frame(bytes(27) + b"\x01" + b"xyz" + b"\x00\x00")
    assert b.feed_binary(data, 1000, True) == (len(data), False)
    rows, packets, report_rows, reports, problems = b.take()
    assert (rows, report_rows, problems) == (3, 1, [])
    length, children = exported(packets)
    assert (length, len(children)) == (3, 18)
    assert [len(buffers) for _, buffers in children] == [2, 3, 2] + [2] * 13 + [2, 3]
    assert struct.unpack("<3Q", column(children, POSITION, 24)) == (1000, 1000 + len(RANGING), 1000 + len(RANGING) + 9)
    assert struct.unpack("<4i", column(children, FRAME_TYPE, 16)) == (0, 2, 4, 6)
    assert column(children, FRAME_TYPE, 6, buffer=2) == b"DWHBDW"
    assert struct.unpack("<3H", column(children, PACKET_LEN, 6)) == (len(RANGING), 9, 42)
    assert struct.unpack("<H", column(children, SRC_ADDR, 2)) == (0x0105,)
    # the HB frame has its frame header only: no value after packet_len; cnt for the ranging frame
    # alone, raw for the raw one alone; the columns that hold every row have no bitmap
    assert [children[i][0] for i in (POSITION, PACKET_LEN, SCRAMBLE, CNT, RAW)] == [0, 0, -1, -1, -1]
    assert column(children, POSITION, 1, buffer=0) is None
    assert [column(children, i, 1, buffer=0)[0] & 7 for i in (SCRAMBLE, SRC_ADDR, CNT, RAW)] == [5, 5, 1, 4]
    assert struct.unpack("<4i", column(children, RAW, 16)) == (0, 0, 0, 3)
    assert column(children, RAW, 3, buffer=2) == b"xyz"
    length, children = exported(reports)
    assert (length, len(children)) == (1, 10)
    assert struct.unpack("<Q", column(children, REPORT_TS, 8)) == (2**32,)
    assert struct.unpack("<H", column(children, REPORT_DIST, 2)) == (1000,)
    assert b.take()[:4] == (0, None, 0, None), "take() starts a new batch"


def test_problems_carry_what_the_words_need():
    b = _columns.Builder()
    data = b"junk" + frame(bytes(20)) + RANGING[:30]
    b.feed_binary(data, 0, True)
    assert b.take()[4] == [
        (0, "garbage", 4, None, False, None),
        (4, "bad", 29, None, False, frame(bytes(20))),
        (33, "cut", 30, len(RANGING), True, None),
    ]


def test_a_frame_split_across_feeds_waits_for_its_end():
    b = _columns.Builder()
    consumed, _ = b.feed_binary(RANGING[:40], 0, False)
    assert consumed == 0 and b.packets == 0
    assert b.feed_binary(RANGING, 0, False) == (len(RANGING), False) and b.packets == 1
    # whole, but its footer could open a magic that would cut it: wait for the next bytes, or the end
    ends_open = RANGING[:-2] + b"@Z"
    assert b.feed_binary(ends_open, 0, False) == (0, False)
    assert b.feed_binary(ends_open + b"RX", 0, False) == (0, False)
    assert b.feed_binary(ends_open + b"RXY", 0, False) == (len(ends_open), False) and b.packets == 2
    assert b.feed_binary(ends_open, 0, True) == (len(ends_open), False) and b.packets == 3


def test_limit_stops_at_the_first_item_at_or_after_it():
    b = _columns.Builder(decode=False)
    data = RANGING + b"xyz" + RANGING
    assert b.feed_binary(data, 0, False, 1) == (len(RANGING), True)
    assert b.feed_binary(data[len(RANGING) :], len(RANGING), True, 1) == (3, True)


# Frames in a row are decoded without the framing rules' checks, then looked
# over for a magic inside them; where one is, the rows are cut back and the
# rules take over at that frame.  A raw frame of every payload size from 0 to
# 40, over and over: 6,000 frames, past the first few thousand that the
# kernel lists before it decodes and across many tiles of rows.
RUN_SIZES = [(7 * i) % 41 for i in range(6000)]
RUN = b"".join(frame(bytes(27) + b"\x01" + bytes([i & 0x7F]) * size + b"\x01\x02") for i, size in enumerate(RUN_SIZES))
RUN_STARTS = [sum(39 + s for s in RUN_SIZES[:i]) for i in range(len(RUN_SIZES) + 1)]


def items_decoded(data, per_batch):
    """(position, kind, size) of every frame decoded or bad, and every other problem, of a decoding Builder."""
    b = _columns.Builder(per_batch)
    items, pos = [], 0
    while True:
        consumed, stopped = b.feed_binary(memoryview(data)[pos:], pos, True)
        pos += consumed
        rows, packets, _, _, problems = b.take()
        if rows:
            _, children = exported(packets)
            positions = struct.unpack(f"<{rows}Q", column(children, POSITION, 8 * rows))
            lengths = struct.unpack(f"<{rows}H", column(children, PACKET_LEN, 2 * rows))
            items += [(p, "frame", n) for p, n in zip(positions, lengths)]
        items += [(p[0], "frame" if p[1] == "bad" else p[1], p[2]) for p in problems]
        if not stopped:
            return sorted(items)


def items_listed(data):
    """The same by the framing rules alone: frames() frames without decoding, item by item."""
    _, listed = _columns.Builder(decode=False).frames(data, 0, True)
    return sorted((position, _columns.KINDS[kind], size) for kind, position, size, _, _ in listed)


def cutting(k, offset=10):
    """A frame header inside frame k whose packet_len ends it where frame k + 1 starts: it cuts frame k."""
    at = RUN_STARTS[k] + offset
    return at, b"@ZR@DW" + struct.pack("<H", RUN_STARTS[k + 1] - at) + b"\x00"


FRAMES, CUT, SHORT = {"frame"}, {"frame", "cut"}, {"frame", "garbage", "short"}


@pytest.mark.parametrize("per_batch", [65536, 255])
@pytest.mark.parametrize(
    "at, patch, kinds",
    [
        (*cutting(0), CUT),  # the first frame of a run
        (*cutting(254), CUT),  # the last frame of a batch of 255, and the first of the next
        (*cutting(255), CUT),
        (*cutting(4095, 4), CUT),  # just past the magic, in the last of the 4,096 listed before any is decoded
        (*cutting(4096), CUT),
        (*cutting(4351), CUT),  # the last of a tile of 256 after those
        (*cutting(5999, 20), CUT),  # the last frame, cut where the capture ends
        (37, b"@ZR@", CUT),  # a magic across the end of a frame and the next one's magic
        (RUN_STARTS[1] - 3, b"@ZR", FRAMES),  # "@ZR" and the next frame's "@": kept as the frame's bytes
        (RUN_STARTS[1] - 4, b"@ZR@", FRAMES),
        (RUN_STARTS[1] - 2, b"@Z", FRAMES),  # "@Z@ZR@": no magic but the next frame's
        (4093, b"@ZR@", FRAMES),  # across a stretch of 4,096 bytes looked over at once
        (RUN_STARTS[3000] + 37, b"@xy@", FRAMES),  # '@' bytes three apart, not a magic
        (RUN_STARTS[3000] + 37, b"@@@@@@@@", FRAMES),
        (len(RUN) - 3, b"@ZR", FRAMES),  # the end of the capture, no "@" after it
        (RUN_STARTS[5000] + 6, b"\x05\x00", SHORT),  # packet_len 5: a short frame in the middle of a run
    ],
)
def test_frames_in_a_row_give_what_the_framing_rules_give(at, patch, kinds, per_batch):
    data = bytearray(RUN)
    data[at : at + len(patch)] = patch
    want = items_listed(bytes(data))
    assert {kind for _, kind, _ in want} == kinds
    assert items_decoded(bytes(data), per_batch) == want


def starts_found(data, blocksize, read):
    """Builder.starts() over data handed over `read` bytes at a time (more where it consumed none)."""
    b = _columns.Builder(decode=False)
    found, pos, want, end = [], 0, blocksize, 0
    while True:
        end = min(len(data), max(end, pos) + read)
        consumed, starts, want = b.starts(memoryview(data)[pos:end], pos, end == len(data), want, blocksize)
        found += starts
        pos += consumed
        if end == len(data):
            return found


# The first pass finds the boundaries of a file's partitions by the same
# listing of frames in a row, without decoding them, where pyarrow may be missing.
@pytest.mark.parametrize("read", [997, 4099, len(RUN)])
@pytest.mark.parametrize("blocksize", [1, 500])
@pytest.mark.parametrize(
    "at, patch",
    [
        cutting(4095, 4),  # in the last of the 4,096 frames listed before the list is emptied
        cutting(5999, 20),
        (4093, b"@ZR@"),  # a magic that is a frame's bytes, across a stretch looked over at once
        (RUN_STARTS[5000] + 6, b"\x05\x00"),  # a short frame
        (RUN_STARTS[3000] + 6, b"\xff\xff"),  # a frame that runs over the next 1,000 and more
        (RUN_STARTS[3000] + 4, b"XY"),  # a frame of another type: a frame all the same
        (len(RUN) - 30, b"\x00@ZR@DW\x60\x00"),  # a frame cut by the end of the capture
        (len(RUN) - 5, b"junk@"),  # garbage at the end
    ],
)
def test_starts_are_those_of_the_items_the_framing_rules_list(at, patch, blocksize, read):
    data = bytearray(RUN)
    data[at : at + len(patch)] = patch
    want, wanted = [], blocksize
    for position, _, _ in items_listed(bytes(data)):
        if position >= wanted:
            want.append(position)
            wanted = (position // blocksize + 1) * blocksize
    assert starts_found(bytes(data), blocksize, read) == want


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda b: b.feed_binary("text", 0, True), TypeError),
        (lambda b: b.feed_binary(b"", -1, True), ValueError),
        (lambda b: b.feed_binary(b"", 2**64, True), ValueError),
        (lambda b: b.feed_binary(b"\x00", 2**64 - 1, True), OverflowError),
        (lambda b: b.feed_hex(b"", True, 5), TypeError),
        (lambda b: b.add_hex_packet(b"", "1"), ValueError),
        (lambda b: setattr(b, "line", -5), ValueError),
        (lambda b: delattr(b, "line"), AttributeError),
    ],
)
def test_bad_arguments_raise(call, error):
    with pytest.raises(error):
        call(_columns.Builder())


def test_packets_per_batch_must_be_positive():
    with pytest.raises(ValueError, match="at least 1"):
        _columns.Builder(0)


def test_plain_hex_lines_are_decoded_and_others_left_to_python():
    b = _columns.Builder()
    text = (RANGING.hex(" ") + "\n\n" + RANGING.hex() + " # comment\n" + RANGING.hex(":") + "\n").encode()
    consumed, stopped, odd = b.feed_hex(text, True)
    assert (stopped, odd, b.packets, b.line) == (True, True, 2, 4)
    assert text[consumed:].startswith(RANGING.hex(":").encode())


def ranging(count, seed):
    """A ranging frame of `count` reports, each byte of them telling it apart (and none of them '@')."""
    reports = bytes(b if b != 0x40 else 0x41 for b in ((seed * 31 + i * 7 + 1) & 0xFF for i in range(10 * count)))
    return frame(
        bytes(10) + bytes(7) + b"\x05\x01" + bytes(8) + b"\x10" + bytes(18) + bytes([count]) + reports + b"\x01\x02"
    )


REPORT_FLAGS, REPORT_ADDR = 6, 7


@pytest.fixture
def at_a_guard_page():
    """Bytes placed so that they end where the memory stops: any read past them faults."""
    import mmap

    page = mmap.PAGESIZE
    memory = mmap.mmap(-1, 2 * page)
    address = ctypes.addressof(ctypes.c_char.from_buffer(memory))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    assert libc.mprotect(address + page, page, 0) == 0, os.strerror(ctypes.get_errno())
    views = []

    def place(data):
        view = memoryview(memory)[page - len(data) : page]
        view[:] = data
        views.append(view)
        return view

    yield place
    for view in views:
        view.release()
    libc.mprotect(address + page, page, mmap.PROT_READ | mmap.PROT_WRITE)
    memory.close()


@pytest.mark.parametrize("count", range(9))
def test_reports_near_the_end_of_the_input_are_read_within_it(count, at_a_guard_page):
    # A frame's reports are read a fixed run of bytes at a time where the
    # input holds them, report by report nearer its end: every distance from
    # the end, on both sides of that edge, gives zr_packets' values.
    for tail in range(100):
        data = ranging(count, tail) + bytes(tail)
        packet = zr_packets.ZRDWPacket(zr_packets.Header(data[:9]), data[: len(data) - tail])
        b = _columns.Builder()
        b.feed_binary(at_a_guard_page(data), 0, True)
        rows, _, report_rows, reports, _ = b.take()
        assert (rows, report_rows) == (1, count)
        if not count:
            continue
        _, children = exported(reports)
        got = list(
            zip(
                column(children, REPORT_FLAGS, count),
                struct.unpack(f"<{count}H", column(children, REPORT_ADDR, 2 * count)),
                struct.unpack(f"<{count}Q", column(children, REPORT_TS, 8 * count)),
                struct.unpack(f"<{count}H", column(children, REPORT_DIST, 2 * count)),
            )
        )
        assert got == [(r.flags, r.addr, r.ts, r.dist) for r in packet.reports], tail


def test_arrays_outlive_their_builder_and_a_child_can_be_let_go_of_alone():
    # A consumer may keep a batch past the builder, and release a child that
    # it moved out of the struct array on its own, before the parent.
    data = RANGING * 3 + frame(b"", b"HB")
    builder = _columns.Builder()
    builder.feed_binary(data, 0, True)
    _, packets, _, reports, _ = builder.take()
    del builder
    _, children = exported(packets)
    assert struct.unpack("<4Q", column(children, POSITION, 32)) == tuple(len(RANGING) * i for i in range(4))
    array = ArrowArray.from_address(_capsule_pointer(packets, b"arrow_array"))
    moved = array.children[SRC_ADDR].contents
    moved.release(ctypes.pointer(moved))  # let go of first, as its consumer would
    assert not moved.release
    del packets  # the capsule releases the parent and the children left
    array = ArrowArray.from_address(_capsule_pointer(reports, b"arrow_array"))
    array.release(ctypes.pointer(array))  # imported and let go of, its children with it
    assert not array.release
    del reports  # the capsule finds it released


FORK_WHILE_DECODING = """
import os, sys, threading, time, warnings
warnings.simplefilter("ignore")  # fork with threads running is what is tried here
sys.path.insert(0, {tests!r})
from zrdump import _columns
from packets import dw_packet
data = dw_packet(src_addr=1, msg_type=1, payload=bytes(30)) * 40000  # batches of pooled size
stop = False
def decode():
    builder = _columns.Builder(packets_per_batch=40000)
    while not stop:
        builder.feed_binary(data, 0, True)
        builder.take()
threads = [threading.Thread(target=decode) for _ in range(3)]
for thread in threads:
    thread.start()
hung = 0
for _ in range(30):
    pid = os.fork()
    if pid == 0:
        builder = _columns.Builder(packets_per_batch=40000)
        builder.feed_binary(data, 0, True)
        builder.take()
        os._exit(0)
    for _ in range(500):
        if os.waitpid(pid, os.WNOHANG)[0]:
            break
        time.sleep(0.01)
    else:
        hung += 1
        os.kill(pid, 9)
        os.waitpid(pid, 0)
stop = True
for thread in threads:
    thread.join()
print("hung", hung)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
@pytest.mark.skipif(
    "LD_PRELOAD" in os.environ, reason="the preloaded sanitizer's allocator is held for ever in such a child itself"
)
def test_a_child_forked_while_threads_decode_can_decode():
    # Threads decode without the GIL; a fork can come at any point of theirs.
    source = FORK_WHILE_DECODING.format(tests=os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["hung", "0"]


FEED_OUT_OF_MEMORY = """
import resource, sys
sys.path.insert(0, {tests!r})
from zrdump import _columns
from packets import dw_packet
frames = b"".join(dw_packet(src_addr=1, msg_type=1, payload=bytes(size)) * count for size, count in {frames!r})
data = b"junk" + frames + b"xx"
builder = _columns.Builder(packets_per_batch=10**7)
before = dw_packet(src_addr=2, msg_type=1, payload=bytes(3)) * {before}
builder.feed_binary(before, 0, False)  # rows already in the batch, which the failed feed must leave
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (60 << 20), resource.RLIM_INFINITY))
try:
    builder.feed_binary(data, len(before), True)
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
builder.feed_binary(data, len(before), True)
rows, _, _, _, problems = builder.take()
print(rows, [(p[0], p[1], p[2]) for p in problems])
"""


@pytest.mark.skipif(
    "LD_PRELOAD" in os.environ or not os.path.exists("/proc/self/statm"), reason="needs a plain allocator and /proc"
)
@pytest.mark.parametrize(
    "before, frames",
    [
        (0, [(200, 400000)]),  # fails as the columns are first laid out
        (10, [(3, 16384), (2000, 20000)]),  # fails as they grow, rows of this feed and of one before written
    ],
    ids=["new batch", "rows written"],
)
def test_a_feed_that_runs_out_of_memory_leaves_the_builder_as_it_was(before, frames):
    source = FEED_OUT_OF_MEMORY.format(tests=os.path.dirname(os.path.abspath(__file__)), before=before, frames=frames)
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    failed, taken = proc.stdout.splitlines()
    assert failed == "MemoryError"
    # the rows before and the retry alone: each problem once, with all its rows
    base, length = before * 42, sum((39 + size) * count for size, count in frames)
    rows = before + sum(count for _, count in frames)
    assert taken == f"{rows} {[(base, 'garbage', 4), (base + 4 + length, 'garbage', 2)]}"
