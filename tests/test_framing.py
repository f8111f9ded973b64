"""zrdump.framing: splitting a raw byte stream into frames, and decoding them.

Frames here are made from their bytes alone: the magic, a two-letter type, the
length field (little-endian, counting the whole frame), then filler.
"""

import io
import random
import struct
import tracemalloc

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from zrdump import _columns, framing
from zrdump.framing import (
    FRAME_ENTRY,
    BadFrame,
    CutFrame,
    Frame,
    Garbage,
    Packet,
    PacketError,
    Verdict,
    decode,
    iter_framed,
    iter_frames,
    iter_packets,
    length_verdict,
    problem_item,
    verdict,
)


@pytest.fixture(params=["kernel", "python"])
def framer(request, monkeypatch):
    """The framing under zrdump.framing: the C++ kernel's, or the Python one of a build without it."""
    assert framing._Framer is _columns.Builder  # the kernel is what an installed zrdump frames with
    if request.param == "python":
        monkeypatch.setattr(framing, "_Framer", None)
    return request.param


def frame(length, kind=b"DW", fill=0x11):
    """A frame of ``length`` bytes in all; the filler never contains the magic."""
    return b"@ZR@" + kind + struct.pack("<H", length) + b"\x00" + bytes([fill]) * (length - 9)


def ranging(reports, kind=b"DW", count=None):
    """A well-formed ranging packet with the given (flags, addr, ts, dist) reports."""
    body = b"".join(struct.pack("<BH", f, a) + t.to_bytes(5, "little") + struct.pack("<H", d) for f, a, t, d in reports)
    payload = bytes(18) + bytes([len(reports) if count is None else count]) + body
    rest = bytes(range(10)) + bytes(7) + struct.pack("<H", 0x0105) + bytes(8) + b"\x10" + payload + b"\xcd\xab"
    return b"@ZR@" + kind + struct.pack("<H", 9 + len(rest)) + b"\x00" + rest


class NoRead1:
    """A stream with read() only, handing out at most ``step`` bytes per call."""

    def __init__(self, data, step):
        self.data = data
        self.step = step

    def read(self, size):
        piece, self.data = self.data[: min(size, self.step)], self.data[min(size, self.step) :]
        return piece


def row(item):
    """An item of iter_frames as a (kind, offset, length-or-size, extra) row."""
    if isinstance(item, Frame):
        return ("frame", item.offset, len(item.data))
    if isinstance(item, Garbage):
        return ("garbage", item.offset, item.size)
    if isinstance(item, BadFrame):
        return ("bad", item.offset, len(item.data), item.words)
    return ("cut", item.offset, len(item.data), item.packet_len, item.at_end)


def items(data, chunk_size=1 << 16, stream=None):
    """iter_frames over ``data`` as rows."""
    return [row(item) for item in iter_frames(stream or io.BytesIO(data), chunk_size)]


class SentSoFar:
    """A live source that has sent ``data`` and nothing since: a read past it would wait."""

    def __init__(self, data):
        self.data = data

    def read(self, size):
        assert self.data, "read on although what had come told"
        piece, self.data = self.data[:size], self.data[size:]
        return piece


