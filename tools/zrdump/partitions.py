"""Captures cut into partitions that decode independently, exactly as one sequential read decodes them.

A binary capture is cut at the frame boundaries that a sequential read finds:
a first pass frames the file without decoding it (twice as long as reading it
in one thread; files and regions of a file framed at once in threads), and
each partition then decodes from one boundary to the next, so that every
frame, run of garbage and cut frame falls in exactly one partition, with the
offset and the words of a sequential read.  Hex lines are cut at line ends
and keep their numbers.  Used by zrdump.dask and by ``zrdump --jobs``, which
cuts binary files into :class:`Span`\\ s instead: each finds its own first
boundary, checked against where the one before it ends.
"""

import collections
import contextlib
import glob
import mmap
import os
from array import array
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Deque, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import columns
from ._columns import Builder
from .cli import looks_binary
from .columns import SNIFF_SIZE, Batch, check_format

__all__ = ["Paths", "Piece", "Span", "SpanDecoding", "batches_of", "iter_pieces", "pieces"]

Paths = Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]]

# How far past its end a partition of a binary file reads: as far as the
# sequential read may have looked to frame the partition's last frame.  That
# is the next frame's header, or, where a magic lies inside that last frame,
# the end of the frame that the magic would open (up to 65,535 bytes on) and
# the four bytes after it.
LOOKAHEAD = (1 << 16) + 8


class Piece(NamedTuple):
    """The bytes from `start` to `stop` of one file, in its format; `line` numbers the first hex line."""

    path: str
    format: str
    start: int
    stop: int
    line: int


def _paths(paths: Paths) -> List[str]:
    given = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    found: List[str] = []
    for path in [os.fspath(p) for p in given]:
        matches = sorted(glob.glob(path)) if glob.has_magic(path) else [path]
        if not matches:
            raise FileNotFoundError(f"no file matches {path!r}")
        found.extend(matches)
    return found


def _format_of(path: str, format: str) -> str:
    """The file's format, told by its first bytes as zrdump tells it; FormatMismatch as zrdump.columns raises it."""
    with open(path, "rb") as stream:
        start = stream.read(SNIFF_SIZE)
    if format == "auto":
        return "binary" if looks_binary(start) else "hex"
    check_format(start, format)
    return format


def _chunks(path: str, start: int, stop: int) -> Iterator[bytes]:
    with open(path, "rb") as stream:
        stream.seek(start)
        left = stop - start
        while left > 0:
            chunk = stream.read(min(columns.CHUNK_SIZE, left))
            if not chunk:
                return
            left -= len(chunk)
            yield chunk


# Read buffers that partitions and spans decode from, kept for the next ones.
# Memory fresh from the system costs a page fault a page, at about the cost
# of the read: in a Dask worker, whose allocator hands large blocks back at
# once (the nanny sets MALLOC_TRIM_THRESHOLD_), a new 4 MiB bytes object per
# read doubled the time a partition takes to decode.  A buffer is taken by
# one reader at a time, so that readers interleaved in one thread never share
# one; each chunk read into it is valid until the reader is asked for the
# next (the decoder copies what it keeps before it asks).  They are anonymous
# maps, aligned to a page, so that each read lands as far past a multiple of
# _READ_ALIGN as its file offset (see _read_at).
_SPARE_BUFFERS: List[mmap.mmap] = []
_SPARE_KEPT = 4


@contextlib.contextmanager
def _read_buffer() -> Iterator[memoryview]:
    """A buffer for reads of up to CHUNK_SIZE bytes from the spares, given back when the reader is done
    with it."""
    size = columns.CHUNK_SIZE + _READ_ALIGN
    buffer = _SPARE_BUFFERS.pop() if _SPARE_BUFFERS else None
    if buffer is None or len(buffer) != size:
        buffer = mmap.mmap(-1, size)
    try:
        with memoryview(buffer) as view:
            yield view
    finally:
        if len(_SPARE_BUFFERS) < _SPARE_KEPT:
            _SPARE_BUFFERS.append(buffer)


