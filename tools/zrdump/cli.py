"""The zrdump command: decode captures of DW packets, hex text or raw bytes, files or live sources.

Exit status: 0 when everything decoded, 1 when a line or frame was bad (or
garbage was skipped, or a frame was cut), 2 for a usage error or an input
that could not be opened or read.
"""

import argparse
import errno
import importlib
import os
import sys
from typing import Any, Callable, Iterator, List, Optional, Sequence, TextIO

from . import output
from .framing import (
    MAGIC,
    BadFrame,
    CutFrame,
    Garbage,
    Packet,
    PacketError,
    decode,
    iter_packets,
)
from .hexlines import parse_hex
from .output import CSV_HEADER, PlotData, Stats

EXIT_OK = 0
EXIT_BAD_LINE = 1
EXIT_USAGE = 2

# Reads of 16 KiB keep the text made from one of them small enough to stay in
# the processor cache while it is joined and written (64 KiB came out slower).
CHUNK_SIZE = 1 << 14
# Output is written when this many pieces are waiting, after each chunk of hex
# input, and whenever the input has to wait.
BATCH = 1024
# Enough of an input to tell hex text from raw frames.
SNIFF_SIZE = 64
DEFAULT_BAUD = 115200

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


class Source:
    """One input read in chunks: what was read to tell its format first, then the rest.

    Before a read that is likely to wait (the last one returned less than
    asked, as a pipe, a socket or a serial port do), ``before_wait`` runs, so
    that what was decoded so far is on the screen while the source is quiet.
    """

    def __init__(self, name: str, read: Callable[[int], bytes], before_wait: Callable[[], None]) -> None:
        self.name = name
        self._read = read
        self._before_wait = before_wait
        self._start = b""
        self._short = False
        self._ended = False  # the end was met while telling the format: read no further
        self.count = 0  # bytes handed out

    def _next(self, size: int) -> bytes:
        if self._short:
            self._before_wait()
        try:
            data = self._read(size)
        except OSError as exc:
            raise ReadError(exc) from exc
        self._short = len(data) < size
        return data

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


