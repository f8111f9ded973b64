"""What zrdump and zr_packets make of a capture, row for row, to hold zrdump.columns against.

The rows come from the objects: zrdump.framing splits a binary capture (or
hexlines parses each line), zr_packets' classes decode the packets, and the
zrdump command itself, run on the capture, prints the words for each problem.
:func:`random_capture` makes hostile captures from a ``random.Random`` (so that
hypothesis can drive it, and a child under ``python -O`` can replay a seed).
Imported by test_columns.py and by that child, which is why it needs no pytest.
"""

import io
import os
import struct
import tempfile

from zr_packets import UWBRangingMessage
from zrdump import cli
from zrdump.framing import BadFrame, CutFrame, Garbage, Packet, PacketError, decode, iter_packets
from zrdump.hexlines import parse_hex

SUB_HEADER = ("scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8")


def packet_rows(position, header, sub_header, dw):
    """The packets row and the reports rows of one decoded packet, from zr_packets' objects."""
    if dw is None:
        return (position, header.type, header.packet_len) + (None,) * 15, []
    payload = dw.uwb_payload
    ranging = isinstance(payload, UWBRangingMessage)
    row = (
        position,
        header.type,
        header.packet_len,
        *(getattr(sub_header, name) for name in SUB_HEADER),
        dw.addr,
        dw.message_type,
        dw.uwb_footer.fcs,
        payload.cnt if ranging else None,
        None if ranging else bytes(payload.message),
    )
    reports = [
        (position, header.type, header.packet_len, dw.addr, dw.message_type, k, r.flags, r.addr, r.ts, r.dist)
        for k, r in enumerate(dw.reports if ranging else [])
    ]
    return row, reports


def zrdump_words(data, fmt):
    """(location, words) of every problem that the zrdump command reports for the capture."""
    fd, path = tempfile.mkstemp(suffix=".cap")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        out, err = io.StringIO(), io.StringIO()
        cli.main([path, "--stats", "--format", fmt], stdout=out, stderr=err)
    finally:
        os.unlink(path)
    text = err.getvalue()
    if not text:
        return []
    if text.startswith(f"zrdump: {path!r} looks like "):
        return "skipped"
    # One message a problem, each starting with the file's name; the words may
    # hold a newline of their own (a frame's bytes shown as text).
    assert text.startswith(path) and text.endswith("\n"), text
    found = []
    for message in text[len(path) : -1].split("\n" + path):
        where, words = message.split(": ", 1)
        found.append((int(where[1:]), words))
    return found


class Skipped(Exception):
    """zrdump skipped the capture: it is plainly in the other format."""


def expected(data, fmt):
    """(packets, reports, problems) rows as zrdump and zr_packets give them; Skipped as zrdump skips."""
    words = zrdump_words(data, fmt)
    if words == "skipped":
        raise Skipped
    packets, reports, problems = [], [], []
    if fmt == "binary":
        for item in iter_packets(io.BytesIO(data)):
            if isinstance(item, Packet):
                row, rows = packet_rows(item.offset, item.header, item.sub_header, item.dw)
                packets.append(row)
                reports.extend(rows)
            elif isinstance(item, BadFrame):
                problems.append((item.offset, "bad", len(item.data)))
            elif isinstance(item, Garbage):
                problems.append((item.offset, "garbage", item.size))
            else:
                assert isinstance(item, CutFrame)
                problems.append((item.offset, "cut", len(item.data)))
    else:
        lines = data.split(b"\n")
        if lines and not lines[-1]:
            lines.pop()
        for number, line in enumerate(lines, 1):
            text = line.decode("ascii", "surrogateescape")
            try:
                packet = parse_hex(text)
            except PacketError:
                problems.append((number, "bad", None))
                continue
            if packet is None:
                continue
            try:
                header, sub_header, dw = decode(packet)
            except PacketError:
                problems.append((number, "bad", len(packet)))
                continue
            row, rows = packet_rows(number, header, sub_header, dw)
            packets.append(row)
            reports.extend(rows)
            if header.packet_len != len(packet):  # decoded, and reported all the same
                problems.append((number, "length", len(packet)))
    assert [w[0] for w in words] == [p[0] for p in problems], (words, problems)
    return packets, reports, [p + (w[1],) for p, w in zip(problems, words)]


