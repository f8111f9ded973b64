"""Captures written to Parquet: ``packets.parquet``, ``reports.parquet`` and ``problems.parquet`` in one directory.

Each table is the one of :mod:`zrdump.columns` with a ``file`` column first
(the name of the capture each row came from), whatever the number of inputs,
so that the schema never depends on the arguments.  The files are written a
row group per batch of the decoder, so that memory stays flat however large
the captures; they are closed, with their footers, however the run ends,
Ctrl-C and SIGTERM included, so that what was written stays readable (a
write that fails, on a full disk say, leaves the row groups written whole
before it)::

    from zrdump import parquet

    parquet.write("out", ["monday.zr", "tuesday.zr"])

The files are laid out for a writer that keeps up with the decoder on one
core, and for readers that need no options: the columns that always hold a
value are non-nullable (no definition levels to write); ``file`` and
``frame_type`` reach the writer as dictionary indices made here, so that it
hashes no value; ``position`` is delta-encoded; LZ4 (the raw block format)
compresses every other column but the report time stamps, distances and
checksums, in which it finds nothing; statistics are kept for ``file``,
``position``, ``src_addr`` and ``addr``, which readers filter by; and no
Arrow schema is stored, so that pyarrow and pandas read ``file`` and
``frame_type`` back as the strings of :mod:`zrdump.columns`, the numbers as
its narrow unsigned types.  ``bench/parquet_throughput.py`` measures what
each of these saves.

Needs pyarrow: ``pip install pyarrow`` (from a clone: ``pip install ".[columns]"``).
"""

import array
import contextlib
import operator
import os
import select
import signal
import threading
from typing import Any, Callable, Collection, Dict, Iterable, Iterator, Optional, Tuple, Union

from .columns import (
    PACKETS_SCHEMA,
    PROBLEMS_SCHEMA,
    REPORTS_SCHEMA,
    Batch,
    Source,
    iter_batches,
    known_format,
    values_array,
)
from .framing import read_chunk

# isort: split
# After zrdump.columns, which names a missing pyarrow.
import pyarrow as pa  # type: ignore[import-untyped, import-not-found, unused-ignore]

try:  # the writer that pyarrow.parquet.ParquetWriter wraps (see _StreamWriter)
    from pyarrow import _parquet  # type: ignore[import-untyped, import-not-found, unused-ignore]
except ImportError:  # a pyarrow laid out otherwise: pyarrow.parquet's own writer
    _parquet = None

__all__ = [
    "FILE_SCHEMAS",
    "TABLES",
    "WRITTEN_SCHEMAS",
    "Sink",
    "Written",
    "decoded",
    "empty_file",
    "encoded",
    "filtered",
    "labelled",
    "placed_batch",
    "with_file",
    "write",
    "write_batch",
    "writer",
    "writer_options",
]

TABLES = ("packets", "reports", "problems")
_SCHEMAS: Dict[str, pa.Schema] = {"packets": PACKETS_SCHEMA, "reports": REPORTS_SCHEMA, "problems": PROBLEMS_SCHEMA}


def with_file(schema: pa.Schema) -> pa.Schema:
    """A table's schema with the ``file`` column first."""
    return pa.schema([pa.field("file", pa.string(), nullable=False), *schema])


FILE_SCHEMAS: Dict[str, pa.Schema] = {name: with_file(schema) for name, schema in _SCHEMAS.items()}
# Dictionary-encoded: the text columns, a few values repeated.  The numbers
# are written plain: a dictionary tried on each of them cost more time than
# it saved space.
DICTIONARY_COLUMNS = {
    "packets": ["file", "frame_type"],
    "reports": ["file", "frame_type"],
    "problems": ["file", "kind"],
}

# The writer's options (the module's docstring says why; bench/parquet_throughput.py
# measures them).  Deltas of ``position``, bit-packed, take a byte or two where
# LZ4 leaves half of its eight; the encoders are handed a whole batch at a time.
FRAME_TYPES = values_array(pa.string(), ["DW", "HB"])
_INDEX = pa.int8()
_NOT_COMPRESSED = {"ts", "dist", "fcs"}
_STATISTICS = {"file", "position", "src_addr", "addr"}
_WRITE_BATCH_ROWS = 65536


def _as_written(schema: pa.Schema) -> pa.Schema:
    return pa.schema(
        [
            pa.field(field.name, pa.dictionary(_INDEX, field.type), nullable=field.nullable)
            if field.name in ("file", "frame_type")
            else field
            for field in schema
        ]
    )


