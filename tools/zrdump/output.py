"""What zrdump prints: text blocks, JSON lines, CSV rows, the summary and the plot.

Each line is one f-string over the attributes of the parsed objects, with
the text of small fields taken from tables and caches, so that printing costs
little beside parsing.  The JSON lines are what ``json.dumps``
writes for the same record, and the CSV rows what ``csv.writer`` writes.
"""

import csv
import io
import json
from array import array
from typing import Any, Callable, Dict, Iterable, List, Tuple

from zr_packets import Header, SubHeader, UWBRangingMessage, UWBRangingReport, ZRDWPacket

SUB_HEADER_FIELDS = ("scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8")
REPORT_FIELDS = ("flags", "addr", "ts", "dist")
CSV_COLUMNS = (
    "file",
    "position",
    "frame_type",
    "packet_len",
    "src_addr",
    "message_type",
    "report",
    "flags",
    "addr",
    "ts",
    "dist",
)

# Adds the text of one decoded packet to the output list: (position, header,
# sub-header, packet, frame type, message type, source address); the last
# three the caller has read already.
Emit = Callable[[int, Header, SubHeader, ZRDWPacket, str, int, int], None]
# Adds the text of one frame shown with its header only: (position, header).
EmitHeader = Callable[[int, Header], None]


def reports_of(dw: ZRDWPacket) -> List[UWBRangingReport]:
    """The ranging reports of a packet, empty for a raw payload."""
    payload = dw.uwb_payload
    return payload.reports if isinstance(payload, UWBRangingMessage) else []


# Turning an int into text, and every piece that an f-string joins, cost more
# than reading the field from the packet.  So the text of a field comes with
# its label from a table: byte fields (sub-header fields, flags, message
# types) from lists, the few 16-bit values that repeat (addresses, lengths)
# from dicts filled on first use, and a line is a handful of pieces; ts, dist
# and the JSON fcs, whose values rarely repeat, are formatted as they come.  Attributes are read one by one in the
# f-strings, which the interpreter does faster than any bulk getter.


def _bytes_table(template: str) -> List[str]:
    return [template.format(value) for value in range(256)]


class _Labels:
    """Text of 16-bit values with their labels, by value; ``fill`` adds a value that was missing."""

    def __init__(self, **templates: str) -> None:
        self.templates = templates
        self.tables: Dict[str, Dict[int, str]] = {name: {} for name in templates}

    def __getitem__(self, name: str) -> Dict[int, str]:
        return self.tables[name]

    def fill(self, value: Any) -> None:
        if isinstance(value, int) and 0 <= value < 1 << 16:
            for name, template in self.templates.items():
                self.tables[name].setdefault(value, template.format(value))
        else:
            raise KeyError(value)


class _ReportRows(List[List[str]]):
    """For each report number, the text of the report's start with each value of its flags; rows made on demand."""

    def __init__(self, template: str) -> None:
        super().__init__()
        self.template = template

    def grow(self, count: int) -> None:
        if count > 256 or len(self) >= count:
            raise IndexError(count)
        while len(self) < count:
            self.append(_bytes_table(self.template.format(len(self))))


