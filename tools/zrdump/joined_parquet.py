"""Parquet files written by several processes at once: parts placed in one file, one footer listing them in order.

``zrdump --parquet --jobs N`` has its worker processes each encode a
partition of a capture as a whole Parquet file in memory, and write that
file's column chunks straight into the output file, at a place reserved
under a lock on the file (:func:`place`): the parts lie in the order they
were finished.  Each sends back its row groups, the file positions in them
moved to where its chunks now lie, and the parent lists them in the order of
the capture (:class:`JoinedFile`) and at the end writes one footer.  The
footer is the Thrift structure ``FileMetaData`` in Thrift's compact
encoding: a part's footer is read into plain lists, the positions moved and
each row group encoded again.  Every part must come from the same schema and
writer options; page indexes (which hold file positions of their own) and
encryption are not written by the workers and are refused.

Nothing here needs pyarrow.  Reserving room under ``flock`` needs a POSIX
system; the bytes of parts placed but not listed are punched out of the file
on Linux (``fallocate``), and stay elsewhere.
"""

import contextlib
import errno
import fcntl
import os
import struct
import sys
import threading
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

__all__ = ["JoinedFile", "NotJoinable", "Placed", "fitted", "opened", "place", "salvage"]

MAGIC = b"PAR1"

# Thrift compact types.
_TRUE, _FALSE, _I8, _I16, _I32, _I64, _DOUBLE, _BINARY, _LIST, _SET, _MAP, _STRUCT = range(1, 13)
_ZIGZAG = (_I16, _I32, _I64)

# A struct is a list of [field id, compact type, value] in the order written.
Fields = List[List[Any]]

# Field ids of parquet's FileMetaData, RowGroup, ColumnChunk and ColumnMetaData.
_FILE_NUM_ROWS, _FILE_ROW_GROUPS = 3, 4
_GROUP_COLUMNS, _GROUP_NUM_ROWS, _GROUP_FILE_OFFSET, _GROUP_ORDINAL = 1, 3, 5, 7
_CHUNK_FILE_OFFSET, _CHUNK_META = 2, 3
_CHUNK_REFUSED = {4: "an offset index", 6: "a column index", 8: "encrypted columns", 9: "encrypted columns"}
_META_POSITIONS = (9, 10, 11, 14)  # data, index and dictionary page offsets, bloom filter offset
_META_DATA, _META_DICTIONARY = 9, 11


class NotJoinable(ValueError):
    """A part that this joiner cannot append (not Parquet, or holding what it does not move)."""


class _Reader:
    # Footers are read and written for every part: the commonest cases come first, read without calls.
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        value = self.data[self.pos]
        self.pos += 1
        return value

    def varint(self) -> int:
        data, pos = self.data, self.pos
        byte = data[pos]
        pos += 1
        result, shift = byte & 0x7F, 7
        while byte >= 0x80:
            byte = data[pos]
            pos += 1
            result |= (byte & 0x7F) << shift
            shift += 7
        self.pos = pos
        return result

    def zigzag(self) -> int:
        n = self.varint()
        return (n >> 1) ^ -(n & 1)

    def value(self, kind: int) -> Any:
        if kind in _ZIGZAG:
            n = self.varint()
            return (n >> 1) ^ -(n & 1)
        if kind == _STRUCT:
            return self.struct()
        if kind == _BINARY:
            size = self.varint()
            self.pos += size
            return self.data[self.pos - size : self.pos]
        if kind in (_LIST, _SET):
            header = self.byte()
            size, element = header >> 4, header & 0x0F
            if size == 15:
                size = self.varint()
            return (element, [self.element(element) for _ in range(size)])
        if kind in (_TRUE, _FALSE):  # a field's bool is its type
            return kind == _TRUE
        if kind == _I8:
            return self.byte()
        if kind == _DOUBLE:
            self.pos += 8
            return self.data[self.pos - 8 : self.pos]
        if kind == _MAP:
            size = self.varint()
            types = self.byte() if size else 0
            key, item = types >> 4, types & 0x0F
            return (key, item, [(self.element(key), self.element(item)) for _ in range(size)])
        raise NotJoinable(f"not a Parquet footer: Thrift type {kind} at byte {self.pos}")

    def element(self, kind: int) -> Any:
        # Inside a list or a map a bool is a byte of its own, kept as it is.
        return self.byte() if kind in (_TRUE, _FALSE) else self.value(kind)

    def struct(self) -> Fields:
        fields: Fields = []
        data = self.data
        last = 0
        while True:
            header = data[self.pos]
            self.pos += 1
            if header == 0:
                return fields
            kind, delta = header & 0x0F, header >> 4
            field = last + delta if delta else self.zigzag()
            fields.append([field, kind, self.value(kind)])
            last = field