def _read_at(stream: Any, buffer: memoryview, at: int, size: int) -> memoryview:
    """Up to `size` bytes (at most CHUNK_SIZE) read from `stream`, at file offset `at`, into `buffer`
    as far past a multiple of _READ_ALIGN as `at`: a read into memory that lies otherwise can take four
    times as long.  Empty at the file's end."""
    skew = at % _READ_ALIGN
    return buffer[skew : skew + stream.readinto(buffer[skew : skew + size])]


def _reused_chunks(path: str, start: int, stop: int) -> Iterator[memoryview]:
    """The bytes `start` to `stop` of the file, read chunk after chunk into one buffer."""
    with open(path, "rb", buffering=0) as stream, _read_buffer() as buffer:
        stream.seek(start)
        at = start
        while at < stop:
            chunk = _read_at(stream, buffer, at, min(columns.CHUNK_SIZE, stop - at))
            if not chunk:
                return
            at += len(chunk)
            yield chunk


# What the first pass reads at a time.  Each read costs some Python work and
# two takings of the GIL: in eight threads, reads of 256 KiB spent more time
# waiting for it than reading (10.4 against 4.6 ns a frame with 1 MiB), and
# one thread frames 1 MiB as fast as 256 KiB, though it lies past the core's
# second level cache.
FIRST_PASS_READ = 1 << 20
# A read is fastest where the buffer and the file lie alike past a multiple
# of this (up to four times faster on some processors): the bytes the first
# pass keeps from a read sit as far past such a multiple as their offset.
_READ_ALIGN = 64


