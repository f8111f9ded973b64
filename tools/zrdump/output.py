"""What zrdump prints: text blocks, JSON lines, CSV rows, the summary and the plot.

The lines of each packet are written by :mod:`zrdump._render` in C++,
straight from the packet's bytes once zr_packets has parsed them: formatting
thirty fields a packet through Python objects cost more than the parsing.
The JSON lines are what ``json.dumps`` writes for the same record, and the
CSV rows what ``csv.writer`` writes, each ending in LF.
"""

import csv
import importlib
import io
import json
from array import array
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Tuple

from zr_packets import UWBRangingMessage, UWBRangingReport, ZRDWPacket

from ._render import Renderer, Tally
from .framing import plural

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
    """One row as csv.writer writes it, quoting and all, ending in LF.

    The writer is left at its own line ending, CRLF, so that it quotes a
    field holding a carriage return as well as one holding a line feed; only
    the row's own ending is then turned into the LF that text tools expect.
    """
    text = io.StringIO()
    csv.writer(text).writerow(values)
    return text.getvalue()[:-2] + "\n"


def csv_header(rx_time: bool = False) -> str:
    return csv_row(CSV_COLUMNS + (("rx_time",) if rx_time else ()))


CSV_HEADER = csv_header()


def renderer(mode: str, name: str, binary: bool, addrs: Optional[Iterable[int]] = None) -> Renderer:
    """What writes the packets of one input in a style: "text", "json" or "csv".

    Every line (JSON object, CSV row) starts with the input's name and the
    packet's line number or byte offset, written as the style writes them.
    With ``addrs``, only the reports to those addresses are shown.
    """
    if mode == "text":
        where = name + ("@" if binary else ":")
    elif mode == "json":
        where = '{"file": ' + json.dumps(name) + (', "offset": ' if binary else ', "line": ')
    else:
        # The name as csv.writer quotes it in a row of several fields (alone,
        # an empty one would be written as ""), up to the position column,
        # which holds the line number or the byte offset alike.
        where = csv_row([name, 0])[: -len("0\n")]
    return Renderer(mode, where, None if addrs is None else sorted(addrs))


def rx_text(rx_time: float) -> str:
    """A receive time as JSON writes a float (and CSV as pandas reads it back)."""
    return repr(rx_time)


class Pair(NamedTuple):
    """The number of reports and the mean, minimum and maximum of their ``dist``, for one (src_addr, addr) pair."""

    reports: int
    mean: float
    low: int
    high: int