A, B, HB = frame(41), frame(50, fill=0x22), frame(9, b"HB")
# A frame whose bytes hold a magic (a raw payload may): the frame it would open
# claims 0x1111 bytes, which end nowhere near a frame.
HOLDS_MAGIC = A[:20] + b"@ZR@" + A[24:]
LONG = frame(80)
SHORT_5 = "packet_len is 5, shorter than the 9-byte frame header"
SHORT_0 = "packet_len is 0, shorter than the 9-byte frame header"
CASES = {
    "back to back": (A + HB + B, [("frame", 0, 41), ("frame", 41, 9), ("frame", 50, 50)]),
    "empty input": (b"", []),
    "garbage first, between, last": (
        b"xyz" + A + b"\x00\x01" + B + b"tail",
        [("garbage", 0, 3), ("frame", 3, 41), ("garbage", 44, 2), ("frame", 46, 50), ("garbage", 96, 4)],
    ),
    "only garbage": (b"no frames in here", [("garbage", 0, 17)]),
    # Where a frame should start, the end can cut one inside its magic; after garbage it is garbage.
    "a partial magic at the end is a cut frame": (A + b"@ZR", [("frame", 0, 41), ("cut", 41, 3, None, True)]),
    "a partial magic alone": (b"@", [("cut", 0, 1, None, True)]),
    "garbage ending like a magic": (A + b"xy@Z", [("frame", 0, 41), ("garbage", 41, 4)]),
    # A magic whose length cannot hold a frame header is a bad frame of its
    # header alone, and the search goes on after it.
    "length shorter than the header": (
        b"ab" + b"@ZR@DW\x05\x00\x00" + b"xy" + A,
        [("garbage", 0, 2), ("bad", 2, 9, SHORT_5), ("garbage", 11, 2), ("frame", 13, 41)],
    ),
    "length zero, then a frame at once": (b"@ZR@DW\x00\x00\x00" + A, [("bad", 0, 9, SHORT_0), ("frame", 9, 41)]),
    "a short length whose header holds the next magic": (
        b"@ZR@DW\x05\x00" + A,
        [("bad", 0, 8, SHORT_5), ("frame", 8, 41)],
    ),
    "cut by the end": (A + B[:20], [("frame", 0, 41), ("cut", 41, 20, 50, True)]),
    "header cut by the end": (A + B[:7], [("frame", 0, 41), ("cut", 41, 7, None, True)]),
    "magic alone at the end": (b"@ZR@", [("cut", 0, 4, None, True)]),
    "cut by the next frame": (A[:30] + B, [("cut", 0, 30, 41, False), ("frame", 30, 50)]),
    "next frame overlaps the last byte": (A[:40] + B, [("cut", 0, 40, 41, False), ("frame", 40, 50)]),
    "a frame that ends like a magic, then the end": (A[:-3] + b"@ZR", [("frame", 0, 41)]),
    "a frame that ends like a magic, then another": (A[:-1] + b"@" + B, [("frame", 0, 41), ("frame", 41, 50)]),
    "garbage, then a cut frame": (b"??" + A[:12], [("garbage", 0, 2), ("cut", 2, 12, 41, True)]),
    "largest length": (frame(65535), [("frame", 0, 65535)]),
    # A magic inside a frame is the next frame's start only where the frame's
    # own length does not end at a frame, or the frame the magic opens does too.
    "a magic inside a frame, then a frame": (HOLDS_MAGIC + B, [("frame", 0, 41), ("frame", 41, 50)]),
    "a magic inside a frame, then the end": (B + HOLDS_MAGIC, [("frame", 0, 50), ("frame", 50, 41)]),
    "a frame that ends in three bytes of a magic, then another": (
        A[:-3] + b"@ZR" + B,
        [("frame", 0, 41), ("frame", 41, 50)],
    ),
    "a magic inside a frame, then garbage": (
        HOLDS_MAGIC + b"xyz",
        [("cut", 0, 20, 41, False), ("cut", 20, 24, 4369, True)],
    ),
    "cut by a frame that ends where its own length does": (
        LONG[:30] + B + A,
        [("cut", 0, 30, 80, False), ("frame", 30, 50), ("frame", 80, 41)],
    ),
}


@pytest.mark.usefixtures("framer")
@pytest.mark.parametrize("data, expected", CASES.values(), ids=CASES.keys())
def test_frames(data, expected):
    assert items(data) == expected


@pytest.mark.usefixtures("framer")
@pytest.mark.parametrize("chunk_size", [1, 7, 1 << 16])
@pytest.mark.parametrize(
    "data, expected",
    [
        # The magic inside is the next frame's start: what follows the cut frame's own end says so.
        (A[:20] + B, [("cut", 0, 20, 41, False), ("frame", 20, 50)]),
        # The frame that the magic would open claims 12 bytes, which end in the frame's filler.
        (A[:20] + b"@ZR@DW\x0c\x00" + A[28:] + B[:4], [("frame", 0, 41)]),
    ],
)
def test_a_frame_holding_a_magic_is_handed_out_once_what_came_tells(data, expected, chunk_size):
    frames = iter_frames(SentSoFar(data), chunk_size)
    assert [row(next(frames)) for _ in expected] == expected