WRITTEN_SCHEMAS = {name: _as_written(schema) for name, schema in FILE_SCHEMAS.items()}


def writer_options(table: str) -> Dict[str, Any]:
    """The ParquetWriter arguments of one of the tables but the destination (see above)."""
    names = FILE_SCHEMAS[table].names
    return {
        "schema": WRITTEN_SCHEMAS[table],
        "use_dictionary": DICTIONARY_COLUMNS[table],
        "compression": {name: "none" if name in _NOT_COMPRESSED else "lz4" for name in names},
        "column_encoding": {"position": "DELTA_BINARY_PACKED"},
        "write_statistics": [name for name in names if name in _STATISTICS],
        "write_batch_size": _WRITE_BATCH_ROWS,
        "store_schema": False,
    }


def writer(where: Any, table: str) -> Any:
    """A ParquetWriter of one of the tables (a path or a binary file); it takes :func:`encoded` batches."""
    if isinstance(where, pa.NativeFile) and _parquet is not None:
        try:
            return _StreamWriter(where, **writer_options(table))
        except TypeError:  # a pyarrow whose inner writer takes other arguments than these
            pass
    import pyarrow.parquet as pq  # type: ignore[import-untyped, import-not-found, unused-ignore]

    return pq.ParquetWriter(where, **writer_options(table))


class _StreamWriter:
    """What pyarrow.parquet.ParquetWriter does with a pyarrow stream, without that module.

    pyarrow.parquet loads pyarrow's file systems (and with them ssl and
    pathlib) and inspect as it is imported, a fifth of what ``zrdump
    --parquet`` takes to start, for what a stream does not need: a path's
    file system.  Here the writer that it wraps is made with the arguments
    that it passes, its own defaults among them, and a batch is written, and
    the writer closed, as it writes and closes them; the files are byte for
    byte its files.
    """

    def __init__(self, where: Any, schema: pa.Schema, **options: Any) -> None:
        self.schema = schema
        self.writer = _parquet.ParquetWriter(
            where,
            schema,
            version="2.6",
            data_page_version="1.0",
            writer_engine_version="V2",
            use_deprecated_int96_timestamps=False,
            **options,
        )
        self.is_open = True

    def write_batch(self, batch: pa.RecordBatch) -> None:
        table = pa.Table.from_batches([batch], batch.schema)
        if not table.schema.equals(self.schema, check_metadata=False):
            raise ValueError(
                "Table schema does not match schema used to create file: \n"
                f"table:\n{table.schema!s} vs. \nfile:\n{self.schema!s}"
            )
        self.writer.write_table(table, row_group_size=None)

    def close(self) -> None:
        if self.is_open:
            self.writer.close()
            self.is_open = False

    def __enter__(self) -> "_StreamWriter":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "is_open", False):
            self.close()


def encoded(table_name: str, file: str, batch: pa.RecordBatch) -> pa.RecordBatch:
    """A record batch of one of the tables as its :func:`writer` takes it: ``file`` first, it and
    ``frame_type`` dictionary-encoded."""
    rows = batch.num_rows
    indices = pa.Array.from_buffers(_INDEX, rows, [None, pa.py_buffer(bytes(rows))])
    names = pa.DictionaryArray.from_arrays(indices, values_array(pa.string(), [file]))
    arrays = [names]
    for name, column in zip(batch.schema.names, batch.columns):
        arrays.append(_frame_types(column) if name == "frame_type" else column)
    return pa.RecordBatch.from_arrays(arrays, schema=WRITTEN_SCHEMAS[table_name])


def _frame_types(column: pa.Array) -> pa.DictionaryArray:
    """A frame_type column as indices into FRAME_TYPES, read off its two letters a row."""
    rows = len(column)
    _, offsets, data = column.buffers()
    if rows and not column.null_count and offsets.slice(4 * column.offset, 4 * (rows + 1)).equals(_even(rows)):
        # Every value two letters wide from the data's start, as the decoder's frame types are.
        letters = data.slice(0, 2 * rows).to_pybytes()
        indices = letters[0::2].translate(_INDEX_OF_FIRST)
        if b"\xff" not in indices and letters[1::2] == indices.translate(_SECOND_OF_INDEX):
            return pa.DictionaryArray.from_arrays(
                pa.Array.from_buffers(_INDEX, rows, [None, pa.py_buffer(indices)]), FRAME_TYPES
            )
    import pyarrow.compute as pc  # type: ignore[import-untyped, import-not-found, unused-ignore]

    return pc.dictionary_encode(column).cast(pa.dictionary(_INDEX, pa.string()))


