"""Frames of a raw byte stream of DW packets, and the packets decoded from them.

A capture recorded from a serial port or a socket is the packets sent back to
back, each starting with the magic ``@ZR@`` and ``packet_len`` bytes long in
total (bytes 6 and 7 of the frame header, little-endian).  :func:`iter_frames`
splits such a stream into frames and tells apart what does not fit:

* :class:`Frame`: a whole frame, its offset in the stream and its bytes;
* :class:`Garbage`: bytes where a frame should start but none does, skipped up
  to the next magic, as one item per run;
* :class:`CutFrame`: a frame that the end of the input, or the magic of the
  next frame, cuts short of its ``packet_len``;
* :class:`BadFrame`: a magic whose ``packet_len`` is shorter than the frame
  header, with the header's bytes.

:func:`iter_packets` decodes the frames with :mod:`zr_packets` on top of that:
a :class:`Packet` for each frame that parses (HB frames with their frame
header only), a :class:`BadFrame` with the section at fault and plain words
for each that does not.  :func:`decode` and :func:`explain` are the same
checks for one packet, however it was read, and :func:`verdict` (with the
other ``*_verdict`` functions) gives what zrdump says of each item that is no
clean packet: its kind, its words and whether it fails the run.

:func:`iter_framed` is the framing of :func:`iter_frames` as plain entries,
for a reader that wants no object per frame (zrdump's own binary input).  The
framing is done by zrdump's C++ kernel where it was built, in Python otherwise.

Both iterators read any file-like object in chunks (``read1`` when it has one,
so that a pipe or a socket hands over what has arrived), and keep no more than
one frame and one chunk in memory::

    with open("capture.bin", "rb") as stream:
        for item in iter_packets(stream):
            if isinstance(item, Packet) and item.dw is not None:
                print(item.offset, item.dw.addr, [r.dist for r in item.reports])
"""

import os
import select
import time
from typing import Callable, Iterator, List, NamedTuple, Optional, Protocol, Tuple, Type, Union

from zr_packets import (
    TYPE_DW,
    TYPE_HB,
    Header,
    SubHeader,
    UWBFooter,
    UWBHeader,
    UWBParams,
    UWBRangingMessage,
    UWBRangingReport,
    ZRDWPacket,
)

__all__ = [
    "FRAME_ENTRY",
    "MAGIC",
    "BadFrame",
    "CutFrame",
    "Frame",
    "Garbage",
    "Packet",
    "PacketError",
    "Verdict",
    "bad_verdict",
    "cut_line_verdict",
    "cut_verdict",
    "decode",
    "explain",
    "find_problem",
    "garbage_verdict",
    "iter_framed",
    "iter_frames",
    "iter_packets",
    "length_verdict",
    "plural",
    "problem_item",
    "read_chunk",
    "short_length_words",
    "verdict",
    "wait_readable",
]

MAGIC = b"@ZR@"

# Packet layout: frame header, frame sub-header, UWB header, UWB parameters,
# payload, and a footer taken from the last two bytes.
HEADER_END = Header.HEADER_LENGTH  # 9
SUB_HEADER_END = HEADER_END + SubHeader.SUB_HEADER_LENGTH  # 19
UWB_HEADER_END = SUB_HEADER_END + UWBHeader.UWB_HEADER_LENGTH  # 28
UWB_PARAMS_END = UWB_HEADER_END + UWBParams.UWB_PARAMS_LENGTH  # 37
FIXED_LENGTH = UWB_PARAMS_END + UWBFooter.UWB_FOOTER_LENGTH  # 39
MESSAGE_TYPE_AT = UWB_PARAMS_END - 1  # 36, the last byte of the UWB parameters
MESSAGE_TYPE_RANGING = ZRDWPacket._MESSAGE_TYPE_RANGING  # 16
RANGING_HEAD = UWBRangingMessage.RANGING_MESSAGE_HEADER_LENGTH  # 19, the count is its last byte
REPORT_LENGTH = UWBRangingReport.RANGING_REPORT_LENGTH  # 10
COUNT_AT = UWB_PARAMS_END + RANGING_HEAD - 1  # 55
# A ranging packet with nothing after its last report: 58 + 10 * count bytes.
RANGING_FIXED = FIXED_LENGTH + RANGING_HEAD  # 58
FRAME_TYPES = (TYPE_DW, TYPE_HB)
# The frame type, as bytes 4 and 5 of a frame, of a frame decoded with its frame header only.
HEADER_ONLY_TYPE = TYPE_HB.encode("ascii")
PACKET_LEN_AT = 6

