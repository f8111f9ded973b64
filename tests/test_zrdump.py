"""zrdump, the command-line decoder of hex captures.

Expected values come from the packet bytes themselves, decoded here at their
absolute offsets, never from zr_packets.
"""

import io
import json
import os
import runpy
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest
from test_framing import framer  # noqa: F401  (binary input, framed by the kernel and by Python)

import zr_packets
import zrdump
from zrdump.hexlines import parse_hex

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "sample.zr"
SUB_HEADER_NAMES = ("scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8")


def run(args, stdin=b""):
    out, err = io.StringIO(), io.StringIO()
    status = zrdump.main([str(a) for a in args], stdin=io.BytesIO(stdin), stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def expected_record(packet):
    """What a packet holds, read straight from its bytes."""

    def le(start, stop):
        return int.from_bytes(packet[start:stop], "little")

    n = len(packet)
    record = {
        "frame_type": packet[4:6].decode("ascii"),
        "packet_len": le(6, 8),
        "sub_header": dict(zip(SUB_HEADER_NAMES, packet[9:19])),
        "src_addr": le(26, 28),
        "message_type": packet[36],
        "fcs": le(n - 2, n),
    }
    if packet[36] == 16:
        record["payload"] = "ranging"
        record["reports"] = [
            {
                "flags": packet[at],
                "addr": le(at + 1, at + 3),
                "ts": le(at + 3, at + 8),
                "dist": le(at + 8, at + 10),
            }
            for at in range(56, 56 + 10 * packet[55], 10)
        ]
        record["raw"] = None
    else:
        record["payload"] = "raw"
        record["reports"] = []
        record["raw"] = packet[37 : n - 2].hex()
    return record


def sample_lines():
    """(line number, packet bytes or None, is broken) for each packet line of the sample."""
    rows = []
    for number, text in enumerate(SAMPLE.read_text().splitlines(), 1):
        data, _, comment = text.partition("#")
        if not data.strip():
            continue
        broken = comment.strip().startswith("broken:")
        rows.append((number, None if broken else bytes.fromhex(data), broken))
    return rows


# Two packets with values worked out by hand: a 41-byte raw packet and an
# HB ranging packet with one report.
CAPTURE = b"""# hand-made capture
405a5240 4457 2900 00  00010203040506070809  00000000000000 0501  0000000000000000 01  aabb  0201

405A5240 4842 4400 00  FFFFFFFFFFFFFFFFFFFF  00000000000000 3412  0000000000000000 10  000000000000000000000000000000000000 01 01341200000000 01e803  cdab  # one report
"""

CAPTURE_TEXT = """\
cap.zr:2: DW packet_len=41
  sub-header: scramble=0 rssi=1 ts1=2 ts2=3 ts3=4 ts4=5 ts5=6 ts6=7 ts7=8 ts8=9
  src_addr=0x0105 message_type=1 fcs=0x0102
  raw payload: 2 bytes: aa bb
cap.zr:4: HB packet_len=68
  sub-header: scramble=255 rssi=255 ts1=255 ts2=255 ts3=255 ts4=255 ts5=255 ts6=255 ts7=255 ts8=255
  src_addr=0x1234 message_type=16 fcs=0xabcd
  ranging: 1 report
    report 0: flags=0x01 addr=0x1234 ts=4294967296 dist=1000
"""


@pytest.fixture
def capture(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("cap.zr").write_bytes(CAPTURE)
    return "cap.zr"


def test_human_output(capture):
    assert run([capture]) == (0, CAPTURE_TEXT, "")


def test_sample_json_matches_packet_bytes():
    status, out, err = run(["--json", SAMPLE])
    expected = [
        {"file": str(SAMPLE), "line": number, **expected_record(packet)}
        for number, packet, broken in sample_lines()
        if not broken
    ]
    assert [json.loads(line) for line in out.splitlines()] == expected
    assert len(expected) == 6
    assert status == 1


def test_sample_covers_what_it_promises():
    records = [expected_record(p) for _, p, broken in sample_lines() if not broken]
    report_counts = {len(r["reports"]) for r in records if r["payload"] == "ranging"}
    assert {0, 1}.issubset(report_counts) and max(report_counts) > 1
    assert {r["frame_type"] for r in records} == {"DW", "HB"}
    assert any(r["payload"] == "raw" for r in records)
    assert sum(broken for _, _, broken in sample_lines()) >= 3


def test_sample_is_what_the_generator_writes(tmp_path):
    out = tmp_path / "sample.zr"
    subprocess.run([sys.executable, str(ROOT / "examples" / "make_sample.py"), str(out)], check=True)
    assert out.read_text() == SAMPLE.read_text()


# The broken lines of the sample, by the words of their comment, and the
# section that zrdump must name for each.
BROKEN_SECTIONS = {
    "magic": "frame header: magic is '@ZQ@'",
    "frame type": "frame header: frame type is 'XX'",
    "cut off": "UWB parameters: the packet ends after 30 bytes",
    "report count": "ranging payload: the payload is 39 bytes, too short for its 3 reports",
    "not a hex digit": "hex: 'g' at column 2",
    "odd number": "hex: odd number of hex digits",
}


def broken_lines_of_sample():
    lines = SAMPLE.read_text().splitlines()
    found = {}
    for number, _, broken in sample_lines():
        if broken:
            comment = lines[number - 1].split("# broken:")[1]
            (key,) = [k for k in BROKEN_SECTIONS if k in comment]
            found[number] = BROKEN_SECTIONS[key]
    return found


def check_sample_errors(status, out, err):
    good = [n for n, _, broken in sample_lines() if not broken]
    assert status == 1
    assert [line.split(": ")[0] for line in out.splitlines() if not line.startswith(" ")] == [
        f"{SAMPLE}:{n}" for n in good
    ]
    errors = err.splitlines()
    expected = broken_lines_of_sample()
    assert len(errors) == len(expected)
    for line, (number, words) in zip(errors, expected.items()):
        assert line.startswith(f"{SAMPLE}:{number}: {words}"), line
        assert "Traceback" not in line


def test_bad_lines_are_reported_and_good_ones_still_print():
    check_sample_errors(*run([SAMPLE]))


def test_bad_lines_are_reported_with_assertions_disabled(optimized):
    status, out, err = optimized(
        f"""
        import io, zrdump
        out, err = io.StringIO(), io.StringIO()
        status = zrdump.main([{str(SAMPLE)!r}], stdout=out, stderr=err)
        print(json.dumps([status, out.getvalue(), err.getvalue()]))
        """
    )
    check_sample_errors(status, out, err)
    assert out == run([SAMPLE])[1]


def packet_hex(**changes):
    """A valid 41-byte raw packet, with single bytes replaced: {offset: value}."""
    data = bytearray(b"@ZR@DW\x29\x00\x00" + bytes(27) + b"\x01" + b"\xaa\xbb" + b"\x02\x01")
    for offset, value in changes.items():
        data[int(offset[1:])] = value
    return data.hex()


@pytest.mark.parametrize(
    "line, words",
    [
        pytest.param(packet_hex()[: 2 * 8], "frame header: the packet is 8 bytes", id="shorter-than-header"),
        pytest.param(packet_hex(b0=0x80), "frame header: magic is '\\x80ZR@'", id="non-ascii-magic"),
        pytest.param(packet_hex(b4=ord("d")), "frame header: frame type is 'dW'", id="lower-case-type"),
        pytest.param(packet_hex(b5=0xFF), "frame header: frame type is 'D\\xff'", id="non-ascii-type"),
        pytest.param(packet_hex()[: 2 * 15], "frame sub-header: the packet ends after 15 bytes", id="in-sub-header"),
        pytest.param(packet_hex()[: 2 * 27], "UWB header: the packet ends after 27 bytes", id="in-uwb-header"),
        pytest.param(packet_hex()[: 2 * 37], "UWB footer: the packet is 37 bytes", id="footer-overlaps"),
        pytest.param(packet_hex(b36=16), "ranging payload: the payload is 2 bytes", id="ranging-too-short"),
        pytest.param("40 5a 5x", "hex: 'x' at column 8 is not a hex digit", id="not-hex"),
        pytest.param("405", "hex: odd number of hex digits (3)", id="odd-digits"),
    ],
)
def test_bad_line_words(line, words, optimized):
    capture = (line + "\n").encode()
    status, out, err = run(["-"], stdin=capture)
    assert (status, out) == (1, "")
    assert err.startswith(f"<stdin>:1: {words}"), err
    # The same words when the module's assertions are skipped.
    status_o, err_o = optimized(
        f"""
        import io, zrdump
        err = io.StringIO()
        status = zrdump.main(["-"], stdin=io.BytesIO({capture!r}), stdout=io.StringIO(), stderr=err)
        print(json.dumps([status, err.getvalue()]))
        """
    )
    assert status_o == 1
    assert err_o.startswith(f"<stdin>:1: {words}"), err_o


def test_module_error_named_by_its_section_when_no_check_explains_it(monkeypatch):
    # A footer class that expects 3 bytes: the module's own check fails with a
    # bare AssertionError that the layout checks cannot account for.
    class LongFooter(zr_packets.UWBFooter):
        UWB_FOOTER_LENGTH = 3

    monkeypatch.setattr(zr_packets, "UWBFooter", LongFooter)
    status, out, err = run(["-"], stdin=packet_hex().encode())
    assert (status, out) == (1, "")
    assert err == "<stdin>:1: UWB footer: failed its check\n"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", None),
        ("   \t", None),
        ("# only a comment", None),
        ("0a0B ff", b"\x0a\x0b\xff"),
        ("  0 a 0b  # spaces anywhere, then a comment: zz", b"\x0a\x0b"),
    ],
)
def test_hex_lines(text, expected):
    assert parse_hex(text) == expected


