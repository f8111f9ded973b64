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
import contextlib
import importlib.util
import itertools
import os
import signal
import stat
import sys
import threading
from typing import (
    TYPE_CHECKING,
    Any,
    Collection,
    Deque,
    Iterable,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    TextIO,
    Tuple,
    Union,
)

if TYPE_CHECKING:
    from .parquet import Written

PARQUET_HINT = 'pyarrow is not installed: pip install pyarrow (from a clone of zr_packets: pip install ".[columns]")'

EXIT_OK, EXIT_PROBLEM, EXIT_USAGE = 0, 1, 2
# After the words of a failed write: what the files hold then.
INCOMPLETE = "; the output is incomplete: the files hold the rows written before"


def _incomplete(directory: str) -> str:
    """What the output files hold after a failed write: the rows written before, but where not even a
    footer had room (a disk full from the start), a file left empty, which is said."""
    from .joined_parquet import MAGIC
    from .parquet import TABLES

    unclosed = []
    for table in TABLES:
        path = os.path.join(directory, f"{table}.parquet")
        try:
            with open(path, "rb") as file:
                head = file.read(len(MAGIC))
                size = file.seek(0, os.SEEK_END)
                file.seek(max(0, size - len(MAGIC)))
                tail = file.read()
        except OSError:
            head = tail = b""
        if head != MAGIC or tail != MAGIC or size < 3 * len(MAGIC):
            unclosed.append(f"{table}.parquet")
    if not unclosed:
        return INCOMPLETE
    said = f"; the output is incomplete: no room was left for a footer in {', '.join(unclosed)}"
    return said + ("; the other files hold the rows written before" if len(unclosed) < len(TABLES) else "")


def run(args: argparse.Namespace, out: TextIO, err: TextIO, stdin: Optional[Any] = None) -> int:
    no_pyarrow = f"zrdump: --parquet needs pyarrow. {PARQUET_HINT}\n"
    if importlib.util.find_spec("pyarrow") is None:  # before any worker starts
        err.write(no_pyarrow)
        return EXIT_USAGE
    from .cli import reader_gone, running_alone

    if running_alone:
        # Before pyarrow loads, here and in the workers' fork server.
        from . import _unneeded_modules  # noqa: F401
    jobs = args.jobs or 1
    try:
        workers = _Workers(jobs, alone=running_alone) if jobs > 1 else None
    except OSError as refused:  # the pool's semaphores or pipe (a file-size limit, /dev/shm full, no descriptors)
        reason = refused.strerror if refused.errno else "the system gave no reason"
        err.write(f"zrdump: cannot start the worker processes of --jobs: {reason}\n")
        return EXIT_USAGE
    broken = (workers.broken,) if workers is not None else ()  # what the pool raises when a worker ended abruptly
    try:
        # The workers start before the parent's own imports, which they overlap.
        try:
            with _one_blas_thread():
                from . import parquet
        except ImportError:
            err.write(no_pyarrow)
            return EXIT_USAGE
        progress = _Progress()
        interrupts = parquet._Interrupts()
        # Installed from before the files are made to the last line of --stats: once the sink has closed
        # the files, a signal is held back, so that the workers' shutdown, the footers and --stats are
        # written whole whenever it comes.
        with interrupts:
            sink = (
                parquet.Sink(args.parquet, interrupts)
                if workers is None
                else _JoinedSink(args.parquet, workers, interrupts)
            )
            try:
                with sink:
                    _decode_into(sink, args, err, stdin, progress, workers)
            except (OSError, _WriteFailed) as failure:
                exc = failure.args[0] if isinstance(failure, _WriteFailed) else failure
                # Once made, each file is closed readable, with the row groups written whole before the
                # failure (as many as its footer had room for).
                words = f"{getattr(exc, 'strerror', None) or exc}{_incomplete(args.parquet) if sink.entered else ''}"
                err.write(f"zrdump: cannot write to {args.parquet!r}: {words}\n")
                progress.status = EXIT_USAGE
            except broken:
                # the files are closed, with what was written before
                err.write("zrdump: a worker process of --jobs ended abruptly (out of memory?); the run stopped\n")
                progress.status = EXIT_USAGE
            workers = None  # stopped by the sink before its footers, with signals held back
            sink.written.interrupted = sink.written.interrupted or interrupts.pending
            if args.stats and sink.entered:
                try:
                    _write_stats(out, args.parquet, sink.written)
                except BrokenPipeError:
                    # The reader of the summary went away (``zrdump --parquet DIR --stats FILE | head -1``):
                    # the files are whole, and the status says what they hold.
                    reader_gone(out)
    finally:
        if workers is not None:  # the run ended before the sink took them
            workers.close()
    return progress.status