DEFAULT_CHUNK_SIZE = 1 << 16

# Names the module gives its functions in tracebacks, mapped to the section
# they parse, for errors that no check of ours explains.
SECTION_OF_FUNCTION = {
    "zr_packets.Header.__init__": "frame header",
    "zr_packets.SubHeader.__init__": "frame sub-header",
    "zr_packets.UWBHeader.__init__": "UWB header",
    "zr_packets.UWBParams.__init__": "UWB parameters",
    "zr_packets.UWBRawMessage.__init__": "raw payload",
    "zr_packets.UWBRangingMessage.__init__": "ranging payload",
    "zr_packets.UWBRangingReport.__init__": "ranging report",
    "zr_packets.UWBFooter.__init__": "UWB footer",
}


class Readable(Protocol):
    """What the iterators need of a stream: ``read(size)`` returning bytes, b"" at the end."""

    def read(self, size: int, /) -> bytes: ...


class Frame(NamedTuple):
    """A whole frame: ``packet_len`` bytes from a magic on."""

    offset: int
    data: bytes


class Garbage(NamedTuple):
    """``size`` bytes from ``offset`` on that are no frame, skipped up to the next magic or the end."""

    offset: int
    size: int


class CutFrame(NamedTuple):
    """A frame cut short: ``data`` is what there is of it.

    ``packet_len`` is None when even the frame header is incomplete.
    ``at_end`` tells a frame cut by the end of the input from one cut by the
    magic of the next frame, which then starts at ``offset + len(data)``.
    """

    offset: int
    data: bytes
    packet_len: Optional[int]
    at_end: bool


class PacketError(Exception):
    """A packet that does not decode, told as the section at fault and what is wrong."""

    def __init__(self, section: str, words: str) -> None:
        super().__init__(f"{section}: {words}")
        self.section = section
        self.words = words


class Packet(NamedTuple):
    """A decoded frame.  HB frames carry their frame header only: ``sub_header`` and ``dw`` are None."""

    offset: int
    data: bytes
    header: Header
    sub_header: Optional[SubHeader]
    dw: Optional[ZRDWPacket]

    @property
    def reports(self) -> List[UWBRangingReport]:
        """The ranging reports, empty for a raw payload or a header-only frame."""
        if self.dw is None or not isinstance(self.dw.uwb_payload, UWBRangingMessage):
            return []
        return self.dw.uwb_payload.reports


class BadFrame(NamedTuple):
    """A whole frame that does not decode: the section at fault and what is wrong with it."""

    offset: int
    data: bytes
    section: str
    words: str


def plural(count: int, noun: str) -> str:
    """``1 byte``, ``2 bytes``: a count with its noun in the right number."""
    return f"{count} {noun}{'' if count == 1 else 's'}"


class Verdict(NamedTuple):
    """What zrdump says of an input that is not a clean packet.

    ``kind`` is one of ``garbage``, ``cut``, ``bad`` and ``length`` (a hex line
    whose length is not its ``packet_len``: decoded all the same); ``words``
    is the message that follows the position; ``fails`` tells whether it sets
    exit status 1 (a frame cut only because the run was interrupted does not).
    """

    kind: str
    words: str
    fails: bool