class Stats:
    """Counters only, so that memory stays flat on long captures.

    Every frame of binary input and every line of hex input that holds a
    packet is counted once, as decoded, header only, bad or cut, so that
    those four add up to ``frames``; ``lines`` of hex input are those frames
    and the blank or comment lines, ``bytes`` of binary input those in frames
    and the garbage.
    """

    def __init__(self) -> None:
        self.lines = 0  # lines of hex input, counted whatever they hold
        self.blank = 0  # blank or comment lines
        self.bytes = 0  # bytes of binary input
        self.frame_bytes = 0  # bytes of binary input in frames, whole, bad or cut
        self.header_only = 0  # frames shown with their header only
        self.bad = 0  # lines or frames that did not decode
        self.cut = 0  # frames (or lines) cut short
        self.length_mismatch = 0  # hex lines decoded although their length is not their packet_len
        self.garbage_runs = 0
        self.garbage_bytes = 0
        self.hex_inputs = 0
        self.binary_inputs = 0
        self.filtered = False  # whether --src or --addr choose what is kept
        self.passed = 0  # decoded packets that the filters let through
        self.interrupted: Optional[str] = None  # the signal that ended the run, if one did
        # Decoded packets by (frame type, message type, source address);
        # header-only frames by frame type.
        self.packets: Dict[Tuple[str, int, int], int] = {}
        self.headers: Dict[str, int] = {}
        # dist of the reports that passed the filters, by (src_addr, addr), when asked for.
        self.tally: Optional[Tally] = None

    @property
    def decoded(self) -> int:
        return sum(self.packets.values())

    @property
    def kept(self) -> int:
        """The packets that the filters let through: all of them without filters."""
        return self.passed if self.filtered else self.decoded + self.header_only

    @property
    def frames(self) -> int:
        return self.decoded + self.header_only + self.bad + self.cut

    @property
    def pairs(self) -> Dict[Tuple[int, int], Pair]:
        """dist by (src_addr, addr) of the reports that passed the filters, in order."""
        rows = self.tally.pairs() if self.tally is not None else []
        return {(src, addr): Pair(n, total / n, low, high) for src, addr, n, total, low, high in rows}

    def _count(self, index: int) -> Dict[Any, int]:
        counts: Dict[Any, int] = {}
        for key, number in self.packets.items():
            counts[key[index]] = counts.get(key[index], 0) + number
        if index == 0:
            for frame_type, number in self.headers.items():
                counts[frame_type] = counts.get(frame_type, 0) + number
        return dict(sorted(counts.items()))

    def as_dict(self) -> Dict[str, Any]:
        summary: Dict[str, Any] = {}
        if self.hex_inputs:
            summary.update(lines=self.lines, blank=self.blank)
        if self.binary_inputs:
            summary.update(
                bytes=self.bytes,
                frame_bytes=self.frame_bytes,
                garbage_bytes=self.garbage_bytes,
                garbage_runs=self.garbage_runs,
            )
        summary.update(
            frames=self.frames, decoded=self.decoded, header_only=self.header_only, bad=self.bad, cut=self.cut
        )
        if self.hex_inputs:
            summary["length_mismatch"] = self.length_mismatch
        summary.update(
            frame_types=self._count(0),
            message_types=[{"message_type": k, "count": v} for k, v in self._count(1).items()],
            source_addresses=[{"src_addr": k, "count": v} for k, v in self._count(2).items()],
            kept=self.kept,
            pairs=[
                {"src_addr": src, "addr": addr, "count": p.reports, "mean": p.mean, "min": p.low, "max": p.high}
                for (src, addr), p in self.pairs.items()
            ],
            interrupted=self.interrupted is not None,
        )
        return summary

    def format(self, filtered: bool = False) -> List[str]:
        def counts(values: Dict[Any, int], key: Callable[[Any], str] = str) -> str:
            return " ".join(f"{key(k)}={v}" for k, v in values.items()) or "-"

        lines = []
        if self.hex_inputs:
            lines += [
                f"lines read:          {self.lines}",
                f"  blank or comment:  {self.blank}",
            ]
        if self.binary_inputs:
            lines += [
                f"bytes read:          {self.bytes}",
                f"  in frames:         {self.frame_bytes}",
                f"  garbage:           {plural(self.garbage_bytes, 'byte')} in {plural(self.garbage_runs, 'run')}",
            ]
        label = "frames and lines:" if self.hex_inputs and self.binary_inputs else "packet lines:"
        if not self.hex_inputs:
            label = "frames:"
        lines += [
            f"{label:20} {self.frames}",
            f"  decoded:           {self.decoded}",
            f"  header only:       {self.header_only}",
            f"  bad:               {self.bad}",
            f"  cut:               {self.cut}",
        ]
        if self.hex_inputs:
            lines.append(f"length mismatches:   {self.length_mismatch} (decoded, length not packet_len)")
        lines += [
            f"by frame type:       {counts(self._count(0))}",
            f"by message type:     {counts(self._count(1))}",
            f"by source address:   {counts(self._count(2), lambda k: f'0x{k:04x}')}",
        ]
        if filtered:
            lines.append(f"kept by the filters: {self.kept}")
        pairs = self.pairs
        if pairs:
            lines.append("dist by src_addr \u2192 addr:")
            lines += [
                f"  0x{src:04x} \u2192 0x{addr:04x}: {plural(p.reports, 'report')}, "
                f"mean {p.mean:.1f}, min {p.low}, max {p.high}"
                for (src, addr), p in pairs.items()
            ]
        if self.interrupted is not None:
            lines.append(f"interrupted:         by {self.interrupted}, before the end of the input")
        return lines


