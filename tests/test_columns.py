"""zrdump.columns: captures read into Arrow tables, held against zrdump and zr_packets row for row."""

import io
import pathlib
import struct
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

pa = pytest.importorskip("pyarrow")

from _columns_oracle import Skipped, expected, random_capture, random_hex, table_rows  # noqa: E402

from zrdump import columns  # noqa: E402


def frame(body, frame_type=b"DW", length=None):
    total = 9 + len(body)
    return b"@ZR@" + frame_type + struct.pack("<H", total if length is None else length) + b"\x00" + body


def ranging(reports, count=None, tail=b""):
    """A ranging frame with (flags, addr, ts, dist) reports, src_addr 0x0105 and fcs 0xABCD."""
    body = b"".join(struct.pack("<BH", f, a) + t.to_bytes(5, "little") + struct.pack("<H", d) for f, a, t, d in reports)
    payload = bytes(18) + bytes([len(reports) if count is None else count]) + body + tail
    return frame(bytes(range(10)) + bytes(7) + b"\x05\x01" + bytes(8) + b"\x10" + payload + b"\xcd\xab")


def raw(message, message_type=1):
    return frame(bytes(10) + bytes(7) + b"\x02\x00" + bytes(8) + bytes([message_type]) + message + b"\x01\x02")


def rows_of(capture):
    return table_rows(capture.packets), table_rows(capture.reports), table_rows(capture.problems)


def check(data, fmt):
    try:
        want = expected(data, fmt)
    except Skipped:
        with pytest.raises(columns.FormatMismatch, match="read it with format="):
            columns.read(data, format=fmt)
    else:
        assert rows_of(columns.read(data, format=fmt)) == want


class Trickle:
    """A binary stream handing out at most `step` bytes per read."""

    def __init__(self, data, step):
        self.data, self.step = data, step

    def read(self, size):
        piece, self.data = self.data[: min(size, self.step)], self.data[min(size, self.step) :]
        return piece


# -- the same rows as zrdump and zr_packets --------------------------------

SETTINGS = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(st.randoms(use_true_random=False))
def test_binary_captures_decode_as_zrdump_decodes_them(rng):
    check(random_capture(rng), "binary")


@SETTINGS
@given(st.randoms(use_true_random=False))
def test_hex_lines_decode_as_zrdump_decodes_them(rng):
    check(random_hex(rng), "hex")


@settings(max_examples=60, deadline=None)
@given(st.randoms(use_true_random=False), st.integers(1, 90), st.integers(1, 5))
def test_chunks_and_batches_change_nothing(rng, chunk, per_batch):
    """Frames and lines split across reads, and batches of a few packets, give the rows of one read."""
    for fmt, data in (("binary", random_capture(rng)), ("hex", random_hex(rng))):
        try:
            whole = rows_of(columns.read(data, format=fmt))
            batches = list(columns.iter_batches(Trickle(data, chunk), format=fmt, packets_per_batch=per_batch))
        except columns.FormatMismatch:
            continue  # told by the first read, whose size differs here by design

        assert all(b.packets.num_rows <= per_batch for b in batches)
        joined = tuple(
            table_rows(pa.Table.from_batches([getattr(b, name) for b in batches], schema=schema))
            for name, schema in (
                ("packets", columns.PACKETS_SCHEMA),
                ("reports", columns.REPORTS_SCHEMA),
                ("problems", columns.PROBLEMS_SCHEMA),
            )
        )
        assert joined == whole


@pytest.mark.parametrize("joined, step", [(8, 499), (None, 150_000)], ids=["little joined", "reads of 150 kB"])
def test_long_reads_join_only_the_head_of_a_read_to_what_the_last_left(monkeypatch, joined, step):
    """Frames, garbage and cuts across the ends of reads longer than what is joined to the last read's rest."""
    import random

    data = b"".join(random_capture(random.Random(seed)) for seed in range(2000))
    if joined is not None:
        monkeypatch.setattr(columns, "_JOINED", joined)
    assert len(data) > 2 * step > 2 * columns._JOINED
    assert rows_of(columns.read(Trickle(data, step), format="binary")) == rows_of(columns.read(data, format="binary"))


def test_assertions_disabled_change_nothing(optimized):
    """Under python -O the module skips its checks, zrdump does its own: the columns agree in both modes."""
    result = optimized(
        textwrap.dedent(
            """
            import random
            sys.path.insert(0, %r)
            from _columns_oracle import Skipped, expected, random_capture, random_hex, table_rows
            from zrdump import columns
            bad = []
            for seed in range(150):
                for fmt, make in (("binary", random_capture), ("hex", random_hex)):
                    data = make(random.Random(seed))
                    try:
                        want = expected(data, fmt)
                    except Skipped:
                        want = "skipped"
                    try:
                        c = columns.read(data, format=fmt)
                        got = (table_rows(c.packets), table_rows(c.reports), table_rows(c.problems))
                    except columns.FormatMismatch:
                        got = "skipped"
                    if got != want:
                        bad.append([fmt, seed])
            print(json.dumps(bad))
            """
            % str(pathlib.Path(__file__).parent)
        )
    )
    assert result == []


