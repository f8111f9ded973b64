"""zrdump.parquet: three Parquet files a run, readable by pyarrow and pandas, closed even when a signal ends the run."""

import array
import contextlib
import fcntl
import importlib.util
import itertools
import os
import re
import signal
import subprocess
import sys
import termios
import time

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pd = pytest.importorskip("pandas")

from _columns_oracle import table_rows  # noqa: E402
from test_columns import GOOD, frame, ranging, raw  # noqa: E402
from test_zrdump_live import child_signals  # noqa: E402

from zrdump import columns, parquet  # noqa: E402

CAPTURE = b"xx" + GOOD + raw(b"abc") + ranging([(0, 9, 1, 2)]) + GOOD[:30]
OUTPUT_FILES = ["packets.parquet", "problems.parquet", "reports.parquet"]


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
    assert sorted(os.listdir(out)) == OUTPUT_FILES
    for index, name in enumerate(parquet.TABLES):
        table = pq.read_table(out / f"{name}.parquet")
        assert table.column_names[0] == "file"
        want = [(path,) + row for path in captures for row in table_rows(columns.read(path)[index])]
        assert table_rows(table) == want
        assert written.rows[name] == len(want)
        # read back as the tables are, strings and all (not the dictionaries that the writer was handed)
        assert table.schema == parquet.FILE_SCHEMAS[name]
        frame = pd.read_parquet(out / f"{name}.parquet")
        assert list(frame.columns) == table.column_names and len(frame) == len(want)
        assert frame.equals(table.to_pandas()) and not any(isinstance(t, pd.CategoricalDtype) for t in frame.dtypes)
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


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize(
    "arguments, error, words",
    [
        ({"src": [70000]}, ValueError, "address 70000 is not in 0 to 0xFFFF"),
        ({"addr": [3, -1]}, ValueError, "address -1 is not in"),
        ({"src": [3.5]}, TypeError, "float"),
        ({"format": "bogus"}, ValueError, "format must be 'auto', 'binary' or 'hex', not 'bogus'"),
    ],
)
def test_write_refuses_what_no_capture_can_match(tmp_path, captures, jobs, arguments, error, words):
    """An address that no field holds, or a format that is none, is the caller's error, with processes too."""
    with pytest.raises(error, match=re.escape(words)):
        parquet.write(tmp_path / "out", captures[:1], jobs=jobs, **arguments)


@pytest.mark.parametrize("jobs", [[], ["--jobs", "2"]])
def test_zrdump_parquet_filters_as_the_other_outputs(tmp_path, jobs):
    """The command's files are those of the API in this process; the command (and its workers) load
    pyarrow without numpy where pyarrow can and without cloudpickle, and its writer without pyarrow's
    file systems, this process with them."""
    capture = tmp_path / "f"
    capture.write_bytes(b"xx" + GOOD + GOOD + raw(b"q") + ranging([(0, 9, 1, 2)])[:30])
    command = ["-X", "importtime", "-m", "zrdump", "--parquet", tmp_path / "cli", *jobs, "--src", "0x0105"]
    run = subprocess.run([sys.executable, *command, "--addr", "7", capture], capture_output=True, text=True)
    lines = run.stderr.splitlines()
    assert run.returncode == 1, run.stderr  # the garbage and the cut frame
    imported = {line.split("|")[-1].strip() for line in lines if line.startswith("import time:")}
    assert "pyarrow._parquet" in imported and ("zrdump._fork_server" in imported) == bool(jobs)
    assert not imported & {"cloudpickle", "pyarrow.fs", "pyarrow.parquet", "ssl"}
    if importlib.util.find_spec("numpy") is not None and int(pa.__version__.split(".")[0]) >= 18:
        assert "numpy" not in imported  # it loads without numpy from pyarrow 18 on
    parquet.write(tmp_path / "api", [capture], src={0x0105}, addr={7})
    for table in parquet.TABLES:
        got, expected = (tmp_path / side / f"{table}.parquet" for side in ("cli", "api"))
        assert pq.read_table(got).equals(pq.read_table(expected)), table
        if not jobs:  # written by one writer: the same bytes
            assert got.read_bytes() == expected.read_bytes(), table
    assert pq.read_table(tmp_path / "cli" / "reports.parquet").column("addr").to_pylist() == [7, 7]