def table_rows(table):
    columns = [table.column(name).to_pylist() for name in table.column_names]
    return list(zip(*columns))


# -- hostile captures ------------------------------------------------------

MAGIC = b"@ZR@"


def _frame(rng, body, frame_type=b"DW", length=None):
    total = 9 + len(body)
    return (
        MAGIC + frame_type + struct.pack("<H", total if length is None else length) + bytes([rng.randrange(256)]) + body
    )


def _bytes(rng, size):
    return bytes(rng.randrange(256) for _ in range(size))


def _ranging(rng):
    count = rng.randrange(9)
    reports = _bytes(rng, 10 * count)
    written = count if rng.random() < 0.8 else rng.randrange(256)  # a count that overruns the payload
    payload = _bytes(rng, 18) + bytes([written]) + reports + _bytes(rng, rng.choice([0, 0, 0, 1, 5]))
    return _frame(
        rng,
        _bytes(rng, 17) + struct.pack("<H", rng.randrange(65536)) + _bytes(rng, 8) + b"\x10" + payload + _bytes(rng, 2),
    )


def _raw(rng):
    message_type = rng.choice([0, 1, 15, 17, 255])
    body = _bytes(rng, 27) + bytes([message_type]) + _bytes(rng, rng.randrange(30)) + _bytes(rng, 2)
    return _frame(rng, body)


def _segment(rng):
    kind = rng.randrange(10)
    if kind <= 2:
        return _ranging(rng)
    if kind == 3:
        return _raw(rng)
    if kind == 4:  # header-only and short frames, of any frame type
        frame_type = rng.choice([b"HB", b"HB", b"DW", b"XY", b"\xff\xfe", b"hb"])
        return _frame(rng, _bytes(rng, rng.randrange(60)), frame_type)
    if kind == 5:  # garbage, with pieces of a magic in it
        pieces = [_bytes(rng, rng.randrange(1, 8)), rng.choice([b"@", b"@Z", b"@ZR", b"Z", b""])]
        rng.shuffle(pieces)
        return b"".join(pieces)
    if kind == 6:  # a magic with any packet_len at all, then whatever
        return (
            MAGIC
            + rng.choice([b"DW", b"HB"])
            + struct.pack("<H", rng.choice([0, 1, 8, 9, 10, 38, 39, 40, 57, 58, 65535, rng.randrange(65536)]))
            + _bytes(rng, rng.randrange(70))
        )
    if kind == 7:  # a frame cut short
        whole = _ranging(rng)
        return whole[: rng.randrange(len(whole))]
    if kind == 8:  # a frame whose bytes hold a magic
        whole = bytearray(_ranging(rng))
        at = rng.randrange(4, len(whole))
        whole[at : at + 4] = MAGIC
        return bytes(whole)
    return _bytes(rng, rng.randrange(1, 4))


def random_capture(rng):
    """A binary capture of a few hostile segments."""
    return b"".join(_segment(rng) for _ in range(rng.randrange(12)))


_HEX_STYLES = (
    lambda b: b.hex(" "),
    lambda b: b.hex(),
    lambda b: b.hex(":"),
    lambda b: " ".join(f"0x{x:02x}" for x in b),
    lambda b: b.hex(" ") + "  # comment",
    lambda b: "\t" + b.hex("-").upper() + " \r",
)


def random_hex(rng):
    """Hex lines: packets in the forms zrdump reads, blank lines, and lines that are no hex at all."""
    lines = []
    for _ in range(rng.randrange(10)):
        kind = rng.randrange(8)
        if kind == 0:
            lines.append(rng.choice(["", "   ", "# only a comment", "zz 12", "0x", "12 3", "1:2", "ab\udcff"]))
        elif kind == 1:
            lines.append(_bytes(rng, rng.randrange(60)).hex(" "))
        else:
            lines.append(rng.choice(_HEX_STYLES)(_segment(rng)))
    text = "\n".join(lines) + rng.choice(["", "\n"])
    return text.encode("ascii", "surrogateescape")
