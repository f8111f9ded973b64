"""Whole captures as Arrow tables: the packets, their reports and what did not decode.

:func:`read` decodes a capture, binary frames or hex lines, into a
:class:`Capture` of three :class:`pyarrow.Table`\\ s; :func:`iter_batches` hands
out the same rows as :class:`Batch`\\ es of record batches, so that a capture
of any size is decoded in bounded memory::

    from zrdump import columns

    capture = columns.read("capture.zr")
    print(capture.reports.group_by(["src_addr", "addr"]).aggregate([("dist", "mean")]))

The decoding is zrdump's, field for field and verdict for verdict: the frames
are found as ``zrdump.framing`` finds them, each is decoded as ``zr_packets``
decodes it, and every run of garbage, cut frame or frame that does not decode
is a row of ``problems`` with the words that ``zrdump`` prints for it.  The
work is done by the C++ kernel ``zrdump._columns``, which fills plain buffers
that pyarrow takes over without a copy.

Needs pyarrow: ``pip install pyarrow`` (from a clone: ``pip install ".[columns]"``).
"""

import array
import functools
import itertools
import os
from typing import Any, Generator, Iterator, List, NamedTuple, Optional, Tuple, Union

try:
    import pyarrow as pa  # type: ignore[import-untyped, import-not-found, unused-ignore]
except ImportError as exc:  # pragma: no cover - the message is the point
    raise ImportError(
        'zrdump.columns needs pyarrow: pip install pyarrow (from a clone of zr_packets: pip install ".[columns]")'
    ) from exc

from . import cli
from ._columns import Builder
from .cli import looks_binary, other_format, other_format_words
from .framing import (
    PacketError,
    bad_verdict,
    cut_verdict,
    find_problem,
    garbage_verdict,
    length_verdict,
    read_chunk,
    short_length_words,
)
from .hexlines import parse_hex

__all__ = [
    "PACKETS_SCHEMA",
    "PROBLEMS_SCHEMA",
    "REPORTS_SCHEMA",
    "Batch",
    "Capture",
    "FormatMismatch",
    "iter_batches",
    "read",
]

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, Any]

# zrdump tells an input's format by what its first read gives (SNIFF_SIZE, its
# chunk, at most), reading on while it has fewer than SNIFF_AT_LEAST bytes.
SNIFF_SIZE = cli.CHUNK_SIZE
SNIFF_AT_LEAST = cli.SNIFF_SIZE
# Reads of a file or stream: large enough that the kernel's work dwarfs the call.
# A shorter read (a pipe, a socket) ends the batch, so that a live source's
# rows come out as they arrive.
CHUNK_SIZE = 1 << 22
# What a read leaves unconsumed (at most a frame and the start of a magic) is
# settled within this many bytes of the next read.
_JOINED = 1 << 17

_SUB_HEADER = ["scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8"]

# A column that the decoder fills for every row is declared non-nullable, so
# that the schema says so and Parquet stores it without definition levels; the
# fields after packet_len are null for a header-only HB frame, cnt for a raw
# payload, raw for a ranging one, a problem's size for a hex line without bytes.
PACKETS_SCHEMA = pa.schema(
    [
        pa.field("position", pa.uint64(), nullable=False),
        pa.field("frame_type", pa.string(), nullable=False),
        pa.field("packet_len", pa.uint16(), nullable=False),
        *[(name, pa.uint8()) for name in _SUB_HEADER],
        ("src_addr", pa.uint16()),
        ("message_type", pa.uint8()),
        ("fcs", pa.uint16()),
        ("cnt", pa.uint8()),
        ("raw", pa.binary()),
    ]
)
REPORTS_SCHEMA = pa.schema(
    [
        pa.field(name, type_, nullable=False)
        for name, type_ in [
            ("position", pa.uint64()),
            ("frame_type", pa.string()),
            ("packet_len", pa.uint16()),
            ("src_addr", pa.uint16()),
            ("message_type", pa.uint8()),
            ("report", pa.uint8()),
            ("flags", pa.uint8()),
            ("addr", pa.uint16()),
            ("ts", pa.uint64()),
            ("dist", pa.uint16()),
        ]
    ]
)
PROBLEMS_SCHEMA = pa.schema(
    [
        pa.field("position", pa.uint64(), nullable=False),
        pa.field("kind", pa.string(), nullable=False),
        ("size", pa.uint64()),
        pa.field("message", pa.string(), nullable=False),
    ]
)


