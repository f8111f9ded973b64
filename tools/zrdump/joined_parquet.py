"""Parquet files joined into one by copying their row groups, without decoding or encoding them again.

``zrdump --parquet --jobs N`` has its worker processes each encode a part of
a capture as a whole Parquet file; the parent appends the column chunks of
those files, in order, to the one output file (from a file by the kernel's
copy, ``os.copy_file_range``, where it can), and at the end writes one footer
that lists all their row groups.  The footer is the Thrift
structure ``FileMetaData`` in Thrift's compact encoding: the footer of each
part is read into plain lists, the file positions in it moved by where its
column chunks now start, and the row groups numbered anew.  Every part must
come from the same schema and writer options; page indexes (which hold file
positions of their own) and encryption are not written by the workers and
are refused.

Nothing here needs pyarrow: the parent of the workers joins what they wrote.
"""

import errno
import os
import struct
from typing import Any, BinaryIO, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

__all__ = ["JoinedFile", "NotJoinable", "Part", "part_in_file", "part_of"]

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


# Why os.copy_file_range (Linux) may refuse two files that a read and a write can copy.
_NO_KERNEL_COPY = (errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.ENOTSUP)


class NotJoinable(ValueError):
    """A part that this joiner cannot append (not Parquet, or holding what it does not move)."""


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        value = self.data[self.pos]
        self.pos += 1
        return value

    def varint(self) -> int:
        result = shift = 0
        while True:
            byte = self.byte()
            result |= (byte & 0x7F) << shift
            if byte < 0x80:
                return result
            shift += 7

    def zigzag(self) -> int:
        n = self.varint()
        return (n >> 1) ^ -(n & 1)

    def value(self, kind: int) -> Any:
        if kind in (_TRUE, _FALSE):  # a field's bool is its type
            return kind == _TRUE
        if kind in _ZIGZAG:
            return self.zigzag()
        if kind == _I8:
            return self.byte()
        if kind == _DOUBLE:
            self.pos += 8
            return self.data[self.pos - 8 : self.pos]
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
        if kind == _MAP:
            size = self.varint()
            types = self.byte() if size else 0
            key, item = types >> 4, types & 0x0F
            return (key, item, [(self.element(key), self.element(item)) for _ in range(size)])
        if kind == _STRUCT:
            return self.struct()
        raise NotJoinable(f"not a Parquet footer: Thrift type {kind} at byte {self.pos}")

    def element(self, kind: int) -> Any:
        # Inside a list or a map a bool is a byte of its own, kept as it is.
        return self.byte() if kind in (_TRUE, _FALSE) else self.value(kind)

    def struct(self) -> Fields:
        fields: Fields = []
        last = 0
        while True:
            header = self.byte()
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
        _zigzag(value, out)
    elif kind == _I8:
        out.append(value)
    elif kind in (_DOUBLE,):
        out += value
    elif kind == _BINARY:
        _varint(len(value), out)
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
    elif kind == _STRUCT:
        _write_struct(value, out)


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


class Part(NamedTuple):
    """A whole Parquet file made ready to append: its bytes, or the path of the file that holds them;
    where its footer starts; the footer read."""

    source: Union[bytes, str]
    footer_start: int
    footer: Fields


def part_of(data: bytes) -> Part:
    """A Parquet file's bytes ready to append (the reading of the footer, done where the file was written)."""
    if len(data) < 12 or data[:4] != MAGIC:
        raise NotJoinable("not a Parquet file: no PAR1 at its start and end")
    return Part(data, *_footer_of(data[-8:], len(data), lambda start: data[start : len(data) - 8]))


def part_in_file(path: str) -> Part:
    """A Parquet file ready to append from where it lies: its footer read, its column chunks left in the file."""
    with open(path, "rb") as file:
        size = file.seek(0, os.SEEK_END)
        file.seek(0)
        if size < 12 or file.read(4) != MAGIC:
            raise NotJoinable("not a Parquet file: no PAR1 at its start and end")
        file.seek(size - 8)
        tail = file.read(8)

        def footer_bytes(start: int) -> bytes:
            file.seek(start)
            return file.read(size - 8 - start)

        return Part(path, *_footer_of(tail, size, footer_bytes))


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


