"""What zrdump prints: text blocks, JSON lines, CSV rows, the summary and the plot.

The lines of each packet are written by :mod:`zrdump._render` in C++,
straight from the packet's bytes once zr_packets has parsed them: formatting
thirty fields a packet through Python objects cost more than the parsing.
The JSON lines are what ``json.dumps`` writes for the same record, and the
CSV rows what ``csv.writer`` writes.
"""

import csv
import io
import json
from array import array
from typing import Any, Callable, Dict, Iterable, List, Tuple

from zr_packets import UWBRangingMessage, UWBRangingReport, ZRDWPacket

from ._render import Renderer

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


def reports_of(dw: ZRDWPacket) -> List[UWBRangingReport]:
    """The ranging reports of a packet, empty for a raw payload."""
    payload = dw.uwb_payload
    return payload.reports if isinstance(payload, UWBRangingMessage) else []


def csv_row(values: Iterable[Any]) -> str:
    """One row as csv.writer writes it, quoting and all."""
    text = io.StringIO()
    csv.writer(text).writerow(values)
    return text.getvalue()


CSV_HEADER = csv_row(CSV_COLUMNS)


def renderer(mode: str, name: str, binary: bool) -> Renderer:
    """What writes the packets of one input in a style: "text", "json" or "csv".

    Every line (JSON object, CSV row) starts with the input's name and the
    packet's line number or byte offset, written as the style writes them.
    """
    if mode == "text":
        where = name + ("@" if binary else ":")
    elif mode == "json":
        where = '{"file": ' + json.dumps(name) + (', "offset": ' if binary else ', "line": ')
    else:
        # The name as csv.writer quotes it in a row of several fields (alone,
        # an empty one would be written as ""), up to the position column,
        # which holds the line number or the byte offset alike.
        where = csv_row([name, 0])[: -len("0\r\n")]
    return Renderer(mode, where)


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