def _hex_lines(source: Source) -> Iterator[List[str]]:
    """The lines of a hex input, a chunk's worth at a time; bytes that are not ASCII as surrogate escapes."""
    rest = ""
    while True:
        chunk = source.read(CHUNK_SIZE)
        if not chunk:
            break
        lines = (rest + chunk.decode("ascii", "surrogateescape")).split("\n")
        rest = lines.pop()
        yield lines
    if rest:
        yield [rest]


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
    ) -> None:
        self.out = out
        self.err = err
        self.mode = mode  # "text", "json", "csv", or None for no per-packet output
        self.strict = strict
        self.stats = stats if stats is not None else Stats()
        self.plot = plot
        self.stdin = stdin
        self.status = EXIT_OK
        self.pending: List[str] = []
        self.number = 0  # decoded packets so far, the x axis of the plot
        if mode == "csv":
            self.pending.append(CSV_HEADER)

    # -- output --------------------------------------------------------

    def write_pending(self) -> None:
        if self.pending:
            text = "".join(self.pending)
            self.pending.clear()
            self.out.write(text)

    def flush(self) -> None:
        self.write_pending()
        self.out.flush()

    def report(self, where: str, words: str, failed: bool = True) -> None:
        """A bad line, frame or run of garbage, on standard error after what came before it."""
        if failed:
            self.stats.failed += 1
        self.status = max(self.status, EXIT_BAD_LINE)
        self.flush()
        self.err.write(f"{where}: {words}\n")
        if self.strict:
            raise Stop()

    # -- hex text ------------------------------------------------------

    def dump_hex(self, source: Source) -> None:
        name = source.name
        stats = self.stats
        stats.hex_inputs += 1
        render = output.renderer(self.mode, name, False).packet if self.mode else None
        append = self.pending.append
        plot = self.plot
        counts = stats.packets
        number = 0
        skipped = 0
        fromhex = bytes.fromhex
        try:
            for lines in _hex_lines(source):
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
                            skipped += 1
                            continue
                        header, _, dw = decode(packet)
                    except PacketError as exc:
                        self.report(f"{name}:{number}", str(exc))
                        continue
                    frame_type = header.type
                    # What the addr and message_type properties return, read without the property calls.
                    message_type = dw.uwb_params.type
                    src_addr = dw.uwb_header.src_addr
                    key = (frame_type, message_type, src_addr)
                    counts[key] = counts.get(key, 0) + 1
                    if render is not None:
                        append(render(number, packet))
                    if plot is not None:
                        self.number += 1
                        plot.add(self.number, src_addr, output.reports_of(dw))
                self.write_pending()
        finally:
            stats.lines += number
            stats.skipped += skipped

    # -- binary --------------------------------------------------------

    def dump_binary(self, source: Source) -> None:
        name = source.name
        stats = self.stats
        stats.binary_inputs += 1
        renderer = output.renderer(self.mode, name, True) if self.mode else None
        plot = self.plot
        counts = stats.packets
        pending = self.pending
        try:
            for item in iter_packets(source, CHUNK_SIZE):
                if isinstance(item, Packet):
                    stats.frames += 1
                    header, dw = item.header, item.dw
                    if dw is None or item.sub_header is None:
                        stats.header_only += 1
                        stats.headers[header.type] = stats.headers.get(header.type, 0) + 1
                        if renderer is not None:
                            pending.append(renderer.header_only(item.offset, item.data))
                    else:
                        frame_type = header.type
                        message_type = dw.uwb_params.type
                        src_addr = dw.uwb_header.src_addr
                        key = (frame_type, message_type, src_addr)
                        counts[key] = counts.get(key, 0) + 1
                        if renderer is not None:
                            pending.append(renderer.packet(item.offset, item.data))
                        if plot is not None:
                            self.number += 1
                            plot.add(self.number, src_addr, output.reports_of(dw))
                    if len(pending) >= BATCH:
                        self.write_pending()
                elif isinstance(item, BadFrame):
                    stats.frames += 1
                    self.report(f"{name}@{item.offset}", f"{item.section}: {item.words}")
                elif isinstance(item, Garbage):
                    stats.garbage_runs += 1
                    stats.garbage_bytes += item.size
                    self.report(
                        f"{name}@{item.offset}",
                        f"garbage: {item.size} byte{'' if item.size == 1 else 's'} skipped, no frame starts here",
                        failed=False,  # no packet: counted apart
                    )
                elif isinstance(item, CutFrame):
                    stats.cut += 1
                    self.report(f"{name}@{item.offset}", _cut_words(item))
            self.write_pending()
        finally:
            stats.bytes += source.count

    # -- inputs --------------------------------------------------------

    def dump_source(self, source: Source, format: str) -> None:
        if format == "auto":
            format = "binary" if looks_binary(source.sniff()) else "hex"
        if format == "binary":
            self.dump_binary(source)
        else:
            self.dump_hex(source)

    def cannot_read(self, name: str, cause: BaseException) -> None:
        self.status = EXIT_USAGE
        self.flush()
        words = getattr(cause, "strerror", None) or str(cause) or type(cause).__name__
        self.err.write(f"zrdump: cannot read {name!r}: {words}\n")
        if self.strict:
            raise Stop()

    def dump_path(self, path: str, format: str) -> None:
        try:
            if path == "-":
                # Taken only when asked for: a process may run with no stdin at all.
                stdin = self.stdin if self.stdin is not None else getattr(sys.stdin, "buffer", None)
                if stdin is None:
                    raise ReadError(OSError("there is no standard input"))
                self.dump_source(Source("<stdin>", _chunk_reader(stdin), self.flush), format)
                return
            try:
                stream = open(path, "rb")
            except OSError as exc:
                raise ReadError(exc) from exc
            with stream:
                self.dump_source(Source(path, _chunk_reader(stream), self.flush), format)
        except ReadError as failure:
            self.cannot_read(path, failure.args[0])


def _chunk_reader(stream: Any) -> Callable[[int], bytes]:
    """A stream's read1 where it has one (what has arrived, without waiting for a whole chunk)."""
    read1 = getattr(stream, "read1", None)
    return read1 if callable(read1) else stream.read  # type: ignore[no-any-return]


def _cut_words(item: CutFrame) -> str:
    have = len(item.data)
    if item.packet_len is None:
        return f"cut frame: only {have} bytes of the 9-byte frame header before the end of the input"
    cause = "the input ends" if item.at_end else f"the next frame starts at offset {item.offset + have}"
    return f"cut frame: {have} of its {item.packet_len} bytes, then {cause}"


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


def dump_live(dumper: Dumper, port: Optional[str], url: Optional[str], baud: int, format: str, err: TextIO) -> None:
    try:
        serial = importlib.import_module("serial")
    except ImportError:
        dumper.status = EXIT_USAGE
        err.write(f"zrdump: {'--port' if port else '--url'} needs pySerial. {SERIAL_HINT}\n")
        return
    name = port if port is not None else str(url)
    try:
        if port is not None:
            device = serial.Serial(port, baudrate=baud, timeout=None)
        else:
            device = serial.serial_for_url(url, baudrate=baud, timeout=None)
    except (OSError, ValueError) as exc:
        dumper.status = EXIT_USAGE
        err.write(f"zrdump: cannot open {name!r}: {exc}\n")
        return
    try:
        err.write(f"zrdump: reading {name} until it closes (Ctrl-C stops)\n")
        err.flush()
        source = Source(name, _serial_reader(device, serial), dumper.flush)
        try:
            dumper.dump_source(source, "binary" if format == "auto" else format)
        except ReadError as failure:
            dumper.cannot_read(name, failure.args[0])
    finally:
        device.close()


