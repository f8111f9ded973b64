"""The zrdump command: decode captures of DW packets, hex text or raw bytes, files or live sources.

Exit status: 0 when everything decoded, 1 when a line or frame was bad (or
garbage was skipped, a frame was cut, or a hex line's length was not its
packet_len), 2 for a usage error or an input that could not be opened or
read.  An interruption (SIGINT, SIGTERM, SIGHUP) keeps the status so far.
"""

import argparse
import atexit
import collections
import errno
import importlib
import os
import queue
import re
import signal
import stat
import sys
import threading
import time
from typing import Any, Callable, Deque, Dict, Iterator, List, Optional, Sequence, TextIO, Tuple, Union

from . import output
from ._render import Tally
from .framing import (
    FRAME_ENTRY,
    HEADER_ONLY_TYPE,
    MAGIC,
    BadFrame,
    CutFrame,
    Garbage,
    PacketError,
    Verdict,
    bad_verdict,
    cut_line_verdict,
    decode,
    decode_header,
    iter_framed,
    length_verdict,
    problem_item,
    read_chunk,
    verdict,
)
from .hexlines import parse_hex
from .output import PlotData, Stats, csv_header, rx_text

EXIT_OK = 0
EXIT_BAD_LINE = 1
EXIT_USAGE = 2

# Reads of 16 KiB keep the text made from one of them small enough to stay in
# the processor cache while it is joined and written (64 KiB came out slower).
CHUNK_SIZE = 1 << 14
# Output is written when this many pieces are waiting, after each chunk of hex
# input, and whenever the input has to wait.  64 records are about 25 KiB of
# text: joined and encoded, that stays well below the 128 KiB of free memory
# at which the C library's allocator hands the top of its heap back to the
# system.  With 1,024 (about 400 KiB) every write grew the heap and shrank it
# again, and a binary capture took fifteen times the page faults of hex text.
BATCH = 64
# Enough of an input to tell hex text from raw frames.
SNIFF_SIZE = 64
DEFAULT_BAUD = 115200
DISTRIBUTION = "zr_packets"

# Bytes that hex text may hold, comments included (UTF-8 is checked apart).
_TEXT_BYTES = bytes(range(0x20, 0x7F)) + b"\t\n\r\f\v" + bytes(range(0x80, 0x100))

SERIAL_HINT = 'pySerial is not installed: pip install pyserial (from a clone of zr_packets: pip install ".[serial]")'
PLOT_HINT = 'matplotlib is not installed: pip install matplotlib (from a clone of zr_packets: pip install ".[plot]")'


class ReadError(Exception):
    """Reading an input failed; carries the cause.

    Keeps a failed read apart from a failed write to stdout, which is an
    OSError too (a closed pipe, a full disk) and no fault of the input.
    """


class Stop(Exception):
    """--strict: the first bad line or frame ends the run."""


def looks_binary(start: bytes) -> bool:
    """Whether the first bytes of an input are raw frames rather than hex text."""
    if start.startswith(MAGIC):
        return True
    if start.translate(None, _TEXT_BYTES):
        return True  # control bytes: no text
    try:
        start.decode("utf-8")
    except UnicodeDecodeError as exc:
        # A character cut by the end of what was read is still text.
        return exc.start < len(start) - 3 or exc.reason != "unexpected end of data"
    return False


# Hex text as a line of it starts: digits, separators, 0x prefixes, a comment.
_HEX_START = re.compile(rb"\s*(?:#[^\n]*\n\s*)*(?:0[xX])?[0-9a-fA-F]{2}(?:[\s:,\-]|0[xX]|[0-9a-fA-F])*(?:#|$)")


def looks_hex(start: bytes) -> bool:
    """Whether the first bytes of an input are plainly hex text: lines of packets, with comments or not."""
    if looks_binary(start):
        return False
    lines = start.split(b"\n")
    if len(lines) > 1:
        lines.pop()  # the start of a line that was not read whole
    lines = [line for line in lines if line.strip() and not line.lstrip().startswith(b"#")]
    # Most of them like a packet line: a broken line or two do not make it something else.
    return bool(lines) and 2 * sum(1 for line in lines if _HEX_START.match(line)) > len(lines)


def other_format(start: bytes, format: str) -> Optional[str]:
    """The other format when an input read as ``format`` plainly is in it (by its first bytes), else None."""
    if format == "binary" and looks_hex(start):
        return "hex"
    if format == "hex" and start and looks_binary(start):
        return "binary"
    return None


def other_format_words(other: str) -> str:
    what, wanted = ("hex text", "raw frames") if other == "hex" else ("raw frames", "hex text")
    return f"looks like {what}, not {wanted}"