def short_length_words(packet_len: int) -> Tuple[str, str]:
    """(section, words) for a magic followed by a ``packet_len`` that cannot hold the frame header."""
    return "frame header", f"packet_len is {packet_len}, shorter than the {HEADER_END}-byte frame header"


def garbage_verdict(size: int) -> Verdict:
    return Verdict("garbage", f"garbage: {plural(size, 'byte')} skipped, no frame starts here", True)


def cut_verdict(offset: int, have: int, packet_len: Optional[int], at_end: bool, interrupted: bool = False) -> Verdict:
    """A frame cut short: by the end of the input, by the next frame, or by an interrupted run."""
    if packet_len is None:
        before = "the run was interrupted" if interrupted else "the end of the input"
        words = f"cut frame: only {plural(have, 'byte')} of the {HEADER_END}-byte frame header before {before}"
    else:
        if not at_end:
            cause = f"the next frame starts at offset {offset + have}"
        else:
            cause = "the run was interrupted" if interrupted else "the input ends"
        words = f"cut frame: {have} of its {plural(packet_len, 'byte')}, then {cause}"
    return Verdict("cut", words, not (at_end and interrupted))


def bad_verdict(section: str, words: str) -> Verdict:
    return Verdict("bad", f"{section}: {words}", True)


def length_verdict(packet_len: int, size: int) -> Optional[Verdict]:
    """A packet read whole from a line: None when its ``packet_len`` is its length."""
    if packet_len == size:
        return None
    short = f", shorter than the {HEADER_END}-byte frame header" if packet_len < HEADER_END else ""
    words = f"packet_len is {packet_len}{short}, but the line holds {plural(size, 'byte')} (decoded as it is)"
    return Verdict("length", words, True)


def cut_line_verdict(size: int) -> Verdict:
    """The start of a hex line that an interrupted run read without its end."""
    return Verdict("cut", f"cut line: {plural(size, 'character')} before the run was interrupted", False)


def verdict(item: "Union[Garbage, CutFrame, BadFrame]", interrupted: bool = False) -> Verdict:
    """The verdict on an item of :func:`iter_frames` or :func:`iter_packets` that is not a packet.

    ``interrupted`` tells that the input was ended by an interruption rather
    than by its own end.
    """
    if isinstance(item, Garbage):
        return garbage_verdict(item.size)
    if isinstance(item, CutFrame):
        return cut_verdict(item.offset, len(item.data), item.packet_len, item.at_end, interrupted)
    if isinstance(item, BadFrame):
        return bad_verdict(item.section, item.words)
    raise TypeError(f"no verdict for {type(item).__name__}")


def _text(data: bytes) -> str:
    return data.decode("ascii", "backslashreplace")


def find_problem(packet: bytes) -> Optional[Tuple[str, str]]:
    """Check the packet bytes against the layout; return (section, words) or None.

    These are the same conditions that the module asserts, written as plain
    tests so that they hold under ``python -O`` too, where the module's
    assertions are skipped, and so that a bare AssertionError can be explained.
    The module itself accepts a packet of 37 or 38 bytes, whose footer then
    overlaps the UWB parameters; this is refused here.
    """
    size = len(packet)
    if size < HEADER_END:
        return "frame header", f"the packet is {plural(size, 'byte')}, shorter than the {HEADER_END}-byte frame header"
    if packet[:4] != MAGIC:
        return "frame header", f"magic is '{_text(packet[:4])}', expected '{MAGIC.decode()}'"
    frame_type = _text(packet[4:6])
    if frame_type not in FRAME_TYPES:
        return "frame header", f"frame type is '{frame_type}', expected '{TYPE_DW}' or '{TYPE_HB}'"
    for section, start, end in (
        ("frame sub-header", HEADER_END, SUB_HEADER_END),
        ("UWB header", SUB_HEADER_END, UWB_HEADER_END),
        ("UWB parameters", UWB_HEADER_END, UWB_PARAMS_END),
    ):
        if size < end:
            return section, f"the packet ends after {size} bytes, but this section takes bytes {start} to {end - 1}"
    if size < FIXED_LENGTH:
        return "UWB footer", (
            f"the packet is {size} bytes, shorter than the {FIXED_LENGTH} bytes of its fixed sections, "
            "so the footer would overlap the UWB parameters"
        )
    if packet[MESSAGE_TYPE_AT] == MESSAGE_TYPE_RANGING:
        payload = size - FIXED_LENGTH
        if payload < RANGING_HEAD:
            return "ranging payload", (
                f"the payload is {plural(payload, 'byte')}, shorter than the {RANGING_HEAD}-byte ranging-message header"
            )
        count = packet[COUNT_AT]
        needed = RANGING_HEAD + count * REPORT_LENGTH
        if payload < needed:
            return "ranging payload", (
                f"the payload is {plural(payload, 'byte')}, too short for its {plural(count, 'report')} "
                f"({needed} bytes needed)"
            )
    return None