@pytest.mark.usefixtures("framer")
@pytest.mark.parametrize("chunk_size", [1, 2, 3, 4, 5, 9, 13])
def test_chunk_boundaries_change_nothing(chunk_size):
    for data, expected in CASES.values():
        assert items(data, chunk_size) == expected
        assert items(data, stream=NoRead1(data, chunk_size)) == expected


@pytest.mark.usefixtures("framer")
def test_frame_bytes_and_offsets_cover_the_stream():
    data = b"xyz" + A + b"\x00" + B[:30] + B + HB + b"@Z"
    data = b"@ZR@DW\x03\x00\x00" + data
    covered = b""
    for item in iter_frames(io.BytesIO(data), 7):
        assert item.offset == len(covered)
        covered += data[item.offset : item.offset + item.size] if isinstance(item, Garbage) else item.data
    assert covered == data


@pytest.mark.usefixtures("framer")
def test_each_frame_is_handed_out_as_soon_as_it_is_whole():
    # A live source: the frame must not wait for the next one to start.
    class Live:
        def __init__(self):
            self.pieces = [A, HB[:5], HB[5:]]
            self.reads = 0

        def read1(self, size):
            self.reads += 1
            return self.pieces.pop(0) if self.pieces else b""

    live = Live()
    frames = iter_frames(live)
    assert next(frames) == Frame(0, A)
    assert live.reads == 1
    assert next(frames) == Frame(41, HB)
    assert live.reads == 3
    assert list(frames) == []


@pytest.mark.usefixtures("framer")
def test_memory_stays_flat_on_a_long_stream():
    frames_per_read = 100
    block = (A + b"junk" + B) * frames_per_read

    class Endless:
        reads = 0

        def read(self, size):
            self.reads += 1
            return block if self.reads <= 100 else b""  # about 10 MB in all

    tracemalloc.start()
    try:
        count = sum(1 for _ in iter_frames(Endless()))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert count == 100 * frames_per_read * 3
    assert peak < 4 * len(block) + (1 << 17)


@pytest.mark.usefixtures("framer")
def test_chunk_size_must_be_positive():
    for iterate in (iter_frames, iter_framed):
        with pytest.raises(ValueError):
            next(iterate(io.BytesIO(A), 0))


@pytest.mark.usefixtures("framer")
def test_packets_are_decoded_and_the_rest_passes_through():
    good = ranging([(1, 0x0201, 2**32, 1000), (0, 0x0202, 7, 65535)])
    bad_type = b"@ZR@XX" + good[6:]
    short = ranging([(1, 0x0201, 5, 6)], count=2)
    stream = good + b"!!" + frame(12, b"HB") + bad_type + short + good[:20]
    out = list(iter_packets(io.BytesIO(stream), 5))
    assert [type(item) for item in out] == [Packet, Garbage, Packet, BadFrame, BadFrame, CutFrame]

    packet = out[0]
    assert (packet.offset, packet.data) == (0, good)
    assert (packet.header.type, packet.header.packet_len) == ("DW", len(good))
    assert packet.sub_header.rssi == 1 and packet.sub_header.ts8 == 9
    assert (packet.dw.addr, packet.dw.message_type, packet.dw.uwb_footer.fcs) == (0x0105, 16, 0xABCD)
    assert [(r.flags, r.addr, r.ts, r.dist) for r in packet.reports] == [
        (1, 0x0201, 2**32, 1000),
        (0, 0x0202, 7, 65535),
    ]

    heartbeat = out[2]
    assert (heartbeat.offset, heartbeat.header.type, heartbeat.header.packet_len) == (len(good) + 2, "HB", 12)
    assert heartbeat.sub_header is None and heartbeat.dw is None and heartbeat.reports == []

    assert (out[3].section, out[3].words) == ("frame header", "frame type is 'XX', expected 'DW' or 'HB'")
    assert out[4].section == "ranging payload"
    assert out[4].words == "the payload is 29 bytes, too short for its 2 reports (39 bytes needed)"
    assert out[5].at_end and out[5].packet_len == len(good)