class Interruption:
    """SIGINT, SIGTERM and SIGHUP end the run between records, with its summary.

    The first of them is noted: reading stops (a waiting live source is woken
    through its queue), what was read is framed and written whole, and the
    summary says that the run was interrupted.  A second one ends the process
    at once, as that signal does by default, so that a reader that never
    drains the output cannot hold zrdump.  A signal that the process
    inherited as ignored (``nohup``, ``cmd &``) stays ignored.
    """

    SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))

    def __init__(self) -> None:
        self.signal: Optional[str] = None  # name of the first signal received
        self._saved: Dict[int, Any] = {}
        self._queues: List["queue.SimpleQueue[Any]"] = []

    def install(self) -> None:
        for signum in self.SIGNALS:
            try:
                previous = signal.getsignal(signum)
                if previous is signal.SIG_IGN:
                    continue
                signal.signal(signum, self._received)
            except ValueError:
                return  # not the main thread: signals stay as they are
            self._saved[signum] = previous

    def restore(self) -> None:
        for signum, previous in self._saved.items():
            signal.signal(signum, previous if previous is not None else signal.SIG_DFL)
        self._saved.clear()

    def _received(self, signum: int, frame: Any) -> None:
        if self.signal is not None:
            # The second one: end now, as the signal would have.
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        self.signal = signal.Signals(signum).name
        for waiting in self._queues:
            waiting.put(_INTERRUPTED)  # SimpleQueue.put may be called from a signal handler

    def watch(self, waiting: "queue.SimpleQueue[Any]") -> None:
        """Have ``waiting`` woken by the interruption (at once if it came already)."""
        self._queues.append(waiting)
        if self.signal is not None:
            waiting.put(_INTERRUPTED)


_INTERRUPTED = object()  # what the queue of a live source gets on an interruption
# Chunks that a reader thread may read ahead of the decoding.
READ_AHEAD = 4


class Source:
    """One input read in chunks: what was read to tell its format first, then the rest.

    A regular file (or a stream with no descriptor) is read where it is
    decoded; anything that can wait, a pipe, a terminal, a socket or a serial
    port, is read by a thread of its own, so that an interruption does not
    have to break into a read (and lose what it returned).  Before the
    decoding waits for data, ``before_wait`` runs, so that what was decoded
    so far is on the screen while the source is quiet.  A read that returns
    None (a non-blocking stream with nothing ready) is waited out.

    After an interruption the source hands out what had arrived and then
    ends; ``interrupted`` tells such an end from the input's own.
    """

    def __init__(
        self,
        name: str,
        read: Callable[[int], Optional[bytes]],
        before_wait: Callable[[], None],
        interruption: Interruption,
        stream: Any = None,
        threaded: bool = False,
        progress: Any = None,
        times: bool = False,
    ) -> None:
        self.name = name
        self._read = read
        self._stream = stream
        self._before_wait = before_wait
        self._interruption = interruption
        self._progress = progress
        self._start = b""
        self._short = False
        self._ended = False  # the end was met while telling the format: read no further
        self.count = 0  # bytes handed out
        self.interrupted = False
        self.received = 0  # bytes read from the input
        self.last_time = 0.0  # when the last read returned, in seconds since the epoch
        self._track_times = times
        self._times: Deque[Tuple[int, float]] = collections.deque()  # (bytes received, time) of recent reads
        self._queue: "Optional[queue.SimpleQueue[Any]]" = None
        if threaded:
            self._queue = queue.SimpleQueue()
            self._room = threading.Semaphore(READ_AHEAD)
            threading.Thread(target=self._read_ahead, name=f"zrdump reader of {name}", daemon=True).start()
            interruption.watch(self._queue)

    def _read_ahead(self) -> None:
        assert self._queue is not None
        try:
            while True:
                self._room.acquire()
                data = read_chunk(self._read, self._stream, CHUNK_SIZE)
                self._queue.put((data, time.time()))
                if not data:
                    return
        except BaseException as exc:  # handed to the decoding, which reports it
            self._queue.put(exc)

    def _next(self, size: int) -> bytes:
        if self._queue is None:
            if self._interruption.signal is not None:
                self.interrupted = True
                return b""
            if self._short:
                self._before_wait()
            try:
                data = read_chunk(self._read, self._stream, size)
            except OSError as exc:
                raise ReadError(exc) from exc
            self._short = len(data) < size
            now = time.time()
        else:
            while True:
                if self.interrupted:
                    if self._queue.empty():
                        return b""
                elif self._queue.empty():
                    self._before_wait()
                item = self._queue.get()
                if item is _INTERRUPTED:
                    self.interrupted = True
                    continue
                break
            if isinstance(item, BaseException):
                if isinstance(item, ReadError):
                    raise item
                raise ReadError(item) from item
            data, now = item
            self._room.release()
        if data:
            self.received += len(data)
            self.last_time = now
            if self._track_times:
                self._times.append((self.received, now))
            if self._progress is not None:
                self._progress(len(data))
        return data

    def rx_time(self, end: int) -> float:
        """When the read that brought byte ``end - 1`` returned (ends asked for in order)."""
        times = self._times
        while len(times) > 1 and times[0][0] < end:
            times.popleft()
        return times[0][1] if times else self.last_time

    def sniff(self) -> bytes:
        """Read enough to tell the format, and keep it to hand out first."""
        while len(self._start) < SNIFF_SIZE:
            data = self._next(CHUNK_SIZE)
            if not data:
                self._ended = True
                break
            self._start += data
        return self._start

    def read(self, size: int) -> bytes:
        if self._start:
            data, self._start = self._start, b""
        elif self._ended:
            return b""
        else:
            data = self._next(size)
        self.count += len(data)
        return data