def _innermost_section(exc: BaseException, default: str) -> str:
    section = default
    tb = exc.__traceback__
    while tb is not None:
        section = SECTION_OF_FUNCTION.get(tb.tb_frame.f_code.co_name, section)
        tb = tb.tb_next
    return section


def _exception_words(exc: BaseException) -> str:
    message = str(exc)
    if message:
        return message
    if isinstance(exc, AssertionError):
        return "failed its check"
    return "does not decode"


def explain(packet: bytes, exc: Optional[BaseException] = None, stage: str = "packet") -> PacketError:
    """The error for a packet that the module rejected with ``exc``, or that :func:`find_problem` refuses.

    The layout checks name the fault when they find one; otherwise the
    innermost section class in the traceback of ``exc`` (or ``stage``) does.
    """
    problem = find_problem(packet)
    if problem is not None:
        section, words = problem
        return PacketError(section, words)
    if exc is None:
        return PacketError(stage, "does not decode")
    return PacketError(_innermost_section(exc, stage), _exception_words(exc))


def decode(packet: bytes) -> Tuple[Header, SubHeader, ZRDWPacket]:
    """Parse one whole packet with the module: its frame header, sub-header and UWB frame.

    Raises :class:`PacketError`, in plain words, if the module rejects the
    packet or if the packet breaks the layout in a way that the module let
    through (assertions disabled, a footer overlapping the UWB parameters).
    """
    stage = "frame header"
    try:
        header = Header(packet[0:HEADER_END])
        stage = "frame sub-header"
        sub_header = SubHeader(packet[HEADER_END:SUB_HEADER_END])
        stage = "packet"
        dw = ZRDWPacket(header, packet)
    except Exception as exc:
        raise explain(packet, exc, stage) from exc
    # What the module does not check with assertions enabled, and everything
    # that it skips without them, at the cost of a few comparisons.
    size = len(packet)
    if (
        size < FIXED_LENGTH
        or not packet.startswith(MAGIC)
        or header.type not in FRAME_TYPES
        or (packet[MESSAGE_TYPE_AT] == MESSAGE_TYPE_RANGING and size < RANGING_FIXED + REPORT_LENGTH * packet[COUNT_AT])
    ):
        raise explain(packet)
    return header, sub_header, dw


def decode_header(packet: bytes) -> Header:
    """The frame header of a packet, checked as :func:`decode` checks it."""
    try:
        header = Header(packet[0:HEADER_END])
    except Exception as exc:
        raise explain(packet[0:HEADER_END], exc, "frame header") from exc
    if len(packet) < HEADER_END or packet[:4] != MAGIC or header.type not in FRAME_TYPES:
        raise explain(packet[0:HEADER_END])
    return header


def _reader(stream: Readable) -> Callable[[int], Optional[bytes]]:
    read1 = getattr(stream, "read1", None)
    if callable(read1):
        return read1  # type: ignore[no-any-return]
    return stream.read


