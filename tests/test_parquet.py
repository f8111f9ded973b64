"""zrdump.parquet: three Parquet files a run, readable by pyarrow and pandas, closed even when a signal ends the run."""

import os
import signal
import subprocess
import sys
import time

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pd = pytest.importorskip("pandas")

from _columns_oracle import table_rows  # noqa: E402
from test_columns import GOOD, ranging, raw  # noqa: E402
from test_zrdump_live import child_signals  # noqa: E402

from zrdump import columns, parquet  # noqa: E402

CAPTURE = b"xx" + GOOD + raw(b"abc") + ranging([(0, 9, 1, 2)]) + GOOD[:30]


@pytest.fixture
def captures(tmp_path):
    binary = tmp_path / "a.zr"
    binary.write_bytes(CAPTURE)
    text = tmp_path / "b.txt"
    text.write_text(GOOD.hex(" ") + "\nnot hex\n" + raw(b"z").hex(":") + "\n")
    return [str(binary), str(text)]


def test_tables_with_the_file_column_first(tmp_path, captures):
    out = tmp_path / "new" / "dir"
    written = parquet.write(out, captures, packets_per_batch=2)
    assert sorted(os.listdir(out)) == ["packets.parquet", "problems.parquet", "reports.parquet"]
    for index, name in enumerate(parquet.TABLES):
        table = pq.read_table(out / f"{name}.parquet")
        assert table.column_names[0] == "file"
        want = [(path,) + row for path in captures for row in table_rows(columns.read(path)[index])]
        assert table_rows(table) == want
        assert written.rows[name] == len(want)
        frame = pd.read_parquet(out / f"{name}.parquet")
        assert list(frame.columns) == table.column_names and len(frame) == len(want)
    # a row group per batch (of two packets): 2 + 1 from the binary file, 2 from the hex one
    assert pq.ParquetFile(out / "packets.parquet").num_row_groups == 3
    assert not written.interrupted


def test_files_are_replaced(tmp_path, captures):
    parquet.write(tmp_path, captures)
    parquet.write(tmp_path, captures[:1])
    assert set(pq.read_table(tmp_path / "reports.parquet").column("file").to_pylist()) == {captures[0]}


def test_an_empty_run_writes_readable_empty_files(tmp_path):
    written = parquet.write(tmp_path, [("nothing", b"")])
    assert written.rows == {"packets": 0, "reports": 0, "problems": 0}
    assert pq.read_table(tmp_path / "packets.parquet").schema == parquet.FILE_SCHEMAS["packets"]


