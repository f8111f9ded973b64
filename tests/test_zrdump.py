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
from pathlib import Path

import pytest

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
    assert err == "<stdin>:1: UWB footer: failed its check (AssertionError)\n"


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


@pytest.mark.parametrize("argv", [[], ["--bogus", "x.zr"]])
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

    return {
        "lines": len(SAMPLE.read_text().splitlines()),
        "skipped": len(SAMPLE.read_text().splitlines()) - len(rows),
        # nothing binary in a hex capture
        "bytes": 0,
        "frames": 0,
        "garbage_runs": 0,
        "garbage_bytes": 0,
        "cut_frames": 0,
        "header_only": 0,
        "parsed": len(records),
        "failed": len(rows) - len(records),
        "frame_types": count("frame_type"),
        "message_types": {str(k): v for k, v in count("message_type").items()},
        "source_addresses": {f"0x{k:04x}": v for k, v in count("src_addr").items()},
    }


def test_stats_json():
    status, out, _ = run(["--json", "--stats", SAMPLE])
    assert json.loads(out.splitlines()[-1]) == {"summary": sample_stats()}


def test_stats_text():
    stats = sample_stats()
    status, out, _ = run(["--stats", SAMPLE])
    summary = out.splitlines()[-7:]
    assert [line.split(":", 1)[0] for line in summary] == [
        "lines read",
        "blank or comment",
        "packets parsed",
        "packets failed",
        "by frame type",
        "by message type",
        "by source address",
    ]
    values = [line.split(":", 1)[1].split() for line in summary]
    assert values[:4] == [[str(stats[k])] for k in ("lines", "skipped", "parsed", "failed")]
    for got, key in zip(values[4:], ("frame_types", "message_types", "source_addresses")):
        assert got == [f"{k}={v}" for k, v in stats[key].items()]


def test_stats_count_across_files_and_stdin(capture):
    status, out, _ = run(["--json", "--stats", capture, "-", capture], stdin=CAPTURE)
    summary = json.loads(out.splitlines()[-1])["summary"]
    assert (summary["lines"], summary["skipped"], summary["parsed"], summary["failed"]) == (12, 6, 6, 0)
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
        ("40 5a,52", "',' at column 6 is not a hex digit"),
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
    assert "packets parsed:     6" in err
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


def test_binary_sample_text_and_stats():
    status, out, err = run(["--stats", "--text", SAMPLE_BIN])
    heartbeats = [f"{SAMPLE_BIN}@{r['offset']}: HB packet_len={r['packet_len']} (header only)"
                  for r in expected_binary_run()[0] if r["frame_type"] == "HB"]  # fmt: skip
    assert [line for line in out.splitlines() if "(header only)" in line] == heartbeats
    summary = [line.split(":", 1) for line in out.splitlines()[-10:]]
    assert {k: v.strip() for k, v in summary} == {
        "bytes read": str(SAMPLE_BIN.stat().st_size),
        "frames": "9",
        "garbage": "14 bytes in 1 run",
        "cut frames": "2",
        "header only": "2",
        "packets parsed": "5",
        "packets failed": "4",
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
        pytest.param(b"# c\n" + packet_hex().encode(), "binary", "binary", id="forced-binary"),
        pytest.param(bytes.fromhex(packet_hex()), "hex", "hex", id="forced-hex"),
    ],
)
def test_format_is_told_by_the_first_bytes(data, fmt, kind):
    # The summary counts lines of hex input and bytes of binary input.
    summary = run(["--stats", "--format", fmt, "-"], stdin=data)[1]
    assert ("bytes read:" in summary, "lines read:" in summary) == (kind == "binary", kind == "hex")


def test_binary_from_standard_input_through_the_command():
    data = SAMPLE_BIN.read_bytes()
    proc = subprocess.run([sys.executable, "-m", "zrdump", "--json", "-"], input=data, capture_output=True)
    assert proc.returncode == 1
    records = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    assert [r["offset"] for r in records] == [r["offset"] for r in expected_binary_run()[0]]
    assert {r["file"] for r in records} == {"<stdin>"}


def test_strict_stops_at_the_first_garbage():
    data = bytes.fromhex(packet_hex()) + b"junk" + bytes.fromhex(packet_hex())
    status, out, err = run(["--strict", "--format", "binary", "-"], stdin=data)
    assert status == 1
    assert out.count("packet_len=") == 1
    assert err == "<stdin>@41: garbage: 4 bytes skipped, no frame starts here\n"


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
