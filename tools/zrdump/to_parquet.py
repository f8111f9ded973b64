"""``zrdump --parquet DIR``: the inputs decoded into DIR's three Parquet files.

Problems go to standard error as zrdump's other outputs report them
(``NAME@OFFSET: words`` for binary input, ``NAME:LINE: words`` for hex
lines) and set exit status 1; an input that cannot be read is named and sets
2; ``--strict`` stops at the first problem, with the rows before it written.
Ctrl-C and SIGTERM end the run with the files closed and readable.
"""

import argparse
import atexit
import collections
import concurrent.futures
import contextlib
import importlib.util
import itertools
import multiprocessing
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
from typing import Any, Deque, Dict, Iterable, Iterator, List, NamedTuple, Optional, TextIO, Tuple

PARQUET_HINT = 'pyarrow is not installed: pip install pyarrow (from a clone of zr_packets: pip install ".[columns]")'

EXIT_OK, EXIT_PROBLEM, EXIT_USAGE = 0, 1, 2


def run(args: argparse.Namespace, out: TextIO, err: TextIO, stdin: Optional[Any] = None) -> int:
    no_pyarrow = f"zrdump: --parquet needs pyarrow. {PARQUET_HINT}\n"
    if importlib.util.find_spec("pyarrow") is None:  # before any worker starts
        err.write(no_pyarrow)
        return EXIT_USAGE
    jobs = args.jobs or 1
    workers = _Workers(jobs, args.parquet) if jobs > 1 else None
    try:
        # The workers start before the parent's own imports, which they overlap.
        try:
            from . import parquet
        except ImportError:
            err.write(no_pyarrow)
            return EXIT_USAGE
        progress = _Progress()
        try:
            with parquet.Sink(args.parquet) if workers is None else _JoinedSink(args.parquet, workers) as sink:
                _decode_into(sink, args, err, stdin, progress, workers)
        except (OSError, _WriteFailed) as failure:
            exc = failure.args[0] if isinstance(failure, _WriteFailed) else failure
            err.write(f"zrdump: cannot write to {args.parquet!r}: {getattr(exc, 'strerror', None) or exc}\n")
            return EXIT_USAGE
        except concurrent.futures.BrokenExecutor:
            # the files are closed, with what was written before
            err.write("zrdump: a worker process of --jobs ended abruptly (out of memory?); the run stopped\n")
            return EXIT_USAGE
    finally:
        if workers is not None:
            workers.close()
    written = sink.written
    if args.stats:
        lines = [f"{table} rows written to {os.path.join(args.parquet, table + '.parquet')}: {written.rows[table]}"
                 for table in parquet.TABLES]  # fmt: skip
        if written.interrupted:
            lines.append("interrupted: the run was ended by a signal")
        out.write("\n".join(lines) + "\n")
        out.flush()
    return progress.status


class _Progress:
    status = EXIT_OK


def _before_first_problem(batch: Any, batch_type: Any) -> Any:
    """The rows of a batch up to its first problem, and that problem: what --strict writes before it stops."""
    first = batch.problems.column("position")[0].as_py()
    import pyarrow.compute as pc  # type: ignore[import-untyped, import-not-found, unused-ignore]

    return batch_type(
        batch.packets.filter(pc.less(batch.packets.column("position"), first)),
        batch.reports.filter(pc.less(batch.reports.column("position"), first)),
        batch.problems.slice(0, 1),
    )