def _hex_lines(source: Source) -> Iterator[Tuple[List[str], bool]]:
    """The lines of a hex input, a chunk's worth at a time; bytes that are not ASCII as surrogate escapes.

    Each list comes with whether it is the start of a line that an
    interruption left without its end.
    """
    rest = ""
    while True:
        chunk = source.read(CHUNK_SIZE)
        if not chunk:
            break
        lines = (rest + chunk.decode("ascii", "surrogateescape")).split("\n")
        rest = lines.pop()
        yield lines, False
    if rest:
        yield [rest], source.interrupted


class Filters:
    """--src and --addr: the packets from some sources, the reports to some addresses."""

    def __init__(self, src: Optional[Sequence[int]] = None, addr: Optional[Sequence[int]] = None) -> None:
        self.src = frozenset(src) if src else None
        self.addr = frozenset(addr) if addr else None

    def __bool__(self) -> bool:
        return self.src is not None or self.addr is not None

    def reports(self, reports: List[Any]) -> List[Any]:
        """The reports that pass --addr."""
        addr = self.addr
        return reports if addr is None else [r for r in reports if r.addr in addr]

    def passes(self, src_addr: int, reports: List[Any]) -> bool:
        """Whether a decoded packet passes: its source, and a report to one of the addresses."""
        if self.src is not None and src_addr not in self.src:
            return False
        if self.addr is not None:
            addr = self.addr
            return any(r.addr in addr for r in reports)
        return True