def _binary_starts(
    path: str, size: int, blocksize: int, start: int = 0, want: int = 0, stop: Optional[int] = None
) -> Iterator[int]:
    """Starts of the first frame, garbage run or cut frame at or after each multiple of `blocksize` from
    `want` on (from the first past the file's start by default), as a sequential read frames them:
    framed from `start`, where an item of that read starts, up to the first at or after `stop` (the
    file's end by default), which is the last."""
    scanner = Builder(decode=False)
    chunk = min(columns.CHUNK_SIZE, FIRST_PASS_READ)
    # One buffer read into again and again, from an anonymous map: aligned to
    # a page, and never a new chunk's worth of memory fresh from the system.
    # It grows only for an item longer than a read, which the scanner keeps.
    buffer = mmap.mmap(-1, chunk + _READ_ALIGN)
    stop = size if stop is None else stop
    until = min(size, stop + 1)  # no start is wanted at or after a multiple from here on
    base = start  # file offset of the first byte that the scanner has not consumed
    kept = 0  # bytes from `base` on in the buffer, at index `skew`
    skew = base % _READ_ALIGN
    want = max(want, blocksize)
    try:
        with open(path, "rb", buffering=0) as stream:
            stream.seek(base)
            while want < until:
                if len(buffer) - skew - kept < max(1, chunk // 2):  # an item longer than half a read
                    grown = mmap.mmap(-1, 2 * len(buffer))
                    grown[skew : skew + kept] = buffer[skew : skew + kept]
                    buffer.close()
                    buffer = grown
                with memoryview(buffer) as view:
                    room = min(len(buffer) - skew - kept, size - base - kept)
                    got = stream.readinto(view[skew + kept : skew + kept + room])
                    end = kept + got
                    eof = got == 0 or base + end >= size
                    consumed, found, want = scanner.starts(view[skew : skew + end], base, eof, want, blocksize)
                for at in found:
                    if at >= size:
                        return
                    yield at  # with the view released, whatever the caller does meanwhile
                    if at >= stop:
                        return
                if eof:
                    return
                base += consumed
                kept = end - consumed
                left = skew + consumed
                skew = base % _READ_ALIGN
                buffer.move(skew, left, kept)
    finally:
        buffer.close()


# How far before a guessed boundary the framing that finds it starts: a
# frame, a run of garbage or a magic inside a frame (LOOKAHEAD) has ended
# there, and the frames found from there are those of a sequential read.
MARGIN = 1 << 16


def _first_item(path: str, size: int, at: int, stop: int) -> int:
    """Where the first frame, garbage run or cut frame at or after `at` starts, as framing from MARGIN
    bytes before it finds it: a guess, which the frames before may not pass through.  `stop` when none
    starts before `stop`: the framing then reads no further than what tells of every item that could
    (LOOKAHEAD past `stop`), so that a long run of garbage is not read again by every span in it."""
    if at <= 0:
        return 0
    scanner = Builder(decode=False)
    base = max(0, at - MARGIN)  # file offset of data's first byte
    bound = min(size, stop + LOOKAHEAD)
    data = b""
    with open(path, "rb") as stream:
        stream.seek(base)
        while True:
            chunk = stream.read(min(2 * MARGIN, bound - base - len(data)))
            data += chunk
            consumed, stopped = scanner.feed_binary(data, base, base + len(data) >= size, max(0, at - base))
            if stopped:
                return base + consumed
            if not chunk or base + len(data) >= bound:
                return stop
            data = data[consumed:]
            base += consumed


class Span(NamedTuple):
    """The bytes `start` to `stop` of a binary capture file, cut where no frame boundary was looked for.

    Its rows are those of the frames, garbage runs and cut frames that start
    from the first at or after `start` (`start` itself when `exact`) up to
    the first at or after `stop`: :class:`SpanDecoding` finds both, the one
    by framing a little of what comes before, the other as it decodes, so
    that no first pass over the file is needed.  Where the frames before the
    span do not pass through the start it found, the span is decoded again,
    `exact`, from where they end.
    """

    path: str
    start: int
    stop: int
    exact: bool


class _EndNoted(columns._Decoder):
    """A decoder that notes where it stopped at its limit: the start of the first item at or after it."""

    stopped_at: Optional[int] = None

    def _feed(self, data: memoryview, base: int, eof: bool, limit: Optional[int]) -> Any:
        pos, reached = yield from super()._feed(data, base, eof, limit)
        if reached:
            self.stopped_at = base + pos
        return pos, reached


class SpanDecoding:
    """A :class:`Span` decoded: `first`, where its rows start; :meth:`batches`; then `end`, where the
    items of the next span start (None until the batches are all taken)."""

    def __init__(self, span: Span, packets_per_batch: int = 65536) -> None:
        self.span = span
        self.size = os.path.getsize(span.path)
        self.first = span.start if span.exact else _first_item(span.path, self.size, span.start, span.stop)
        self.end: Optional[int] = None
        self._decoder = _EndNoted(packets_per_batch)

    def batches(self) -> Iterator[Batch]:
        path, stop, size = self.span.path, self.span.stop, self.size
        if self.first >= stop:  # an item that started before the span covers it: no rows
            self.end = self.first
            return
        limit = stop if stop < size else None
        yield from self._decoder.binary(_span_chunks(path, self.first, stop, size), self.first, limit, live=False)
        self.end = size if self._decoder.stopped_at is None else self._decoder.stopped_at


def _span_chunks(path: str, start: int, stop: int, size: int) -> Iterator[memoryview]:
    """The file from `start` on: to LOOKAHEAD past `stop` in whole chunks, then LOOKAHEAD at a time
    (the decoder stops as soon as it has framed the item at `stop`), chunk after chunk into one buffer."""
    with open(path, "rb", buffering=0) as stream, _read_buffer() as buffer:
        stream.seek(start)
        at = start
        while at < size:
            ahead = stop + LOOKAHEAD - at
            chunk = _read_at(stream, buffer, at, min(columns.CHUNK_SIZE, ahead if ahead > 0 else LOOKAHEAD, size - at))
            if not chunk:
                return
            at += len(chunk)
            yield chunk


def _hex_starts(path: str, size: int, blocksize: int) -> Iterator[Tuple[int, int]]:
    """(start, first line) of each partition after the first: after the first line end at or past each
    multiple of `blocksize`, as found."""
    line = 1  # number of the line after the newlines counted so far
    offset = 0  # file offset of the chunk's first byte
    want = blocksize
    for chunk in _chunks(path, 0, size):
        counted = 0  # the chunk's bytes whose newlines are in `line`
        while True:
            search_from = max(counted, want - 1 - offset)
            end = chunk.find(b"\n", search_from) if search_from < len(chunk) else -1
            if end < 0:
                break
            line += chunk.count(b"\n", counted, end + 1)
            counted = end + 1
            start = offset + counted
            if start >= size:
                break
            yield start, line
            want = (start // blocksize + 1) * blocksize
        line += chunk.count(b"\n", counted)
        offset += len(chunk)


# The first pass over many bytes frames files, and regions of a large file,
# at once in threads (reading and framing both let go of the GIL).  Each
# region after a file's first is framed from its first item as a span finds
# its own (_first_item), and its starts count only where the frames of the
# region before end exactly there: framing depends on nothing but where it
# starts, so two framings that meet agree from there on.  A region whose
# guess they do not pass through is framed again from where they end, in
# the caller's thread.  A region is a whole number of partitions (about
# REGION_SIZE bytes, at most _MOST_REGION_STARTS partitions), so that its
# framing ends exactly at the first item at or after its end (the start of
# the next partition) and what the regions under way hold stays small.  The
# threads, one a usable core up to MOST_THREADS, start once the regions in
# sight hold THREADED_FROM bytes: below that they cost more than they save.
REGION_SIZE = 16 << 20
THREADED_FROM = 8 << 20
MOST_THREADS = 8
_MOST_REGION_STARTS = 1 << 16


def first_pass_threads() -> int:
    """How many threads the first pass frames in where it has enough to frame: the process's usable cores,
    at most MOST_THREADS."""
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:  # no such call on this system
        usable = os.cpu_count() or 1
    return max(1, min(MOST_THREADS, usable))


class _Region(NamedTuple):
    """The bytes `start` to `stop` of a file of `size` bytes in its format: the whole of a file that is one
    partition or hex, or a region of a binary one cut into partitions."""

    path: str
    format: str
    size: int
    start: int
    stop: int


def _regions(paths: Paths, blocksize: int, format: str, threads: int) -> Iterator[_Region]:
    """The files in order, each binary one longer than `blocksize` in regions where there is more than one
    thread to frame them in."""
    step = blocksize * max(1, min(REGION_SIZE // blocksize, _MOST_REGION_STARTS))
    for path in _paths(paths):
        fmt = _format_of(path, format)
        size = os.path.getsize(path)
        if threads < 2 or fmt != "binary" or size <= blocksize:
            yield _Region(path, fmt, size, 0, size)
            continue
        for start in range(0, size, step):
            yield _Region(path, fmt, size, start, min(size, start + step))


def _framed_region(region: _Region, blocksize: int) -> Tuple[int, "array[int]"]:
    """In a thread: where the region's first item was guessed to start, and the starts found by framing
    from there, up to the first at or after the region's end."""
    path, _, size, start, stop = region
    first = _first_item(path, size, start, stop) if start else 0
    found = array("Q")
    if first < stop:
        found.extend(_binary_starts(path, size, blocksize, first, start, stop))
    return first, found


def _hex_pieces(path: str, size: int, blocksize: int) -> Iterator[Piece]:
    start, line = 0, 1
    for stop, next_line in _hex_starts(path, size, blocksize):
        yield Piece(path, "hex", start, stop, line)
        start, line = stop, next_line
    yield Piece(path, "hex", start, size, line)


def iter_pieces(paths: Paths, blocksize: Optional[int] = None, format: str = "auto") -> Iterator[Piece]:
    """The partitions of :func:`pieces` in order, each handed out once the first pass has found where it
    ends, and the regions framed before it have joined up."""
    if blocksize is not None and (not isinstance(blocksize, int) or blocksize < 1):
        raise ValueError("blocksize must be a positive number of bytes, or None for one partition per file")
    if blocksize is None:
        for path in _paths(paths):
            yield Piece(path, _format_of(path, format), 0, os.path.getsize(path), 1)
        return
    threads = first_pass_threads()
    regions = _regions(paths, blocksize, format, threads)
    ahead: Deque[Tuple[_Region, Optional["Future[Tuple[int, array[int]]]"]]] = collections.deque()
    failed: Optional[Exception] = None  # raised by a file further on: raised in its turn, as a serial pass would
    pool: Optional[ThreadPoolExecutor] = None
    in_sight = 0  # bytes of the regions ahead to frame
    prev = 0  # where the file's partition under way starts
    at: Optional[int] = 0  # where the first item at or after the region's start starts (None: none does)

    def cut(region: _Region) -> bool:  # a binary file of more than one partition
        return region.format == "binary" and region.size > blocksize

    def framing(region: _Region) -> Optional["Future[Tuple[int, array[int]]]"]:
        return pool.submit(_framed_region, region, blocksize) if pool is not None and cut(region) else None

    try:
        while True:
            while failed is None and len(ahead) < 2 * threads:
                try:
                    region = next(regions, None)
                except Exception as exc:
                    failed = exc
                    break
                if region is None:
                    break
                ahead.append((region, framing(region)))
                in_sight += region.stop - region.start if cut(region) else 0
                if pool is None and threads > 1 and in_sight >= THREADED_FROM:
                    pool = ThreadPoolExecutor(threads, thread_name_prefix="zrdump-first-pass")
                    ahead = collections.deque((r, framing(r)) for r, _ in ahead)
            if not ahead:
                if failed is not None:
                    raise failed
                return
            region, framed = ahead.popleft()
            in_sight -= region.stop - region.start if cut(region) else 0
            path, fmt, size, start, stop = region
            if size <= blocksize:
                yield Piece(path, fmt, 0, size, 1)
                continue
            if fmt != "binary":
                yield from _hex_pieces(path, size, blocksize)
                continue
            if start == 0:
                prev = at = 0
            if at is not None and at < stop:  # else the item at `at` covers the region, or none is left
                found: Optional[Iterable[int]] = None
                if framed is not None:
                    first, starts = framed.result()
                    found = starts if first == at else None  # else framed again from where the frames before end
                if found is None:
                    found = _binary_starts(path, size, blocksize, at, start, stop)
                at = None
                for found_at in found:
                    if found_at < stop:
                        yield Piece(path, fmt, prev, found_at, 1)
                        prev = found_at
                    else:
                        at = found_at  # the last: where the next region's items start
            if stop == size:
                yield Piece(path, fmt, prev, size, 1)
    finally:
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)


def pieces(paths: Paths, blocksize: Optional[int] = None, format: str = "auto") -> List[Piece]:
    """The partitions of the captures: one per file, or per `blocksize` bytes split where the records allow."""
    return list(iter_pieces(paths, blocksize, format))


def batches_of(piece: Piece, packets_per_batch: int = 65536) -> Iterator[Batch]:
    """The batches of one partition, decoded as a sequential read of the whole file decodes them."""
    decoder = columns._Decoder(packets_per_batch)
    if piece.format == "binary":
        size = os.path.getsize(piece.path)
        end = min(size, piece.stop + LOOKAHEAD)
        limit = None if end == size and piece.stop == size else piece.stop
        return decoder.binary(_reused_chunks(piece.path, piece.start, end), base=piece.start, limit=limit, live=False)
    return decoder.hex(_reused_chunks(piece.path, piece.start, piece.stop), first_line=piece.line, live=False)