def _write_stats(out: TextIO, directory: str, written: "Written") -> None:
    """--stats: the rows each file holds, and whether a signal ended the run."""
    lines = [f"{table} rows written to {os.path.join(directory, table + '.parquet')}: {rows}"
             for table, rows in written.rows.items()]  # fmt: skip
    if written.interrupted:
        lines.append("interrupted: the run was ended by a signal")
    out.write("\n".join(lines) + "\n")
    out.flush()


@contextlib.contextmanager
def _one_blas_thread() -> Iterator[None]:
    """numpy, which pyarrow imports, loaded with one OpenBLAS thread where the environment names no
    number: its threads, one per core, spin as it loads (0.1 s of the run and a second of CPU on 15
    cores), and nothing here multiplies matrices.  The environment is left as it was."""
    name = "OPENBLAS_NUM_THREADS"
    given = name in os.environ
    if not given:
        os.environ[name] = "1"
    try:
        yield
    finally:
        if not given:
            os.environ.pop(name, None)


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
                        # Signals held: what the workers have under way is finished and listed.
                        held.enter_context(sink.interrupts.held())
                        items = workers.parts(
                            path, fmt, sink.targets, sink.interrupts, strict=args.strict, src=args.src, addr=args.addr
                        )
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

    def report(problems: List[Tuple[int, str]]) -> None:
        if problems:
            progress.status = max(progress.status, EXIT_PROBLEM)
            err.write("".join(f"{name}{where}{p}: {m}\n" for p, m in problems))

    stopped = False
    for item in items:
        rows = sum(sink.written.rows.values())
        problems: List[Tuple[int, str]] = []
        try:
            if isinstance(item, _Part):
                problems, stopped = item.problems, item.stopped
                sink.append(item)
            else:
                if item.problems.num_rows and args.strict:
                    item = _before_first_problem(item, Batch)
                    stopped = True
                problems = _problems_of(item)
                sink.write(name, _kept(item, args.src, args.addr))
        except OSError as exc:
            raise _WriteFailed(exc) from exc  # the output's failure, not this input's
        except KeyboardInterrupt:
            # A signal held back while the rows were written is taken as the write ends: they are in
            # the files, and their problems are said, as for the rows before.
            if sum(sink.written.rows.values()) > rows:
                report(problems)
            raise
        report(problems)
        if stopped:
            break
    return stopped


class _WriteFailed(Exception):
    """A write to the output directory failed (a full disk, a file-size limit): the run ends there.

    Its argument is the OSError, which a worker's failure brings along to the parent.
    """


def _kept(batch: Any, src: Optional[Collection[int]], addr: Optional[Collection[int]]) -> Any:
    """The rows that --src and --addr keep, as zrdump's other outputs keep them (problems all)."""
    if src is None and addr is None:
        return batch
    from . import parquet

    return parquet.filtered(batch, src, addr)


def _problems_of(batch: Any) -> List[Tuple[int, str]]:
    return list(zip(batch.problems.column("position").to_pylist(), batch.problems.column("message").to_pylist()))


class _Part(NamedTuple):
    """A part of a capture placed in the output files: a zrdump.joined_parquet.Placed per table, the
    problems met, whether --strict stopped; for a span of a binary file, where its rows start and
    where the next span's start (None: not known, --strict having stopped)."""

    placed: Tuple[Any, ...]
    problems: List[Tuple[int, str]]
    stopped: bool
    first: Optional[int] = None
    end: Optional[int] = None