def _groups_of(footer: Fields) -> List[Fields]:
    entry = _get(footer, _FILE_ROW_GROUPS)
    return entry[2][1] if entry is not None else []


class JoinedFile:
    """One Parquet file written part by part, each part a whole Parquet file of the same schema (a :class:`Part`).

    ``append`` copies a part's column chunks to the end of the file and
    encodes its row groups with their positions there; ``close`` writes the
    footer of them all.  A file that no part reached gets the footer of
    `empty`, a Part of the schema and no rows, which the caller supplies then
    (a callable, so that it is made only when needed).
    """

    def __init__(self, path: "os.PathLike[str] | str") -> None:
        # Unbuffered, so that a write that fails fails in append, where what it left is cut off again.
        self._file: BinaryIO = open(path, "wb", buffering=0)
        self._end = 0
        self._write(MAGIC)
        self._end = len(MAGIC)
        self._first: Optional[Fields] = None
        self._groups: List[_Encoded] = []
        self.rows = 0

    def append(self, part: Part) -> int:
        """The part's row groups added to the file; its number of rows."""
        # Its column chunks start after its magic; here they start at the end.
        by = self._end - len(MAGIC)
        if isinstance(part.source, str):
            self._copy(part.source, len(MAGIC), part.footer_start - len(MAGIC))
        else:
            self._write(memoryview(part.source)[len(MAGIC) : part.footer_start])
        self._end += part.footer_start - len(MAGIC)
        rows = 0
        for group in _groups_of(part.footer):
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
            ordinal = _get(group, _GROUP_ORDINAL)
            if ordinal is not None:
                ordinal[2] = len(self._groups)
            encoded = bytearray()
            _write_struct(group, encoded)
            self._groups.append(_Encoded(encoded))
        if self._first is None:
            self._first = part.footer
        self.rows += rows
        return rows

    def _write(self, data: Any) -> None:
        """All of `data` at the end of the file; on failure the file is as it was (a disk that is full)."""
        view = memoryview(data)
        try:
            while view:
                view = view[self._file.write(view) or 0 :]
        except BaseException:
            self._file.truncate(self._end)
            self._file.seek(self._end)
            raise

    def _copy(self, path: str, offset: int, count: int) -> None:
        """`count` bytes of the file at `path` from `offset` on, at the end of the file; on failure as _write."""
        kernel_copy = getattr(os, "copy_file_range", None)
        with open(path, "rb") as source:
            try:
                while count:
                    try:
                        if kernel_copy is None:
                            raise OSError(errno.ENOSYS, "no copy_file_range")
                        # Within the kernel, without passing through this process.
                        done = kernel_copy(source.fileno(), self._file.fileno(), count, offset)
                    except OSError as exc:
                        if exc.errno not in _NO_KERNEL_COPY:
                            raise
                        source.seek(offset)
                        self._write(source.read(count))
                        return
                    if not done:
                        raise NotJoinable(f"a part ends before its footer says: {path}")
                    offset += done
                    count -= done
            except BaseException:
                self._file.truncate(self._end)
                self._file.seek(self._end)
                raise

    def close(self, empty: Any) -> None:
        """The footer of every row group appended, and the file closed (also when writing the footer fails)."""
        try:
            footer = self._first if self._first is not None else empty().footer
            replaced: Dict[int, List[Any]] = {
                _FILE_NUM_ROWS: [_I64, self.rows],
                _FILE_ROW_GROUPS: [_LIST, (_STRUCT, self._groups)],
            }
            whole = sorted(
                [[field, *replaced.get(field, [kind, value])] for field, kind, value in footer]
                + [[field, *entry] for field, entry in replaced.items() if _get(footer, field) is None],
                key=lambda entry: entry[0],
            )
            out = bytearray()
            _write_struct(whole, out)
            out += struct.pack("<I", len(out)) + MAGIC
            self._write(out)
        finally:
            self._file.close()