def _even(rows: int) -> pa.Buffer:
    """The offsets of `rows` values two bytes wide: 0, 2, 4 ... 2 * rows, as int32."""
    global _EVEN
    made = len(_EVEN) // 4
    if made < rows + 1:
        # Only the offsets not made yet are counted out (some 70 ns each, about 10 ms for a
        # batch of reports), a quarter more than asked, so that a later batch a little larger copies
        # the ones made (a fraction of a millisecond) and counts out few.
        wanted = max(rows + 1, made + made // 4)
        more = array.array("i", range(2 * made, 2 * wanted, 2))
        _EVEN = pa.py_buffer(_EVEN.to_pybytes() + more.tobytes())
    return _EVEN.slice(0, 4 * (rows + 1))


_EVEN = pa.py_buffer(b"")
# A frame type's first letter to its index in FRAME_TYPES (0xFF: none), and an index to its second letter.
_INDEX_OF_FIRST = bytes(0 if byte == ord("D") else 1 if byte == ord("H") else 0xFF for byte in range(256))
_SECOND_OF_INDEX = b"WB" + bytes(254)


def write_batch(writers: Dict[str, Any], file: str, batch: Batch, rows: Dict[str, int]) -> None:
    """One batch's rows into the :func:`writer` of each table, with `file` in their first column;
    counted in `rows` as they are written (a table with none writes no row group)."""
    for name, table in zip(TABLES, batch):
        if table.num_rows:
            writers[name].write_batch(encoded(name, file, table))
            rows[name] += table.num_rows


class Written:
    """What a :func:`write` run wrote: rows per table, and whether a signal ended it."""

    def __init__(self) -> None:
        self.rows: Dict[str, int] = dict.fromkeys(TABLES, 0)
        self.interrupted = False


def filtered(batch: Batch, src: Optional[Collection[int]], addr: Optional[Collection[int]]) -> Batch:
    """Only the packets from the `src` addresses and, with `addr`, the reports to those addresses
    and the packets that hold one.  Problems are kept: they belong to no source."""
    import pyarrow.compute as pc  # type: ignore[import-untyped, import-not-found, unused-ignore]

    packets, reports = batch.packets, batch.reports
    if src is not None:
        wanted = _addresses(src)
        packets = packets.filter(pc.fill_null(pc.is_in(packets.column("src_addr"), value_set=wanted), False))
        reports = reports.filter(pc.is_in(reports.column("src_addr"), value_set=wanted))
    if addr is not None:
        reports = reports.filter(pc.is_in(reports.column("addr"), value_set=_addresses(addr)))
        holding = pc.unique(reports.column("position"))
        packets = packets.filter(pc.is_in(packets.column("position"), value_set=holding))
    return Batch(packets, reports, batch.problems)


def _addresses(values: Collection[int]) -> pa.Array:
    """Addresses as a uint16 array, made from a buffer (pa.array() would import pandas); an address that
    is no integer, or that no 16-bit field holds, is an error of the caller's."""
    kept = set()
    for value in values:
        address = operator.index(value)  # TypeError for what is no integer
        if not 0 <= address <= 0xFFFF:
            raise ValueError(f"address {address} is not in 0 to 0xFFFF")
        kept.add(address)
    return pa.Array.from_buffers(pa.uint16(), len(kept), [None, pa.py_buffer(array.array("H", sorted(kept)))])


def labelled(table_name: str, file: str, batch: pa.RecordBatch) -> pa.RecordBatch:
    """One of a Batch's record batches with the ``file`` column put first."""
    import pyarrow.compute as pc  # type: ignore[import-untyped, import-not-found, unused-ignore]

    rows, name = batch.num_rows, file.encode()
    # The offsets 0, n, 2n, ... as the running sum of a 0 and `rows` times n,
    # summed in C (a range of Python ints costs some 60 ns a row); checked, so
    # that a column past 2 GiB is an error, not offsets that wrapped.
    steps = pa.py_buffer(bytes(4) + array.array("i", [len(name)]).tobytes() * rows)
    offsets = pc.cumulative_sum_checked(pa.Array.from_buffers(pa.int32(), rows + 1, [None, steps]))
    column = pa.Array.from_buffers(pa.string(), rows, [None, offsets.buffers()[1], pa.py_buffer(name * rows)])
    return pa.RecordBatch.from_arrays([column, *batch.columns], schema=FILE_SCHEMAS[table_name])


class _Interrupts:
    """Ctrl-C, SIGTERM and SIGHUP as KeyboardInterrupt, held back while a batch is written and counted.

    Outside a write the signal interrupts at once (a read that waits for a
    live source included); inside one it takes effect when the batch is in
    the file and counted, so that the count is what the files hold.  A signal
    that the process inherited as ignored stays ignored; outside the main
    thread signals cannot be handled here, and nothing changes.
    """

    SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")

    def __init__(self) -> None:
        self.depth = 0
        self.pending = False
        self.saved: Dict[int, Any] = {}

    def _handle(self, signum: int, frame: Any) -> None:
        if self.depth:
            self.pending = True
        else:
            raise KeyboardInterrupt

    def __enter__(self) -> "_Interrupts":
        if threading.current_thread() is threading.main_thread():
            for name in self.SIGNALS:
                signum = getattr(signal, name, None)
                if signum is None:
                    continue
                previous = signal.getsignal(signum)
                if previous in (signal.SIG_IGN, None):
                    continue
                self.saved[signum] = previous
                signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc: Any) -> None:
        for signum, previous in self.saved.items():
            signal.signal(signum, previous)

    def ends(self, stream: Any) -> "_EndedBySignal":
        """`stream` as an input that a signal ends (see _EndedBySignal); use it inside held()."""
        return _EndedBySignal(stream, self)

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        self.depth += 1
        try:
            yield
        finally:
            self.depth -= 1
        if self.pending and not self.depth:
            self.pending = False
            raise KeyboardInterrupt