def wait_readable(stream: Readable) -> None:
    """Wait until a non-blocking stream whose read returned None may have more.

    A stream with a descriptor is waited on with select; one without is given
    a short pause before the next read.
    """
    try:
        fd = stream.fileno()  # type: ignore[attr-defined]
    except (AttributeError, OSError, ValueError):
        time.sleep(0.01)
        return
    select.select([fd], [], [])


def _non_blocking(stream: Readable) -> bool:
    try:
        return not os.get_blocking(stream.fileno())  # type: ignore[attr-defined]
    except (AttributeError, OSError, ValueError):
        return False


def read_chunk(read: Callable[[int], Optional[bytes]], stream: Readable, size: int) -> bytes:
    """One read of ``stream`` (through ``read``) that returned something, or the end.

    None (a non-blocking stream with nothing ready) is waited out.  A
    buffered reader of a non-blocking descriptor returns b"" from ``read1``
    for nothing ready as at the end; it is waited on once, and only b"" from
    a descriptor that is ready is the end.
    """
    chunk = read(size)
    if chunk == b"" and _non_blocking(stream):
        wait_readable(stream)
        chunk = read(size)
    while chunk is None:
        wait_readable(stream)
        chunk = read(size)
    return chunk


def iter_frames(
    stream: Readable, chunk_size: int = DEFAULT_CHUNK_SIZE
) -> Iterator[Union[Frame, Garbage, CutFrame, BadFrame]]:
    """Split a byte stream into frames, runs of garbage and cut frames, in stream order.

    A frame starts at a magic and is ``packet_len`` bytes long.  A magic whose
    ``packet_len`` is less than the 9-byte frame header cannot start a frame of
    that length: its header is handed out as a :class:`BadFrame` that says so,
    and the search for the next frame goes on after it.  A frame inside which
    another magic starts is taken as cut there (a stream that dropped bytes),
    unless its own ``packet_len`` ends where a frame may start (a magic, or the
    end) and the frame that the magic would open does not: then the magic is
    part of its bytes (a payload may hold one).  Each frame is handed out as
    soon as its last byte has arrived, except one whose last bytes could open a
    magic, which waits for up to three more bytes (or the end) to tell, and one
    that holds a magic, which waits for what tells: the four bytes after its
    end, and then those after the end of the frame that the magic would open
    (at most 64 KiB on).

    A read that returns None (a non-blocking stream with nothing ready) is
    waited out, not taken for the end.  While a long frame comes in small
    pieces, each piece is searched for a magic once and the pieces are joined
    once, so the work stays in proportion to the bytes read.

    The framing is zrdump's C++ kernel (:mod:`zrdump._columns`, the same
    framing as :mod:`zrdump.columns`), or the same rules in Python where the
    kernel was not built.
    """
    if chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")
    if _Framer is None:
        yield from _python_frames(stream, chunk_size)
        return
    make = tuple.__new__  # a Frame without the Python-level __new__ of a NamedTuple
    for data, base, entries in _kernel_framed(stream, chunk_size):
        for entry in entries:
            kind, position, size, _, _ = entry
            if kind == FRAME_ENTRY:
                start = position - base
                yield make(Frame, (position, data[start : start + size]))
            else:
                yield problem_item(data, base, entry)


# What iter_framed hands out: the bytes framed by one call, the stream offset
# of their first byte, and their entries.
Entry = Tuple[int, int, int, Optional[int], bool]
Framed = Tuple[bytes, int, List[Entry]]