class Batch(NamedTuple):
    """Consecutive rows of a capture: its packets, their reports and the problems met among them."""

    packets: pa.RecordBatch
    reports: pa.RecordBatch
    problems: pa.RecordBatch


class Capture(NamedTuple):
    """A whole capture decoded: one row per frame, per ranging report, and per problem."""

    packets: pa.Table
    reports: pa.Table
    problems: pa.Table


# A problem as the kernel hands it over: position, kind, size, packet_len, at_end, data.
KernelProblem = Tuple[int, str, int, Optional[int], bool, Optional[bytes]]
# A problem row: position, kind, size (None for a hex line that holds no bytes), message.
ProblemRow = Tuple[int, str, Optional[int], str]


def _problem_row(problem: KernelProblem) -> ProblemRow:
    position, kind, size, packet_len, at_end, data = problem
    if kind == "garbage":
        verdict = garbage_verdict(size)
    elif kind == "cut":
        verdict = cut_verdict(position, size, packet_len, at_end)
    elif kind == "short":
        verdict = bad_verdict(*short_length_words(packet_len or 0))
    elif kind == "length":
        verdict = length_verdict(packet_len or 0, size) or bad_verdict("packet", "does not decode")
    else:
        verdict = bad_verdict(*(find_problem(data or b"") or ("packet", "does not decode")))
    return position, verdict.kind, size, verdict.words


def _array(type_: pa.DataType, rows: int, buffers: List[Any], nulls: Optional[Any]) -> pa.Array:
    wrapped = [None if nulls is None else pa.py_buffer(nulls), *(pa.py_buffer(b) for b in buffers)]
    return pa.Array.from_buffers(type_, rows, wrapped, null_count=-1 if nulls is not None else 0)