class _EndedBySignal:
    """A stream input (standard input, a pipe, a device) whose reads alone take a signal at once.

    Decoded inside ``held()``, everything but its reads waits for the batch
    in hand to be written; a signal in a read (one that waits for a live
    source), or held back before it, ends the input there: the read returns
    b"", so that what was read is decoded and written first, and the
    interruption takes effect when the held block ends.
    """

    def __init__(self, stream: Any, interrupts: _Interrupts) -> None:
        self._stream = stream
        self._interrupts = interrupts
        read1 = getattr(stream, "read1", None)
        self._read_method = read1 if callable(read1) else stream.read
        try:
            self._fd: Optional[int] = stream.fileno()
        except (AttributeError, OSError, ValueError):
            self._fd = None

    def read1(self, size: int = -1) -> bytes:
        interrupts = self._interrupts
        if interrupts.pending:
            return b""
        depth, interrupts.depth = interrupts.depth, 0
        try:
            if self._fd is None:
                # What a non-blocking stream has not got yet is waited for here, where a signal ends the wait.
                return read_chunk(self._read_method, self._stream, size)
            # A stream with a descriptor is waited for apart from its read, where a signal ends the wait
            # with nothing read.  A signal taken as the read itself returned would drop the bytes it read:
            # the read is held.  (Only this wrapper reads the stream, through read1 with chunks of at
            # least a buffered reader's buffer, so no bytes wait in a buffer that the descriptor hides.)
            select.select([self._fd], [], [])
        except KeyboardInterrupt:
            interrupts.pending = True
            return b""
        finally:
            interrupts.depth = depth
        return read_chunk(self._read_method, self._stream, size)

    read = read1