# -- command line ---------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zrdump",
        description="Decode captures of DW packets: hex text, one packet per line (spaces, ':' or '-' "
        "between bytes and 0x prefixes allowed, '#' starts a comment), or a raw stream of frames "
        "sent back to back, from files, standard input, a serial port or a URL.",
        epilog="Exit status: 0 everything decoded, 1 a bad line or frame (or garbage, or a cut frame), "
        "2 usage error or unreadable input. Ctrl-C ends with the summary and the status so far.",
    )
    parser.add_argument("files", nargs="*", metavar="FILE", help="capture to decode, or '-' for standard input")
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
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument(
        "--text",
        action="store_true",
        help="print a block of text per packet (the default, unless --stats or --plot alone)",
    )
    shown.add_argument("--json", action="store_true", help="print one JSON object per packet")
    shown.add_argument("--csv", action="store_true", help="print one CSV row per ranging report, after a header row")
    parser.add_argument("--stats", action="store_true", help="end with a summary of inputs, packets and counts")
    parser.add_argument(
        "--plot", metavar="FILE.png", help="draw dist of every (src_addr, report addr) pair against packet number"
    )
    parser.add_argument("--strict", action="store_true", help="stop at the first bad line or frame")
    parser.add_argument(
        "--parquet",
        metavar="DIR",
        help="write DIR/packets.parquet, reports.parquet and problems.parquet instead (needs pyarrow)",
    )
    parser.add_argument("--jobs", type=int, metavar="N", help="with --parquet: decode each file in N processes")
    return parser


def _parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = build_parser()
    args = parser.parse_args(argv)
    live = [flag for flag, value in (("--port", args.port), ("--url", args.url)) if value is not None]
    if len(live) > 1 or (live and args.files):
        parser.error("give FILEs, --port or --url, one of them")
    if not live and not args.files:
        parser.error("nothing to read: give FILEs ('-' for standard input), --port DEVICE or --url URL")
    if args.baud is not None and not live:
        parser.error("--baud goes with --port or --url")
    if args.baud is not None and args.baud <= 0:
        parser.error("--baud must be a positive number")
    if args.parquet is not None and (live or args.text or args.json or args.csv or args.plot):
        parser.error("--parquet reads FILEs and goes with no other output than --stats")
    if args.jobs is not None and (args.parquet is None or args.jobs < 1):
        parser.error("--jobs N goes with --parquet, N a positive number")
    return args


def main(
    argv: Optional[Sequence[str]] = None,
    stdin: Optional[Any] = None,
    stdout: Optional[TextIO] = None,
    stderr: Optional[TextIO] = None,
) -> int:
    args = _parse_args(argv)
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
    stats = Stats()
    dumper = Dumper(out, err, mode, args.strict, stats, PlotData() if pyplot is not None else None, stdin)
    try:
        try:
            if args.port is not None or args.url is not None:
                dump_live(dumper, args.port, args.url, args.baud or DEFAULT_BAUD, args.format, err)
            else:
                for path in args.files:
                    dumper.dump_path(path, args.format)
        except (Stop, KeyboardInterrupt):
            # --strict, or Ctrl-C: what was decoded so far, then the summary.
            pass
        dumper.write_pending()
        if args.stats:
            if mode == "json":
                out.write(output.json_summary(stats) + "\n")
            elif mode == "csv":
                dumper.flush()
                err.write("\n".join(stats.format()) + "\n")
            else:
                out.write("\n".join(stats.format()) + "\n")
        out.flush()
    except BrokenPipeError:
        # The reader went away (``zrdump big.zr | head``): nothing more to say.
        if stdout is None:
            # Python's own flush at exit would fail again; send the rest nowhere.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    except KeyboardInterrupt:
        # A second Ctrl-C while the summary was written.
        return dumper.status
    if dumper.plot is not None and args.plot:
        try:
            dumper.plot.save(args.plot, pyplot)
        except (OSError, ValueError) as exc:
            err.write(f"zrdump: cannot write the plot {args.plot!r}: {exc}\n")
            return EXIT_USAGE
    return dumper.status