@contextlib.contextmanager
def reaped(child):
    """The child process killed and waited for if it is still running when the block ends."""
    try:
        yield child
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("jobs", [[], ["--jobs", "2"]])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_zrdump_parquet_ended_by_a_signal_leaves_readable_files(tmp_path, signum, jobs):
    """A live capture on standard input: what arrived before the signal is in the files, which are whole
    (with --jobs, files joined from parts, the workers idle)."""
    with child_signals():  # a suite run in the background would hand its ignored SIGINT on
        child = subprocess.Popen(
            [sys.executable, "-m", "zrdump", "--parquet", str(tmp_path), "--stats", *jobs, "--format", "binary", "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
    with reaped(child):
        child.stdin.write(GOOD * 30)  # one read's worth, one batch
        child.stdin.flush()
        wait_until_drained(child.stdin)  # read: a signal from now on ends the input after what was read
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.decode().splitlines()[-1] == "interrupted: the run was ended by a signal"
    assert pq.read_table(tmp_path / "packets.parquet").num_rows == 30
    assert pq.read_table(tmp_path / "reports.parquet").num_rows == 60
    assert sorted(os.listdir(tmp_path)) == OUTPUT_FILES


@pytest.mark.parametrize("jobs", [[], ["--jobs", "2"]])
def test_zrdump_parquet_stats_into_a_closed_pipe(tmp_path, jobs):
    """--stats read by nobody (``| head -0``): the files are whole, nothing but the capture's problems is
    said, and the status is the run's (1: the capture's garbage)."""
    capture = tmp_path / "capture.zr"
    capture.write_bytes(b"junk" + GOOD * 30)
    reader, writer = os.pipe()
    os.close(reader)
    try:
        run = subprocess.run(
            [sys.executable, "-m", "zrdump", "--parquet", str(tmp_path / "out"), "--stats", *jobs, str(capture)],
            stdout=writer, stderr=subprocess.PIPE, timeout=120,
        )  # fmt: skip
    finally:
        os.close(writer)
    assert run.returncode == 1
    assert run.stderr.decode().splitlines() == [f"{capture}@0: garbage: 4 bytes skipped, no frame starts here"]
    assert pq.read_table(tmp_path / "out" / "packets.parquet").num_rows == 30
    assert pq.read_table(tmp_path / "out" / "problems.parquet").num_rows == 1


def wait_until_drained(pipe, timeout=60):
    """Until the process at the other end of a pipe has read all that was written to it.

    On Linux the pipe's unread bytes are counted on either end (FIONREAD), so
    that a test need not guess how long a child takes to start on a loaded
    machine; elsewhere a generous pause stands in.
    """
    unread = array.array("i", [0])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            fcntl.ioctl(pipe.fileno(), termios.FIONREAD, unread)
        except (AttributeError, OSError):
            time.sleep(2)
            return
        if unread[0] == 0:
            return
        time.sleep(0.02)


def run_zrdump(*args):
    return subprocess.run([sys.executable, "-m", "zrdump", *map(str, args)], capture_output=True, text=True)


def test_zrdump_as_a_program_ends_as_the_interpreter_would(tmp_path, captures):
    """The command ends without taking its modules down one by one, but as the interpreter ends: with
    main's status, its exit functions run after it, and what they print flushed."""
    script = "\n".join(
        [
            "import atexit, sys",
            "from zrdump.cli import program",
            "atexit.register(print, 'the exit function ran')",
            f"sys.argv[1:] = ['--parquet', {str(tmp_path / 'out')!r}, '--stats', {captures[0]!r}]",
            "sys.exit(program())",
        ]
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 1, run.stderr  # the capture's problems
    assert run.stdout.splitlines()[-4:] == [
        *(
            f"{name} rows written to {tmp_path / 'out' / name}.parquet: {rows}"
            for name, rows in zip(parquet.TABLES, [3, 3, 2])
        ),
        "the exit function ran",
    ]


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


@pytest.fixture(scope="module")
def hostile_capture(tmp_path_factory):
    """A capture of a few MB (partitions of 1 MB for --jobs): random frames, garbage and cuts, then good frames."""
    import random

    from _columns_oracle import random_capture

    capture = tmp_path_factory.mktemp("hostile") / "big.zr"
    capture.write_bytes(b"".join(random_capture(random.Random(seed)) for seed in range(3000)) + GOOD * 40000)
    return capture


def parquet_rows(directory):
    return {name: table_rows(pq.read_table(directory / f"{name}.parquet")) for name in parquet.TABLES}


@pytest.mark.parametrize("strict", [False, True])
def test_zrdump_parquet_jobs_write_the_rows_of_one_process(tmp_path, captures, hostile_capture, strict):
    """Parts encoded by the workers and joined: the same rows, words and exit status as one process, whole files."""
    extra = ["--strict"] if strict else []
    late = tmp_path / "late.zr"  # its first problem in its third partition
    late.write_bytes(GOOD * 30000 + b"junk" + GOOD * 10)
    garbage = tmp_path / "garbage.zr"  # a run of garbage over three spans of 1 MB in which nothing starts
    garbage.write_bytes(GOOD * 20000 + bytes(4 << 20) + GOOD * 20000)
    inputs = [late, hostile_capture, garbage, *captures, hostile_capture]
    one = run_zrdump("--parquet", tmp_path / "one", *extra, *inputs)
    many = run_zrdump("--parquet", tmp_path / "many", "--jobs", 3, *extra, *inputs)
    assert (many.returncode, many.stderr) == (one.returncode, one.stderr) == (1, many.stderr)
    got = parquet_rows(tmp_path / "many")
    assert got == parquet_rows(tmp_path / "one")
    if strict:
        assert [row[:2] for row in got["problems"]] == [(str(late), len(GOOD) * 30000)]
        assert len(got["packets"]) == 30000
    else:
        # each capture's rows as the capture decoded alone
        for index, name in enumerate(parquet.TABLES):
            alone = table_rows(columns.read(hostile_capture)[index])
            assert [row[1:] for row in got[name] if row[0] == str(hostile_capture)] == alone * 2, name
        # the API's jobs: the same workers, the same rows
        written = parquet.write(tmp_path / "api", inputs, jobs=3)
        assert parquet_rows(tmp_path / "api") == got
        assert written.rows == {name: len(got[name]) for name in parquet.TABLES}
    assert sorted(os.listdir(tmp_path / "many")) == OUTPUT_FILES  # the workers' parts removed
    for name in parquet.TABLES:
        path = tmp_path / "many" / f"{name}.parquet"
        parts = pq.ParquetFile(path)
        assert parts.schema_arrow == parquet.FILE_SCHEMAS[name]
        # every row group is found where the footer says it is
        assert sum(parts.read_row_group(i).num_rows for i in range(parts.num_row_groups)) == len(got[name])
        assert len(pd.read_parquet(path)) == len(got[name])


def test_zrdump_parquet_jobs_decode_a_span_again_from_where_the_one_before_ends(tmp_path, monkeypatch, hostile_capture):
    """A span whose first frame, found by framing a little before it, is not where the frames of the span
    before end is dropped and decoded again from there: the rows and problems of one sequential read.
    The guesses are made wrong here (a byte off, for every other span); the workers are threads."""
    import concurrent.futures

    from zrdump import partitions, to_parquet
    from zrdump.joined_parquet import JoinedFile

    found = partitions._first_item
    wrong = []

    def every_other_wrong(path, size, at, stop):
        if (at >> 20) % 2:
            wrong.append(at)
            return found(path, size, at, stop) + 1
        return found(path, size, at, stop)

    monkeypatch.setattr(partitions, "_first_item", every_other_wrong)
    workers = to_parquet._Workers.__new__(to_parquet._Workers)
    workers.jobs, workers.pool = 2, concurrent.futures.ThreadPoolExecutor(2)
    files = [JoinedFile(tmp_path / f"{name}.parquet") for name in parquet.TABLES]
    targets = [file.target for file in files]
    with workers.pool:
        parts = list(workers.parts(str(hostile_capture), "binary", targets, parquet._Interrupts()))
    for part in parts:
        for file, placed in zip(files, part.placed):
            file.add(placed)
    for name, file in zip(parquet.TABLES, files):
        file.close(empty=lambda: parquet.empty_file(name))  # noqa: B023 (called at once)
    assert len(wrong) == 2  # of four spans of 1 MiB
    sequential = columns.read(hostile_capture)
    for index, name in enumerate(parquet.TABLES):
        table = pq.read_table(tmp_path / f"{name}.parquet").drop_columns(["file"])
        assert table_rows(table) == table_rows(sequential[index]), name
    problems = sequential.problems
    assert [p for part in parts for p in part.problems] == list(
        zip(problems.column("position").to_pylist(), problems.column("message").to_pylist())
    )


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads are counted in /proc")
def test_the_fork_server_of_the_workers_runs_one_thread():
    """It forks the workers once it has imported pyarrow: no other thread may hold a lock at a fork."""
    count = "import os, zrdump._fork_server; print(len(os.listdir('/proc/self/task')))"
    run = subprocess.run([sys.executable, "-c", count], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == "1"


# zrdump as a program whose workers take a fifth of a second longer for each part: a signal sent once
# the first part is placed comes while parts are under way, however late the sender is scheduled (on a
# busy machine the run could otherwise end first: no "interrupted" line, or the signal's own status).
SLOWED_PARTS = """
import sys, time
from zrdump import cli, to_parquet
encode = to_parquet._encode_piece
def slowed(*args):
    time.sleep(0.2)
    return encode(*args)
to_parquet._encode_piece = slowed  # the forked workers take it by name from this __main__
sys.exit(cli.program())
"""


@pytest.mark.parametrize("to_group", [False, True], ids=["SIGTERM to zrdump", "Ctrl-C to its process group"])
def test_zrdump_parquet_jobs_ended_by_a_signal_amid_a_file(tmp_path, to_group):
    """Stopped while the workers are at a capture file: whole parts in the order of the file, and nothing
    else in the directory (the workers ignore Ctrl-C; their parts are removed)."""
    capture = tmp_path / "long.zr"
    frames = 600000
    capture.write_bytes(GOOD * frames)
    out = tmp_path / "out"
    with child_signals():
        child = subprocess.Popen(
            [sys.executable, "-c", SLOWED_PARTS, "--parquet", str(out), "--stats", "--jobs", "2", str(capture)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
    with reaped(child):
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:  # until the first part is joined
            with contextlib.suppress(FileNotFoundError):
                if (out / "packets.parquet").stat().st_size > 4:
                    break
            time.sleep(0.002)
        if to_group:
            os.killpg(child.pid, signal.SIGINT)
        else:
            child.send_signal(signal.SIGTERM)
        said, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    lines = said.decode().splitlines()
    assert lines[-1] == "interrupted: the run was ended by a signal"
    positions = pq.read_table(out / "packets.parquet").column("position").to_pylist()
    assert 0 < len(positions) < frames
    assert positions == [n * len(GOOD) for n in range(len(positions))]
    assert lines[0].endswith(f": {len(positions)}")
    assert pq.read_table(out / "reports.parquet").num_rows == 2 * len(positions)
    assert sorted(os.listdir(out)) == OUTPUT_FILES


def test_zrdump_parquet_signalled_as_a_batch_is_written_says_its_problems(tmp_path, captures):
    """A signal that waits for a batch's write is taken as the write ends: the batch is in the files, and
    its problems are said and counted in the exit status as those of the batches before."""
    out = tmp_path / "out"
    with child_signals():
        run = subprocess.run(
            [sys.executable, "-c", SIGNALLED_AT, "parquet.Sink.write", str(int(signal.SIGTERM)), "--parquet", out,
             captures[0]],
            capture_output=True, text=True, timeout=120,
        )  # fmt: skip
    said = run.stderr.splitlines()
    # those of the rows in the files: the leading ones of a run to the end (the input was ended there)
    assert (run.returncode, said) == (1, run_zrdump("--stats", captures[0]).stderr.splitlines()[: len(said)])
    assert 0 < pq.read_table(out / "problems.parquet").num_rows == len(said)


# zrdump's command on a live pipe whose read sends a signal as it returns what it read.
READ_THEN_SIGNALLED = r"""
import io, os, signal, sys
from zrdump import cli

class Signalling(io.FileIO):
    def read(self, size=-1):
        data = super().read(size)
        if data:
            os.kill(os.getpid(), int(sys.argv[2]))
        return data

read_end, write_end = os.pipe()  # the writing end stays open: the input is live
os.write(write_end, bytes.fromhex(sys.argv[1]))
sys.exit(cli.main(sys.argv[3:], stdin=Signalling(read_end, "rb")))
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_zrdump_parquet_keeps_what_a_read_returned_as_a_signal_came(tmp_path, signum):
    """A signal taken as a read of a live input returns: the bytes it read are decoded and written, and
    the input ends there."""
    with child_signals():
        run = subprocess.run(
            [sys.executable, "-c", READ_THEN_SIGNALLED, (GOOD * 30).hex(), str(int(signum)), "--parquet",
             tmp_path, "--stats", "--format", "binary", "-"],
            capture_output=True, text=True, timeout=120,
        )  # fmt: skip
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines()[-1] == "interrupted: the run was ended by a signal"
    assert pq.read_table(tmp_path / "packets.parquet").num_rows == 30


# zrdump's command with a signal sent to itself as a step of its end returns (see below).
SIGNALLED_AT = r"""
import importlib, os, sys
from zrdump import cli

module, owner, name = sys.argv[1].split(".")
owner = getattr(importlib.import_module("zrdump." + module), owner)
step = getattr(owner, name)

def signalled(*args, **kwargs):
    try:
        return step(*args, **kwargs)
    finally:
        os.kill(os.getpid(), int(sys.argv[2]))

setattr(owner, name, signalled)
sys.exit(cli.main(sys.argv[3:]))
"""


@pytest.mark.parametrize(
    "step, signum, jobs",
    [
        ("to_parquet._Workers.close", signal.SIGTERM, ["--jobs", "2"]),
        ("to_parquet._Workers.close", signal.SIGINT, ["--jobs", "2"]),
        ("joined_parquet.JoinedFile.close", signal.SIGTERM, ["--jobs", "2"]),
        ("parquet._WrittenFile.close", signal.SIGINT, []),
        ("parquet._WrittenFile.__init__", signal.SIGTERM, []),
        ("joined_parquet.JoinedFile.__init__", signal.SIGINT, ["--jobs", "2"]),
    ],
    ids=[
        "SIGTERM as the workers stop",
        "Ctrl-C as they stop",
        "SIGTERM as a footer is written",
        "Ctrl-C then, one process",
        "SIGTERM as a file is made",
        "Ctrl-C then, --jobs",
    ],
)
def test_zrdump_parquet_signalled_as_it_ends_still_writes_footers_and_stats(tmp_path, step, signum, jobs):
    """A signal in the window where the run shuts its workers down and writes the footers, or makes its
    files (each time that the step returns): the files are whole, --stats is written and marks the run
    interrupted, and the exit status is that of a run that a signal ended."""
    capture = tmp_path / "c.zr"
    capture.write_bytes(GOOD * 5000)
    out = tmp_path / "out"
    with child_signals():
        run = subprocess.run(
            [sys.executable, "-c", SIGNALLED_AT, step, str(int(signum)), "--parquet", out, "--stats", *jobs, capture],
            capture_output=True,
            text=True,
            timeout=120,
        )
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == [
        f"packets rows written to {out / 'packets'}.parquet: 5000",
        f"reports rows written to {out / 'reports'}.parquet: 10000",
        f"problems rows written to {out / 'problems'}.parquet: 0",
        "interrupted: the run was ended by a signal",
    ]
    assert pq.read_table(out / "reports.parquet").num_rows == 10000
    assert sorted(os.listdir(out)) == OUTPUT_FILES


def holding(path):
    """The processes that have `path` open (from /proc)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path) for fd in os.listdir(f"/proc/{pid}/fd")):
                found.append(int(pid))
    return found


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="open files are listed in /proc")
def test_zrdump_parquet_jobs_killed_leaves_no_worker_behind(tmp_path):
    """SIGKILL ends the parent at once: its workers, children of the fork server, leave too."""
    capture = tmp_path / "long.zr"
    capture.write_bytes(GOOD * 600000)
    packets = tmp_path / "out" / "packets.parquet"
    child = subprocess.Popen(  # slowed, so that the kill comes amid the file however late it is sent
        [sys.executable, "-c", SLOWED_PARTS, "--parquet", str(tmp_path / "out"), "--jobs", "2", str(capture)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    with reaped(child):
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:  # until the workers write
            with contextlib.suppress(FileNotFoundError):
                if packets.stat().st_size > 4:
                    break
            time.sleep(0.002)
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGKILL  # killed amid the file
    deadline = time.monotonic() + 30
    while holding(packets) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert holding(packets) == []


@pytest.mark.parametrize("jobs", [[], ["--jobs", "2"]])
@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes here")
def test_zrdump_parquet_reads_a_named_pipe_once_as_a_stream(tmp_path, jobs):
    """A FILE that is a pipe has no size to cut by, and a look at its start would take those bytes away."""
    import threading

    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)

    def feed():
        with open(pipe, "wb") as writer:
            writer.write(CAPTURE)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        run = run_zrdump("--parquet", tmp_path / "out", *jobs, pipe)
    finally:
        if feeder.is_alive():  # zrdump never opened it: let the writer go
            with open(pipe, "rb") as reader:
                reader.read()
        feeder.join()
    assert run.returncode == 1, run.stderr
    for index, name in enumerate(parquet.TABLES):
        table = pq.read_table(tmp_path / "out" / f"{name}.parquet").drop_columns(["file"])
        assert table_rows(table) == table_rows(columns.read(CAPTURE)[index]), name


def test_zrdump_parquet_jobs_with_no_rows_write_readable_empty_files(tmp_path):
    empty = tmp_path / "empty.zr"
    empty.write_bytes(b"")
    run = run_zrdump("--parquet", tmp_path / "out", "--jobs", 2, empty, tmp_path / "missing.zr")
    assert run.returncode == 2 and "cannot read" in run.stderr
    for name in parquet.TABLES:
        table = pq.read_table(tmp_path / "out" / f"{name}.parquet")
        assert table.num_rows == 0 and table.schema == parquet.FILE_SCHEMAS[name]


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


def parquet_bytes(tables, **options):
    import io

    buffer = io.BytesIO()
    with pq.ParquetWriter(buffer, tables[0].schema, use_dictionary=["f"], **options) as writer:
        for table in tables:
            writer.write_table(table)
    return buffer.getvalue()


def small_tables(first, count, rows=5):
    """Row groups of a string column (dictionary pages), numbers with nulls and bytes: values that differ by part."""
    return [
        pa.table(
            {
                "f": [f"s{(first + i) % 3}" for i in range(rows)],
                "x": pa.array([None if i == 2 else first * 100 + g * 10 + i for i in range(rows)], pa.uint32()),
                "b": [bytes([first, g, i]) * i for i in range(rows)],
            }
        )
        for g in range(count)
    ]


def test_joined_parquet_lists_parts_in_order_wherever_they_lie(tmp_path):
    """Parts placed in the order they finish, from descriptors of their own (as the workers write them),
    one placed and never listed: the footer finds each row group where it lies, in the order listed."""
    from zrdump import joined_parquet
    from zrdump.joined_parquet import JoinedFile, opened, place

    # 24 row groups: more than a short Thrift list holds
    parts = [small_tables(first, 8) for first in (1, 2, 3)]
    joined = JoinedFile(tmp_path / "j.parquet")
    elsewhere = opened(joined.target)  # another descriptor, as another process has
    placed = {index: place(elsewhere, parquet_bytes(parts[index])) for index in (2, 0)}
    stray = place(joined.fileno(), parquet_bytes(small_tables(9, 2)))  # of a run stopped before it was listed
    placed[1] = place(joined.fileno(), parquet_bytes(parts[1]))
    assert [joined.add(placed[index]) for index in range(3)] == [40, 40, 40]
    joined.close(empty=None)
    whole = pa.concat_tables([t for tables in parts for t in tables])
    got = pq.ParquetFile(tmp_path / "j.parquet")
    assert got.num_row_groups == 24 and got.metadata.num_rows == 120
    assert pa.concat_tables(got.read_row_group(i) for i in range(24)).equals(whole)
    # the statistics moved with their row groups: a filter that skips groups by them
    kept = pq.read_table(tmp_path / "j.parquet", filters=[("x", ">=", 300)])
    assert kept.column("x").to_pylist() == [x for x in whole.column("x").to_pylist() if x is not None and x >= 300]
    assert pd.read_parquet(tmp_path / "j.parquet")["f"].tolist() == whole.column("f").to_pylist()
    if joined_parquet._fallocate is not None:  # a system that punched holes: the stray part takes no room
        with open(tmp_path / "j.parquet", "rb") as file:
            file.seek(stray.start)
            assert file.read(stray.end - stray.start) == bytes(stray.end - stray.start)


def test_joined_parquet_refuses_a_file_replaced_during_the_run(tmp_path, joined):
    from zrdump.joined_parquet import opened

    os.replace(joined.path, tmp_path / "moved.parquet")
    (tmp_path / "j.parquet").write_bytes(b"another file")
    with pytest.raises(OSError, match="was replaced while it was written"):
        opened(joined.target)


HB_FRAME = frame(b"\0" * 72, frame_type=b"HB")


@pytest.mark.parametrize(
    "cut",
    [
        lambda column: column,
        lambda column: column.slice(1, 2),  # an offset into the data
        lambda column: column.filter(pa.array([True, False, True])),
        lambda column: pa.array(["DW", "X", "HB?"]),  # not two letters each: encoded as it comes
        lambda column: pa.array(["QQ", "DW", "HB"]),  # two letters, not a frame type of the decoder's
        lambda column: pa.array(["D", "WHB", "DW"]),  # two letters a row on average, and DWHBDW
    ],
    ids=["decoded", "sliced", "filtered", "other widths", "other letters", "DWHBDW cut otherwise"],
)
def test_encoded_frame_types_read_back_as_they_were(cut):
    """The writer is handed frame_type as indices into DW and HB where it can be, and whatever else as it comes."""
    import io

    batch = columns.read(GOOD + HB_FRAME + GOOD).packets.to_batches()[0]
    index = batch.schema.get_field_index("frame_type")
    column = cut(batch.column(index))
    batch = pa.RecordBatch.from_arrays(
        [c.slice(0, len(column)) for c in batch.columns[:index]]
        + [column]
        + [c.slice(0, len(column)) for c in batch.columns[index + 1 :]],
        schema=batch.schema,
    )
    buffer = io.BytesIO()
    with parquet.writer(buffer, "packets") as writer:
        writer.write_batch(parquet.encoded("packets", "f", batch))
    back = pq.read_table(io.BytesIO(buffer.getvalue()))
    assert back.column("frame_type").to_pylist() == column.to_pylist()
    assert back.column("file").to_pylist() == ["f"] * len(column)


@pytest.mark.parametrize("packets_per_batch", [None, 50, 65536])
def test_the_writer_of_a_stream_writes_the_bytes_of_pyarrows_writer(hostile_capture, packets_per_batch):
    """parquet.writer into a pyarrow stream (without pyarrow.parquet) writes what pyarrow.parquet's
    ParquetWriter writes with the same options, byte for byte: no rows, one row group, many."""
    capture = CAPTURE + hostile_capture.read_bytes()[:100_000]  # every table has rows, and nulls
    for index, name in enumerate(parquet.TABLES):
        files = []
        for made in (parquet.writer, lambda stream, table: pq.ParquetWriter(stream, **parquet.writer_options(table))):
            stream = pa.BufferOutputStream()
            with made(stream, name) as writer:
                if packets_per_batch is not None:
                    for batch in columns.iter_batches(capture, packets_per_batch=packets_per_batch):
                        if batch[index].num_rows:
                            writer.write_batch(parquet.encoded(name, "f", batch[index]))
            files.append(stream.getvalue().to_pybytes())
        assert files[0] == files[1], name
    with pytest.raises(ValueError, match="Table schema does not match schema used to create file"):
        parquet.writer(pa.BufferOutputStream(), "packets").write_batch(columns.read(CAPTURE).reports.to_batches()[0])


class _OtherInnerWriter:
    """pyarrow's inner writer as a later pyarrow might make it: other arguments."""

    def ParquetWriter(self, *args, **options):
        raise TypeError("__cinit__() got an unexpected keyword argument 'writer_engine_version'")


@pytest.mark.parametrize("inner", [None, _OtherInnerWriter()], ids=["no-inner-writer", "other-arguments"])
def test_the_writer_of_a_stream_falls_back_on_pyarrows_writer(monkeypatch, inner):
    monkeypatch.setattr(parquet, "_parquet", inner)
    stream = pa.BufferOutputStream()
    with parquet.writer(stream, "packets") as writer:
        assert isinstance(writer, pq.ParquetWriter)
        writer.write_batch(parquet.encoded("packets", "f", columns.read(CAPTURE).packets.to_batches()[0]))
    assert pq.read_table(pa.BufferReader(stream.getvalue())).num_rows == columns.read(CAPTURE).packets.num_rows


def test_joined_parquet_joins_the_files_of_zrdumps_writer(tmp_path):
    """Parts written with the options of parquet.writer (dictionaries handed over, delta-encoded
    positions, statistics on a few columns, LZ4 and plain pages) join into one readable file."""
    import io

    from zrdump.joined_parquet import JoinedFile, place

    captures = [CAPTURE, GOOD + HB_FRAME + GOOD * 3]
    for index, name in enumerate(parquet.TABLES):
        joined = JoinedFile(tmp_path / f"{name}.parquet")
        for number, capture in enumerate(captures):
            buffer = io.BytesIO()
            with parquet.writer(buffer, name) as writer:
                for batch in columns.iter_batches(capture, packets_per_batch=2):
                    writer.write_batch(parquet.encoded(name, str(number), batch[index]))
            joined.add(place(joined.fileno(), buffer.getvalue()))
        joined.close(empty=None)
        back = pq.read_table(tmp_path / f"{name}.parquet")
        assert back.schema == parquet.FILE_SCHEMAS[name]
        want = [(str(n),) + row for n, data in enumerate(captures) for row in table_rows(columns.read(data)[index])]
        assert table_rows(back) == want, name
        kept = pq.read_table(tmp_path / f"{name}.parquet", filters=[("position", ">=", 80)])
        assert table_rows(kept) == [row for row in want if row[1] >= 80], name


def test_joined_parquet_that_no_part_reached_has_the_empty_footer(tmp_path):
    from zrdump.joined_parquet import JoinedFile

    joined = JoinedFile(tmp_path / "e.parquet")
    schema = small_tables(1, 1)[0].schema
    joined.close(empty=lambda: parquet_bytes([schema.empty_table()]))
    table = pq.read_table(tmp_path / "e.parquet")
    assert table.num_rows == 0 and table.schema.equals(schema)


@pytest.mark.parametrize(
    "data, words",
    [
        (b"PAR1", "no PAR1"),
        (b"PAR1" + b"\0" * 8 + b"PAR1", "footer ends early"),
        (b"PAR1\xff\xff\xff\x7fPAR1", "longer than the file"),
        (b"PAR1xxxx" + (4).to_bytes(4, "little") + b"PAR1", "not a Parquet"),
    ],
)
def test_joined_parquet_refuses_what_is_not_a_parquet_file(tmp_path, joined, data, words):
    from zrdump.joined_parquet import NotJoinable, place

    with pytest.raises(NotJoinable, match=words):
        place(joined.fileno(), data)
    assert os.path.getsize(joined.path) == 4  # nothing written


def test_joined_parquet_refuses_a_page_index_whose_positions_it_would_not_move(joined):
    from zrdump.joined_parquet import NotJoinable, place

    with pytest.raises(NotJoinable, match="offset index"):
        place(joined.fileno(), parquet_bytes(small_tables(1, 1), write_page_index=True))


@pytest.fixture
def joined(tmp_path):
    from zrdump.joined_parquet import JoinedFile

    file = JoinedFile(tmp_path / "j.parquet")
    yield file
    file.close(empty=lambda: parquet_bytes([small_tables(1, 1)[0].schema.empty_table()]))


FULL_FRAMES = 150000  # some 11 MB a capture, given twice: three row groups (batches) of each table a capture


@pytest.fixture(scope="module")
def full_output_layout(tmp_path_factory):
    """A capture, and where each row group of the sequential run's packets and reports files ends, in
    order (a file-size limit that falls there is one that a run of one process meets there)."""
    work = tmp_path_factory.mktemp("full")
    capture = work / "big.zr"
    capture.write_bytes(GOOD * FULL_FRAMES)
    parquet.write(work / "whole", [capture, capture])
    ends = {}
    for name in ("packets", "reports"):
        meta = pq.ParquetFile(work / "whole" / f"{name}.parquet").metadata
        ends[name] = [
            max(
                (chunk.dictionary_page_offset or chunk.data_page_offset) + chunk.total_compressed_size
                for chunk in map(group.column, range(group.num_columns))
            )
            for group in map(meta.row_group, range(meta.num_row_groups))
        ]
    return capture, ends


def kept_by_one_process(ends, limit):
    """The row groups of each file that a run of one process keeps under a file-size limit: batch by
    batch, packets then reports, those before the first that does not fit, less the last while the
    footer has no room after it (the limits here leave it 8 bytes or 64 KiB and more)."""
    kept = {name: len(ends[name]) for name in ends}
    for batch, name in itertools.product(range(len(ends["packets"])), ["packets", "reports"]):
        if ends[name][batch] > limit:
            kept = {"packets": batch + (name == "reports"), "reports": batch}
            break
    for name, groups in kept.items():
        while groups and limit - ends[name][groups - 1] <= 8:
            groups -= 1
        assert not groups or limit - ends[name][groups - 1] >= 64 << 10, "a limit that leaves a footer some room"
        kept[name] = groups
    return kept


def group_rows(groups):
    """The packets of the first `groups` batches of the capture given twice."""
    batches = [65536, 65536, FULL_FRAMES - 2 * 65536] * 2
    return sum(batches[:groups])


@pytest.mark.parametrize("jobs", [[], ["--jobs", "2"]])
@pytest.mark.parametrize(
    "where",
    ["within the first row group", "amid the first capture", "with no room for the footer", "amid the second capture"],
)
def test_a_full_output_keeps_readable_files_with_the_leading_rows(tmp_path, full_output_layout, jobs, where):
    """A file-size limit (as a full disk) met at several points: the run ends as a failure to write, said
    once, and every file stays readable, cut back to the row groups written whole before it, as many as
    its footer has room for (a run of one process: exactly those; with --jobs, whose parts are placed as
    they finish, the leading rows of the capture, possibly none)."""
    import resource

    capture, ends = full_output_layout
    # Where batch k has ended in both files (the run stops at the first file it does not fit in).
    both = [max(pair) for pair in zip(ends["packets"], ends["reports"])]
    limit = {
        "within the first row group": min(ends["packets"][0], ends["reports"][0]) // 2,
        "amid the first capture": both[1] + (64 << 10),  # room for a footer, not for the next batch
        "with no room for the footer": ends["reports"][1] + 8,
        "amid the second capture": both[4] + (64 << 10),
    }[where]

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    out = tmp_path / "out"
    run = subprocess.run(
        [sys.executable, "-m", "zrdump", "--parquet", out, "--stats", *jobs, capture, capture],
        capture_output=True,
        text=True,
        preexec_fn=limited,
    )
    assert run.returncode == 2
    # said once, of the output, and not as a failure to read an input
    [said] = run.stderr.splitlines()
    assert said == (
        f"zrdump: cannot write to {str(out)!r}: File too large; "
        "the output is incomplete: the files hold the rows written before"
    )
    assert sorted(os.listdir(out)) == OUTPUT_FILES
    stats = run.stdout.splitlines()
    for index, name in enumerate(["packets", "reports", "problems"]):
        positions = pq.read_table(out / f"{name}.parquet").column("position").to_pylist()
        # the leading rows of the capture given twice (a report's position is its packet's)
        frames = [n // (2 if name == "reports" else 1) for n in range(len(positions))]
        assert positions == [n % FULL_FRAMES * len(GOOD) for n in frames]
        assert stats[index] == f"{name} rows written to {out / name}.parquet: {len(positions)}"
        if jobs or name == "problems":
            continue
        # a run of one process keeps the batches written before the failure, as many as the footer has room for
        kept = kept_by_one_process(ends, limit)[name]
        assert len(positions) == group_rows(kept) * (2 if name == "reports" else 1)


@pytest.mark.parametrize("jobs", [[], ["--jobs", "2"]])
def test_an_output_with_no_room_for_a_footer_is_said_to_hold_nothing(tmp_path, full_output_layout, jobs):
    """Room for no footer of packets' or reports' (as a disk full from the start): those files are left
    empty and the message names them; the problems file, whose footer is smaller, is whole."""
    import resource

    capture, _ = full_output_layout

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (250, resource.RLIM_INFINITY))

    out = tmp_path / "out"
    run = subprocess.run(
        [sys.executable, "-m", "zrdump", "--parquet", out, *jobs, capture], capture_output=True, text=True,
        preexec_fn=limited,
    )  # fmt: skip
    assert (run.returncode, run.stderr.splitlines()) == (2, [
        f"zrdump: cannot write to {str(out)!r}: File too large; the output is incomplete: no room was left for a "
        "footer in packets.parquet, reports.parquet; the other files hold the rows written before"
    ])  # fmt: skip
    assert [os.path.getsize(out / f"{name}.parquet") for name in ("packets", "reports")] == [0, 0]
    assert pq.read_table(out / "problems.parquet").num_rows == 0


def test_zrdump_parquet_jobs_refused_their_semaphores(tmp_path, full_output_layout):
    """No file may grow (RLIMIT_FSIZE 0): the pool of --jobs cannot make its semaphores, which is said
    plainly, before any file is made."""
    import resource

    capture, _ = full_output_layout
    out = tmp_path / "out"
    run = subprocess.run(
        [sys.executable, "-m", "zrdump", "--parquet", out, "--jobs", "2", capture], capture_output=True, text=True,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY)),
    )  # fmt: skip
    said = "zrdump: cannot start the worker processes of --jobs: File too large"
    assert (run.returncode, run.stderr.splitlines(), out.exists()) == (2, [said], False)


def test_threads_that_share_a_joined_file_reserve_room_apart(tmp_path):
    """flock() excludes other open files only: threads that place parts through one descriptor
    (as opened() gives them) must not be handed the same room."""
    import threading

    from zrdump import joined_parquet

    fd = os.open(tmp_path / "j.parquet", os.O_RDWR | os.O_CREAT)
    starts = []

    def reserve():
        for _ in range(500):
            starts.append(joined_parquet._reserve(fd, 100))

    threads = [threading.Thread(target=reserve) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    os.close(fd)
    assert sorted(starts) == list(range(0, 8 * 500 * 100, 100))