@pytest.mark.parametrize(
    "packet, section, words",
    [
        pytest.param(
            ranging([])[:38], "UWB footer", "the packet is 38 bytes, shorter than the 39 bytes", id="footer-overlap"
        ),
        pytest.param(b"@ZR@DW", "frame header", "the packet is 6 bytes", id="short-header"),
        pytest.param(
            ranging([])[:50], "ranging payload", "the payload is 11 bytes, shorter than the 19-byte", id="no-count"
        ),
    ],
)
def test_decode_refuses_what_the_module_lets_through_or_rejects(packet, section, words):
    # A 38-byte packet parses in the module, its footer overlapping the UWB
    # parameters; decode refuses it all the same.
    with pytest.raises(PacketError) as failure:
        decode(packet)
    assert failure.value.section == section
    assert failure.value.words.startswith(words)


class Trickle:
    """A stream of ``data`` handed out ``step`` bytes a read, with None (nothing ready) before each piece.

    Its pieces are of a bytes type that records how many bytes each
    concatenation onto one of them copies, the cost of joining a frame
    that comes in pieces.
    """

    class Piece(bytes):
        copied = 0

        def __radd__(self, other):
            Trickle.Piece.copied += len(other) + len(self)
            return bytes(other) + bytes(self)

    def __init__(self, data, step=1, nones=True):
        self.data = data
        self.step = step
        self.ready = not nones
        self.nones = 0
        self.always_ready = not nones

    def read(self, size):
        if not self.ready and not self.always_ready:
            self.ready = True
            self.nones += 1
            return None  # a non-blocking stream with nothing ready yet
        self.ready = False
        piece, self.data = self.data[: self.step], self.data[self.step :]
        return Trickle.Piece(piece)


@pytest.mark.usefixtures("framer")
def test_a_read_that_returns_none_is_waited_out_not_taken_for_the_end():
    stream = Trickle(A + HB + A[:20], step=3)
    assert items(b"", stream=stream) == [("frame", 0, 41), ("frame", 41, 9), ("cut", 50, 20, 41, True)]
    assert stream.nones > 10


@pytest.mark.usefixtures("framer")
def test_a_long_frame_in_one_byte_reads_is_joined_once():
    longest = frame(65535)
    Trickle.Piece.copied = 0
    stream = Trickle(longest + A, step=1, nones=False)
    assert items(b"", stream=stream) == [("frame", 0, 65535), ("frame", 65535, 41)]
    # Every byte is copied a bounded number of times: joining the pieces
    # anew at each read would copy some two billion bytes.
    assert Trickle.Piece.copied < 10 * len(longest)


def test_verdicts_say_what_zrdump_prints():
    assert verdict(Garbage(3, 1)) == Verdict("garbage", "garbage: 1 byte skipped, no frame starts here", True)
    assert verdict(CutFrame(0, b"@ZR@D", None, True)) == Verdict(
        "cut", "cut frame: only 5 bytes of the 9-byte frame header before the end of the input", True
    )
    assert verdict(CutFrame(0, A[:20], 41, True), interrupted=True) == Verdict(
        "cut", "cut frame: 20 of its 41 bytes, then the run was interrupted", False
    )
    # Cut by the next frame: a fault, interrupted or not.
    assert verdict(CutFrame(10, A[:20], 41, False), interrupted=True) == Verdict(
        "cut", "cut frame: 20 of its 41 bytes, then the next frame starts at offset 30", True
    )
    assert verdict(BadFrame(0, A, "UWB header", "x")) == Verdict("bad", "UWB header: x", True)
    assert length_verdict(41, 41) is None
    assert length_verdict(78, 1) == Verdict(
        "length", "packet_len is 78, but the line holds 1 byte (decoded as it is)", True
    )
    assert length_verdict(5, 41).words.startswith("packet_len is 5, shorter than the 9-byte frame header, but")
    with pytest.raises(TypeError):
        verdict(Frame(0, A))


def items_of_entries(stream, chunk_size=1 << 16):
    """iter_frames' items made from what iter_framed hands out."""
    made = []
    for data, base, entries in iter_framed(stream, chunk_size):
        for entry in entries:
            kind, position, size, packet_len, at_end = entry
            if kind == FRAME_ENTRY:
                assert (packet_len, at_end) == (size, False)
                made.append(Frame(position, data[position - base : position - base + size]))
            else:
                made.append(problem_item(data, base, entry))
    return made