class Dumper:
    """Decodes inputs and writes what they hold; keeps the counts and the exit status."""

    def __init__(
        self,
        out: TextIO,
        err: TextIO,
        mode: Optional[str],
        strict: bool = False,
        stats: Optional[Stats] = None,
        plot: Optional[PlotData] = None,
        stdin: Optional[Any] = None,
        filters: Optional[Filters] = None,
        pairs: bool = False,
        rx_time: bool = False,
        interruption: Optional[Interruption] = None,
        progress: bool = False,
    ) -> None:
        self.out = out
        self.err = err
        self.mode = mode  # "text", "json", "csv", or None for no per-packet output
        self.strict = strict
        self.stats = stats if stats is not None else Stats()
        self.plot = plot
        self.stdin = stdin
        self.filters = filters if filters is not None else Filters()
        self.stats.filtered = bool(self.filters)
        if pairs and self.stats.tally is None:
            self.stats.tally = Tally(self.filters.addr)  # --stats: dist by (src_addr, addr)
        self.rx_time = rx_time
        self.interruption = interruption if interruption is not None else Interruption()
        self.progress = progress  # a progress line for file inputs, when tqdm is there
        self.bar: Any = None
        self.status = EXIT_OK
        self.pending: List[str] = []
        self.number = 0  # decoded packets so far, the x axis of the plot
        self.plot_time = plot is not None and plot.x_label == "receive time"  # or receive times
        self._header_due = mode == "csv"

    # -- output --------------------------------------------------------

    def write_pending(self) -> None:
        if self.pending:
            text = "".join(self.pending)
            self.pending.clear()
            self.out.write(text)

    def flush(self) -> None:
        self.write_pending()
        self.out.flush()

    def say(self, line: str) -> None:
        """A line on standard error, after what came before it, around the progress line."""
        self.flush()
        if self.bar is not None:
            self.bar.clear()
        self.err.write(line + "\n")
        if self.bar is not None:
            self.err.flush()
            self.bar.refresh()

    def report(self, where: str, verdict: Verdict) -> None:
        """A bad line or frame, a cut one or a run of garbage, on standard error."""
        if verdict.fails:
            self.status = max(self.status, EXIT_BAD_LINE)
        self.say(f"{where}: {verdict.words}")
        if self.strict and verdict.fails:
            raise Stop()

    def _opened(self) -> None:
        """An input is open: the CSV header goes first, once."""
        if self._header_due:
            self._header_due = False
            self.pending.append(csv_header(self.rx_time))

    def _kept(self, src_addr: int, dw: Any, data: bytes, x: float) -> bool:
        """Whether the filters let a decoded packet through; draw and sum what they do.

        ``x`` is the plot's x value, its receive time, or -1 for its number.
        """
        filters = self.filters
        if filters:
            if not filters.passes(src_addr, output.reports_of(dw)):
                return False
            self.stats.passed += 1
        if self.stats.tally is not None:
            self.stats.tally.add(data)  # which counts the reports to --addr alone
        if self.plot is not None:
            self.number += 1
            self.plot.add(self.number if x < 0 else x, src_addr, filters.reports(output.reports_of(dw)))
        return True

    # -- hex text ------------------------------------------------------

    def dump_hex(self, source: Source) -> None:
        name = source.name
        stats = self.stats
        stats.hex_inputs += 1
        render = output.renderer(self.mode, name, False, self.filters.addr).packet if self.mode else None
        append = self.pending.append
        counts = stats.packets
        # Without filters, a plot or receive times, each packet needs no more than
        # counting, rendering and (--stats) the tally of its reports.
        plain = not (self.filters or self.plot is not None or self.rx_time)
        tally = stats.tally.add if stats.tally is not None else None
        rx_time = self.rx_time
        number = 0
        blank = 0
        fromhex = bytes.fromhex
        try:
            for lines, cut in _hex_lines(source):
                if cut:
                    number += 1
                    stats.cut += 1
                    self.report(f"{name}:{number}", cut_line_verdict(len(lines[0])))
                    break
                when = rx_text(source.last_time) if rx_time else None
                for text in lines:
                    number += 1
                    try:
                        # parse_hex's common case, without the call.
                        if "#" in text:
                            text = text[: text.index("#")]
                        try:
                            packet = fromhex(text)
                        except ValueError:
                            packet = parse_hex(text) or b""
                        if not packet:
                            blank += 1
                            continue
                        header, _, dw = decode(packet)
                    except PacketError as exc:
                        stats.bad += 1
                        self.report(f"{name}:{number}", bad_verdict(exc.section, exc.words))
                        continue
                    frame_type = header.type
                    # What the addr and message_type properties return, read without the property calls.
                    message_type = dw.uwb_params.type
                    src_addr = dw.uwb_header.src_addr
                    key = (frame_type, message_type, src_addr)
                    counts[key] = counts.get(key, 0) + 1
                    if plain:
                        if tally is not None:
                            tally(packet)
                        if render is not None:
                            append(render(number, packet))
                    elif self._kept(src_addr, dw, packet, source.last_time if self.plot_time else -1.0):
                        if render is not None:
                            append(render(number, packet, when))
                    if header.packet_len != len(packet):
                        mismatch = length_verdict(header.packet_len, len(packet))
                        if mismatch is not None:
                            stats.length_mismatch += 1
                            self.report(f"{name}:{number}", mismatch)
                self.write_pending()
        finally:
            stats.lines += number
            stats.blank += blank

    # -- binary --------------------------------------------------------

    def dump_binary(self, source: Source) -> None:
        name = source.name
        stats = self.stats
        stats.binary_inputs += 1
        renderer = output.renderer(self.mode, name, True, self.filters.addr) if self.mode else None
        render = renderer.packet if renderer is not None else None
        counts = stats.packets
        headers = stats.headers
        pending = self.pending
        append = pending.append
        plain = not (self.filters or self.plot is not None or self.rx_time)
        tally = stats.tally.add if stats.tally is not None else None
        filtered = bool(self.filters)
        rx_time = self.rx_time
        frame_bytes = 0
        try:
            for data, base, entries in iter_framed(source, CHUNK_SIZE):
                for entry in entries:
                    kind, offset, size, _, _ = entry
                    if kind != FRAME_ENTRY:
                        self._binary_problem(name, problem_item(data, base, entry), source.interrupted)
                        continue
                    start = offset - base
                    frame = data[start : start + size]
                    frame_bytes += size
                    try:
                        if frame[4:6] == HEADER_ONLY_TYPE:
                            frame_type = decode_header(frame).type
                            dw = None
                        else:
                            header, _, dw = decode(frame)
                            frame_type = header.type
                    except PacketError as exc:
                        stats.bad += 1
                        self.report(f"{name}@{offset}", bad_verdict(exc.section, exc.words))
                        continue
                    if dw is None:
                        stats.header_only += 1
                        headers[frame_type] = headers.get(frame_type, 0) + 1
                        if filtered:
                            continue  # no source address, no reports: nothing a filter asks for
                        if renderer is not None:
                            when = rx_text(source.rx_time(offset + size)) if rx_time else None
                            append(renderer.header_only(offset, frame, when))
                    else:
                        # What the addr and message_type properties return, read without the property calls.
                        message_type = dw.uwb_params.type
                        src_addr = dw.uwb_header.src_addr
                        key = (frame_type, message_type, src_addr)
                        counts[key] = counts.get(key, 0) + 1
                        if plain:
                            if tally is not None:
                                tally(frame)
                            if render is not None:
                                append(render(offset, frame))
                        else:
                            end = offset + size
                            if self._kept(src_addr, dw, frame, source.rx_time(end) if self.plot_time else -1.0):
                                if render is not None:
                                    append(render(offset, frame, rx_text(source.rx_time(end)) if rx_time else None))
                if len(pending) >= BATCH:
                    self.write_pending()
            self.write_pending()
        finally:
            stats.bytes += source.count
            stats.frame_bytes += frame_bytes

    def _binary_problem(self, name: str, item: "Union[Garbage, CutFrame, BadFrame]", interrupted: bool) -> None:
        """Count and report an item of binary input that is no whole frame (counted before --strict stops)."""
        stats = self.stats
        if isinstance(item, Garbage):
            stats.garbage_runs += 1
            stats.garbage_bytes += item.size
        else:
            stats.frame_bytes += len(item.data)
            if isinstance(item, CutFrame):
                stats.cut += 1
            else:
                stats.bad += 1
        self.report(f"{name}@{item.offset}", verdict(item, interrupted))

    # -- inputs --------------------------------------------------------

    def dump_source(self, source: Source, format: str, hint: bool = True) -> None:
        """Decode one input in a format; ``hint``: check first that it is not plainly in the other one."""
        self._opened()
        if format == "auto":
            format = "binary" if looks_binary(source.sniff()) else "hex"
        elif hint:
            other = other_format(source.sniff(), format)
            if other is not None:
                self.status = EXIT_USAGE
                self.say(
                    f"zrdump: {source.name!r} {other_format_words(other)}: skipped; "
                    f"read it with --format {other} (or --format auto)"
                )
                if self.strict:
                    raise Stop()
                return
        if format == "binary":
            self.dump_binary(source)
        else:
            self.dump_hex(source)

    def cannot_read(self, name: str, cause: BaseException) -> None:
        self.status = EXIT_USAGE
        words = getattr(cause, "strerror", None) or str(cause) or "the read failed"
        self.say(f"zrdump: cannot read {name!r}: {words}")
        if self.strict:
            raise Stop()

    def _source(self, name: str, stream: Any) -> Source:
        """A Source for a stream: read in a thread of its own unless it is a regular file or has no descriptor."""
        threaded = False
        size = None
        try:
            info = os.fstat(stream.fileno())
        except (AttributeError, OSError, ValueError):
            pass
        else:
            threaded = not stat.S_ISREG(info.st_mode)
            size = None if threaded else info.st_size
        progress = None
        if self.progress and size is not None:
            self.bar = progress_bar(name, size, self.err, self.stats)
            if self.bar is not None:
                progress = self.bar.update
        return Source(name, _chunk_reader(stream), self.flush, self.interruption, stream, threaded, progress)

    def _end_progress(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def dump_path(self, path: str, format: str) -> None:
        try:
            if path == "-":
                # Taken only when asked for: a process may run with no stdin at all.
                stdin = self.stdin if self.stdin is not None else getattr(sys.stdin, "buffer", None)
                if stdin is None:
                    raise ReadError(OSError("there is no standard input"))
                try:
                    self.dump_source(self._source("<stdin>", stdin), format)
                finally:
                    self._end_progress()
                return
            try:
                stream = open(path, "rb")
            except OSError as exc:
                raise ReadError(exc) from exc
            with stream:
                try:
                    self.dump_source(self._source(path, stream), format)
                finally:
                    self._end_progress()
        except ReadError as failure:
            self.cannot_read(path, failure.args[0])


def progress_bar(name: str, size: int, err: TextIO, stats: Stats) -> Any:
    """A tqdm progress line for a file of ``size`` bytes, or None without tqdm."""
    try:
        tqdm = importlib.import_module("tqdm").tqdm
    except ImportError:
        return None

    class Bar(tqdm):  # type: ignore[misc, valid-type]
        def update(self, n: int = 1) -> Any:
            self.set_postfix_str(f"{stats.decoded} packets", refresh=False)
            return super().update(n)

    return Bar(
        total=size, desc=os.path.basename(name), unit="B", unit_scale=True, unit_divisor=1024, file=err, leave=False,
        dynamic_ncols=True, postfix="0 packets",
    )  # fmt: skip


def _chunk_reader(stream: Any) -> Callable[[int], Optional[bytes]]:
    """A stream's read1 where it has one (what has arrived, without waiting for a whole chunk)."""
    read1 = getattr(stream, "read1", None)
    return read1 if callable(read1) else stream.read  # type: ignore[no-any-return]


# -- live sources -------------------------------------------------------


def _serial_closed(exc: BaseException) -> bool:
    """Whether a pySerial error means that the other end went away (hang-up, disconnected socket)."""
    cause = exc.__context__
    if isinstance(cause, OSError) and cause.errno == errno.EIO:
        return True
    words = str(exc)
    return "disconnected" in words or "returned no data" in words


def _serial_reader(port: Any, serial: Any) -> Callable[[int], bytes]:
    def read(size: int) -> bytes:
        try:
            data: bytes = port.read(1)  # waits for the first byte
            waiting = port.in_waiting
            if waiting and size > 1:
                data += port.read(min(waiting, size - 1))
        except serial.SerialException as exc:
            if _serial_closed(exc):
                return b""
            raise ReadError(exc) from exc
        return data

    return read


def open_live(serial: Any, name: str, baud: int) -> Any:
    """Open a serial port or a pySerial URL without emptying its input first.

    pySerial's ``open`` empties the input buffer of every port and URL
    handler (``socket://`` reads and drops whatever the server sent at once,
    ``rfc2217://`` also asks the server to purge, a port's driver flushes),
    so that whatever arrives first would be lost; here the emptying is
    skipped for the opening alone.
    """
    device = serial.serial_for_url(name, baudrate=baud, timeout=None, do_not_open=True)
    skipped = ("reset_input_buffer", "_reset_input_buffer")
    for method in skipped:
        setattr(device, method, _keep_input)
    try:
        device.open()
    finally:
        for method in skipped:
            device.__dict__.pop(method, None)
    return device


def _keep_input() -> None:
    """Stands in for a port's reset of its input while it opens: nothing is dropped."""


def _open_failure_words(exc: BaseException) -> str:
    """pySerial's message for a failed open, without its repetition of the port's name."""
    words = str(exc)
    cause = exc.__cause__ or exc.__context__
    if isinstance(cause, OSError) and cause.strerror:
        return cause.strerror
    match = re.match(r"(?:\[Errno \d+\] )?could not open port [^:]*: (?:\[Errno -?\d+\] )?(.*)", words, re.I | re.S)
    return match.group(1) if match else words


def dump_live(
    dumper: Dumper,
    port: Optional[str],
    url: Optional[str],
    baud: int,
    format: str,
    err: TextIO,
    quiet: bool = False,
) -> None:
    try:
        serial = importlib.import_module("serial")
    except ImportError:
        dumper.status = EXIT_USAGE
        err.write(f"zrdump: {'--port' if port else '--url'} needs pySerial. {SERIAL_HINT}\n")
        return
    name = port if port is not None else str(url)
    try:
        device = open_live(serial, name, baud)
    except (OSError, ValueError) as exc:
        dumper.status = EXIT_USAGE
        err.write(f"zrdump: cannot open {name!r}: {_open_failure_words(exc)}\n")
        return
    try:
        if not quiet:
            err.write(f"zrdump: reading {name} until it closes (Ctrl-C stops)\n")
            err.flush()
        source = Source(name, _serial_reader(device, serial), dumper.flush, dumper.interruption, None, True, times=True)
        try:
            # Only a format given by hand is checked, and that without waiting for more than has come.
            dumper.dump_source(source, "binary" if format == "auto" else format, hint=False)
        except ReadError as failure:
            dumper.cannot_read(name, failure.args[0])
    finally:
        cancel = getattr(device, "cancel_read", None)
        if callable(cancel):
            try:
                cancel()
            except Exception:  # a handler that cannot cancel: closing ends the read all the same
                pass
        device.close()


# -- command line ---------------------------------------------------------


def address(text: str) -> int:
    """An address for --src or --addr: 0x-prefixed hex or decimal, from 0 to 0xffff."""
    try:
        if text[:2].lower() == "0x":
            value = int(text[2:], 16)
        elif text.isdigit() and (text == "0" or not text.startswith("0")):
            value = int(text)
        else:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is no address: write it in hex with 0x (0x0105) or in decimal (261)"
        ) from None
    if not 0 <= value <= 0xFFFF:
        raise argparse.ArgumentTypeError(f"{text!r} is out of range: addresses are from 0 to 0xffff (65535)")
    return value