def _decode_into(
    sink: Any,
    args: argparse.Namespace,
    err: TextIO,
    stdin: Any,
    progress: "_Progress",
    workers: Optional["_Workers"],
) -> None:
    """Every input into the sink; a signal ends it with a KeyboardInterrupt, which the sink takes."""
    from . import parquet
    from .cli import looks_binary, other_format_words
    from .columns import SNIFF_SIZE, FormatMismatch, chunks_of, sniffed

    stopped = False
    for path in args.files:
        if stopped:
            break
        name = "<stdin>" if path == "-" else path
        opened = None
        # A stream is decoded with signals held but in its reads; a file as it goes.
        held = contextlib.ExitStack()
        try:
            with held:
                if path == "-" or not stat.S_ISREG(os.stat(path).st_mode):
                    # Standard input, a pipe or a device: read once, as a stream
                    # (its size says nothing, and what a look at its start read
                    # would be gone).
                    stream = (stdin if stdin is not None else sys.stdin.buffer) if path == "-" else open(path, "rb")
                    opened = None if path == "-" else stream
                    held.enter_context(sink.interrupts.held())
                    stream = sink.interrupts.ends(stream)
                    fmt = args.format
                    if fmt == "auto":
                        head, chunks = sniffed(chunks_of(stream))
                        fmt = "binary" if looks_binary(head) else "hex"
                        stream = _Chunks(chunks)
                    items: Iterator[Any] = parquet.decoded(stream, fmt)
                else:
                    fmt = args.format
                    if fmt == "auto":
                        with open(path, "rb") as probe:
                            fmt = "binary" if looks_binary(probe.read(SNIFF_SIZE)) else "hex"
                    if workers is None:
                        items = parquet.decoded(path, fmt)
                    else:
                        items = workers.parts(path, fmt, args.strict, args.src, args.addr)
                where = "@" if fmt == "binary" else ":"
                stopped = _write_items(sink, items, name, where, args, err, progress)
        except FormatMismatch as exc:
            progress.status = EXIT_USAGE
            err.write(
                f"zrdump: {name!r} {other_format_words(exc.other)}: skipped; "
                f"read it with --format {exc.other} (or --format auto)\n"
            )
            if args.strict:
                break
        except OSError as exc:
            progress.status = EXIT_USAGE
            err.write(f"zrdump: cannot read {name!r}: {exc.strerror or exc}\n")
            if args.strict:
                break
        finally:
            if opened is not None:
                opened.close()


def _write_items(
    sink: Any, items: Iterable[Any], name: str, where: str, args: argparse.Namespace, err: TextIO, progress: "_Progress"
) -> bool:
    """One input's batches or parts into the sink, its problems reported; whether --strict stopped there."""
    from .columns import Batch

    stopped = False
    for item in items:
        try:
            if isinstance(item, _Part):
                sink.append(item)
                problems, stopped = item.problems, item.stopped
            else:
                if item.problems.num_rows and args.strict:
                    item = _before_first_problem(item, Batch)
                    stopped = True
                sink.write(name, _kept(item, args.src, args.addr))
                problems = _problems_of(item)
        except OSError as exc:
            raise _WriteFailed(exc) from exc  # the output's failure, not this input's
        if problems:
            progress.status = max(progress.status, EXIT_PROBLEM)
            err.write("".join(f"{name}{where}{p}: {m}\n" for p, m in problems))
        if stopped:
            break
    return stopped


class _WriteFailed(Exception):
    """A write to the output directory failed (a full disk, a file-size limit): the run ends there.

    Its argument is the OSError, which a worker's failure brings along to the parent.
    """


def _kept(batch: Any, src: Optional[List[int]], addr: Optional[List[int]]) -> Any:
    """The rows that --src and --addr keep, as zrdump's other outputs keep them (problems all)."""
    if src is None and addr is None:
        return batch
    from . import parquet

    return parquet.filtered(batch, src, addr)


def _problems_of(batch: Any) -> List[Tuple[int, str]]:
    return list(zip(batch.problems.column("position").to_pylist(), batch.problems.column("message").to_pylist()))


class _Part(NamedTuple):
    """A part of a capture as Parquet: the three files of a directory, the problems met, whether --strict stopped."""

    files: Tuple[Any, ...]  # a zrdump.joined_parquet.Part per table
    problems: List[Tuple[int, str]]
    stopped: bool
    where: str  # the directory, removed once the files are joined