def iter_framed(stream: Readable, chunk_size: int = DEFAULT_CHUNK_SIZE) -> Iterator[Framed]:
    """The framing of :func:`iter_frames` as entries, for a reader that wants no object per frame.

    Yields ``(data, base, entries)`` as the input comes: ``base`` is the stream
    offset of ``data[0]``, and each entry ``(kind, position, size, packet_len,
    at_end)`` is one item of :func:`iter_frames`, ``size`` bytes from stream
    offset ``position`` on.  An entry of kind :data:`FRAME_ENTRY` is a whole
    frame, ``data[position - base:][:size]``; :func:`problem_item` makes the
    item of any other.
    """
    if chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")
    if _Framer is not None:
        yield from _kernel_framed(stream, chunk_size)
        return
    for item in _python_frames(stream, chunk_size):
        if isinstance(item, Garbage):
            yield b"", item.offset, [(GARBAGE_ENTRY, item.offset, item.size, None, False)]
            continue
        data = item.data
        if isinstance(item, Frame):
            entry: Entry = (FRAME_ENTRY, item.offset, len(data), len(data), False)
        elif isinstance(item, CutFrame):
            entry = (CUT_ENTRY, item.offset, len(data), item.packet_len, item.at_end)
        else:
            # A magic whose packet_len cannot hold the frame header: its bytes hold that packet_len.
            entry = (SHORT_ENTRY, item.offset, len(data), data[PACKET_LEN_AT] | data[PACKET_LEN_AT + 1] << 8, False)
        yield data, item.offset, [entry]


def problem_item(data: bytes, base: int, entry: Entry) -> Union[Garbage, CutFrame, BadFrame]:
    """The item of :func:`iter_frames` for an entry of :func:`iter_framed` that is no whole frame."""
    kind, position, size, packet_len, at_end = entry
    if kind == GARBAGE_ENTRY:
        return Garbage(position, size)
    start = position - base
    piece = data[start : start + size]
    if kind == CUT_ENTRY:
        return CutFrame(position, piece, packet_len, at_end)
    if kind != SHORT_ENTRY or packet_len is None:
        raise ValueError(f"no problem item for an entry of kind {kind}")
    return BadFrame(position, piece, *short_length_words(packet_len))


def _kernel_framed(stream: Readable, chunk_size: int) -> Iterator[Framed]:
    """iter_framed with the kernel's framing: it takes what has been read, and lists its entries."""
    assert _Framer is not None
    frames = _Framer(decode=False).frames
    read = _reader(stream)
    data = b""
    base = 0  # stream offset of data[0]
    eof = False
    while True:
        consumed, entries = frames(data, base, eof)
        if entries:
            yield data, base, entries
        if eof:
            return
        rest = data[consumed:]
        base += consumed
        data, eof = _read_more(read, stream, chunk_size, rest, _missing_length(rest))


def _read_more(
    read: Callable[[int], Optional[bytes]], stream: Readable, chunk_size: int, rest: bytes, wait_for: int
) -> Tuple[bytes, bool]:
    """``rest`` (what is not framed yet) and what the next reads bring, and whether the input ended.

    With ``wait_for``, the bytes that a frame which starts ``rest`` needs to
    be framed (its length, or more: see :func:`_missing_length`), pieces are
    gathered until they are there or a magic shows up in what came (the
    framing has searched ``rest`` already), and joined once: a long frame
    in small pieces costs in proportion to its length.  Otherwise one read
    is added.
    """
    if not wait_for:
        chunk = read_chunk(read, stream, chunk_size)
        return rest + chunk, not chunk
    pieces = [rest]
    have = len(rest)
    tail = rest[-3:]
    eof = False
    while have < wait_for:
        chunk = read_chunk(read, stream, chunk_size)
        if not chunk:
            eof = True
            break
        pieces.append(chunk)
        have += len(chunk)
        if MAGIC in tail + chunk[:3] or MAGIC in chunk:
            break
        tail = (tail + chunk)[-3:]
    return b"".join(pieces), eof