def _varint(n: int, out: bytearray) -> None:
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)


def _zigzag(n: int, out: bytearray) -> None:
    _varint((n << 1) ^ (n >> 63), out)


def _write_value(kind: int, value: Any, out: bytearray) -> None:
    if kind in _ZIGZAG:
        n = (value << 1) ^ (value >> 63)
        while n >= 0x80:
            out.append(n & 0x7F | 0x80)
            n >>= 7
        out.append(n)
    elif kind == _STRUCT:
        _write_struct(value, out)
    elif kind == _BINARY:
        _varint(len(value), out)
        out += value
    elif kind == _I8:
        out.append(value)
    elif kind == _DOUBLE:
        out += value
    elif kind in (_LIST, _SET):
        element, items = value
        if len(items) < 15:
            out.append(len(items) << 4 | element)
        else:
            out.append(0xF0 | element)
            _varint(len(items), out)
        for item in items:
            _write_element(element, item, out)
    elif kind == _MAP:
        key, item, pairs = value
        _varint(len(pairs), out)
        if pairs:
            out.append(key << 4 | item)
        for k, v in pairs:
            _write_element(key, k, out)
            _write_element(item, v, out)


def _write_struct(fields: Fields, out: bytearray) -> None:
    last = 0
    for field, kind, value in fields:
        if kind in (_TRUE, _FALSE):
            kind = _TRUE if value else _FALSE
        if 0 < field - last <= 15:
            out.append((field - last) << 4 | kind)
        else:
            out.append(kind)
            _zigzag(field, out)
        if kind not in (_TRUE, _FALSE):
            _write_value(kind, value, out)
        last = field
    out.append(0)


def _get(fields: Fields, field: int) -> Optional[List[Any]]:
    for entry in fields:
        if entry[0] == field:
            return entry
    return None


def _move(fields: Fields, field: int, by: int) -> None:
    entry = _get(fields, field)
    if entry is not None:
        entry[2] += by


class _Encoded(bytes):
    """A value already in the compact encoding (a row group written when its part was appended)."""


def _write_element(kind: int, value: Any, out: bytearray) -> None:
    if isinstance(value, _Encoded):
        out += value
    elif kind in (_TRUE, _FALSE):
        out.append(value)
    else:
        _write_value(kind, value, out)


def _footer_of(tail: bytes, size: int, footer_bytes: Callable[[int], bytes]) -> Tuple[int, Fields]:
    """Where the footer of a file of `size` bytes ending in `tail` starts, and the footer read and checked."""
    if tail[4:] != MAGIC:
        raise NotJoinable("not a Parquet file: no PAR1 at its start and end")
    (length,) = struct.unpack_from("<I", tail)
    start = size - 8 - length
    if start < 4:
        raise NotJoinable("not a Parquet file: its footer is longer than the file")
    try:
        footer = _Reader(footer_bytes(start)).struct()
    except IndexError:
        raise NotJoinable("not a Parquet file: its footer ends early") from None
    for group in _groups_of(footer):
        for chunk in _get(group, _GROUP_COLUMNS)[2][1]:  # type: ignore[index]
            for field, what in _CHUNK_REFUSED.items():
                if _get(chunk, field) is not None:
                    raise NotJoinable(f"a part holds {what}, whose file positions are not moved")
    return start, footer


def _read_whole(data: Any) -> Tuple[memoryview, int, Fields]:
    """A whole Parquet file's bytes as a view, where its footer starts, and the footer read and checked."""
    view = memoryview(data).cast("B")
    size = len(view)
    if size < 12 or view[:4] != MAGIC:
        raise NotJoinable("not a Parquet file: no PAR1 at its start and end")
    return (view, *_footer_of(bytes(view[-8:]), size, lambda start: bytes(view[start : size - 8])))