def text_emitters(name: str, binary: bool, out: List[str]) -> Tuple[Emit, EmitHeader]:
    """Blocks of text: where, frame type and length, the sub-header, the UWB frame, the payload."""
    where = name + ("@" if binary else ":")
    labels = _Labels(
        packet_len=" packet_len={}\n  sub-header: scramble=",
        src_addr="\n  src_addr=0x{:04x}",
        addr=" addr=0x{:04x} ts=",
    )
    packet_lens, src_addrs, addrs = (labels[key] for key in ("packet_len", "src_addr", "addr"))
    fcs_high, fcs_low = _bytes_table(" fcs=0x{:02x}"), _bytes_table("{:02x}\n")
    scrambles = _bytes_table("{}")
    rssis, t1, t2, t3, t4, t5, t6, t7, t8 = (
        _bytes_table(f" {label}={{}}") for label in ("rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8")
    )
    message_types = _bytes_table(" message_type={}")
    counts = ["  ranging: %d report%s\n" % (count, "" if count == 1 else "s") for count in range(256)]
    report_flags = _ReportRows("    report {}: flags=0x{{:02x}}")
    append = out.append

    def emit(
        position: int, header: Header, s: SubHeader, dw: ZRDWPacket, frame_type: str, message_type: int, src_addr: int
    ) -> None:
        mark = len(out)
        while True:
            try:
                fcs = dw.uwb_footer.fcs
                append(
                    f"{where}{position}: {frame_type}{packet_lens[header.packet_len]}{scrambles[s.scramble]}"
                    f"{rssis[s.rssi]}{t1[s.ts1]}{t2[s.ts2]}{t3[s.ts3]}{t4[s.ts4]}{t5[s.ts5]}{t6[s.ts6]}{t7[s.ts7]}{t8[s.ts8]}"
                    f"{src_addrs[src_addr]}{message_types[message_type]}{fcs_high[fcs >> 8]}{fcs_low[fcs & 255]}"
                )
                payload = dw.uwb_payload
                if isinstance(payload, UWBRangingMessage):
                    reports = payload.reports
                    append(counts[len(reports)])
                    index = 0
                    for r in reports:
                        append(f"{report_flags[index][r.flags]}{addrs[r.addr]}{r.ts} dist={r.dist}\n")
                        index += 1
                    return
            except KeyError as missing:
                del out[mark:]
                labels.fill(missing.args[0])
                continue
            except IndexError:
                del out[mark:]
                report_flags.grow(len(reports))
                continue
            message = payload.message
            size = len(message)
            if size > 1:
                append(f"  raw payload: {size} bytes: {message.hex(' ')}\n")
            elif size:
                append(f"  raw payload: 1 byte: {message.hex()}\n")
            else:
                append("  raw payload: 0 bytes\n")
            return

    def emit_header(position: int, header: Header) -> None:
        append(f"{where}{position}: {header.type} packet_len={header.packet_len} (header only)\n")

    return emit, emit_header


def json_emitters(name: str, binary: bool, out: List[str]) -> Tuple[Emit, EmitHeader]:
    """One JSON object per packet, on one line, as json.dumps writes the record."""
    where = '{"file": ' + json.dumps(name) + (', "offset": ' if binary else ', "line": ')
    labels = _Labels(
        packet_len=', "packet_len": {}, "sub_header": {{"scramble": ',
        src_addr='}}, "src_addr": {}',
        addr=', "addr": {}, "ts": ',
    )
    packet_lens, src_addrs, addrs = (labels[key] for key in ("packet_len", "src_addr", "addr"))
    scrambles = _bytes_table("{}")
    rssis, t1, t2, t3, t4, t5, t6, t7, t8 = (
        _bytes_table(f', "{label}": {{}}') for label in ("rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8")
    )
    message_types = _bytes_table(', "message_type": {}')
    first_flags = _bytes_table('"payload": "ranging", "reports": [{{"flags": {}')
    next_flags = _bytes_table(', {{"flags": {}')
    append = out.append

    def emit(
        position: int, header: Header, s: SubHeader, dw: ZRDWPacket, frame_type: str, message_type: int, src_addr: int
    ) -> None:
        mark = len(out)
        while True:
            try:
                append(
                    f'{where}{position}, "frame_type": "{frame_type}"'
                    f"{packet_lens[header.packet_len]}{scrambles[s.scramble]}"
                    f"{rssis[s.rssi]}{t1[s.ts1]}{t2[s.ts2]}{t3[s.ts3]}{t4[s.ts4]}{t5[s.ts5]}{t6[s.ts6]}{t7[s.ts7]}{t8[s.ts8]}"
                    f'{src_addrs[src_addr]}{message_types[message_type]}, "fcs": {dw.uwb_footer.fcs}, '
                )
                payload = dw.uwb_payload
                if isinstance(payload, UWBRangingMessage):
                    reports = payload.reports
                    if not reports:
                        append('"payload": "ranging", "reports": [], "raw": null}\n')
                        return
                    flags = first_flags
                    for r in reports:
                        append(f'{flags[r.flags]}{addrs[r.addr]}{r.ts}, "dist": {r.dist}}}')
                        flags = next_flags
                    append('], "raw": null}\n')
                    return
            except KeyError as missing:
                del out[mark:]
                labels.fill(missing.args[0])
                continue
            append(f'"payload": "raw", "reports": [], "raw": "{payload.message.hex()}"}}\n')
            return

    def emit_header(position: int, header: Header) -> None:
        append(f'{where}{position}, "frame_type": "{header.type}", "packet_len": {header.packet_len}}}\n')

    return emit, emit_header