def _missing_length(rest: bytes) -> int:
    """The bytes that a frame which starts ``rest`` needs before it can be framed, if more than ``rest``, else 0.

    That is its packet_len, or, for a frame that holds a magic, as far as
    the bytes that tell whether the magic opens the next frame.
    """
    if len(rest) < HEADER_END or not rest.startswith(MAGIC):
        return 0
    length = rest[PACKET_LEN_AT] | rest[PACKET_LEN_AT + 1] << 8
    if length > len(rest):
        return length
    inner = rest.find(MAGIC, 4, min(length + 3, len(rest)))
    if (
        length < HEADER_END
        or not 0 <= inner < length
        or _magic_inside(rest, len(rest), False, length, inner) is not None
    ):
        return 0
    return _inside_wait(rest, 0, length, inner)


def _followed(buf: bytes, size: int, eof: bool, at: int) -> Optional[bool]:
    """Whether a frame may start at ``at``: a magic starts there, or the input ends there (or
    inside a magic that starts there); None while the bytes that tell have not all come."""
    if at > size:
        return False if eof else None
    if size - at >= len(MAGIC):
        return buf.startswith(MAGIC, at)
    if not MAGIC.startswith(buf[at:size]):
        return False
    return True if eof else None


def _magic_inside(buf: bytes, size: int, eof: bool, end: int, inner: int) -> Optional[bool]:
    """Whether the magic at ``inner``, inside the frame that should end at ``end``, cuts it.

    It does, as the next frame's start, unless the frame's own packet_len ends
    where a frame may start and the frame that the magic would open does not:
    then the magic is part of the frame's bytes.  None: wait for more.
    """
    own = _followed(buf, size, eof, end)
    if own is not True:
        return None if own is None else True
    if size - inner < HEADER_END:
        return None if not eof else False
    length = buf[inner + PACKET_LEN_AT] | buf[inner + PACKET_LEN_AT + 1] << 8
    if length < HEADER_END:
        return False
    other = _followed(buf, size, eof, inner + length)
    return other


def _inside_wait(buf: bytes, pos: int, end: int, inner: int) -> int:
    """The bytes from ``pos`` that :func:`_magic_inside` needs for its next step, asked for a step at
    a time, so that a frame cut short is handed out as soon as what follows its own end tells."""
    size = len(buf)
    if size < end + len(MAGIC):
        return end + len(MAGIC) - pos  # what follows the frame's own end
    if size < inner + HEADER_END:
        return inner + HEADER_END - pos  # the length of the frame that the magic would open
    length = buf[inner + PACKET_LEN_AT] | buf[inner + PACKET_LEN_AT + 1] << 8
    return inner + length + len(MAGIC) - pos  # what follows that frame's end