class Sink:
    """The three Parquet files of a directory, open for batches, closed with their footers however the run ends.

    Used as a context manager: the directory is made if missing and the files
    replaced on entry; Ctrl-C and SIGTERM raise KeyboardInterrupt inside the
    block (held back while a batch is written and counted), and on exit the
    files are closed and a KeyboardInterrupt is taken as the end of the run:
    ``written.interrupted`` is set and it goes no further.  A signal from the
    block's end on is held back and counted as one that ended the run.

    A write that fails (a full disk, a limit on the file's size) leaves
    each file readable, with the row groups written whole before it, as
    many as its footer still has room for; the error is raised once the
    files are closed.  `interrupts`, when given, are the caller's, installed
    by it around the block and beyond.  With `joined`, the files are
    zrdump.joined_parquet's, which other processes place parts in (see
    :meth:`targets` and :meth:`add`); `stop` runs before their footers are
    written (those processes stopped).
    """

    def __init__(
        self,
        directory: Union[str, "os.PathLike[str]"],
        interrupts: Optional["_Interrupts"] = None,
        stop: Optional[Callable[[], None]] = None,
        joined: bool = False,
    ) -> None:
        self.directory = directory
        self._stop = stop
        self._joined = joined
        self.written = Written()
        self.entered = False  # the files made: from here on a failure leaves them incomplete
        self._files: Dict[str, Any] = {}
        self._owned = interrupts is None
        self._interrupts = _Interrupts() if interrupts is None else interrupts

    def __enter__(self) -> "Sink":
        from .joined_parquet import JoinedFile

        os.makedirs(self.directory, exist_ok=True)
        interrupts = self._interrupts
        if self._owned:
            interrupts.__enter__()
        # A signal while the files are made is held back, taken at the end of the block's first write
        # (or as the block ends): the files are made whole, and closed with their footers.
        interrupts.depth += 1
        try:
            for name in TABLES:
                path = os.path.join(self.directory, f"{name}.parquet")
                self._files[name] = JoinedFile(path) if self._joined else _WrittenFile(path, name)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        interrupts.depth -= 1
        self.entered = True
        return self

    @property
    def interrupts(self) -> _Interrupts:
        """How signals reach the block: at once, or held back while a batch is written."""
        return self._interrupts

    @property
    def targets(self) -> Tuple[Any, ...]:
        """The output files as other processes open them (zrdump.joined_parquet.opened)."""
        return tuple(file.target for file in self._files.values())

    def write(self, file: str, batch: Batch) -> None:
        """One batch's rows, with `file` in their first column."""
        with self._interrupts.held():
            if self._joined:
                self.add(
                    tuple(
                        placed_batch(self._files[name].fileno(), name, file, table) if table.num_rows else None
                        for name, table in zip(TABLES, batch)
                    )
                )
                return
            for name, table in zip(TABLES, batch):
                if table.num_rows:
                    self.written.rows[name] += self._files[name].write(encoded(name, file, table))

    def add(self, placed: Tuple[Any, ...]) -> None:
        """Rows placed in the files (a zrdump.joined_parquet.Placed a table, or None), listed and counted."""
        with self._interrupts.held():
            for name, part in zip(TABLES, placed):
                if part is not None:
                    self.written.rows[name] += self._files[name].add(part)

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        interrupts = self._interrupts
        interrupted = exc_type is not None and issubclass(exc_type, KeyboardInterrupt)
        # The run is ending: a signal from here on is held back, for good (what the caller does after the
        # block, with the interrupts it installed, included).
        interrupts.depth += 1
        try:
            try:
                if self._stop is not None:
                    self._stop()
            finally:
                self._close_files()
        finally:
            # Also when a footer could not be written: the run was still ended by the signal.
            self.written.interrupted = self.written.interrupted or interrupted or interrupts.pending
            if self._owned:
                interrupts.__exit__(None, None, None)
        return interrupted

    def _close_files(self) -> None:
        """Every file closed with its footer, its rows counted as the footer lists them; the first error
        raised after all are closed."""
        error: Optional[BaseException] = None
        for file in self._files.values():
            file.give_back()
        for name, file in self._files.items():
            try:
                file.close(lambda: empty_file(name))  # noqa: B023 (called at once)
            except Exception as exc:
                error = error or exc
            self.written.rows[name] = file.rows
        if error is not None:
            raise error


class _Output:
    """The file that one table's ParquetWriter writes into, in which a write that fails is recorded, not raised.

    pyarrow's writer cannot be closed once a write of its has raised.  Here
    the bytes of a failed write and of those after it are counted but
    dropped, so that the writer goes on, its offsets right, to the end of
    the row group and, as it closes, writes its footer; what it writes as
    it closes is kept (:meth:`closing`), for the file to be written again
    from the last row group whole (zrdump.joined_parquet.salvage).
    """

    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0), 0o666)
        self.position = 0  # as the writer counts
        self.failure: Optional[OSError] = None
        self.durable = 0  # the bytes in the file when a write failed
        self.closed = False
        self.footer_start = 0
        self.tail: Optional[bytearray] = None

    def writable(self) -> bool:
        return True

    def tell(self) -> int:
        return self.position

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        size = len(view)
        if self.tail is None and self.failure is None:
            with contextlib.suppress(OSError):  # taken again below, where it is recorded
                written = os.write(self.fd, view)
                self.position += written
                if written == size:
                    return size
                view = view[written:]
        if self.tail is not None:
            self.tail += view
        while self.failure is None and view:
            try:
                written = os.write(self.fd, view)
            except OSError as exc:
                self.failure, self.durable = exc, self.position
                break
            view = view[written:]
            self.position += written
        self.position += len(view)
        return size

    def closing(self) -> None:
        """From here on the writer's footer: kept."""
        self.footer_start = self.position
        self.tail = bytearray()

    def flush(self) -> None:
        pass

    def close(self) -> None:
        self.closed = True