@pytest.mark.parametrize("name", ["missing.zr", "a-directory"])
def test_unreadable_file_gets_one_line(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    Path("a-directory").mkdir()
    Path("good.zr").write_bytes(CAPTURE)
    status, out, err = run([name, "good.zr"])
    assert status == 2
    assert err.startswith(f"zrdump: cannot read '{name}': ") and err.count("\n") == 1
    assert out.count("packet_len=") == 2  # the readable file is still decoded


def test_unreadable_file_from_the_command_line(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "zrdump", str(tmp_path / "missing.zr")], capture_output=True, text=True
    )
    assert proc.returncode == 2
    assert proc.stderr == f"zrdump: cannot read '{tmp_path / 'missing.zr'}': No such file or directory\n"
    assert proc.stdout == ""


@pytest.mark.parametrize("argv", [["--bogus", "x.zr"], ["--rx-time", "x.zr"], ["--plot-x", "time", "x.zr"]])
def test_usage_errors_exit_2(argv):
    with pytest.raises(SystemExit) as stop:
        zrdump.main(argv, stdout=io.StringIO(), stderr=io.StringIO())
    assert stop.value.code == 2


@pytest.mark.parametrize("strict, printed", [(False, ["<stdin>:1", "<stdin>:3"]), (True, ["<stdin>:1"])])
def test_strict_stops_at_first_bad_line(strict, printed):
    capture = "\n".join([packet_hex(), "ff", packet_hex(), "ee"]).encode()
    status, out, err = run(["--strict", "-"] if strict else ["-"], stdin=capture)
    assert status == 1
    assert [line.split(": ")[0] for line in out.splitlines() if line.startswith("<")] == printed
    assert [line.split(": ")[0] for line in err.splitlines()] == (
        ["<stdin>:2"] if strict else ["<stdin>:2", "<stdin>:4"]
    )


@pytest.mark.parametrize("first, status", [("bad.zr", 1), ("missing.zr", 2)])
def test_strict_stops_before_the_next_file(tmp_path, monkeypatch, first, status):
    monkeypatch.chdir(tmp_path)
    Path("bad.zr").write_text("ff\n")
    Path("good.zr").write_bytes(CAPTURE)
    assert run(["--strict", first, "good.zr"])[:2] == (status, "")


def sample_stats():
    rows = sample_lines()
    records = [expected_record(p) for _, p, broken in rows if not broken]

    def count(key):
        counts = {}
        for record in records:
            counts[record[key]] = counts.get(record[key], 0) + 1
        return dict(sorted(counts.items()))

    pairs = {}
    for record in records:
        for r in record["reports"]:
            pairs.setdefault((record["src_addr"], r["addr"]), []).append(r["dist"])
    # Nothing binary in a hex capture: no byte counts.
    return {
        "lines": len(SAMPLE.read_text().splitlines()),
        "blank": len(SAMPLE.read_text().splitlines()) - len(rows),
        "frames": len(rows),
        "decoded": len(records),
        "header_only": 0,
        "bad": len(rows) - len(records),
        "cut": 0,
        "length_mismatch": 0,
        "frame_types": count("frame_type"),
        "message_types": [{"message_type": k, "count": v} for k, v in count("message_type").items()],
        "source_addresses": [{"src_addr": k, "count": v} for k, v in count("src_addr").items()],
        "kept": len(records),
        "pairs": [
            {"src_addr": s, "addr": a, "count": len(d), "mean": sum(d) / len(d), "min": min(d), "max": max(d)}
            for (s, a), d in sorted(pairs.items())
        ],
        "interrupted": False,
    }