def _python_frames(stream: Readable, chunk_size: int) -> Iterator[Union[Frame, Garbage, CutFrame, BadFrame]]:
    """iter_frames in Python: the kernel's framing, rule for rule, for a build without it."""
    read = _reader(stream)
    buf = b""
    base = 0  # stream offset of buf[0]
    pos = 0  # where the next frame should start, in buf
    garbage_from = -1  # stream offset where the current run of garbage began, -1 for none
    wait_for = 0  # bytes of buf (from pos) that the frame being waited for needs, 0 when none is
    eof = False
    while True:
        size = len(buf)
        wait_for = 0
        while pos < size:
            if buf.startswith(MAGIC, pos):
                if size - pos < HEADER_END:
                    if not eof:
                        break  # wait for the rest of the frame header
                    length: Optional[int] = None
                    end = size
                else:
                    length = buf[pos + PACKET_LEN_AT] | buf[pos + PACKET_LEN_AT + 1] << 8
                    if length < HEADER_END:
                        # Too short to hold its own header: a bad frame, its header alone.
                        end = pos + HEADER_END
                        inner = buf.find(MAGIC, pos + 4, min(end + 3, size))
                        if 0 <= inner < end:
                            end = inner  # the next frame starts inside the header
                        elif size < end + 3 and not eof and buf[end - 3 : end].endswith(_MAGIC_OPENINGS):
                            break  # the last bytes could open a magic: wait and see
                        if garbage_from >= 0:
                            yield Garbage(garbage_from, base + pos - garbage_from)
                            garbage_from = -1
                        yield BadFrame(base + pos, buf[pos:end], *short_length_words(length))
                        pos = end
                        continue
                    end = pos + length
                    inner = buf.find(MAGIC, pos + 4, min(end + 3, size))
                    cut_inside: Optional[bool] = False
                    if 0 <= inner < end:
                        cut_inside = _magic_inside(buf, size, eof, end, inner)
                        if cut_inside is None:
                            wait_for = _inside_wait(buf, pos, end, inner)
                            break  # wait for the bytes that tell
                    if cut_inside:
                        end = inner  # the next frame starts inside this one
                    elif size < end:
                        if not eof:
                            wait_for = length
                            break  # wait for the rest of the frame
                        end = size
                    elif size < end + 3 and not eof and buf[end - 3 : end].endswith(_MAGIC_OPENINGS):
                        break  # the last bytes could open a magic: wait and see
                if garbage_from >= 0:
                    yield Garbage(garbage_from, base + pos - garbage_from)
                    garbage_from = -1
                if length is not None and end == pos + length:
                    yield Frame(base + pos, buf[pos:end])
                else:
                    yield CutFrame(base + pos, buf[pos:end], length, end == size and eof)
                pos = end
                continue
            # No frame starts here: skip to the next magic.
            nxt = buf.find(MAGIC, pos + 1)
            found = nxt >= 0
            if not found and eof and garbage_from < 0 and MAGIC.startswith(buf[pos:]):
                # Where a frame should start, the end cuts one inside its magic
                # (a live source interrupted after "@Z" of the next frame).
                yield CutFrame(base + pos, buf[pos:], None, True)
                pos = size
                break
            if not found:
                # Keep the last three bytes unless at the end: they could open a magic.
                nxt = size if eof else max(pos, size - 3)
            if nxt > pos and garbage_from < 0:
                garbage_from = base + pos
            pos = nxt
            if not found:
                break
        if eof:
            break
        base += pos
        buf, eof = _read_more(read, stream, chunk_size, buf[pos:], wait_for)
        pos = 0
    if garbage_from >= 0:
        yield Garbage(garbage_from, base + len(buf) - garbage_from)


def iter_packets(
    stream: Readable, chunk_size: int = DEFAULT_CHUNK_SIZE
) -> Iterator[Union[Packet, BadFrame, Garbage, CutFrame]]:
    """The frames of a byte stream, decoded: :func:`iter_frames` with each whole frame parsed.

    A DW frame becomes a :class:`Packet` with its frame header, sub-header and
    UWB frame; an HB frame a :class:`Packet` with its frame header only; a
    frame that does not decode a :class:`BadFrame`.  Garbage and cut frames
    pass through as they are.
    """
    for item in iter_frames(stream, chunk_size):
        if not isinstance(item, Frame):
            yield item
            continue
        offset, data = item
        try:
            if data[4:6] == HEADER_ONLY_TYPE:
                yield Packet(offset, data, decode_header(data), None, None)
            else:
                header, sub_header, dw = decode(data)
                yield Packet(offset, data, header, sub_header, dw)
        except PacketError as exc:
            yield BadFrame(offset, data, exc.section, exc.words)


_MAGIC_OPENINGS = (MAGIC[:1], MAGIC[:2], MAGIC[:3])

# The kernel's framing, where it was built; None leaves the framing to Python.
_Framer: "Optional[Type[_columns.Builder]]"
try:
    from . import _columns
except ImportError:
    _Framer = None
else:
    _Framer = _columns.Builder
# The kinds of entry of iter_framed, numbered as the kernel numbers them.
_ENTRY_KINDS = ("frame", "garbage", "cut", "short")
_KINDS = _ENTRY_KINDS if _Framer is None else _columns.KINDS
FRAME_ENTRY, GARBAGE_ENTRY, CUT_ENTRY, SHORT_ENTRY = (_KINDS.index(name) for name in _ENTRY_KINDS)