def _encoded(
    where: str,
    name: str,
    batches: Iterable[Any],
    strict: bool,
    src: Optional[List[int]] = None,
    addr: Optional[List[int]] = None,
) -> _Part:
    """Batches as a _Part in the directory `where`, written by parquet.Sink as a run of --jobs 1 writes
    them (a row group per batch and table); --strict ends it at the first problem, with the rows before
    it; --src and --addr keep what they keep.

    The Sink runs in a thread of its own, so that it leaves the signals to
    what handles them here: in the parent the joined files (which hold them
    while a part is made), in a worker their defaults (SIGTERM ends it, with
    no part that looks whole).
    """
    from . import parquet
    from .columns import Batch
    from .joined_parquet import part_in_file

    problems: List[Tuple[int, str]] = []
    stopped = False

    def encode() -> None:
        nonlocal stopped
        try:
            with parquet.Sink(where) as sink:
                for batch in _read(batches):
                    if batch.problems.num_rows and strict:
                        batch = _before_first_problem(batch, Batch)
                        stopped = True
                    sink.write(name, _kept(batch, src, addr))
                    problems.extend(_problems_of(batch))
                    if stopped:
                        break
        except _ReadFailed as failure:
            raise failure.args[0] from None
        except OSError as exc:
            raise _WriteFailed(exc) from exc

    _in_a_thread(encode)
    files = tuple(part_in_file(os.path.join(where, f"{table}.parquet")) for table in parquet.TABLES)
    return _Part(files, problems, stopped, where)


class _ReadFailed(Exception):
    """Reading the input failed (its OSError the argument), told apart from a failure to write the part."""


def _read(batches: Iterable[Any]) -> Iterator[Any]:
    try:
        yield from batches
    except OSError as exc:
        raise _ReadFailed(exc) from exc


def _in_a_thread(work: Any) -> None:
    """work() in a thread of its own, waited for; what it raises is raised here."""
    failure: List[BaseException] = []

    def target() -> None:
        try:
            work()
        except BaseException as exc:
            failure.append(exc)

    thread = threading.Thread(target=target, name="zrdump-parquet-part")
    thread.start()
    thread.join()
    if failure:
        raise failure[0]


def _encode_piece(
    piece: Any, name: str, strict: bool, src: Optional[List[int]], addr: Optional[List[int]], where: str
) -> _Part:
    """In a worker: one partition of a capture file decoded and encoded into the directory `where`."""
    from .partitions import batches_of

    return _encoded(where, name, batches_of(piece), strict, src, addr)


def _worker_start() -> None:
    # Ctrl-C reaches the whole process group: the parent alone ends the run.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # One thread of numerical work each (numpy comes with pyarrow): the
    # workers are as many as the cores they are given.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    # A worker has sent all it made when it is told to stop: it leaves
    # without taking its modules down one by one (a third of a second that
    # the parent would wait for).
    atexit.register(os._exit, 0)


def _ready() -> None:
    """A task that starts a worker."""