def values_array(type_: pa.DataType, values: List[Any]) -> pa.Array:
    """Python ints (uint64) or strings, None for null, as an Arrow array.

    Made from buffers: pa.array() would import pandas (a quarter of a second)
    to see whether they are pandas objects.
    """
    nulls: Optional[bytearray] = None
    if None in values:
        nulls = bytearray((len(values) + 7) // 8)
        for i, value in enumerate(values):
            if value is not None:
                nulls[i >> 3] |= 1 << (i & 7)
    if type_ == pa.string():
        data = [b"" if value is None else value.encode() for value in values]
        lengths = itertools.accumulate((len(item) for item in data), initial=0)
        return _array(type_, len(values), [array.array("i", lengths), b"".join(data)], nulls)
    if type_ == pa.uint64():
        return _array(type_, len(values), [array.array("Q", (value or 0 for value in values))], nulls)
    raise TypeError(f"no {type_} column is made of Python values")


def _kernel_batch(schema: pa.Schema, rows: int, array: Any) -> pa.RecordBatch:
    """The kernel's struct array of `rows` rows (a capsule of the Arrow C data interface) as a record batch.

    pyarrow takes the kernel's buffers over without a copy and lets go of them
    through the array's release callback.
    """
    if rows == 0:
        return _empty(schema)
    return pa.record_batch(_CapsuleArray(schema, array))


class _CapsuleArray:
    """A struct array of the Arrow C data interface, as pyarrow's public import takes it."""

    __slots__ = ("_schema", "_array")

    def __init__(self, schema: pa.Schema, array: Any) -> None:
        self._schema = schema
        self._array = array

    def __arrow_c_array__(self, requested_schema: Any = None) -> Tuple[Any, Any]:
        return self._schema.__arrow_c_schema__(), self._array


def _problems_batch(rows: List[ProblemRow]) -> pa.RecordBatch:
    if not rows:
        return _empty(PROBLEMS_SCHEMA)  # most batches of a clean capture
    rows.sort(key=lambda row: row[0])
    return pa.RecordBatch.from_arrays(
        [values_array(field.type, [row[i] for row in rows]) for i, field in enumerate(PROBLEMS_SCHEMA)],
        schema=PROBLEMS_SCHEMA,
    )


@functools.lru_cache(maxsize=None)
def _empty(schema: pa.Schema) -> pa.RecordBatch:
    """The schema's empty batch: made once, as record batches cannot be changed."""
    return pa.RecordBatch.from_arrays([pa.nulls(0, field.type) for field in schema], schema=schema)


def parse_hex_line(raw: bytes) -> Tuple[Optional[bytes], Optional[str]]:
    """The bytes of one hex line as zrdump reads it (None for a blank line), or zrdump's words for a bad one."""
    text = raw.decode("ascii", "surrogateescape")
    try:
        if "#" in text:
            text = text[: text.index("#")]
        try:
            packet: Optional[bytes] = bytes.fromhex(text)
        except ValueError:
            packet = parse_hex(text)
    except PacketError as exc:
        return None, bad_verdict(exc.section, exc.words).words
    return packet or None, None


class _Decoder:
    """One capture through the kernel: chunks in, batches out."""

    def __init__(self, packets_per_batch: int) -> None:
        if not isinstance(packets_per_batch, int) or isinstance(packets_per_batch, bool):
            raise TypeError(f"packets_per_batch must be an int, not {type(packets_per_batch).__name__}")
        if packets_per_batch < 1:
            raise ValueError("packets_per_batch must be at least 1")
        self.builder = Builder(packets_per_batch)
        self.own_problems: List[ProblemRow] = []  # hex lines that only Python's parser reads

    def batch(self) -> Optional[Batch]:
        """What was decoded since the last batch; None when that is nothing."""
        rows, packets, report_rows, reports, problems = self.builder.take()
        if not rows and not problems and not self.own_problems:
            return None
        problem_rows = [_problem_row(p) for p in problems] + self.own_problems
        self.own_problems = []
        return Batch(
            _kernel_batch(PACKETS_SCHEMA, rows, packets),
            _kernel_batch(REPORTS_SCHEMA, report_rows, reports),
            _problems_batch(problem_rows),
        )

    def binary(
        self,
        chunks: Iterator[Any],
        base: int = 0,
        limit: Optional[int] = None,
        live: bool = True,
        whole: bool = False,
    ) -> Iterator[Batch]:
        """Frame a binary capture; with `limit`, take no item that starts at or after that offset.

        `live`: a chunk shorter than CHUNK_SIZE (the source had no more yet) ends the batch.
        `whole`: the first chunk is the whole capture, framed to its end at once
        (the kernel then lays the batch out for what it holds, not for as much again).
        """
        rest = b""
        while True:
            chunk = next(chunks, None)
            eof = chunk is None or whole
            if chunk is not None and rest and len(chunk) > _JOINED:
                # What the last read left (a frame it cut, or bytes that could
                # open a magic) is settled within the next bytes: only those are
                # copied behind it, and the rest of the chunk is fed where it lies.
                head = memoryview(rest + bytes(memoryview(chunk)[:_JOINED]))
                pos, reached = yield from self._feed(head, base, False, limit)
                if reached:
                    return
                if pos >= len(rest):
                    data = memoryview(chunk)[pos - len(rest) :]
                else:
                    data = memoryview(bytes(head[pos:]) + bytes(memoryview(chunk)[_JOINED:]))
                base += pos
            else:
                data = memoryview(rest if chunk is None else (rest + chunk if rest else chunk))
            pos, reached = yield from self._feed(data, base, eof, limit)
            if reached:
                return
            if eof:
                break
            rest = bytes(data[pos:])
            base += pos
            if live and chunk is not None and len(chunk) < CHUNK_SIZE:
                yield from self._batches()  # the source has to wait: hand out what it gave
        yield from self._batches()

    def _feed(
        self, data: memoryview, base: int, eof: bool, limit: Optional[int]
    ) -> Generator[Batch, None, Tuple[int, bool]]:
        """Feed data (stream offset `base`) to the kernel until it needs more.

        Returns the bytes taken and whether `limit` is reached.
        """
        feed = self.builder.feed_binary
        pos = 0
        while True:
            left = None if limit is None else max(0, limit - base - pos)
            consumed, stopped = feed(data[pos:], base + pos, eof, left)
            pos += consumed
            if not stopped:
                return pos, False
            yield from self._batches()
            if limit is not None and base + pos >= limit:
                return pos, True

    def hex(
        self, chunks: Iterator[Any], first_line: int = 1, live: bool = True, whole: bool = False
    ) -> Iterator[Batch]:
        """Parse hex lines, the first numbered `first_line`; `live` and `whole` as for binary()."""
        builder = self.builder
        builder.line = first_line
        rest = b""
        while True:
            chunk = next(chunks, None)
            eof = chunk is None or whole
            data = rest if chunk is None else rest + bytes(chunk)
            pos = 0
            while True:
                consumed, stopped, odd = builder.feed_hex(memoryview(data)[pos:], eof)
                pos += consumed
                if odd:
                    end = data.find(b"\n", pos)
                    end = len(data) if end < 0 else end
                    self._odd_line(data[pos:end])
                    pos = end + 1
                    stopped = builder.full
                if stopped:
                    yield from self._batches()
                elif not odd:
                    break
            if eof:
                break
            rest = data[pos:]
            if live and chunk is not None and len(chunk) < CHUNK_SIZE:
                yield from self._batches()  # the source has to wait: hand out what it gave
        yield from self._batches()

    def _batches(self) -> Iterator[Batch]:
        batch = self.batch()
        if batch is not None:
            yield batch

    def _odd_line(self, raw: bytes) -> None:
        """A hex line that the kernel's plain parser refused: zrdump's parser, and its words."""
        builder = self.builder
        line = builder.line
        builder.line = line + 1
        packet, words = parse_hex_line(raw)
        if words is not None:
            self.own_problems.append((line, "bad", None, words))
        elif packet:
            builder.add_hex_packet(packet, line)


def chunks_of(stream: Any) -> Iterator[Any]:
    """A stream's chunks: read1 where it has one (what has arrived, without waiting for a whole chunk).

    A non-blocking stream with nothing ready yet is waited on, as zrdump waits on it.
    """
    read1 = getattr(stream, "read1", None)
    read = read1 if callable(read1) else stream.read
    while True:
        chunk = read_chunk(read, stream, CHUNK_SIZE)
        if not isinstance(chunk, (bytes, bytearray, memoryview)):
            raise TypeError(f"the stream's read() returned {type(chunk).__name__}, not bytes: open it in binary mode")
        if not chunk:
            return
        yield chunk


def sniffed(chunks: Iterator[Any]) -> Tuple[bytes, Iterator[Any]]:
    """The first bytes of a capture, as many as zrdump tells its format by, and the chunks with them put back."""
    start = b""
    while len(start) < SNIFF_AT_LEAST:
        chunk = next(chunks, None)
        if chunk is None:
            break
        start += bytes(chunk)

    def again() -> Iterator[Any]:
        if start:
            yield start
        yield from chunks

    return start[:SNIFF_SIZE], again()


_FORMATS = ("auto", "binary", "hex")


def known_format(format: str) -> None:
    """ValueError unless `format` names one of the formats that a capture is read in."""
    if format not in _FORMATS:
        raise ValueError(f"format must be 'auto', 'binary' or 'hex', not {format!r}")


def _batches_of(
    source: Source, format: str, packets_per_batch: int, in_memory: Optional[int] = None
) -> Iterator[Batch]:
    """The source's batches; `in_memory`: the packets a batch holds instead where the source is a bytes-like object."""
    known_format(format)
    # Made before the source is looked at: packets_per_batch is refused first, whatever the source.
    decoder = _Decoder(packets_per_batch)
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as stream:
            yield from _decode_chunks(decoder, chunks_of(stream), format)
        return
    try:
        view = memoryview(source)
    except TypeError:
        if not callable(getattr(source, "read", None)):
            raise TypeError(
                f"source must be a path, a bytes-like object or a binary file object, not {type(source).__name__}"
            ) from None
        yield from _decode_chunks(decoder, chunks_of(source), format)
        return
    with view:
        data = view.cast("B") if view.ndim != 1 or view.itemsize != 1 else view
        if in_memory is not None and in_memory != packets_per_batch:
            decoder = _Decoder(in_memory)
        start = bytes(data[:SNIFF_SIZE])
        if format == "auto":
            format = "binary" if looks_binary(start) else "hex"
        else:
            check_format(start, format)
        # One chunk, told apart already: decoded where it lies, never copied
        # (hex lines as bytes, which the parser of odd lines searches).
        if format == "binary":
            yield from decoder.binary(iter([data]), live=False, whole=True)
        else:
            yield from decoder.hex(iter([source if type(source) is bytes else bytes(data)]), live=False, whole=True)


def _decode_chunks(decoder: _Decoder, chunks: Iterator[Any], format: str, live: bool = True) -> Iterator[Batch]:
    start, chunks = sniffed(chunks)
    if format == "auto":
        format = "binary" if looks_binary(start) else "hex"
    else:
        check_format(start, format)
    yield from (decoder.binary(chunks, live=live) if format == "binary" else decoder.hex(chunks, live=live))


class FormatMismatch(ValueError):
    """A capture read as one format that plainly is in the other (``other``), as zrdump tells them apart."""

    def __init__(self, other: str) -> None:
        super().__init__(f"the capture {other_format_words(other)}; read it with format={other!r} (or 'auto')")
        self.other = other


def check_format(start: bytes, format: str) -> None:
    other = other_format(start, format)
    if other is not None:
        raise FormatMismatch(other)


def iter_batches(source: Source, *, format: str = "auto", packets_per_batch: int = 65536) -> Iterator[Batch]:
    """The rows of a capture in batches of up to `packets_per_batch` packets (with their reports and problems).

    `source` is a path, a bytes-like object, or a binary file object read in
    chunks; `format` is "binary", "hex", or "auto" to tell them apart by the
    first bytes as zrdump does (a capture given as one that is plainly the
    other raises FormatMismatch, as zrdump skips it).  Memory stays bounded by
    one batch and one chunk.
    """
    return _batches_of(source, format, packets_per_batch)


# read() of a bytes-like object keeps the whole capture: fewer, larger
# batches cost pyarrow fewer imports, and the kernel decodes the one feed into
# columns laid out once (what its first frames foretell of the rest).  A
# batch of this many packets of the usual shapes takes a block of columns
# that the kernel's pool keeps for the next read (64 MiB at most), so that
# reading captures again and again does not fault in new memory each time.
# Files and streams come in chunks, whose batches would grow by copies: those
# keep iter_batches' size.  The kernel still ends a batch at Arrow's offset
# limits.
_IN_MEMORY_BATCH = 1 << 18


def read(source: Source, *, format: str = "auto") -> Capture:
    """A whole capture as three tables: packets, reports and problems."""
    packets: List[pa.RecordBatch] = []
    reports: List[pa.RecordBatch] = []
    problems: List[pa.RecordBatch] = []
    for batch in _batches_of(source, format, 65536, _IN_MEMORY_BATCH):
        packets.append(batch.packets)
        reports.append(batch.reports)
        problems.append(batch.problems)
    return Capture(
        pa.Table.from_batches(packets, schema=PACKETS_SCHEMA),
        pa.Table.from_batches(reports, schema=REPORTS_SCHEMA),
        pa.Table.from_batches(problems, schema=PROBLEMS_SCHEMA),
    )