@pytest.mark.usefixtures("framer")
@pytest.mark.parametrize("chunk_size", [1, 7, 1 << 16])
def test_entries_are_the_items_of_iter_frames(chunk_size):
    for data, _ in CASES.values():
        assert items_of_entries(io.BytesIO(data), chunk_size) == list(iter_frames(io.BytesIO(data), chunk_size))


def hostile_capture(seed):
    from _columns_oracle import random_capture

    return random_capture(random.Random(seed))


@settings(max_examples=300, deadline=None)
@given(seed=st.integers(0, 2**32), step=st.sampled_from([1, 2, 3, 5, 8, 64, 1 << 16]), read1=st.booleans())
def test_the_kernel_frames_as_the_python_framing_does(seed, step, read1):
    # Hostile captures (every packet_len, garbage holding pieces of a magic,
    # cuts, magics inside frames) read in pieces of every size.
    data = hostile_capture(seed)

    def stream():
        return io.BytesIO(data) if read1 else NoRead1(data, step)

    expected = list(framing._python_frames(stream(), step))
    assert list(iter_frames(stream(), step)) == expected
    assert items_of_entries(stream(), step) == expected


class CountingFramer:
    """The kernel's Builder, counting the bytes that it is asked to frame."""

    framed = 0

    def __init__(self, decode):
        self.builder = _columns.Builder(decode=decode)

    def frames(self, data, base, eof):
        CountingFramer.framed += len(data)
        return self.builder.frames(data, base, eof)


@pytest.mark.parametrize(
    "data, expected",
    [
        pytest.param(frame(65535) + A, [("frame", 0, 65535), ("frame", 65535, 41)], id="longest-frame"),
        pytest.param(
            frame(65535)[:40000] + A, [("cut", 0, 40000, 65535, False), ("frame", 40000, 41)], id="cut-by-a-magic"
        ),
        pytest.param(frame(65535)[:30000], [("cut", 0, 30000, 65535, True)], id="cut-by-the-end"),
    ],
)
def test_a_pending_frame_is_gathered_before_the_kernel_is_asked_again(monkeypatch, data, expected):
    # With 1-byte reads, asking the kernel at every byte would frame the
    # frame's bytes again and again: some two billion for the longest one.
    monkeypatch.setattr(framing, "_Framer", CountingFramer)
    CountingFramer.framed = 0
    assert items(b"", stream=Trickle(data, step=1, nones=False)) == expected
    assert CountingFramer.framed < 3 * len(data)


def test_kernel_frames_lists_the_boundaries_and_keeps_state_between_calls():
    kinds = _columns.KINDS
    framer = _columns.Builder(decode=False)
    # Garbage, then a frame whose end has not come: the garbage runs on,
    # and the frame waits (consumed stops at its magic).
    consumed, entries = framer.frames(b"xy" + A[:20], 1000, False)
    assert (consumed, entries) == (2, [])
    consumed, entries = framer.frames(A + b"@ZR", 1002, False)
    named = [(kinds[kind], *rest) for kind, *rest in entries]
    assert named == [("garbage", 1000, 2, None, False), ("frame", 1002, 41, 41, False)]
    assert consumed == 41  # the last bytes could open a magic: kept for the next call
    consumed, entries = framer.frames(b"@ZR@DW\x03\x00\x00", 1043, True)
    named = [(kinds[kind], *rest) for kind, *rest in entries]
    assert named == [("short", 1043, 9, 3, False)]
    assert consumed == 9


@pytest.mark.parametrize(
    "make, args, error, words",
    [
        pytest.param({}, (b"", 0, False), ValueError, "without decoding", id="decoding-builder"),
        pytest.param({"decode": False}, (b"", -1, False), ValueError, "base must be", id="negative-base"),
        pytest.param({"decode": False}, (b"", 2**64, False), ValueError, "base must be", id="huge-base"),
        pytest.param({"decode": False}, (b"xy", 2**64 - 1, True), OverflowError, "outgrow", id="past-2**64"),
        pytest.param({"decode": False}, ("@ZR@", 0, False), TypeError, None, id="text"),
        pytest.param({"decode": False}, (b"", 0), TypeError, None, id="no-eof"),
    ],
)
def test_kernel_frames_refuses_what_it_cannot_frame(make, args, error, words):
    with pytest.raises(error, match=words):
        _columns.Builder(**make).frames(*args)