# -- hostile captures, one fault each --------------------------------------

GOOD = ranging([(1, 0x1234, 2**40 - 1, 1000), (0, 7, 0, 65535)])
HOSTILE = {
    "empty": b"",
    "garbage only": b"no frames in here",
    "garbage around frames": b"ab" + GOOD + b"\x00" + raw(b"xy") + b"@ZR",
    "packet_len 0 after a magic": b"@ZR@DW\x00\x00" + GOOD,
    "packet_len 8, one short of a header": b"@ZR@DW\x08\x00\x00" + GOOD,
    "packet_len 65535 cut by the end": b"@ZR@DW\xff\xff\x00" + bytes(100),
    "header cut by the end": GOOD + b"@ZR@DW\x30",
    "cut by the next magic": GOOD[:50] + GOOD,
    "a magic inside a frame": GOOD[:60] + b"@ZR@" + GOOD[64:],
    "count overruns the payload": ranging([(1, 2, 3, 4)], count=2),
    "count 255, no reports": ranging([], count=255),
    "9 and 255 reports, then a frame of 2": ranging([(k % 4, k, k * 7919, k * 3) for k in range(9)])
    + ranging([(k % 4, k, k << 30, k * 257) for k in range(255)])
    + GOOD,
    "ranging payload shorter than its header": frame(bytes(27) + b"\x10" + bytes(10) + b"\x00\x00"),
    "footer overlapping the parameters": frame(bytes(27) + b"\x01" + b"\x00"),
    "frame type not ascii": frame(bytes(40), b"\xff\xfe"),
    "frame type lower case": frame(bytes(40), b"dw"),
    "header-only HB and a long HB": frame(b"", b"HB") + frame(bytes(50), b"HB"),
    "DW of 9 bytes": frame(b""),
    "raw payload, every message type but 16": b"".join(raw(bytes([t]) * 3, t) for t in (0, 15, 17, 255)),
    "empty raw payload": raw(b""),
    "bytes after the last report": ranging([(1, 2, 3, 4)], tail=b"\xee" * 7),
}


@pytest.mark.parametrize("data", list(HOSTILE.values()), ids=list(HOSTILE))
def test_hostile_binary_captures(data):
    check(data, "binary")


@pytest.mark.parametrize("data", list(HOSTILE.values()), ids=list(HOSTILE))
def test_hostile_captures_as_hex_lines(data):
    """Each hostile capture's bytes as one hex line, and as a line per 41 bytes."""
    check(data.hex(" ").encode() + b"\n", "hex")
    check(b"\n".join(data[i : i + 41].hex(":").encode() for i in range(0, len(data), 41)), "hex")


@pytest.mark.parametrize("length", range(0, 80))
def test_every_length_of_a_frame(length):
    """A magic with packet_len `length` (the frame itself padded or cut to it), then a good frame."""
    body = (GOOD[9:] + bytes(80))[: max(0, length - 9)]
    check(b"@ZR@DW" + struct.pack("<H", length) + b"\x00" + body + GOOD, "binary")


# -- what the tables hold --------------------------------------------------


def test_schemas_use_the_narrowest_unsigned_types():
    capture = columns.read(GOOD)
    assert capture.packets.schema == columns.PACKETS_SCHEMA
    types = {f.name: f.type for f in columns.PACKETS_SCHEMA}
    assert (types["packet_len"], types["rssi"], types["cnt"], types["fcs"]) == (
        pa.uint16(),
        pa.uint8(),
        pa.uint8(),
        pa.uint16(),
    )
    assert {f.name: f.type for f in columns.REPORTS_SCHEMA}["ts"] == pa.uint64()
    assert capture.reports.column_names == [
        "position", "frame_type", "packet_len", "src_addr", "message_type", "report", "flags", "addr", "ts", "dist",
    ]  # fmt: skip
    assert capture.problems.column_names == ["position", "kind", "size", "message"]


def test_a_header_only_frame_has_nulls_after_packet_len():
    capture = columns.read(frame(bytes(3), b"HB") + raw(b"z"))
    first = capture.packets.slice(0, 1).to_pylist()[0]
    assert first["position"] == 0 and first["frame_type"] == "HB" and first["packet_len"] == 12
    assert [k for k, v in first.items() if v is not None] == ["position", "frame_type", "packet_len"]
    second = capture.packets.slice(1, 1).to_pylist()[0]
    assert second["raw"] == b"z" and second["cnt"] is None


def test_sources_path_bytes_like_and_stream(tmp_path):
    data = b"xx" + GOOD + raw(b"abc")
    path = tmp_path / "capture.zr"
    path.write_bytes(data)
    want = rows_of(columns.read(data))
    for source in (str(path), path, bytearray(data), memoryview(data), io.BytesIO(data)):
        assert rows_of(columns.read(source)) == want
    with open(path, "rb") as stream:
        assert rows_of(columns.read(stream)) == want
    # hex lines are told apart by their first bytes, and numbered from 1
    hex_path = tmp_path / "capture.txt"
    hex_path.write_text("\n" + GOOD.hex(" ") + "\n")
    assert [(2,) + r[1:] for r in want[1]] == table_rows(columns.read(hex_path).reports)