@pytest.mark.parametrize(
    "src, addr, packets, reports",
    [
        ({0x0105}, None, [2, 80], [(2, 0), (2, 1), (80, 0), (80, 1)]),
        ({0x0002}, None, [158], []),
        (None, {7}, [2, 80], [(2, 1), (80, 1)]),
        ({0x0105}, {9}, [], []),
        ({0x0105, 0x0002}, {0x1234}, [2, 80], [(2, 0), (80, 0)]),
    ],
)
def test_filters_keep_sources_and_addresses(tmp_path, src, addr, packets, reports):
    data = GOOD + GOOD + raw(b"q") + ranging([(0, 9, 1, 2)])[:30]
    parquet.write(tmp_path, [("f", b"xx" + data)], src=src, addr=addr)
    assert pq.read_table(tmp_path / "packets.parquet").column("position").to_pylist() == packets
    got = pq.read_table(tmp_path / "reports.parquet").select(["position", "report"])
    assert table_rows(got) == reports
    # problems belong to no source: every filter keeps them
    assert pq.read_table(tmp_path / "problems.parquet").num_rows == 2


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_zrdump_parquet_ended_by_a_signal_leaves_readable_files(tmp_path, signum):
    """A live capture on standard input: what arrived before the signal is in the files, which are whole."""
    with child_signals():  # a suite run in the background would hand its ignored SIGINT on
        child = subprocess.Popen(
            [sys.executable, "-m", "zrdump", "--parquet", str(tmp_path), "--stats", "--format", "binary", "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
    try:
        for _ in range(30):
            child.stdin.write(GOOD)
            child.stdin.flush()
        time.sleep(2)  # read and written, then waiting for more
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.decode().splitlines()[-1] == "interrupted: the run was ended by a signal"
    assert pq.read_table(tmp_path / "packets.parquet").num_rows == 30
    assert pq.read_table(tmp_path / "reports.parquet").num_rows == 60


def run_zrdump(*args):
    return subprocess.run([sys.executable, "-m", "zrdump", *map(str, args)], capture_output=True, text=True)


def test_zrdump_parquet_reports_problems_as_the_other_outputs(tmp_path, captures):
    out = tmp_path / "out"
    missing = tmp_path / "missing.zr"
    parquet_run = run_zrdump("--parquet", out, *captures, missing)
    stats_run = run_zrdump("--stats", *captures, missing)
    assert (parquet_run.returncode, stats_run.returncode) == (2, 2)
    assert parquet_run.stderr == stats_run.stderr
    problems = pq.read_table(out / "problems.parquet")
    assert problems.num_rows == len(parquet_run.stderr.splitlines()) - 1  # and the unreadable file
    assert run_zrdump("--parquet", out, captures[1]).returncode == 1
    assert run_zrdump("--parquet", out, tmp_path / "good.zr").returncode == 2


def test_zrdump_parquet_skips_an_input_plainly_in_the_other_format(tmp_path, captures):
    parquet_run = run_zrdump("--parquet", tmp_path / "out", "--format", "hex", captures[0], captures[1])
    text_run = run_zrdump("--stats", "--format", "hex", captures[0], captures[1])
    assert parquet_run.returncode == text_run.returncode == 2
    assert parquet_run.stderr.splitlines()[0] == text_run.stderr.splitlines()[0]
    assert "--format binary" in parquet_run.stderr
    assert set(pq.read_table(tmp_path / "out" / "packets.parquet").column("file").to_pylist()) == {captures[1]}


def test_zrdump_parquet_strict_stops_at_the_first_problem(tmp_path):
    capture = tmp_path / "c.zr"
    capture.write_bytes(GOOD + b"junk" + GOOD + GOOD)
    run = run_zrdump("--parquet", tmp_path / "out", "--strict", capture)
    assert run.returncode == 1 and run.stderr.count("\n") == 1
    assert pq.read_table(tmp_path / "out" / "packets.parquet").column("position").to_pylist() == [0]


@pytest.mark.parametrize("jobs", [1, 3])
def test_zrdump_parquet_jobs_write_the_rows_of_one_process(tmp_path, jobs):
    import random

    from _columns_oracle import random_capture

    capture = tmp_path / "big.zr"
    capture.write_bytes(b"".join(random_capture(random.Random(seed)) for seed in range(3000)) + GOOD * 40000)
    run = run_zrdump("--parquet", tmp_path / "out", "--jobs", jobs, capture)
    assert run.returncode == 1, run.stderr
    for index, name in enumerate(parquet.TABLES):
        table = pq.read_table(tmp_path / "out" / f"{name}.parquet").drop_columns(["file"])
        assert table_rows(table) == table_rows(columns.read(capture)[index]), name


@pytest.mark.parametrize(
    "args, words",
    [
        (["--parquet", "d", "--json", "f"], "--parquet reads FILEs"),
        (["--parquet", "d", "--url", "loop://"], "--parquet reads FILEs"),
        (["--jobs", "2", "f"], "--jobs N goes with --parquet"),
        (["--parquet", "d", "--jobs", "0", "f"], "--jobs N goes with --parquet"),
    ],
)
def test_zrdump_parquet_usage_errors(args, words):
    run = run_zrdump(*args)
    assert run.returncode == 2 and words in run.stderr