def test_stats_json():
    status, out, _ = run(["--json", "--stats", SAMPLE])
    assert json.loads(out.splitlines()[-1]) == {"summary": sample_stats()}


def test_stats_text():
    stats = sample_stats()
    status, out, _ = run(["--stats", SAMPLE])
    summary = out.splitlines()
    start = summary.index(next(line for line in summary if line.startswith("lines read:")))
    summary = summary[start : start + 11]
    assert [line.split(":", 1)[0].strip() for line in summary] == [
        "lines read",
        "blank or comment",
        "packet lines",
        "decoded",
        "header only",
        "bad",
        "cut",
        "length mismatches",
        "by frame type",
        "by message type",
        "by source address",
    ]
    values = [line.split(":", 1)[1].split() for line in summary]
    keys = ("lines", "blank", "frames", "decoded", "header_only", "bad", "cut")
    assert [v[0] for v in values[:7]] == [str(stats[k]) for k in keys]
    assert stats["lines"] == stats["blank"] + stats["frames"]
    assert stats["frames"] == stats["decoded"] + stats["bad"]
    assert values[8] == [f"{k}={v}" for k, v in stats["frame_types"].items()]
    assert values[9] == [f"{e['message_type']}={e['count']}" for e in stats["message_types"]]
    assert values[10] == [f"0x{e['src_addr']:04x}={e['count']}" for e in stats["source_addresses"]]


def test_stats_count_across_files_and_stdin(capture):
    status, out, _ = run(["--json", "--stats", capture, "-", capture], stdin=CAPTURE)
    summary = json.loads(out.splitlines()[-1])["summary"]
    assert (summary["lines"], summary["blank"], summary["decoded"], summary["bad"]) == (12, 6, 6, 0)
    assert summary["frame_types"] == {"DW": 3, "HB": 3}


class Trickle:
    """A source that hands over one line per read, as a pipe does when lines come slowly."""

    def __init__(self, lines, out):
        self.lines = list(lines)
        self.out = out
        self.seen = []  # packets on the output when each read was made

    def read1(self, size):
        self.seen.append(self.out.getvalue().count("packet_len="))
        return self.lines.pop(0) if self.lines else b""


def test_output_is_written_before_a_source_that_trickles_waits():
    out = io.StringIO()
    source = Trickle([(packet_hex() + "\n").encode()] * 3, out)
    assert zrdump.main(["-"], stdin=source, stdout=out, stderr=io.StringIO()) == 0
    # The first read is the format check; after that each packet is out
    # before the next read.
    assert source.seen[1:] == [1, 2, 3]


def zrdump_commands():
    script = shutil.which("zrdump", path=os.path.dirname(sys.executable))
    return [
        pytest.param([sys.executable, "-m", "zrdump"], id="python-m"),
        pytest.param(
            [script],
            id="console-script",
            marks=pytest.mark.skipif(script is None, reason="zrdump script is not installed beside this interpreter"),
        ),
    ]