def _encoded(
    outputs: Sequence[int],
    name: str,
    batches: Iterable[Any],
    strict: bool,
    src: Optional[Collection[int]] = None,
    addr: Optional[Collection[int]] = None,
) -> _Part:
    """Batches as a _Part: encoded as a run of --jobs 1 encodes them (a row group per batch and table),
    a Parquet file in memory per table, then placed in the output files open at `outputs`; --strict ends
    it at the first problem, with the rows before it; --src and --addr keep what they keep."""
    import pyarrow as pa  # type: ignore[import-untyped, import-not-found, unused-ignore]

    from . import parquet
    from .columns import Batch
    from .joined_parquet import place

    problems: List[Tuple[int, str]] = []
    stopped = False
    rows = dict.fromkeys(parquet.TABLES, 0)
    streams = [pa.BufferOutputStream() for _ in parquet.TABLES]
    writers = {table: parquet.writer(stream, table) for table, stream in zip(parquet.TABLES, streams)}
    try:
        for batch in _read(batches):
            if batch.problems.num_rows and strict:
                batch = _before_first_problem(batch, Batch)
                stopped = True
            parquet.write_batch(writers, name, _kept(batch, src, addr), rows)
            problems.extend(_problems_of(batch))
            if stopped:
                break
    except _ReadFailed as failure:
        raise failure.args[0] from None
    finally:
        for writer in writers.values():
            writer.close()
    try:
        placed = tuple(place(fd, stream.getvalue()) for fd, stream in zip(outputs, streams))
    except OSError as exc:
        raise _WriteFailed(exc) from exc
    return _Part(placed, problems, stopped)


class _ReadFailed(Exception):
    """Reading the input failed (its OSError the argument), told apart from a failure to write the part."""


def _read(batches: Iterable[Any]) -> Iterator[Any]:
    try:
        yield from batches
    except OSError as exc:
        raise _ReadFailed(exc) from exc


def _encode_piece(
    piece: Any,
    name: str,
    strict: bool,
    src: Optional[Collection[int]],
    addr: Optional[Collection[int]],
    targets: Any,
    packets_per_batch: int,
) -> _Part:
    """In a worker: one partition or span of a capture file decoded, encoded and placed in the output files."""
    from .joined_parquet import opened
    from .partitions import Span, SpanDecoding, batches_of

    outputs = [opened(target) for target in targets]
    if not isinstance(piece, Span):
        return _encoded(outputs, name, batches_of(piece, packets_per_batch), strict, src, addr)
    decoding = SpanDecoding(piece, packets_per_batch)
    part = _encoded(outputs, name, decoding.batches(), strict, src, addr)
    return part._replace(first=decoding.first, end=decoding.end)


def _worker_start(parent: Any, inherited: Any = None) -> None:
    """A worker's start; `parent`, the end of a pipe whose other end the run's parent alone holds
    (`inherited`: that other end, as a worker forked from the parent itself has it too)."""
    if inherited is not None:
        inherited.close()
        # What a fork server would have imported, here in each worker, as the parent imports it too.
        from . import _fork_server  # noqa: F401
    # The pool's queues never end for a worker whose parent is gone (SIGKILL):
    # a worker leaves when the pipe does, and the fork server when they all have.
    threading.Thread(target=_leave_with, args=(parent,), name="zrdump-parent-watch", daemon=True).start()
    # Ctrl-C reaches the whole process group: the parent alone ends the run.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # One thread of numerical work each (numpy comes with pyarrow): the
    # workers are as many as the cores they are given.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    # A worker has sent all it made when it is told to stop: it leaves
    # without taking its modules down one by one (a third of a second that
    # the parent would wait for).
    atexit.register(os._exit, 0)


def _leave_with(parent: Any) -> None:
    try:
        parent.recv_bytes()  # nothing is sent: this returns when the parent's end is closed
    except (EOFError, OSError):
        pass
    os._exit(1)


def _ready() -> None:
    """A task that starts a worker."""


def _forks_safely() -> bool:
    """Whether this process runs one thread (as /proc tells), so that the workers can be forked from it."""
    try:
        return len(os.listdir("/proc/self/task")) == 1
    except OSError:
        return False


# The spans of a binary file: whole MiB, at most LARGEST_SPAN.
SPAN_UNIT = 1 << 20
LARGEST_SPAN = 32 << 20