def _groups_of(footer: Fields) -> List[Fields]:
    entry = _get(footer, _FILE_ROW_GROUPS)
    return entry[2][1] if entry is not None else []


def _without(fields: Fields, field: int) -> bytes:
    """A struct encoded without one of its fields."""
    out = bytearray()
    _write_struct([entry for entry in fields if entry[0] != field], out)
    return bytes(out)


def _write_at(fd: int, data: Any, at: int) -> None:
    view = memoryview(data)
    while view:
        written = os.pwrite(fd, view, at)
        view, at = view[written:], at + written


class Placed(NamedTuple):
    """A part's rows in the output file: its row groups encoded with the positions where its column
    chunks lie, their rows, where its bytes end in the file, and its footer without row groups
    (the same for every part of a file: the first one is the file's); where its bytes start."""

    groups: Tuple[bytes, ...]
    rows: int
    end: int
    template: bytes
    start: int = 0


# A file to write into, named so that another process can open it: its path, device and inode.
Target = Tuple[str, int, int]


# flock() excludes other open files, not the threads that share one (opened() gives every thread
# of a process the same descriptor): they take turns here first, and at opening.
_RESERVING = threading.Lock()


def _reserve(fd: int, size: int) -> int:
    """`size` bytes at the end of the file reserved for this caller, the file made that much
    longer while no other process or thread of the run can: where they start."""
    with _RESERVING:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            start = os.fstat(fd).st_size
            os.ftruncate(fd, start + size)
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
    return start


def place(fd: int, data: Any) -> Placed:
    """A whole Parquet file (`data`, bytes-like) put into the joined file open at `fd`: its column
    chunks written at a place reserved for them, its row groups moved there.

    A part with no row groups writes nothing.  A failed write raises its
    OSError; what it reserved is left to the file's close, which lists no
    row group there.
    """
    view, footer_start, footer = _read_whole(data)
    groups = _groups_of(footer)
    template = _without(footer, _FILE_ROW_GROUPS)
    if not groups:
        return Placed((), 0, 0, template)
    chunks = view[len(MAGIC) : footer_start]
    start = _reserve(fd, len(chunks))
    _write_at(fd, chunks, start)
    by = start - len(MAGIC)  # its column chunks started after its magic
    encoded: List[bytes] = []
    rows = 0
    for group in groups:
        rows += _get(group, _GROUP_NUM_ROWS)[2]  # type: ignore[index]
        _move(group, _GROUP_FILE_OFFSET, by)
        for chunk in _get(group, _GROUP_COLUMNS)[2][1]:  # type: ignore[index]
            offset = _get(chunk, _CHUNK_FILE_OFFSET)
            if offset is not None and offset[2]:  # 0: not given (it is deprecated)
                offset[2] += by
            meta = _get(chunk, _CHUNK_META)
            if meta is not None:
                for field in _META_POSITIONS:
                    _move(meta[2], field, by)
        # The ordinal numbers a row group within its part; it is optional, and only encryption reads it.
        encoded.append(_without(group, _GROUP_ORDINAL))
    return Placed(tuple(encoded), rows, start + len(chunks), template, start)


_OPENED: Dict[Target, int] = {}


def opened(target: Target) -> int:
    """A descriptor of the joined file `target` for this process, opened at its first use and kept
    (the workers write many parts into the same few files).  A file that is no longer the one the run
    made (removed or replaced meanwhile) is refused."""
    with _RESERVING:
        fd = _OPENED.get(target)
        if fd is None:
            path, device, inode = target
            fd = os.open(path, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))
            status = os.fstat(fd)
            if (status.st_dev, status.st_ino) != (device, inode):
                os.close(fd)
                raise OSError(errno.ESTALE, f"{path} was replaced while it was written")
            _OPENED[target] = fd
    return fd


