"""Decode captures of DW packets, one packet per line in hexadecimal.

Each non-blank line of the input holds one packet as hex digits; spaces are
allowed anywhere and a ``#`` starts a comment that runs to the end of the line.
Every packet is parsed with :mod:`zr_packets` and printed as a short block, or
with ``--json`` as one JSON object per line.  A line that cannot be parsed is
reported on standard error with its file and line number and the tool goes on,
unless ``--strict`` is given.

Exit status: 0 when every line parsed, 1 when some line failed, 2 for a usage
error or a file that could not be read.
"""

import argparse
import collections
import json
import os
import sys
from typing import Any, BinaryIO, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, TextIO, Tuple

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

EXIT_OK = 0
EXIT_BAD_LINE = 1
EXIT_USAGE = 2

# Packet layout: frame header, frame sub-header, UWB header, UWB parameters,
# payload, and a footer taken from the last two bytes.
HEADER_END = Header.HEADER_LENGTH  # 9
SUB_HEADER_END = HEADER_END + SubHeader.SUB_HEADER_LENGTH  # 19
UWB_HEADER_END = SUB_HEADER_END + UWBHeader.UWB_HEADER_LENGTH  # 28
UWB_PARAMS_END = UWB_HEADER_END + UWBParams.UWB_PARAMS_LENGTH  # 37
FIXED_LENGTH = UWB_PARAMS_END + UWBFooter.UWB_FOOTER_LENGTH  # 39
MESSAGE_TYPE_AT = UWB_PARAMS_END - 1  # 36, the last byte of the UWB parameters
MESSAGE_TYPE_RANGING = 16
MAGIC = b"@ZR@"

SUB_HEADER_FIELDS = ("scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8")
REPORT_FIELDS = ("flags", "addr", "ts", "dist")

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

HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


class ReadError(Exception):
    """Reading an input failed part way; carries the OSError."""


def _read_lines(stream: BinaryIO) -> Iterator[bytes]:
    """The lines of a binary stream, one at a time, read failures as ReadError.

    Keeps a failed read apart from a failed write to stdout, which is an
    OSError too (a closed pipe, a full disk) and no fault of the input.
    """
    while True:
        try:
            raw = stream.readline()
        except OSError as exc:
            raise ReadError(exc) from exc
        if not raw:
            return
        yield raw


class LineError(Exception):
    """A line that holds no decodable packet, told as the section and what is wrong with it."""

    def __init__(self, section: str, words: str) -> None:
        super().__init__(f"{section}: {words}")


def parse_hex(text: str) -> Optional[bytes]:
    """Return the bytes of one capture line, or None for a blank or comment line.

    Raises LineError for anything that is not whole hex bytes.
    """
    data = text.split("#", 1)[0]
    for column, char in enumerate(data, 1):
        if not char.isspace() and char not in HEX_DIGITS:
            raise LineError("hex", f"{char!r} at column {column} is not a hex digit")
    digits = "".join(data.split())
    if not digits:
        return None
    if len(digits) % 2:
        raise LineError("hex", f"odd number of hex digits ({len(digits)}): the last byte is cut in half")
    return bytes.fromhex(digits)


def _text(data: bytes) -> str:
    return data.decode("ascii", "backslashreplace")