class _Workers:
    """Worker processes that decode and encode the partitions of capture files into a scratch directory.

    They are forked from multiprocessing's fork server, which imports
    pyarrow and the Parquet writing once (zrdump._fork_server) while the
    parent reads its own modules and starts the first pass, so that each
    worker starts in milliseconds; where there is no fork server, they are
    spawned, each importing them.  A worker's parts are files of the
    scratch directory, which the parent joins by the kernel's copy and
    removes; the directory goes when the workers do.
    """

    def __init__(self, jobs: int, directory: str) -> None:
        self.jobs = jobs
        self.directory = directory
        self._scratch: Optional[str] = None
        self._parts = itertools.count()
        context: Any
        if "forkserver" in multiprocessing.get_all_start_methods():
            from multiprocessing import forkserver

            context = multiprocessing.get_context("forkserver")
            context.set_forkserver_preload(["zrdump._fork_server"])
            start = forkserver.ensure_running
        else:
            # spawn: the parent runs threads (pyarrow's, the executor's), which a fork would not copy
            context = multiprocessing.get_context("spawn")
            start = self._start_all
        self.pool = concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context, initializer=_worker_start)
        # The server, or each worker, starts with Ctrl-C ignored, as the workers
        # go on: the parent alone ends the run.
        main = threading.current_thread() is threading.main_thread()
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if main else None
        try:
            start()
        finally:
            if previous is not None:
                signal.signal(signal.SIGINT, previous)

    def _start_all(self) -> None:
        # Each task submitted while none is idle starts a worker.
        for _ in range(self.jobs):
            self.pool.submit(_ready)

    def part_directory(self) -> str:
        """A new directory for a part, in the scratch directory (made in the output directory at the first)."""
        if self._scratch is None:
            self._scratch = tempfile.mkdtemp(prefix=".zrdump-parts-", dir=self.directory)
        return os.path.join(self._scratch, str(next(self._parts)))

    def parts(
        self, path: str, fmt: str, strict: bool, src: Optional[List[int]], addr: Optional[List[int]]
    ) -> Iterator[_Part]:
        """The parts of one capture file, in the order of the file, each handed to a worker as soon as
        the first pass has found it; a few partitions a worker under way."""
        from .partitions import iter_pieces

        # Partitions small enough that the last ones end close together, none
        # so small that what each costs beside its rows would count.
        blocksize = min(max(1 << 20, os.path.getsize(path) // (8 * self.jobs) + 1), 8 << 20)
        todo = iter_pieces(path, blocksize, fmt)
        pending: Deque[Any] = collections.deque()

        def submit(piece: Any) -> None:
            where = self.part_directory()
            pending.append(self.pool.submit(_encode_piece, piece, path, strict, src, addr, where))

        try:
            # Found before the first is handed out: until the fork server is ready, that waits.
            for piece in list(itertools.islice(todo, 3 * self.jobs)):
                submit(piece)
            while pending:
                part = pending.popleft().result()
                following = next(todo, None)
                if following is not None:
                    submit(following)
                yield part
        finally:
            for future in pending:
                future.cancel()

    def close(self) -> None:
        """The workers stopped (those at work once their part is made), then the scratch directory removed."""
        try:
            self.pool.shutdown(wait=True, cancel_futures=True)
        finally:
            if self._scratch is not None:
                shutil.rmtree(self._scratch, ignore_errors=True)


class _JoinedSink:
    """parquet.Sink's three files, joined from parts that the workers encoded (zrdump.joined_parquet).

    Batches decoded here (standard input) are encoded here, a part each.
    Signals are taken as parquet.Sink takes them, the footers written however
    the run ends.
    """

    def __init__(self, directory: str, workers: _Workers) -> None:
        from . import parquet

        self.directory = directory
        self.written = parquet.Written()
        self._workers = workers
        self._files: Dict[str, Any] = {}
        self._interrupts = parquet._Interrupts()

    def __enter__(self) -> "_JoinedSink":
        from . import parquet
        from .joined_parquet import JoinedFile

        os.makedirs(self.directory, exist_ok=True)
        self._interrupts.__enter__()
        try:
            for table in parquet.TABLES:
                self._files[table] = JoinedFile(os.path.join(self.directory, f"{table}.parquet"))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    @property
    def interrupts(self) -> Any:
        return self._interrupts

    def write(self, file: str, batch: Any) -> None:
        # As parquet.Sink.write: a signal takes effect once the batch is in the files and counted.
        with self._interrupts.held():
            self.append(_encoded(self._workers.part_directory(), file, [batch], strict=False))

    def append(self, part: _Part) -> None:
        from . import parquet

        with self._interrupts.held():
            for table, data in zip(parquet.TABLES, part.files):
                self.written.rows[table] += self._files[table].append(data)
            shutil.rmtree(part.where, ignore_errors=True)

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        interrupted = exc_type is not None and issubclass(exc_type, KeyboardInterrupt)
        try:
            try:
                with self._interrupts.held():
                    _close_all(self._files, self._workers)
            except KeyboardInterrupt:
                interrupted = True
        finally:
            self._interrupts.__exit__(None, None, None)
        self.written.interrupted = self.written.interrupted or interrupted
        return interrupted


def _close_all(files: Dict[str, Any], workers: _Workers) -> None:
    """Every file closed with its footer; the first error raised after all are closed."""
    error: Optional[BaseException] = None
    empty: List[_Part] = []

    def empty_part(index: int) -> Any:
        # a file that no part reached gets the footer of an empty one
        if not empty:
            empty.append(_encoded(workers.part_directory(), "", [], strict=False))
        return empty[0].files[index]

    for index, file in enumerate(files.values()):
        try:
            file.close(lambda: empty_part(index))  # noqa: B023 (called at once)
        except Exception as exc:
            error = error or exc
    if error is not None:
        raise error


class _Chunks:
    """Chunks already read, as a stream again."""

    def __init__(self, chunks: Any) -> None:
        self.chunks = chunks

    def read(self, size: int) -> bytes:
        return bytes(next(self.chunks, b""))