class JoinedFile:
    """One Parquet file that parts are placed in (:func:`place`, here or in other processes) and listed
    in order (:meth:`add`); :meth:`close` writes the footer of the parts listed.

    A file that no part reached gets the footer of `empty` (a callable
    that returns a whole Parquet file of the schema and no rows), which the
    caller supplies then, so that it is made only when needed.
    """

    def __init__(self, path: "os.PathLike[str] | str") -> None:
        self.path = os.fspath(path)
        self._fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0), 0o666)
        try:
            _write_at(self._fd, MAGIC, 0)
            status = os.fstat(self._fd)
        except BaseException:
            os.close(self._fd)
            raise
        self.target: Target = (self.path, status.st_dev, status.st_ino)
        self._template: Optional[bytes] = None
        self._parts: List[Placed] = []

    def fileno(self) -> int:
        return self._fd

    @property
    def rows(self) -> int:
        """The rows of the parts listed (once closed: of those its footer lists)."""
        return sum(part.rows for part in self._parts)

    def add(self, placed: Placed) -> int:
        """The row groups of a part placed in the file listed after those listed before; its rows."""
        if placed.groups:
            self._parts.append(placed)
        if self._template is None:
            self._template = placed.template
        return placed.rows

    def give_back(self) -> None:
        """What the footer will not list cut off and freed, before any file of the run writes its footer:
        on a full disk that the files share, that is room for the footers."""
        with contextlib.suppress(OSError):
            _cut_back(self._fd, self._parts)

    def close(self, empty: Callable[[], Any]) -> None:
        """The footer of every row group listed written after the last of them, and the file closed (also
        when writing the footer fails).  What lies past the last part listed (room reserved by a write
        that failed, parts of a run stopped before they were listed) is cut off first.

        Bytes that no part listed holds (a part placed but not listed: a
        span decoded again, a run stopped or failed meanwhile) are freed
        where the file system can punch holes, so that they take no room.

        A footer that does not fit (a full disk, a limit on the file's size)
        is written as :func:`fitted` writes it: the file then holds the
        leading parts, ``rows`` counts what it holds, and the error is raised.
        """
        try:
            if self._template is not None:
                footer = _Reader(self._template).struct()
            else:
                footer = [entry for entry in _read_whole(empty())[2] if entry[0] != _FILE_ROW_GROUPS]
            self._parts, failure = fitted(self._fd, footer, self._parts)
        finally:
            os.close(self._fd)
        if failure is not None:
            raise failure


def fitted(fd: int, footer: Fields, parts: List[Placed]) -> Tuple[List[Placed], Optional[OSError]]:
    """The footer of `parts` (`footer`: its fields but the row groups) written after the last of them in
    the file open at `fd`, what lies past that cut off first and what no part holds freed
    (:func:`_cut_back`): the parts it lists, and None.

    A footer that does not fit (a full disk, a limit on the file's size) is
    written again without the last part, the file cut back to the end of
    the parts before it, until one fits: the file is readable with the
    leading parts (possibly none), and the first error comes second.  It is
    raised when even a footer of no row groups does not fit.
    """
    failure: Optional[OSError] = None
    while True:
        try:
            end = _cut_back(fd, parts)
            if parts:
                _write_at(fd, _footer_bytes(footer, parts), end)
            else:  # the leading magic too: the first write may not have reached the file
                _write_at(fd, MAGIC + _footer_bytes(footer, parts), 0)
            break
        except OSError as exc:
            if not parts:
                with contextlib.suppress(OSError):
                    os.ftruncate(fd, 0)  # no footer fits: an empty file, plainly no Parquet one
                raise
            failure = failure or exc
            parts = parts[:-1]
    return parts, failure


def salvage(fd: int, tail: bytes, footer_start: int, durable: int) -> int:
    """A file that a Parquet writer wrote at `fd` until a write of it failed, whole in its first `durable`
    bytes, written again from there: the writer's footer (`tail`: what it wrote as it closed, the
    footer, its length and the magic, from byte `footer_start` on) cut down to the row groups that lie
    whole before `durable`, as many as it has room for (:func:`fitted`); the rows it lists."""
    (length,) = struct.unpack_from("<I", tail, len(tail) - 8)
    footer = _Reader(tail[len(tail) - 8 - length : len(tail) - 8]).struct()
    groups = _groups_of(footer)
    starts = [_start_of(group) for group in groups] + [footer_start]
    parts = []
    for index, group in enumerate(groups):
        if starts[index + 1] > durable:
            break
        out = bytearray()
        _write_struct(group, out)
        parts.append(Placed((bytes(out),), _get(group, _GROUP_NUM_ROWS)[2], starts[index + 1], b"", starts[index]))  # type: ignore[index]
    template = [entry for entry in footer if entry[0] != _FILE_ROW_GROUPS]
    return sum(part.rows for part in fitted(fd, template, parts)[0])