class VersionAction(argparse.Action):
    """--version: the version of the installed distribution, looked up only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> None:
        from importlib import metadata

        try:
            version = metadata.version(DISTRIBUTION)
        except metadata.PackageNotFoundError:
            version = "(not installed as a distribution)"
        sys.stdout.write(f"zrdump ({DISTRIBUTION}) {version}\n")
        parser.exit()


EPILOG = """\
exit status:
  0  everything read was decoded (also when Ctrl-C, SIGTERM or SIGHUP ended the run)
  1  a bad line or frame, garbage, a cut frame, or a hex line whose length is not its packet_len
  2  a usage error, an input that could not be opened or read, or one plainly in the other --format

Ctrl-C, SIGTERM and SIGHUP end the run after the record being written, with the
summary of what was written, marked as interrupted; a second one ends it at once."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zrdump",
        description="Decode captures of DW packets: hex text, one packet per line (spaces, ':', '-' or ',' "
        "between bytes and 0x prefixes allowed, '#' starts a comment), or a raw stream of frames "
        "sent back to back, from files, standard input, a serial port or a URL.",
        epilog=EPILOG,
        formatter_class=_Formatter,
    )
    parser.add_argument(
        "files", nargs="*", metavar="FILE", help="capture to decode, or '-' for standard input (the default when "
        "standard input is not a terminal)",
    )  # fmt: skip
    parser.add_argument("--version", action=VersionAction, help="print the version and exit")
    parser.add_argument(
        "--format",
        choices=("auto", "hex", "binary"),
        default="auto",
        help="input format: hex text, raw frames, or told by the first bytes (default; a live source is binary)",
    )
    live = parser.add_argument_group("live sources (need pySerial)")
    live.add_argument("--port", metavar="DEVICE", help="read raw frames from a serial port")
    live.add_argument(
        "--url", metavar="URL", help="read raw frames from a pySerial URL: socket://host:port, rfc2217://..., loop://"
    )
    live.add_argument("--baud", type=int, metavar="N", help=f"serial speed (default {DEFAULT_BAUD})")
    live.add_argument(
        "--rx-time", action="store_true", help="add rx_time: when the frame's last byte was read, in seconds since "
        "the epoch (a JSON key, a CSV column, a text field)",
    )  # fmt: skip
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument(
        "--text",
        action="store_true",
        help="print a block of text per packet (the default, unless --stats or --plot alone)",
    )
    shown.add_argument("--json", action="store_true", help="print one JSON object per packet")
    shown.add_argument("--csv", action="store_true", help="print one CSV row per ranging report, after a header row")
    chosen = parser.add_argument_group("filters (on every output, the plot and the per-pair summary)")
    chosen.add_argument(
        "--src", type=address, action="append", metavar="ADDR", help="keep only the packets from this source "
        "address, raw ones included (0x-prefixed hex or decimal; repeat for more)",
    )  # fmt: skip
    chosen.add_argument(
        "--addr", type=address, action="append", metavar="ADDR", help="keep only the reports to this address, and "
        "the packets that hold one (repeat for more)",
    )  # fmt: skip
    parser.add_argument(
        "--stats", action="store_true", help="end with a summary: what was read, and count, mean, min and max "
        "of dist per (src_addr, addr) pair of what the filters kept",
    )  # fmt: skip
    parser.add_argument(
        "--plot", metavar="FILE.png", help="draw dist of every (src_addr, report addr) pair against packet number"
    )
    parser.add_argument(
        "--plot-x", choices=("number", "time"), default="number", help="the plot's x axis: packet number "
        "(default), or receive time (live sources)",
    )  # fmt: skip
    parser.add_argument("--strict", action="store_true", help="stop at the first bad line or frame")
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="no progress line and no notes on standard error, errors only"
    )
    parser.add_argument(
        "--parquet",
        metavar="DIR",
        help="write DIR/packets.parquet, reports.parquet and problems.parquet instead (needs pyarrow)",
    )
    parser.add_argument("--jobs", type=int, metavar="N", help="with --parquet: decode each file in N processes")
    return parser