def csv_row(values: Iterable[Any]) -> str:
    """One row as csv.writer writes it, quoting and all."""
    text = io.StringIO()
    csv.writer(text).writerow(values)
    return text.getvalue()


CSV_HEADER = csv_row(CSV_COLUMNS)


def csv_emitters(name: str, binary: bool, out: List[str]) -> Tuple[Emit, EmitHeader]:
    """One CSV row per ranging report; packets without reports make no row."""
    del binary  # the position column holds the line number or the byte offset alike
    first = csv_row([name])[:-2] + ","
    labels = _Labels(packet_len=",{},", src_addr="{},", addr=",{},")
    packet_lens, src_addrs, addrs = (labels[key] for key in ("packet_len", "src_addr", "addr"))
    message_types = _bytes_table("{},")
    report_flags = _ReportRows("{},{{}}")
    append = out.append

    def emit(
        position: int, header: Header, s: SubHeader, dw: ZRDWPacket, frame_type: str, message_type: int, src_addr: int
    ) -> None:
        payload = dw.uwb_payload
        if not isinstance(payload, UWBRangingMessage):
            return
        mark = len(out)
        while True:
            try:
                start = (
                    f"{first}{position},{frame_type}{packet_lens[header.packet_len]}"
                    f"{src_addrs[src_addr]}{message_types[message_type]}"
                )
                index = 0
                for r in payload.reports:
                    append(f"{start}{report_flags[index][r.flags]}{addrs[r.addr]}{r.ts},{r.dist}\r\n")
                    index += 1
                return
            except KeyError as missing:
                del out[mark:]
                labels.fill(missing.args[0])
            except IndexError:
                del out[mark:]
                report_flags.grow(len(payload.reports))

    def emit_header(position: int, header: Header) -> None:
        pass

    return emit, emit_header


EMITTERS: Dict[str, Callable[[str, bool, List[str]], Tuple[Emit, EmitHeader]]] = {
    "text": text_emitters,
    "json": json_emitters,
    "csv": csv_emitters,
}