def _start_of(group: Fields) -> int:
    """Where the first page of a row group lies (a dictionary page before the data pages of its column)."""
    starts: List[int] = []
    for chunk in _get(group, _GROUP_COLUMNS)[2][1]:  # type: ignore[index]
        meta = _get(chunk, _CHUNK_META)[2]  # type: ignore[index]
        dictionary, data = _get(meta, _META_DICTIONARY), _get(meta, _META_DATA)
        starts.append(dictionary[2] if dictionary is not None else data[2])  # type: ignore[index]
    return min(starts)


def _cut_back(fd: int, parts: List[Placed]) -> int:
    """The file open at `fd` cut back to the end of the last of `parts`, and what none of them holds
    freed (:func:`_free_unlisted`): that end, where their footer goes."""
    end = max((part.end for part in parts), default=len(MAGIC))
    os.ftruncate(fd, end)
    _free_unlisted(fd, parts)
    return end


def _free_unlisted(fd: int, parts: List[Placed]) -> None:
    """The bytes between the magic and the end of the last part that no part of `parts` holds punched
    out of the file, its size kept (a hole reads as zeros and takes no room), where the system can."""
    at = len(MAGIC)
    for part in sorted(parts, key=lambda part: part.start):
        if part.start > at:
            _punch_hole(fd, at, part.start - at)
        at = max(at, part.end)


def _punch_hole(fd: int, offset: int, length: int) -> None:
    """Best effort: the bytes only take room, and nothing that fails here may keep a footer from being
    written."""
    global _fallocate
    if _fallocate is _UNKNOWN:
        _fallocate = _fallocate_of_libc()  # looked up when first needed: ctypes takes milliseconds to import
    if _fallocate is None:
        return
    try:
        if _fallocate(fd, _PUNCH_HOLE | _KEEP_SIZE, offset, length) != 0:
            import ctypes

            if ctypes.get_errno() in (errno.EOPNOTSUPP, errno.ENOSYS):
                _fallocate = None  # not on this file system: the bytes stay, unreferenced
    except Exception:
        _fallocate = None


def _fallocate_of_libc() -> Any:
    """Linux's fallocate(2), through ctypes (os has posix_fallocate only); None elsewhere, or in an
    interpreter built without ctypes."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes

        function = ctypes.CDLL(None, use_errno=True).fallocate64
    except (ImportError, OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    function.restype = ctypes.c_int
    return function


_PUNCH_HOLE, _KEEP_SIZE = 0x02, 0x01  # FALLOC_FL_PUNCH_HOLE, FALLOC_FL_KEEP_SIZE of <linux/falloc.h>
_UNKNOWN: Any = object()
_fallocate: Any = _UNKNOWN


def _footer_bytes(footer: Fields, parts: List[Placed]) -> bytes:
    """A file's footer (`footer`, the fields of its parts' footers but the rows) listing the row groups of
    `parts`, with its length and the magic after it."""
    replaced: Dict[int, List[Any]] = {
        _FILE_NUM_ROWS: [_I64, sum(part.rows for part in parts)],
        _FILE_ROW_GROUPS: [_LIST, (_STRUCT, [_Encoded(group) for part in parts for group in part.groups])],
    }
    whole = sorted(
        [[field, *replaced.get(field, [kind, value])] for field, kind, value in footer]
        + [[field, *entry] for field, entry in replaced.items() if _get(footer, field) is None],
        key=lambda entry: entry[0],
    )
    out = bytearray()
    _write_struct(whole, out)
    out += struct.pack("<I", len(out)) + MAGIC
    return bytes(out)