_BUFFER_SIZE = 1 << 20


class _WrittenFile:
    """One table's file, written by pyarrow's ParquetWriter through an _Output; `rows`: those it holds."""

    def __init__(self, path: str, table: str) -> None:
        self._output = _Output(path)
        try:
            # The writer's many small writes (page headers) joined, so that few reach Python.
            self._stream = pa.BufferedOutputStream(pa.PythonFile(self._output, mode="w"), _BUFFER_SIZE)
            self._writer = writer(self._stream, table)
        except BaseException:
            os.close(self._output.fd)
            raise
        self.rows = 0
        self._whole = 0  # the bytes of the file up to the end of the last row group counted

    def write(self, batch: pa.RecordBatch) -> int:
        """An :func:`encoded` batch as a row group; its rows, or the OSError of a write that failed."""
        self._writer.write_batch(batch)
        self._stream.flush()  # the row group in the file, or its failure known, before it is counted
        if self._output.failure is not None:
            raise self._output.failure
        self._whole = self._output.position
        rows: int = batch.num_rows
        self.rows += rows
        return rows

    def give_back(self) -> None:
        """After a failed write, the bytes past the row groups counted cut off, before any file of the run
        writes its footer: on a full disk that the files share, that is room for the footers."""
        output = self._output
        if output.failure is not None and output.durable > self._whole:
            with contextlib.suppress(OSError):
                os.ftruncate(output.fd, self._whole)
                output.durable = self._whole

    def close(self, empty: Any = None) -> None:
        """The footer written and the file closed; after a failed write, the file cut back to the row
        groups written whole before it, as many as the footer has room for, and the error raised."""
        from .joined_parquet import salvage

        output = self._output
        try:
            self._stream.flush()
            output.closing()
            self._writer.close()
            self._stream.close()  # its footer, buffered, written
            if output.failure is not None:
                self.rows = salvage(output.fd, bytes(output.tail or b""), output.footer_start, output.durable)
        finally:
            os.close(output.fd)
        if output.failure is not None:
            raise output.failure


def placed_batch(fd: int, table: str, file: str, batch: pa.RecordBatch) -> Any:
    """One table's record batch written as one row group in the joined file open at `fd`, placed at its
    end (zrdump.joined_parquet.place): the Placed to list."""
    from .joined_parquet import place

    stream = pa.BufferOutputStream()
    with writer(stream, table) as table_writer:
        table_writer.write_batch(encoded(table, file, batch))
    return place(fd, stream.getvalue())


def empty_file(table: str) -> pa.Buffer:
    """A whole Parquet file of one of the tables with no rows: the footer of an output that no row reached."""
    stream = pa.BufferOutputStream()
    writer(stream, table).close()
    return stream.getvalue()


def decoded(source: Source, format: str, packets_per_batch: int = 65536) -> Iterator[Batch]:
    """The batches of one capture."""
    return iter_batches(source, format=format, packets_per_batch=packets_per_batch)


def write(
    directory: Union[str, "os.PathLike[str]"],
    sources: Iterable[Union[str, "os.PathLike[str]", Tuple[str, Source]]],
    *,
    format: str = "auto",
    packets_per_batch: int = 65536,
    src: Optional[Collection[int]] = None,
    addr: Optional[Collection[int]] = None,
    jobs: int = 1,
) -> Written:
    """Decode `sources` into the three Parquet files of `directory` (made if missing; files replaced).

    `sources` are paths, or (name, source) pairs whose name fills the ``file``
    column; with `jobs` > 1 each capture file is decoded and encoded by that
    many processes, as ``zrdump --parquet --jobs`` does (the other sources
    here).  Ctrl-C or SIGTERM ends the run with the files closed:
    ``interrupted`` is then set and the KeyboardInterrupt is not raised again.
    """
    if not isinstance(jobs, int) or jobs < 1:
        raise ValueError("jobs must be a positive number of processes")
    known_format(format)
    if jobs > 1:
        from .to_parquet import write_in_processes

        return write_in_processes(directory, sources, format, packets_per_batch, src, addr, jobs)
    with Sink(directory) as sink:
        for item in sources:
            label, source = (os.fspath(item), item) if isinstance(item, (str, os.PathLike)) else item
            for batch in decoded(source, format, packets_per_batch):
                if src is not None or addr is not None:
                    batch = filtered(batch, src, addr)
                sink.write(str(label), batch)
    return sink.written