def _span_bounds(size: int, jobs: int) -> Iterator[Tuple[int, int]]:
    """Where the spans of a binary file of `size` bytes start and stop, for `jobs` workers.

    Each is a `jobs`-th of what the spans before it left (in whole MiB, at
    least one, at most LARGEST_SPAN): large while much is left, so that what
    a part costs beside its rows (its writers and footers, the framing that
    finds its first frame) counts little, and its row groups are whole
    batches, smaller towards the end, so that the workers finish close
    together (guided self-scheduling).
    """
    at = 0
    while at < size:
        step = min(LARGEST_SPAN, max(SPAN_UNIT, (size - at) // jobs // SPAN_UNIT * SPAN_UNIT))
        yield at, min(at + step, size)
        at += step


class _Workers:
    """Worker processes that decode and encode the partitions of capture files and place them in the output files.

    They are forked from multiprocessing's fork server, which imports
    pyarrow and the Parquet writing once (zrdump._fork_server) while the
    parent reads its own modules, so that each worker starts in
    milliseconds; where there is no fork server, they are
    spawned, each importing them.  A process that runs zrdump alone
    (`alone`: the command) forks the workers itself, at once, while it runs
    one thread and is small (a fork copies its page tables), and each
    imports what the fork server would while the parent imports it too:
    they start sooner than a fork server would be ready (its interpreter,
    multiprocessing and zrdump imported again, then pyarrow).  A worker
    writes each part's column chunks straight into the output files
    (zrdump.joined_parquet) and sends back their row groups, which the
    parent lists in the order of the file.
    """

    def __init__(self, jobs: int, alone: bool = False) -> None:
        # Imported here: a run of one process needs neither.
        import concurrent.futures
        import multiprocessing

        self.jobs = jobs
        self.broken = concurrent.futures.BrokenExecutor
        context: Any
        methods = multiprocessing.get_all_start_methods()
        forked = alone and "fork" in methods and _forks_safely()
        if forked:
            # All forked now, with the pool's first task, before the pool's own thread starts.
            context = multiprocessing.get_context("fork")
            start = self._start_all
        elif "forkserver" in methods:
            from multiprocessing import forkserver

            context = multiprocessing.get_context("forkserver")
            # The fork server of a process that runs zrdump alone serves nothing but its workers: numpy
            # and cloudpickle are left out there too.  Another program's may serve that program as well.
            preload = ["zrdump._fork_server"]
            context.set_forkserver_preload(["zrdump._unneeded_modules", *preload] if alone else preload)
            start = forkserver.ensure_running
        else:
            # spawn: the parent runs threads (pyarrow's, the executor's), which a fork would not copy
            context = multiprocessing.get_context("spawn")
            start = self._start_all
        # Each worker watches the reading end; the writing end is the parent's alone (a forked worker
        # closes its copy) and closes as it ends, however it ends.
        self._watched, self._alive = context.Pipe(duplex=False)
        ends = (self._watched, self._alive) if forked else (self._watched,)
        self.pool = concurrent.futures.ProcessPoolExecutor(
            jobs, mp_context=context, initializer=_worker_start, initargs=ends
        )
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

    def parts(
        self,
        path: str,
        fmt: str,
        targets: Any,
        interrupts: Any,
        *,
        name: Optional[str] = None,
        strict: bool = False,
        src: Optional[Collection[int]] = None,
        addr: Optional[Collection[int]] = None,
        packets_per_batch: int = 65536,
    ) -> Iterator[_Part]:
        """The parts of one capture file, in the order of the file, a few partitions a worker under way.

        A binary file is cut into spans that find their own first frames
        (zrdump.partitions.Span): a part whose first row is not where the
        part before it ends is dropped and its span decoded again from
        there, so that the rows are those of one sequential read.  Hex lines
        are cut at line ends by a first pass here, each partition handed out
        as soon as it is found.  Used with `interrupts` held: a signal held
        back stops the handing out, and the parts already under way are
        waited for and handed on in order, up to the first that had not
        started.  The rows' ``file`` is `name` (the path if None).
        """
        from .partitions import Span, iter_pieces

        label = path if name is None else name
        task = (label, strict, src, addr, targets, packets_per_batch)
        size = os.path.getsize(path)
        todo: Iterator[Any]
        if fmt == "binary":
            todo = (Span(path, at, stop, at == 0) for at, stop in _span_bounds(size, self.jobs))
        else:
            # Partitions small enough that the last ones end close together, none
            # so small that what each costs beside its rows would count.
            todo = iter_pieces(path, min(max(1 << 20, size // (8 * self.jobs) + 1), 8 << 20), fmt)
        pending: Deque[Tuple[Any, Any]] = collections.deque()

        def handed(piece: Any) -> Tuple[Any, Any]:
            return self.pool.submit(_encode_piece, piece, *task), piece

        stopping = False
        expected = 0  # where the rows of the next span start
        try:
            for piece in itertools.islice(todo, 3 * self.jobs):
                pending.append(handed(piece))
            while pending:
                future, piece = pending.popleft()
                if future.cancelled():
                    break
                part = future.result()
                if not stopping and interrupts.pending:
                    stopping = True
                    for later, _ in pending:
                        later.cancel()  # those a worker has taken go on
                if part.first is not None and part.first >= piece.stop and expected >= piece.stop:
                    pass  # no item starts in the span, nor do the frames before it end there: no rows
                elif part.first is not None and part.first != expected:
                    # Its first frame was a guess that the frames before it do not pass through.
                    if stopping:
                        break
                    pending.appendleft(handed(piece._replace(start=expected, exact=True)))
                    continue
                elif part.end is not None:
                    expected = part.end
                if not stopping:
                    following = next(todo, None)
                    if following is not None:
                        pending.append(handed(following))
                yield part
        finally:
            for future, _ in pending:
                future.cancel()

    def close(self) -> None:
        """The workers stopped, those at work once their part is placed."""
        self.pool.shutdown(wait=True, cancel_futures=True)
        # After them: a worker leaves when the parent's end closes.
        self._alive.close()
        self._watched.close()


class _JoinedSink:
    """parquet.Sink's three files, in which the workers place the parts they encode (zrdump.joined_parquet).

    Batches decoded here (standard input) are encoded and placed here, as
    parquet.Sink places them.  Signals are taken as parquet.Sink takes them,
    the footers written however the run ends, once the workers have stopped.
    """

    def __init__(self, directory: str, workers: _Workers, interrupts: Any = None) -> None:
        from . import parquet

        self._sink = parquet.Sink(directory, interrupts, stop=workers.close, joined=True)

        self.written: "Written" = self._sink.written
        self.interrupts = self._sink.interrupts
        self.write = self._sink.write

    @property
    def entered(self) -> bool:
        return self._sink.entered

    @property
    def targets(self) -> Tuple[Any, ...]:
        return self._sink.targets

    def __enter__(self) -> "_JoinedSink":
        self._sink.__enter__()
        return self

    def __exit__(self, *exc: Any) -> bool:
        return self._sink.__exit__(*exc)

    def append(self, part: _Part) -> None:
        self._sink.add(part.placed)


def write_in_processes(
    directory: Union[str, "os.PathLike[str]"],
    sources: Iterable[Any],
    format: str,
    packets_per_batch: int,
    src: Optional[Collection[int]],
    addr: Optional[Collection[int]],
    jobs: int,
) -> "Written":
    """zrdump.parquet.write with `jobs` > 1: each capture file decoded by the workers of ``--jobs``, in
    spans or partitions, and placed in the files; any other source decoded here."""
    from . import parquet
    from .partitions import _format_of

    workers = _Workers(jobs)
    try:
        with _JoinedSink(os.fspath(directory), workers) as sink:
            for item in sources:
                label, source = (os.fspath(item), item) if isinstance(item, (str, os.PathLike)) else item
                if isinstance(source, (str, os.PathLike)) and stat.S_ISREG(os.stat(source).st_mode):
                    path = os.fspath(source)
                    with sink.interrupts.held():
                        for part in workers.parts(
                            path,
                            _format_of(path, format),
                            sink.targets,
                            sink.interrupts,
                            name=str(label),
                            src=src,
                            addr=addr,
                            packets_per_batch=packets_per_batch,
                        ):
                            sink.append(part)
                    continue
                for batch in parquet.decoded(source, format, packets_per_batch):
                    sink.write(str(label), _kept(batch, src, addr))
    except _WriteFailed as failure:
        raise failure.args[0] from None
    finally:
        workers.close()
    return sink.written


class _Chunks:
    """Chunks already read, as a stream again."""

    def __init__(self, chunks: Any) -> None:
        self.chunks = chunks

    def read(self, size: int) -> bytes:
        return bytes(next(self.chunks, b""))
