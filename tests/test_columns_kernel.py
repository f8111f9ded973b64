"""zrdump._columns, the kernel under zrdump.columns, on its own: no pyarrow needed.

The packet layout that zrdump's C++ reads is tied here to zr_packets' own
classes, and the kernel's buffers are read back with struct.
"""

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


def test_buffers_hold_the_columns_in_arrow_layout():
    b = _columns.Builder()
    data = RANGING + frame(b"", b"HB")
    assert b.feed_binary(data, 1000, True) == (len(data), False)
    rows, packets, report_rows, reports, problems = b.take()
    assert (rows, report_rows, problems) == (2, 1, [])
    assert struct.unpack("<2Q", packets["position"]) == (1000, 1000 + len(RANGING))
    assert struct.unpack("<3i", packets["frame_type.offsets"]) == (0, 2, 4)
    assert bytes(packets["frame_type.data"]) == b"DWHB"
    assert struct.unpack("<2H", packets["src_addr"])[0] == 0x0105
    assert bytes(packets["decoded.validity"]) == b"\x01"  # the HB frame has its frame header only
    assert packets["cnt.validity"] is not None and bytes(packets["cnt.validity"])[0] & 1
    assert struct.unpack("<Q", reports["ts"]) == (2**32,)
    assert struct.unpack("<H", reports["dist"]) == (1000,)
    assert b.take()[0] == 0, "take() starts a new batch"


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


DELETED_BUFFER_TYPE = """
import gc, sys
sys.path.insert(0, {tests!r})
from zrdump import _columns
from packets import dw_packet

builder = _columns.Builder()
del _columns.Buffer  # the module's attribute, not the type the builder needs
gc.collect()
classes = [type("Filler%d" % i, (), {{}}) for i in range(2000)]  # reuse what a freed type left
for _ in range(3):
    builder.feed_binary(dw_packet(src_addr=1, msg_type=1, payload=b"raw") * 3, 0, True, None)
    taken = builder.take()
print(type(taken[1]["position"]).__name__)
"""


def test_buffers_outlive_the_modules_attribute():
    # The builder makes its buffers with a type that it holds itself: deleting
    # the module's name for that type frees nothing that is still in use.
    source = DELETED_BUFFER_TYPE.format(tests=os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["Buffer"]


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