@pytest.mark.parametrize("command", zrdump_commands())
def test_stdin_dash(command):
    proc = subprocess.run(command + ["-"], input=CAPTURE, capture_output=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode() == CAPTURE_TEXT.replace("cap.zr:", "<stdin>:")


@pytest.mark.skipif(sys.platform == "win32", reason="non-blocking pipes")
def test_non_blocking_standard_input_is_waited_on_not_taken_for_the_end():
    # With nothing ready, a non-blocking descriptor reads as None (or b"" from a buffered read1).
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    proc = subprocess.Popen([sys.executable, "-m", "zrdump", "--json"], stdin=read_end, stdout=subprocess.PIPE)
    os.close(read_end)
    lines = [(packet_hex() + "\n").encode()] * 3
    for line in lines:
        time.sleep(0.2)  # zrdump finds nothing ready in between
        os.write(write_end, line)
    os.close(write_end)
    out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0
    assert [json.loads(line)["line"] for line in out.decode().splitlines()] == [1, 2, 3]


def test_read_failure_part_way_is_reported_as_unreadable():
    class FailingStream(io.BytesIO):
        def read1(self, *args):
            if self.tell():
                raise OSError(5, "Input/output error")
            return super().read1(*args)

    out, err = io.StringIO(), io.StringIO()
    status = zrdump.main(["-"], stdin=FailingStream(CAPTURE), stdout=out, stderr=err)
    assert status == 2
    assert err.getvalue() == "zrdump: cannot read '-': Input/output error\n"


def test_closed_output_pipe_stops_quietly(tmp_path):
    # Far more output than a pipe holds, so that writing fails once the reader is gone.
    big = tmp_path / "big.zr"
    big.write_text((packet_hex() + "\n") * 5000)
    proc = subprocess.Popen([sys.executable, "-m", "zrdump", str(big)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read().decode()
    proc.stderr.close()
    assert proc.wait(timeout=60) == 0
    assert err == ""


@pytest.mark.skipif(sys.platform == "win32", reason="closes the descriptor through a POSIX shell")
def test_runs_without_standard_input(capture):
    command = f"exec {shlex.quote(sys.executable)} -m zrdump {capture} - <&-"
    proc = subprocess.run(["sh", "-c", command], capture_output=True, text=True)
    assert proc.returncode == 2
    assert proc.stdout == CAPTURE_TEXT
    assert proc.stderr == "zrdump: cannot read '-': there is no standard input\n"


# -- hex lines in other spellings ----------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("0x40 0x5a 0x52", b"\x40\x5a\x52"),
        ("0X405a 0x52", b"\x40\x5a\x52"),
        ("40:5a:52", b"\x40\x5a\x52"),
        ("40-5a-52", b"\x40\x5a\x52"),
        ("40 : 5a-52 0x40", b"\x40\x5a\x52\x40"),
        ("0x40:0x5a", b"\x40\x5a"),
        ("40:5a # 0x:: anything", b"\x40\x5a"),
        ("4 0:5a", b"\x40\x5a"),  # a space inside a byte, as before
        # C arrays pasted from source code, a trailing comma allowed.
        ("0x40, 0x5a, 0x52,", b"\x40\x5a\x52"),
        ("0x40,0x5a , 0x52 ,  ", b"\x40\x5a\x52"),
        ("40 5a,52", b"\x40\x5a\x52"),
    ],
)
def test_hex_lines_with_prefixes_and_separators(text, expected):
    assert parse_hex(text) == expected


@pytest.mark.parametrize(
    "text, words",
    [
        (":40", "':' at column 1 does not stand between two bytes"),
        ("40::5a", "':' at column 4 does not stand between two bytes"),
        ("405:a0", "':' at column 4 does not stand between two bytes"),
        ("40 5a-", "'-' at column 6 does not stand between two bytes"),
        ("0x", "'x' at column 2 is not a hex digit"),
        ("40 0x 5a", "'x' at column 5 is not a hex digit"),
        ("4 0x5a", "'x' at column 4 is not a hex digit"),  # 0x inside a byte
        ("40 5a\u00e9", "'\u00e9' at column 6 is not a hex digit"),
        ("40 5a;52", "';' at column 6 is not a hex digit"),
        (",40", "',' at column 1 does not stand between two bytes"),
        ("40,,5a", "',' at column 4 does not stand between two bytes"),
    ],
)
def test_hex_line_faults_are_named_by_column(text, words):
    with pytest.raises(zrdump.framing.PacketError) as failure:
        parse_hex(text)
    assert str(failure.value) == f"hex: {words}"


def test_non_ascii_bytes_in_a_line_are_named_as_the_line_shows_them():
    line = "405a 52 é 40".encode("utf-8") + b"\n"
    assert run(["-"], stdin=line)[2] == "<stdin>:1: hex: 'é' at column 9 is not a hex digit\n"


def test_the_same_packet_in_every_spelling_decodes_alike():
    packet = bytes.fromhex(packet_hex())
    spellings = [
        packet.hex(),
        packet.hex(" "),
        packet.hex(":"),
        packet.hex("-").upper(),
        " ".join(f"0x{b:02x}" for b in packet),
        ", ".join(f"0x{b:02x}" for b in packet) + ",",
        "0x" + packet.hex() + "\r",
    ]
    capture = "".join(s + "\n" for s in spellings).encode()
    status, out, err = run(["--json", "-"], stdin=capture)
    assert (status, err) == (0, "")
    records = [json.loads(line) for line in out.splitlines()]
    assert [r["line"] for r in records] == list(range(1, len(spellings) + 1))
    assert all({**r, "line": 1} == {**records[0], "line": 1} for r in records)


# -- what is printed ------------------------------------------------------------


def test_json_lines_are_what_json_dumps_writes():
    # Made from prepared pieces, the lines must still be exactly json.dumps of the record.
    status, out, _ = run(["--json", SAMPLE])
    for line in out.splitlines():
        assert line == json.dumps(json.loads(line))


def test_stats_alone_prints_only_the_summary():
    status, out, err = run(["--stats", SAMPLE])
    assert status == 1
    assert out.splitlines()[0].startswith("lines read:") and "packet_len=" not in out
    assert run(["--stats", "--text", SAMPLE])[1].count("packet_len=") == 6


def report_rows_of_sample():
    """(position, frame type, packet_len, src_addr, message_type, index, flags, addr, ts, dist) from the bytes."""
    rows = []
    for number, packet, broken in sample_lines():
        if broken:
            continue
        record = expected_record(packet)
        for index, report in enumerate(record["reports"]):
            rows.append(
                [number, record["frame_type"], record["packet_len"], record["src_addr"], record["message_type"], index]
                + [report[key] for key in ("flags", "addr", "ts", "dist")]
            )
    return rows


def test_csv_is_one_row_per_report(tmp_path):
    import csv

    status, out, err = run(["--csv", SAMPLE])
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == [
        "file", "position", "frame_type", "packet_len", "src_addr", "message_type",
        "report", "flags", "addr", "ts", "dist",
    ]  # fmt: skip
    assert [row[0] for row in rows[1:]] == [str(SAMPLE)] * len(rows[1:])
    expected = report_rows_of_sample()
    assert [[int(v) if v.isdigit() else v for v in row[1:]] for row in rows[1:]] == expected
    assert len(expected) == 6  # the sample's reports, HB ones included


def test_csv_reads_into_pandas_without_options(tmp_path):
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (pip install '.[test]')")
    name = tmp_path / 'odd, "name".zr'
    name.write_bytes(SAMPLE.read_bytes())
    out_path = tmp_path / "reports.csv"
    out_path.write_text(run(["--csv", name])[1])
    frame = pandas.read_csv(out_path)
    assert list(frame["file"].unique()) == [str(name)]
    expected = report_rows_of_sample()
    assert frame["dist"].tolist() == [row[-1] for row in expected]
    assert frame["ts"].tolist() == [row[-2] for row in expected]  # 40-bit values stay exact
    assert str(frame["ts"].dtype) == "int64" and str(frame["src_addr"].dtype) == "int64"
    assert frame.groupby("addr")["dist"].count().to_dict() == {0x0105: 1, 0x0106: 1, 0x0201: 2, 0x0202: 1, 0x0203: 1}


def test_csv_with_stats_keeps_the_summary_off_the_table():
    status, out, err = run(["--csv", "--stats", SAMPLE])
    assert "  decoded:           6" in err
    assert all(line.count(",") == 10 for line in out.splitlines())


# -- binary captures ------------------------------------------------------------

SAMPLE_BIN = ROOT / "examples" / "sample.bin"


def sample_frames():
    return runpy.run_path(str(ROOT / "examples" / "make_sample.py"))["sample_frames"]()


def test_binary_sample_is_what_the_generator_writes(tmp_path):
    subprocess.run(
        [sys.executable, str(ROOT / "examples" / "make_sample.py"), str(tmp_path / "s.zr"), str(tmp_path / "s.bin")],
        check=True,
    )
    assert (tmp_path / "s.bin").read_bytes() == SAMPLE_BIN.read_bytes()
    assert SAMPLE_BIN.read_bytes() == b"".join(piece for piece, _ in sample_frames())


def expected_binary_run():
    """What zrdump --json must print and report for the binary sample, from its pieces."""
    records, errors = [], []
    offset = 0
    for piece, what in sample_frames():
        where = f"{SAMPLE_BIN}@{offset}"
        if what.startswith("frame:"):
            if piece[4:6] == b"HB":
                records.append(
                    {"file": str(SAMPLE_BIN), "offset": offset, "frame_type": "HB", "packet_len": len(piece)}
                )
            else:
                records.append({"file": str(SAMPLE_BIN), "offset": offset, **expected_record(piece)})
        elif what.startswith("garbage:"):
            errors.append(f"{where}: garbage: {len(piece)} bytes skipped, no frame starts here")
        elif what.startswith("bad frame:"):
            errors.append(where)
        else:
            length = int.from_bytes(piece[6:8], "little")
            cause = (
                "the input ends"
                if offset + len(piece) == SAMPLE_BIN.stat().st_size
                else (f"the next frame starts at offset {offset + len(piece)}")
            )
            errors.append(f"{where}: cut frame: {len(piece)} of its {length} bytes, then {cause}")
        offset += len(piece)
    return records, errors


@pytest.mark.usefixtures("framer")
@pytest.mark.parametrize("fmt", ["binary", "auto"])
def test_binary_sample(fmt):
    status, out, err = run(["--json", "--format", fmt, SAMPLE_BIN])
    records, errors = expected_binary_run()
    assert status == 1
    assert [json.loads(line) for line in out.splitlines()] == records
    got = err.splitlines()
    assert len(got) == len(errors)
    for line, want in zip(got, errors):
        assert line == want or line.startswith(want + ": "), line
    assert "frame type is 'XX'" in err and "too short for its 3 reports" in err


@pytest.mark.usefixtures("framer")
def test_binary_sample_text_and_stats():
    status, out, err = run(["--stats", "--text", SAMPLE_BIN])
    heartbeats = [f"{SAMPLE_BIN}@{r['offset']}: HB packet_len={r['packet_len']} (header only)"
                  for r in expected_binary_run()[0] if r["frame_type"] == "HB"]  # fmt: skip
    assert [line for line in out.splitlines() if "(header only)" in line] == heartbeats
    lines = out.splitlines()
    summary = [line.split(":", 1) for line in lines[lines.index(f"bytes read:          {SAMPLE_BIN.stat().st_size}") :]]
    size = SAMPLE_BIN.stat().st_size
    assert {k.strip(): v.strip() for k, v in summary[:11]} == {
        "bytes read": str(size),
        "in frames": str(size - 14),
        "garbage": "14 bytes in 1 run",
        "frames": "11",
        "decoded": "5",
        "header only": "2",
        "bad": "2",
        "cut": "2",
        "by frame type": "DW=5 HB=2",
        "by message type": "1=1 16=4",
        "by source address": "0x0105=4 0x0a0b=1",
    }
    assert "lines read:" not in out  # no hex input, no line counts


@pytest.mark.parametrize(
    "data, fmt, kind",
    [
        pytest.param(b"", "auto", "hex", id="empty"),
        pytest.param(b"@ZR@DW", "auto", "binary", id="magic-first"),
        pytest.param(packet_hex().encode(), "auto", "hex", id="hex"),
        pytest.param(b"\xc3\xa9 # caf\xc3\xa9\n", "auto", "hex", id="utf8-comment"),
        pytest.param(b"noise\x00\x01" + bytes.fromhex(packet_hex()), "auto", "binary", id="garbage-first"),
        pytest.param(b"# c\n" + bytes.fromhex(packet_hex()), "binary", "binary", id="forced-binary"),
        pytest.param(b"not hex, no frames\n", "hex", "hex", id="forced-hex"),
    ],
)
def test_format_is_told_by_the_first_bytes(data, fmt, kind):
    # The summary counts lines of hex input and bytes of binary input.
    summary = run(["--stats", "--format", fmt, "-"], stdin=data)[1]
    assert ("bytes read:" in summary, "lines read:" in summary) == (kind == "binary", kind == "hex")


def test_binary_input_without_the_kernel_prints_the_same():
    # A build without zrdump._columns frames in Python: same records, same words, same status.
    code = (
        "import sys; sys.modules['zrdump._columns'] = None; import zrdump, zrdump.framing; "
        "assert zrdump.framing._Framer is None; sys.exit(zrdump.main(sys.argv[1:]))"
    )
    for args in (["--json", "--stats"], ["--csv"]):
        without = subprocess.run([sys.executable, "-c", code, *args, SAMPLE_BIN], capture_output=True, text=True)
        assert (without.returncode, without.stdout, without.stderr) == run([*args, SAMPLE_BIN])


def test_binary_from_standard_input_through_the_command():
    data = SAMPLE_BIN.read_bytes()
    proc = subprocess.run([sys.executable, "-m", "zrdump", "--json", "-"], input=data, capture_output=True)
    assert proc.returncode == 1
    records = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    assert [r["offset"] for r in records] == [r["offset"] for r in expected_binary_run()[0]]
    assert {r["file"] for r in records} == {"<stdin>"}


@pytest.mark.usefixtures("framer")
def test_strict_stops_at_the_first_garbage():
    data = bytes.fromhex(packet_hex()) + b"junk" + bytes.fromhex(packet_hex())
    status, out, err = run(["--strict", "--format", "binary", "-"], stdin=data)
    assert status == 1
    assert out.count("packet_len=") == 1
    assert err == "<stdin>@41: garbage: 4 bytes skipped, no frame starts here\n"


@pytest.mark.usefixtures("framer")
@pytest.mark.parametrize(
    "tail, kind",
    [
        (b"@ZR@DW\x05\x00\x00", "bad"),
        (bytes.fromhex(packet_hex())[:20], "cut"),
        (b"@ZR@XX" + bytes.fromhex(packet_hex())[6:], "bad"),
    ],
    ids=["short-length", "cut", "bad-type"],
)
def test_strict_summary_counts_the_frame_it_stopped_at(tail, kind):
    data = bytes.fromhex(packet_hex()) + tail
    status, out, err = run(["--strict", "--json", "--stats", "--format", "binary", "-"], stdin=data)
    summary = json.loads(out.splitlines()[-1])["summary"]
    assert status == 1 and err.count("\n") == 1
    assert (summary["decoded"], summary[kind], summary["frames"]) == (1, 1, 2)
    assert summary["bytes"] == summary["frame_bytes"] == len(data)


def test_errors_come_after_the_packets_before_them(tmp_path):
    # One stream for both, as a terminal shows them.
    proc = subprocess.run(
        [sys.executable, "-m", "zrdump", str(SAMPLE)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    firsts = [line.split(": ")[0] for line in proc.stdout.splitlines() if not line.startswith(" ")]
    numbers = [int(where.rsplit(":", 1)[1]) for where in firsts]
    assert numbers == sorted(numbers) and len(numbers) == 12


# -- the plot -------------------------------------------------------------------


def test_plot_draws_one_line_per_pair(tmp_path):
    pyplot = pytest.importorskip("matplotlib.pyplot", reason="matplotlib is not installed (pip install '.[plot]')")
    image = tmp_path / "dist.png"
    status, out, err = run(["--plot", image, SAMPLE])
    assert (status, out) == (1, "")  # the sample's broken lines; no per-packet text
    pixels = pyplot.imread(str(image))
    assert pixels.shape[:2] == (600, 1000)
    rgb = pixels[..., :3]
    assert (rgb[5, 5] == 1).all()  # white margin

    from matplotlib.colors import to_rgb

    def count(color):
        return int((abs(rgb - to_rgb(color)).max(axis=-1) < 0.02).sum())

    # Five (src_addr, addr) pairs in the sample: the first five colours of
    # the cycle are drawn, the sixth is not.
    cycle = pyplot.rcParams["axes.prop_cycle"].by_key()["color"]
    drawn = [count(color) for color in cycle[:6]]
    assert all(n > 20 for n in drawn[:5]), drawn
    assert drawn[5] == 0, drawn


def test_plot_of_a_capture_without_reports(tmp_path):
    pyplot = pytest.importorskip("matplotlib.pyplot", reason="matplotlib is not installed (pip install '.[plot]')")
    image = tmp_path / "none.png"
    assert run(["--plot", image, "-"], stdin=(packet_hex() + "\n").encode())[0] == 0
    assert pyplot.imread(str(image)).shape[:2] == (600, 1000)


@pytest.mark.parametrize(
    "blocked, args, words",
    [
        ("matplotlib", ["--plot", "x.png", "-"], "--plot needs matplotlib"),
        ("serial", ["--port", "/dev/null"], "--port needs pySerial"),
        ("serial", ["--url", "loop://"], "--url needs pySerial"),
    ],
)
def test_missing_optional_package_says_how_to_install_it(blocked, args, words):
    code = f"import sys; sys.modules[{blocked!r}] = None; import zrdump; sys.exit(zrdump.main({args!r}))"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert proc.returncode == 2
    assert words in proc.stderr and "pip install" in proc.stderr and '".[' in proc.stderr


def test_runs_the_installed_copy():
    # The suite must test what the wheel installs, not the source tree.
    assert not Path(zrdump.__file__).resolve().is_relative_to(ROOT / "tools")


def test_the_end_met_while_telling_the_format_is_not_read_again():
    # A terminal hands out an end once (Ctrl-D); reading on would wait for more.
    class Once:
        def __init__(self, data):
            self.pieces = [data, b""]

        def read1(self, size):
            assert self.pieces, "read after the end"
            return self.pieces.pop(0)

    for data in (b"", (packet_hex() + "\n").encode(), bytes.fromhex(packet_hex())):
        assert run_with(Once(data))[0] == 0


def run_with(stdin, args=("-",)):
    out, err = io.StringIO(), io.StringIO()
    return zrdump.main(list(args), stdin=stdin, stdout=out, stderr=err), out.getvalue(), err.getvalue()


# -- what is reported, in plain words ---------------------------------------------


def ranging_hex(count, payload_reports=None, extra=b""):
    """A DW ranging packet (src 0x0105) with ``count`` in its header and that many reports, or fewer."""
    shown = count if payload_reports is None else payload_reports
    body = b"".join(bytes([1]) + (0x0201 + i).to_bytes(2, "little") + bytes(5) + (100 + i).to_bytes(2, "little")
                    for i in range(shown))  # fmt: skip
    rest = bytes(10) + bytes(7) + (0x0105).to_bytes(2, "little") + bytes(8) + b"\x10" + bytes(18) + bytes([count])
    rest += body + b"\x02\x01"
    return b"@ZR@DW" + (9 + len(rest)).to_bytes(2, "little") + b"\x00" + rest + extra


@pytest.mark.parametrize(
    "line, words",
    [
        pytest.param(packet_hex() + "ff", "packet_len is 41, but the line holds 42 bytes (decoded as it is)",
                     id="stray-byte"),
        pytest.param(packet_hex(b6=78), "packet_len is 78, but the line holds 41 bytes (decoded as it is)",
                     id="packet_len-too-long"),
        pytest.param(packet_hex(b6=5), "packet_len is 5, shorter than the 9-byte frame header, but the line holds "
                     "41 bytes (decoded as it is)", id="packet_len-shorter-than-header"),
    ],
)  # fmt: skip
def test_hex_line_whose_length_is_not_its_packet_len(line, words):
    capture = f"{line}\n{packet_hex()}\n".encode()
    status, out, err = run(["--json", "--stats", "-"], stdin=capture)
    # Reported, yet decoded as the module decodes it, and counted as decoded.
    assert status == 1
    assert err == f"<stdin>:1: {words}\n"
    records = [json.loads(line) for line in out.splitlines()]
    assert [r.get("line") for r in records[:2]] == [1, 2]
    assert records[0] == {"file": "<stdin>", "line": 1, **expected_record(bytes.fromhex(line))}
    summary = records[2]["summary"]
    assert (summary["decoded"], summary["bad"], summary["length_mismatch"]) == (2, 0, 1)
    # --strict stops there, after the line itself.
    status, out, err = run(["--strict", "-"], stdin=capture)
    assert status == 1 and out.count("packet_len=") == 1 and err == f"<stdin>:1: {words}\n"


@pytest.mark.usefixtures("framer")
def test_words_count_in_the_right_number():
    one_short = ranging_hex(1, payload_reports=0)
    status, _, err = run(["-"], stdin=one_short.hex().encode())
    assert err == "<stdin>:1: ranging payload: the payload is 19 bytes, too short for its 1 report (29 bytes needed)\n"
    data = b"x" + bytes.fromhex(packet_hex()) + b"@ZR@D"
    assert run(["--format", "binary", "-"], stdin=data)[2] == (
        "<stdin>@0: garbage: 1 byte skipped, no frame starts here\n"
        "<stdin>@42: cut frame: only 5 bytes of the 9-byte frame header before the end of the input\n"
    )


@pytest.mark.usefixtures("framer")
def test_magic_with_a_packet_len_shorter_than_the_header_is_named_as_such():
    data = b"@ZR@DW\x05\x00\x00" + bytes.fromhex(packet_hex())
    status, out, err = run(["--json", "--stats", "--format", "binary", "-"], stdin=data)
    assert status == 1
    assert err == "<stdin>@0: frame header: packet_len is 5, shorter than the 9-byte frame header\n"
    records = [json.loads(line) for line in out.splitlines()]
    assert records[0]["offset"] == 9
    summary = records[1]["summary"]
    assert (summary["frames"], summary["decoded"], summary["bad"], summary["garbage_bytes"]) == (2, 1, 1, 0)


def test_messages_name_no_exception_class(optimized):
    # Under -O the module's assertions are skipped and other exceptions come
    # up: the words must not change with them.
    capture = (packet_hex()[: 2 * 30] + "\n" + ranging_hex(3, 1).hex() + "\n").encode()
    status, _, err = run(["-"], stdin=capture)
    status_o, err_o = optimized(
        f"""
        import io, zrdump
        err = io.StringIO()
        status = zrdump.main(["-"], stdin=io.BytesIO({capture!r}), stdout=io.StringIO(), stderr=err)
        print(json.dumps([status, err.getvalue()]))
        """
    )
    assert err == err_o and status == status_o == 1
    assert err.count("\n") == 2 and "Error" not in err, err


# -- counts that add up ---------------------------------------------------------


@pytest.mark.usefixtures("framer")
def test_binary_summary_adds_up_and_holds_no_hex_keys():
    status, out, _ = run(["--json", "--stats", SAMPLE_BIN])
    summary = json.loads(out.splitlines()[-1])["summary"]
    assert "lines" not in summary and "blank" not in summary and "length_mismatch" not in summary
    assert summary["frames"] == summary["decoded"] + summary["header_only"] + summary["bad"] + summary["cut"]
    assert summary["bytes"] == summary["frame_bytes"] + summary["garbage_bytes"] == SAMPLE_BIN.stat().st_size
    # Numbers stay numbers.
    assert all(isinstance(e["src_addr"], int) for e in summary["source_addresses"])


def test_mixed_inputs_add_up(capture):
    status, out, _ = run(["--json", "--stats", capture, SAMPLE_BIN])
    summary = json.loads(out.splitlines()[-1])["summary"]
    assert summary["lines"] == summary["blank"] + 2  # the hex capture's two packet lines
    assert summary["frames"] == summary["decoded"] + summary["header_only"] + summary["bad"] + summary["cut"]
    assert summary["decoded"] == 2 + 5


# -- input in the other format ----------------------------------------------------


@pytest.mark.parametrize(
    "fmt, path, words",
    [
        ("hex", SAMPLE_BIN, "looks like raw frames, not hex text: skipped; read it with --format binary"),
        ("binary", SAMPLE, "looks like hex text, not raw frames: skipped; read it with --format hex"),
    ],
)
def test_input_plainly_in_the_other_format_gets_one_hint(tmp_path, fmt, path, words):
    # The next input, in the format asked for, is still read.
    following = tmp_path / "next"
    packet = bytes.fromhex(packet_hex())
    following.write_bytes(packet if fmt == "binary" else packet.hex().encode() + b"\n")
    status, out, err = run(["--format", fmt, path, following])
    assert status == 2
    assert err == f"zrdump: {str(path)!r} {words} (or --format auto)\n"
    assert out.startswith(f"{following}{'@0' if fmt == 'binary' else ':1'}: DW packet_len=41\n")


# -- conventions -------------------------------------------------------------------


def test_version_is_the_distributions():
    from importlib import metadata

    proc = subprocess.run([sys.executable, "-m", "zrdump", "--version"], capture_output=True, text=True)
    assert (proc.returncode, proc.stdout) == (0, f"zrdump (zr_packets) {metadata.version('zr_packets')}\n")
    assert not hasattr(zr_packets, "__version__")  # the module's namespace stays as it is


def test_help_lists_the_exit_statuses():
    proc = subprocess.run([sys.executable, "-m", "zrdump", "--help"], capture_output=True, text=True)
    lines = proc.stdout.splitlines()
    statuses = lines[lines.index("exit status:") + 1 :][:3]
    assert [line.split()[0] for line in statuses] == ["0", "1", "2"]


@pytest.mark.skipif(sys.platform == "win32", reason="pseudo-terminals")
def test_standard_input_is_read_when_no_file_is_given_unless_it_is_a_terminal():
    proc = subprocess.run([sys.executable, "-m", "zrdump"], input=CAPTURE, capture_output=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode() == CAPTURE_TEXT.replace("cap.zr:", "<stdin>:")
    master, slave = os.openpty()
    try:
        proc = subprocess.run([sys.executable, "-m", "zrdump"], stdin=slave, capture_output=True, text=True,
                              timeout=60)  # fmt: skip
    finally:
        os.close(master)
        os.close(slave)
    assert proc.returncode == 2 and "nothing to read" in proc.stderr


def test_csv_rows_end_in_lf():
    for data, reports in ((SAMPLE, len(report_rows_of_sample())), (SAMPLE_BIN, len(sample_reports()))):
        out = run(["--csv", data])[1]
        assert "\r" not in out and out.endswith("\n") and out.count("\n") == 1 + reports


def test_csv_header_only_once_an_input_opens(tmp_path):
    status, out, err = run(["--csv", tmp_path / "missing.zr"])
    assert (status, out) == (2, "")


# -- filters and the per-pair summary ------------------------------------------------


def sample_reports():
    """(src_addr, addr, dist) of every report of the binary sample's decoded packets, from the bytes."""
    return [
        (r["src_addr"], report["addr"], report["dist"])
        for r in expected_binary_run()[0]
        if "reports" in r
        for report in r["reports"]
    ]


@pytest.mark.usefixtures("framer")
@pytest.mark.parametrize(
    "args, src, addr",
    [
        ([], None, None),
        (["--src", "0x0105"], {0x0105}, None),
        (["--src", "261", "--src", "0x0a0b"], {0x0105, 0x0A0B}, None),
        (["--addr", "0x0201"], None, {0x0201}),
        (["--addr", "513", "--addr", "0x0106", "--src", "0x105"], {0x0105}, {0x0201, 0x0106}),
        (["--src", "7"], {7}, None),
    ],
)
@pytest.mark.parametrize("path", [SAMPLE, SAMPLE_BIN], ids=["hex", "binary"])
def test_filters_apply_to_every_output(args, src, addr, path):
    rows = SAMPLE_ROWS[path]
    kept = [r for r in rows if (src is None or r.get("src_addr") in src)]
    if addr is not None:
        kept = [dict(r, reports=[x for x in r["reports"] if x["addr"] in addr]) for r in kept
                if any(x["addr"] in addr for x in r.get("reports", ()))]  # fmt: skip
    elif src is not None:
        kept = [r for r in kept if "src_addr" in r]  # header-only frames have no source
    status, out, _ = run(["--json", *args, path])
    assert [json.loads(line) for line in out.splitlines()] == kept
    status, out, _ = run(["--csv", *args, path])
    assert [tuple(int(v) for v in (row[4], row[8], row[10])) for row in csv_rows(out)] == [
        (r["src_addr"], x["addr"], x["dist"]) for r in kept for x in r.get("reports", ())
    ]
    status, out, _ = run(["--text", *args, path])
    assert out.count("packet_len=") == len(kept)
    assert out.count("    report ") == sum(len(r.get("reports", ())) for r in kept)


SAMPLE_ROWS = {
    SAMPLE: [{"file": str(SAMPLE), "line": n, **expected_record(p)} for n, p, broken in sample_lines() if not broken],
    SAMPLE_BIN: expected_binary_run()[0],
}


def csv_rows(text):
    import csv

    return list(csv.reader(io.StringIO(text)))[1:]


def test_per_pair_summary_agrees_with_pandas_on_the_csv(tmp_path):
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (pip install '.[test]')")
    for args in ([], ["--addr", "0x0201", "--addr", "0x0106"], ["--src", "0x0a0b"]):
        table = tmp_path / "reports.csv"
        table.write_text(run(["--csv", *args, SAMPLE_BIN])[1])
        frame = pandas.read_csv(table)
        expected = [
            {"src_addr": s, "addr": a, "count": int(g["count"]), "mean": float(g["mean"]), "min": int(g["min"]),
             "max": int(g["max"])}
            for (s, a), g in frame.groupby(["src_addr", "addr"])["dist"].agg(["count", "mean", "min", "max"]).iterrows()
        ]  # fmt: skip
        summary = json.loads(run(["--json", "--stats", *args, SAMPLE_BIN])[1].splitlines()[-1])["summary"]
        assert summary["pairs"] == expected, args
        # What was read is counted whatever the filters keep.
        assert summary["decoded"] == 5


@pytest.mark.parametrize("value", ["0x10000", "-1", "0105", "abc", "0x", ""])
def test_addresses_that_are_refused(value):
    with pytest.raises(SystemExit) as stop:
        zrdump.main(["--src", value, "-"], stdout=io.StringIO(), stderr=io.StringIO())
    assert stop.value.code == 2


# -- the plot, checked before decoding ------------------------------------------------


class Unread:
    """A standard input that must not be read."""

    reads = 0

    def read1(self, size):
        self.reads += 1
        return b""


@pytest.mark.parametrize(
    "target, words",
    [
        ("missing-dir/dist.png", "No such file or directory"),
        ("dist.nosuchformat", "matplotlib writes no '.nosuchformat' pictures"),
    ],
)
def test_plot_that_cannot_be_written_fails_before_decoding(tmp_path, monkeypatch, target, words):
    pytest.importorskip("matplotlib.pyplot", reason="matplotlib is not installed (pip install '.[plot]')")
    monkeypatch.chdir(tmp_path)
    stdin = Unread()
    out, err = io.StringIO(), io.StringIO()
    assert zrdump.main(["--plot", target, "-"], stdin=stdin, stdout=out, stderr=err) == 2
    assert stdin.reads == 0 and out.getvalue() == ""
    assert err.getvalue().startswith(f"zrdump: cannot write the plot {target!r}: {words}")
    assert list(tmp_path.iterdir()) == []  # the check leaves nothing behind


# -- a progress line on a terminal ---------------------------------------------------


@pytest.mark.skipif(sys.platform == "win32", reason="pseudo-terminals")
@pytest.mark.parametrize("quiet", [False, True], ids=["shown", "quiet"])
def test_progress_line_on_a_terminal_for_file_inputs(tmp_path, quiet):
    pytest.importorskip("tqdm", reason="tqdm is not installed (pip install '.[progress]')")
    big = tmp_path / "big.zr"
    big.write_text((packet_hex() + "\n") * 20000)
    import fcntl
    import struct
    import termios

    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal 100 columns wide
    try:
        proc = subprocess.Popen(
            [sys.executable, "-m", "zrdump", "--stats", *(["--quiet"] if quiet else []), str(big)],
            stdout=subprocess.PIPE,
            stderr=slave,
        )
        os.close(slave)
        shown = b""
        while True:
            try:
                piece = os.read(master, 4096)
            except OSError:  # the other end is closed
                break
            if not piece:
                break
            shown += piece
        out = proc.stdout.read().decode()
        proc.stdout.close()
        assert proc.wait(timeout=60) == 0
    finally:
        os.close(master)
    assert "  decoded:           20000" in out  # the summary stays on standard output
    if quiet:
        assert shown == b""
    else:
        text = shown.decode()
        assert "big.zr" in text and "packets" in text and "B/s" in text, text
        assert text.rstrip(" ").endswith("\r")  # and is cleared when the file is done


# -- a plot a person can read ---------------------------------------------------------


def ranging_line(src_addr, reports):
    """A hex line of a DW ranging packet from ``src_addr`` with (addr, dist) reports."""
    body = b"".join(bytes([0]) + a.to_bytes(2, "little") + bytes(5) + d.to_bytes(2, "little") for a, d in reports)
    rest = bytes(10) + bytes(7) + src_addr.to_bytes(2, "little") + bytes(8) + b"\x10" + bytes(18)
    rest += bytes([len(reports)]) + body + b"\x02\x01"
    return (b"@ZR@DW" + (9 + len(rest)).to_bytes(2, "little") + b"\x00" + rest).hex()


def drawn_figure(monkeypatch, tmp_path, lines):
    """zrdump --plot on hex lines; the figure it drew, kept open, and the picture's size."""
    pyplot = pytest.importorskip("matplotlib.pyplot", reason="matplotlib is not installed (pip install '.[plot]')")
    figures = []
    monkeypatch.setattr(pyplot, "close", figures.append)
    image = tmp_path / "dist.png"
    assert run(["--plot", image, "-"], stdin="\n".join(lines).encode())[0] == 0
    (figure,) = figures
    monkeypatch.undo()
    shape = pyplot.imread(str(image)).shape[:2]
    pyplot.close(figure)
    return figure, shape


def test_plot_of_many_pairs_has_a_panel_per_source(monkeypatch, tmp_path):
    # Three sources, six report addresses each, one pair drawn from a single packet.
    lines = [
        ranging_line(src, [(0x200 + a, 100 * src + a + n) for a in range(6)]) for n in range(4) for src in (1, 2, 3)
    ]
    lines.append(ranging_line(1, [(0x300, 50)]))
    figure, (height, width) = drawn_figure(monkeypatch, tmp_path, lines)
    assert [axes.get_title() for axes in figure.axes] == [
        f"src_addr 0x{src:04x}: dist by report address" for src in (1, 2, 3)
    ]
    assert height > 600 and width == 1000  # taller for its panels
    for axes in figure.axes:
        colours = [line.get_color() for line in axes.lines]
        assert len(set(colours)) == len(colours)
    (single,) = [line for axes in figure.axes for line in axes.lines if len(line.get_xdata()) == 1]
    assert single.get_marker() == "o" and single.get_markersize() >= 6


def test_plot_of_many_sources_shares_a_panel_without_repeating_a_colour(monkeypatch, tmp_path):
    lines = [ranging_line(src, [(0x200 + a, src + a) for a in range(3)]) for src in range(12)]
    figure, _ = drawn_figure(monkeypatch, tmp_path, lines)
    (axes,) = figure.axes
    colours = [tuple(line.get_color()) for line in axes.lines]
    assert len(colours) == 36 and len(set(colours)) == 36