class _Formatter(argparse.HelpFormatter):
    """Wraps the description as usual and keeps the epilog's lines as they are written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        if text.startswith("exit status:"):
            return "".join(indent + line for line in text.splitlines(keepends=True))
        return super()._fill_text(text, width, indent)


def _parse_args(argv: Optional[Sequence[str]], stdin: Optional[Any]) -> argparse.Namespace:
    parser = build_parser()
    args = parser.parse_args(argv)
    live = [flag for flag, value in (("--port", args.port), ("--url", args.url)) if value is not None]
    if len(live) > 1 or (live and args.files):
        parser.error("give FILEs, --port or --url, one of them")
    if not live and not args.files:
        if stdin is None and (sys.stdin is None or _is_terminal(sys.stdin)):
            parser.error("nothing to read: give FILEs ('-' for standard input), --port DEVICE or --url URL")
        args.files = ["-"]
    if args.baud is not None and not live:
        parser.error("--baud goes with --port or --url")
    if args.baud is not None and args.baud <= 0:
        parser.error("--baud must be a positive number")
    if args.rx_time and not live:
        parser.error("--rx-time goes with --port or --url (a file holds no receive times)")
    if args.plot_x == "time" and not live:
        parser.error("--plot-x time goes with --port or --url (a file holds no receive times)")
    if args.plot_x == "time" and not args.plot:
        parser.error("--plot-x goes with --plot")
    if args.parquet is not None and (live or args.text or args.json or args.csv or args.plot):
        parser.error("--parquet reads FILEs and goes with no other output than --stats")
    if args.jobs is not None and (args.parquet is None or args.jobs < 1):
        parser.error("--jobs N goes with --parquet, N a positive number")
    return args


def _is_terminal(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, OSError, ValueError):
        return False


def _check_plot_path(path: str, pyplot: Any) -> Optional[str]:
    """What is wrong with writing the plot to ``path`` (None if nothing), found before any decoding."""
    extension = os.path.splitext(path)[1][1:].lower()
    formats = importlib.import_module("matplotlib.backend_bases").FigureCanvasBase.get_supported_filetypes()
    if extension and extension not in formats:
        return f"matplotlib writes no '.{extension}' pictures; use one of: " + ", ".join(
            f".{name}" for name in sorted(formats)
        )
    existed = os.path.exists(path)
    try:
        with open(path, "ab"):
            pass
    except OSError as exc:
        return exc.strerror or str(exc)
    if not existed:
        os.remove(path)
    return None


# Set by program(): this process runs zrdump and nothing else, so that its
# start may leave out what no part of zrdump needs there (numpy, cloudpickle: zrdump._unneeded_modules).
running_alone = False


def program() -> int:
    """zrdump as a program of its own (``python -m zrdump``, the ``zrdump`` script): :func:`main`'s status.

    Once main() has returned, the process ends here as the interpreter would
    end it (threads waited for, exit functions run, the standard streams
    flushed) but for taking its modules and objects down one by one, which
    no output waits for: a few tens of milliseconds with pyarrow loaded.
    Where any of that is not plainly done (a thread still running, a stream
    that cannot be flushed), the interpreter ends it as usual.
    """
    global running_alone
    running_alone = True
    status = main()
    if threading.active_count() == 1 and _flushed():
        atexit._run_exitfuncs()  # they run once: the interpreter's own ending would not run them again
        if _flushed():
            os._exit(status)
    return status


def _flushed() -> bool:
    try:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    except Exception:  # reported as the interpreter reports it, when it flushes them at its own ending
        return False
    return True


def reader_gone(out: TextIO) -> None:
    """After a write to `out` failed because its reader went away: where `out` is the process's own
    standard output, the rest of what is written to it (Python's own flush at exit, which would fail
    again) goes nowhere."""
    if out is sys.stdout:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, sys.stdout.fileno())
        finally:
            os.close(devnull)


def main(
    argv: Optional[Sequence[str]] = None,
    stdin: Optional[Any] = None,
    stdout: Optional[TextIO] = None,
    stderr: Optional[TextIO] = None,
) -> int:
    args = _parse_args(argv, stdin)
    out = stdout if stdout is not None else sys.stdout
    err = stderr if stderr is not None else sys.stderr
    if args.parquet is not None:
        from .to_parquet import run

        return run(args, out, err, stdin)
    if args.json:
        mode: Optional[str] = "json"
    elif args.csv:
        mode = "csv"
    elif args.text or not (args.stats or args.plot):
        mode = "text"
    else:
        mode = None
    pyplot = None
    if args.plot:
        try:
            matplotlib = importlib.import_module("matplotlib")
            matplotlib.use("Agg")
            pyplot = importlib.import_module("matplotlib.pyplot")
        except ImportError:
            err.write(f"zrdump: --plot needs matplotlib. {PLOT_HINT}\n")
            return EXIT_USAGE
        problem = _check_plot_path(args.plot, pyplot)
        if problem is not None:
            err.write(f"zrdump: cannot write the plot {args.plot!r}: {problem}\n")
            return EXIT_USAGE
    stats = Stats()
    filters = Filters(args.src, args.addr)
    interruption = Interruption()
    # The progress line goes on a terminal, and only where it does not run into
    # the packets printed on the same one.
    progress = not args.quiet and _is_terminal(err) and (mode is None or not _is_terminal(out))
    plot = PlotData("receive time" if args.plot_x == "time" else "packet number") if pyplot is not None else None
    dumper = Dumper(
        out, err, mode, args.strict, stats, plot, stdin, filters, args.stats, args.rx_time, interruption, progress
    )
    interruption.install()
    try:
        try:
            try:
                if args.port is not None or args.url is not None:
                    dump_live(dumper, args.port, args.url, args.baud or DEFAULT_BAUD, args.format, err, args.quiet)
                else:
                    for path in args.files:
                        dumper.dump_path(path, args.format)
                        if interruption.signal is not None:
                            break
            except Stop:
                pass  # --strict: what was decoded so far, then the summary
            except KeyboardInterrupt:
                # Ctrl-C where no handler of ours was installed (not the main thread).
                interruption.signal = interruption.signal or "SIGINT"
            stats.interrupted = interruption.signal
            dumper.write_pending()
            if args.stats:
                if mode == "json":
                    out.write(output.json_summary(stats) + "\n")
                elif mode == "csv":
                    dumper.flush()
                    err.write("\n".join(stats.format(bool(filters))) + "\n")
                else:
                    out.write("\n".join(stats.format(bool(filters))) + "\n")
            elif interruption.signal is not None and not args.quiet:
                dumper.flush()
                err.write(f"zrdump: interrupted by {interruption.signal}\n")
            out.flush()
        except BrokenPipeError:
            # The reader went away (``zrdump big.zr | head``): nothing more to say.
            reader_gone(out)
            return EXIT_OK
        except KeyboardInterrupt:
            # A second Ctrl-C while the summary was written (no handler of ours).
            return dumper.status
        if dumper.plot is not None and args.plot:
            try:
                dumper.plot.save(args.plot, pyplot)
            except (OSError, ValueError) as exc:
                err.write(f"zrdump: cannot write the plot {args.plot!r}: {exc}\n")
                return EXIT_USAGE
    finally:
        interruption.restore()
    return dumper.status