class Stats:
    """Counters only, so that memory stays flat on long captures."""

    def __init__(self) -> None:
        self.lines = 0  # lines of hex input, counted whatever they hold
        self.skipped = 0  # blank or comment lines
        self.bytes = 0  # bytes of binary input
        self.frames = 0  # whole frames found in binary input
        self.header_only = 0  # frames shown with their header only
        self.cut = 0  # frames cut short
        self.garbage_runs = 0
        self.garbage_bytes = 0
        self.failed = 0  # lines or frames that did not decode, and cut frames
        self.hex_inputs = 0
        self.binary_inputs = 0
        # Decoded packets by (frame type, message type, source address);
        # header-only frames by frame type.
        self.packets: Dict[Tuple[str, int, int], int] = {}
        self.headers: Dict[str, int] = {}

    @property
    def parsed(self) -> int:
        return sum(self.packets.values())

    def _count(self, index: int) -> Dict[Any, int]:
        counts: Dict[Any, int] = {}
        for key, number in self.packets.items():
            counts[key[index]] = counts.get(key[index], 0) + number
        if index == 0:
            for frame_type, number in self.headers.items():
                counts[frame_type] = counts.get(frame_type, 0) + number
        return dict(sorted(counts.items()))

    def as_dict(self) -> Dict[str, Any]:
        return {
            "lines": self.lines,
            "skipped": self.skipped,
            "bytes": self.bytes,
            "frames": self.frames,
            "garbage_runs": self.garbage_runs,
            "garbage_bytes": self.garbage_bytes,
            "cut_frames": self.cut,
            "header_only": self.header_only,
            "parsed": self.parsed,
            "failed": self.failed,
            "frame_types": self._count(0),
            "message_types": {str(k): v for k, v in self._count(1).items()},
            "source_addresses": {f"0x{k:04x}": v for k, v in self._count(2).items()},
        }

    def format(self) -> List[str]:
        def counts(values: Dict[Any, int], key: Callable[[Any], str] = str) -> str:
            return " ".join(f"{key(k)}={v}" for k, v in values.items()) or "-"

        lines = []
        if self.hex_inputs or not self.binary_inputs:
            lines += [
                f"lines read:         {self.lines}",
                f"blank or comment:   {self.skipped}",
            ]
        if self.binary_inputs:
            lines += [
                f"bytes read:         {self.bytes}",
                f"frames:             {self.frames}",
                f"garbage:            {self.garbage_bytes} bytes in {self.garbage_runs} "
                f"run{'' if self.garbage_runs == 1 else 's'}",
                f"cut frames:         {self.cut}",
                f"header only:        {self.header_only}",
            ]
        return lines + [
            f"packets parsed:     {self.parsed}",
            f"packets failed:     {self.failed}",
            f"by frame type:      {counts(self._count(0))}",
            f"by message type:    {counts(self._count(1))}",
            f"by source address:  {counts(self._count(2), lambda k: f'0x{k:04x}')}",
        ]


class PlotData:
    """``dist`` of every (source address, report address) pair, by packet number, in compact arrays."""

    def __init__(self) -> None:
        self.series: Dict[Tuple[int, int], Tuple["array[int]", "array[int]"]] = {}

    def add(self, number: int, src_addr: int, reports: List[UWBRangingReport]) -> None:
        series = self.series
        for report in reports:
            key = (src_addr, report.addr)
            points = series.get(key)
            if points is None:
                points = series[key] = (array("Q"), array("L"))
            points[0].append(number)
            points[1].append(report.dist)

    def save(self, path: str, pyplot: Any) -> None:
        """Draw one line per pair and write the picture (the format from the file name)."""
        figure, axes = pyplot.subplots(figsize=(10, 6), dpi=100)
        try:
            for (src_addr, addr), (numbers, dists) in sorted(self.series.items()):
                axes.plot(
                    numbers, dists, marker=".", markersize=4, linewidth=1, label=f"0x{src_addr:04x} \u2192 0x{addr:04x}"
                )
            axes.xaxis.set_major_locator(pyplot.MaxNLocator(integer=True))
            axes.set_xlabel("packet number")
            axes.set_ylabel("dist (raw value)")
            axes.set_title("dist by source address \u2192 report address")
            if len(self.series) > 8:
                # Many pairs: the legend goes beside the plot, not over it.
                axes.legend(
                    title="src_addr \u2192 addr", fontsize="x-small", loc="upper left", bbox_to_anchor=(1.01, 1.0),
                    ncol=(len(self.series) + 24) // 25,
                )  # fmt: skip
            elif self.series:
                axes.legend(title="src_addr \u2192 addr", fontsize="small")
            else:
                axes.text(0.5, 0.5, "no ranging reports", transform=axes.transAxes, ha="center", va="center")
            axes.grid(True, alpha=0.3)
            figure.tight_layout()
            figure.savefig(path)
        finally:
            pyplot.close(figure)


def json_summary(stats: Stats) -> str:
    return json.dumps({"summary": stats.as_dict()})