class PlotData:
    """``dist`` of every (source address, report address) pair, by packet number or time, in compact arrays."""

    def __init__(self, x_label: str = "packet number") -> None:
        self.x_label = x_label  # "packet number", or "receive time" for times in seconds since the epoch
        self.series: Dict[Tuple[int, int], Tuple["array[float]", "array[int]"]] = {}

    def add(self, x: float, src_addr: int, reports: Iterable[UWBRangingReport]) -> None:
        series = self.series
        for report in reports:
            key = (src_addr, report.addr)
            points = series.get(key)
            if points is None:
                points = series[key] = (array("d"), array("L"))
            points[0].append(x)
            points[1].append(report.dist)

    def _x_values(self, values: "array[float]") -> Any:
        if self.x_label != "receive time":
            return values
        import numpy  # type: ignore[import-not-found, unused-ignore]  # matplotlib's own dependency

        return (numpy.asarray(values) * 1e6).astype("datetime64[us]")

    def save(self, path: str, pyplot: Any) -> None:
        """Draw one line per pair and write the picture (the format from the file name).

        Up to ten pairs share one panel in the colours of the default cycle;
        with more, each source address gets a panel of its own (up to
        PANELS of them), and colours come from a colour map spread over the
        pairs of a panel, so that none repeats.
        """
        # (source address, or None for all of them, and its pairs) of each panel
        panels: List[Tuple[Optional[int], List[Tuple[Tuple[int, int], Tuple[Any, Any]]]]] = []
        pairs = sorted(self.series.items())
        sources = sorted({src_addr for src_addr, _ in self.series})
        if len(pairs) > CYCLE_PAIRS and 1 < len(sources) <= PANELS:
            panels += [(source, [row for row in pairs if row[0][0] == source]) for source in sources]
        else:
            panels.append((None, pairs))
        height = 6 if len(panels) == 1 else max(6, 2.2 * len(panels))
        figure, axes_list = pyplot.subplots(len(panels), 1, figsize=(10, height), dpi=100, sharex=True, squeeze=False)
        try:
            for axes, (src_addr, rows) in zip(axes_list[:, 0], panels):
                colours = None
                if len(rows) > CYCLE_PAIRS:
                    # Spread over the map, short of its darkest ends.
                    colours = pyplot.get_cmap("turbo")([0.05 + 0.9 * i / (len(rows) - 1) for i in range(len(rows))])
                for index, ((src, addr), (xs, dists)) in enumerate(rows):
                    label = f"0x{src:04x} \u2192 0x{addr:04x}" if src_addr is None else f"\u2192 0x{addr:04x}"
                    axes.plot(
                        self._x_values(xs),
                        dists,
                        marker="o",
                        markersize=6 if len(xs) == 1 else 3,
                        linewidth=1,
                        label=label,
                        **({} if colours is None else {"color": colours[index]}),
                    )
                title = "dist by source address \u2192 report address"
                if src_addr is not None:
                    title = f"src_addr 0x{src_addr:04x}: dist by report address"
                axes.set_title(title, fontsize="medium")
                axes.set_ylabel("dist (raw value)")
                if len(rows) > 8 or len(panels) > 1:
                    # Many pairs, or panels: the legend goes beside the plot, not over it.
                    axes.legend(fontsize="x-small", loc="upper left", bbox_to_anchor=(1.01, 1.0),
                                ncol=(len(rows) + 24) // 25)  # fmt: skip
                elif rows:
                    axes.legend(title="src_addr \u2192 addr" if src_addr is None else None, fontsize="small")
                else:
                    axes.text(0.5, 0.5, "no ranging reports", transform=axes.transAxes, ha="center", va="center")
                axes.grid(True, alpha=0.3)
            last = axes_list[-1, 0]
            if self.x_label == "receive time":
                dates = importlib.import_module("matplotlib.dates")
                locator = dates.AutoDateLocator()
                last.xaxis.set_major_locator(locator)
                last.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
                last.set_xlabel("receive time (UTC)")
            else:
                last.xaxis.set_major_locator(pyplot.MaxNLocator(integer=True))
                last.set_xlabel("packet number")
            figure.tight_layout()
            figure.savefig(path)
        finally:
            pyplot.close(figure)


# Pairs that one panel draws in the colours of the default cycle (ten of them).
CYCLE_PAIRS = 10
# Most panels, one per source address, that a plot has; with more sources
# they share one panel.
PANELS = 8


def plot_formats(pyplot: Any) -> Dict[str, str]:
    """The picture formats that matplotlib writes, by file name extension."""
    return dict(pyplot.figure().canvas.get_supported_filetypes())


def json_summary(stats: Stats) -> str:
    return json.dumps({"summary": stats.as_dict()})