def find_problem(packet: bytes) -> Optional[Tuple[str, str]]:
    """Check the packet bytes against the layout; return (section, words) or None.

    These are the same conditions that the module asserts, written as plain
    tests so that they hold under ``python -O`` too, where the module's
    assertions are skipped, and so that a bare AssertionError can be explained.
    """
    size = len(packet)
    if size < HEADER_END:
        return "frame header", f"the packet is {size} bytes, shorter than the {HEADER_END}-byte frame header"
    if packet[:4] != MAGIC:
        return "frame header", f"magic is '{_text(packet[:4])}', expected '{MAGIC.decode()}'"
    frame_type = _text(packet[4:6])
    if frame_type not in (TYPE_DW, TYPE_HB):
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
        head = UWBRangingMessage.RANGING_MESSAGE_HEADER_LENGTH
        if payload < head:
            return "ranging payload", f"the payload is {payload} bytes, shorter than the {head}-byte ranging-message header"
        count = packet[UWB_PARAMS_END + head - 1]
        needed = head + count * UWBRangingReport.RANGING_REPORT_LENGTH
        if payload < needed:
            return "ranging payload", (
                f"the payload is {payload} bytes, too short for its {count} reports ({needed} bytes needed)"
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
    name = type(exc).__name__
    message = str(exc)
    if message:
        return f"{message} ({name})"
    if isinstance(exc, AssertionError):
        return f"failed its check ({name})"
    return f"failed with {name}"


def decode(packet: bytes) -> Dict[str, Any]:
    """Parse one packet with the module and return it as a plain dict.

    Raises LineError, in plain words, if the module rejects the packet or if
    the packet breaks the layout in a way that the module let through.
    """
    stage = "frame header"
    try:
        header = Header(packet[0:HEADER_END])
        stage = "frame sub-header"
        sub_header = SubHeader(packet[HEADER_END:SUB_HEADER_END])
        stage = "packet"
        dw = ZRDWPacket(header, packet)
    except Exception as exc:
        problem = find_problem(packet)
        if problem is not None:
            section, words = problem
            raise LineError(section, f"{words} ({type(exc).__name__})") from exc
        raise LineError(_innermost_section(exc, stage), _exception_words(exc)) from exc
    problem = find_problem(packet)
    if problem is not None:
        raise LineError(*problem)

    record: Dict[str, Any] = {
        "frame_type": header.type,
        "packet_len": header.packet_len,
        "sub_header": {name: getattr(sub_header, name) for name in SUB_HEADER_FIELDS},
        "src_addr": dw.addr,
        "message_type": dw.message_type,
        "fcs": dw.uwb_footer.fcs,
    }
    if isinstance(dw.uwb_payload, UWBRangingMessage):
        record["payload"] = "ranging"
        record["reports"] = [{name: getattr(report, name) for name in REPORT_FIELDS} for report in dw.reports]
        record["raw"] = None
    else:
        record["payload"] = "raw"
        record["reports"] = []
        record["raw"] = bytes(dw.uwb_payload.message).hex()
    return record


def format_block(where: str, record: Dict[str, Any]) -> List[str]:
    """The human-readable lines of one decoded packet."""
    sub = " ".join(f"{name}={record['sub_header'][name]}" for name in SUB_HEADER_FIELDS)
    lines = [
        f"{where}: {record['frame_type']} packet_len={record['packet_len']}",
        f"  sub-header: {sub}",
        f"  src_addr=0x{record['src_addr']:04x} message_type={record['message_type']} fcs=0x{record['fcs']:04x}",
    ]
    if record["payload"] == "ranging":
        count = len(record["reports"])
        lines.append(f"  ranging: {count} report{'' if count == 1 else 's'}")
        for index, report in enumerate(record["reports"]):
            lines.append(
                f"    report {index}: flags=0x{report['flags']:02x} addr=0x{report['addr']:04x}"
                f" ts={report['ts']} dist={report['dist']}"
            )
    else:
        raw = record["raw"]
        size = len(raw) // 2
        shown = " ".join(raw[i : i + 2] for i in range(0, len(raw), 2))
        lines.append(f"  raw payload: {size} byte{'' if size == 1 else 's'}" + (f": {shown}" if shown else ""))
    return lines


class Stats:
    """Counters only, so that memory stays flat on long captures."""

    def __init__(self) -> None:
        self.lines = 0
        self.skipped = 0
        self.parsed = 0
        self.failed = 0
        self.frame_types: "collections.Counter[str]" = collections.Counter()
        self.message_types: "collections.Counter[int]" = collections.Counter()
        self.source_addresses: "collections.Counter[int]" = collections.Counter()

    def add(self, record: Dict[str, Any]) -> None:
        self.parsed += 1
        self.frame_types[record["frame_type"]] += 1
        self.message_types[record["message_type"]] += 1
        self.source_addresses[record["src_addr"]] += 1

    def as_dict(self) -> Dict[str, Any]:
        return {
            "lines": self.lines,
            "skipped": self.skipped,
            "parsed": self.parsed,
            "failed": self.failed,
            "frame_types": dict(sorted(self.frame_types.items())),
            "message_types": {str(k): v for k, v in sorted(self.message_types.items())},
            "source_addresses": {f"0x{k:04x}": v for k, v in sorted(self.source_addresses.items())},
        }

    def format(self) -> List[str]:
        def counts(counter: "collections.Counter[Any]", key: Callable[[Any], str] = str) -> str:
            return " ".join(f"{key(k)}={v}" for k, v in sorted(counter.items())) or "-"

        return [
            f"lines read:         {self.lines}",
            f"blank or comment:   {self.skipped}",
            f"packets parsed:     {self.parsed}",
            f"packets failed:     {self.failed}",
            f"by frame type:      {counts(self.frame_types)}",
            f"by message type:    {counts(self.message_types)}",
            f"by source address:  {counts(self.source_addresses, lambda k: f'0x{k:04x}')}",
        ]


class Dumper:
    def __init__(
        self, out: TextIO, err: TextIO, as_json: bool, strict: bool, stats: Stats, stdin: Optional[BinaryIO] = None
    ) -> None:
        self.out = out
        self.stdin = stdin
        self.err = err
        self.as_json = as_json
        self.strict = strict
        self.stats = stats
        self.status = EXIT_OK

    def dump_stream(self, name: str, stream: Iterable[bytes]) -> bool:
        """Decode every line of a binary stream; return False to stop (--strict)."""
        for number, raw in enumerate(stream, 1):
            self.stats.lines += 1
            where = f"{name}:{number}"
            try:
                packet = parse_hex(raw.decode("utf-8", "replace"))
                if packet is None:
                    self.stats.skipped += 1
                    continue
                record = decode(packet)
            except LineError as exc:
                self.stats.failed += 1
                self.status = max(self.status, EXIT_BAD_LINE)
                self.err.write(f"{where}: {exc}\n")
                if self.strict:
                    return False
                continue
            self.stats.add(record)
            if self.as_json:
                self.out.write(json.dumps({"file": name, "line": number, **record}) + "\n")
            else:
                self.out.write("\n".join(format_block(where, record)) + "\n")
        return True

    def dump_path(self, path: str) -> bool:
        try:
            if path == "-":
                # Taken only when asked for: a process may run with no stdin at all.
                stdin = self.stdin if self.stdin is not None else getattr(sys.stdin, "buffer", None)
                if stdin is None:
                    raise ReadError(OSError("there is no standard input"))
                return self.dump_stream("<stdin>", _read_lines(stdin))
            try:
                stream = open(path, "rb")
            except OSError as exc:
                raise ReadError(exc) from exc
            with stream:
                return self.dump_stream(path, _read_lines(stream))
        except ReadError as failure:
            cause = failure.args[0]
            self.status = EXIT_USAGE
            self.err.write(f"zrdump: cannot read {path!r}: {cause.strerror or cause}\n")
            return not self.strict


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zrdump",
        description="Decode captures of DW packets: one packet per line, in hexadecimal "
        "(spaces allowed, '#' starts a comment, blank lines are skipped).",
        epilog="Exit status: 0 all lines parsed, 1 some line failed, 2 usage error or unreadable file.",
    )
    parser.add_argument("files", nargs="+", metavar="FILE", help="capture file to decode, or '-' for standard input")
    parser.add_argument("--json", action="store_true", help="print one JSON object per packet instead of text")
    parser.add_argument("--strict", action="store_true", help="stop at the first line that fails")
    parser.add_argument("--stats", action="store_true", help="end with a summary of lines, packets and counts")
    return parser


def main(
    argv: Optional[Sequence[str]] = None,
    stdin: Optional[BinaryIO] = None,
    stdout: Optional[TextIO] = None,
    stderr: Optional[TextIO] = None,
) -> int:
    args = build_parser().parse_args(argv)
    out = stdout if stdout is not None else sys.stdout
    err = stderr if stderr is not None else sys.stderr
    stats = Stats()
    dumper = Dumper(out, err, args.json, args.strict, stats, stdin)
    try:
        for path in args.files:
            if not dumper.dump_path(path):
                break
        if args.stats:
            if args.json:
                out.write(json.dumps({"summary": stats.as_dict()}) + "\n")
            else:
                out.write("\n".join(stats.format()) + "\n")
        out.flush()
    except BrokenPipeError:
        # The reader went away (``zrdump big.zr | head``): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_BAD_LINE
    except KeyboardInterrupt:
        return 130
    return dumper.status


if __name__ == "__main__":
    sys.exit(main())