@pytest.mark.parametrize("fmt", ["binary", "hex"])
@pytest.mark.parametrize("per_batch", [1, 2, 7, 1 << 20])
def test_a_capture_in_memory_is_read_whole_in_batches_of_its_own_size(monkeypatch, fmt, per_batch):
    """read() of a bytes-like object frames it to its end at once, in batches of up to
    _IN_MEMORY_BATCH packets (not iter_batches' size): the rows of a read in chunks all the same."""
    frames = [GOOD, b"zz", _hb(), raw(b"x" * 40), GOOD[:30] + GOOD, ranging([]), GOOD[:50]]
    lines = [f.hex(" ").encode() for f in frames] + [b"", b"40 5a 52 zz"]
    data = b"".join(frames) if fmt == "binary" else b"\n".join(lines) + b"\n"
    monkeypatch.setattr(columns, "_IN_MEMORY_BATCH", per_batch)
    want = rows_of(columns.read(Trickle(data, 5), format=fmt))
    for source in (data, bytearray(data), memoryview(data)):
        capture = columns.read(source, format=fmt)
        assert rows_of(capture) == want
        packets = len(want[0])
        # (a batch of problems alone, after the last frame, holds no packets)
        assert [len(c) for c in capture.packets.column("position").chunks if len(c)] == [
            min(per_batch, packets - start) for start in range(0, packets, per_batch)
        ]


def test_bad_arguments_are_named():
    with pytest.raises(TypeError, match="path, a bytes-like object or a binary file object"):
        columns.read(42)
    with pytest.raises(ValueError, match="format must be"):
        columns.read(GOOD, format="csv")
    with pytest.raises(ValueError, match="at least 1"):
        next(columns.iter_batches(GOOD, packets_per_batch=0))
    # packets_per_batch is refused before the source is looked at, whatever is wrong with either
    for source in (42, "/nonexistent/capture.zr", GOOD):
        with pytest.raises(OverflowError):
            next(columns.iter_batches(source, packets_per_batch=2**64))
    with pytest.raises(TypeError, match="binary mode"):
        columns.read(io.StringIO("40 5a"))


def test_batches_are_bounded_and_hand_out_problems_in_stream_order():
    data = b"".join(GOOD + b"!" for _ in range(10))
    batches = list(columns.iter_batches(data, packets_per_batch=3))
    assert [b.packets.num_rows for b in batches] == [3, 3, 3, 1]
    assert [b.reports.num_rows for b in batches] == [6, 6, 6, 2]
    # a batch ends after its last frame: the garbage byte after it comes with the next batch
    assert [b.problems.column("position").to_pylist() for b in batches] == [
        [78, 157],
        [236, 315, 394],
        [473, 552, 631],
        [710, 789],
    ]


def _hb():
    return frame(bytes(10), frame_type=b"HB")


# The kernel decodes a feed a few thousand frames at a time and sizes the
# columns by what it has framed so far: frames that grow after the first
# thousands make it lay the columns out again in the middle of a feed.
CHANGING_SHAPES = {
    "header-only frames, then raw payloads": [_hb()] * 5000 + [raw(bytes(range(200)))] * 1500,
    "empty ranging frames, then full ones": [ranging([])] * 4500 + [ranging([(1, 2, 3, 4)] * 40)] * 800,
    "a problem at every tile's edge": ([ranging([(5, 6, 7, 8)])] * 255 + [b"junk"]) * 24,
}


@pytest.mark.parametrize("fmt", ["binary", "hex"])
@pytest.mark.parametrize("frames", list(CHANGING_SHAPES.values()), ids=list(CHANGING_SHAPES))
def test_captures_whose_frames_change_shape_past_the_first_thousands(frames, fmt):
    if fmt == "binary":
        check(b"".join(frames), fmt)
    else:
        check(b"".join(f.hex(" ").encode() + b"\n" for f in frames), fmt)


def test_memory_reused_between_batches_never_changes_rows_still_held():
    """Columns of large batches come from blocks that are reused once pyarrow lets go of them:
    tables still held keep their values while later captures are decoded, and reused blocks
    hold only the new capture's rows."""

    def capture(seed, packets=12_000):  # batches of a few MiB, large enough to be pooled
        return b"".join(
            ranging([(1, (seed + i) & 0xFFFF, i, (seed * i) & 0xFFFF), (2, i & 0xFFFF, seed, i & 0xFFFF)])
            + (raw(bytes([seed, i & 0xFF])) if i % 5 == 0 else b"")
            for i in range(packets)
        )

    first, second = capture(3), capture(7)
    held = columns.read(first)
    held_rows = rows_of(held)
    want_second = rows_of(columns.read(second))
    for _ in range(3):
        for batch in columns.iter_batches(second, packets_per_batch=4096):
            del batch  # its blocks go back for the next batch
        assert rows_of(columns.read(second)) == want_second
    assert rows_of(held) == held_rows
    del held
    assert rows_of(columns.read(second)) == want_second
    assert rows_of(columns.read(first)) == held_rows
