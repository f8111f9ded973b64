"""zrdump.parquet: three Parquet files a run, readable by pyarrow and pandas, closed even when a signal ends the run."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pd = pytest.importorskip("pandas")

from _columns_oracle import table_rows  # noqa: E402
from test_columns import GOOD, ranging, raw  # noqa: E402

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


SLOW_RUN = """
import sys, time
from zrdump import parquet

class Slow:
    '''A capture that never ends: one frame a read, a little while apart.'''
    def __init__(self, frame):
        self.frame = frame
    def read(self, size):
        time.sleep(0.01)
        return self.frame

def started(name, batch):
    print("batch", flush=True)

written = parquet.write(sys.argv[1], [("live", Slow(bytes.fromhex(sys.argv[2])))], packets_per_batch=5,
                        on_batch=started, format="binary")
print("interrupted" if written.interrupted else "ended", written.rows["packets"], flush=True)
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_leaves_readable_files(tmp_path, signum):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(SLOW_RUN), str(tmp_path), GOOD.hex()],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        # the second batch has been seen once the first is written
        assert [child.stdout.readline(), child.stdout.readline()] == ["batch\n"] * 2
        child.send_signal(signum)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    word, count = out.split()[-2:]
    assert word == "interrupted" and child.returncode == 0
    packets = pq.read_table(tmp_path / "packets.parquet")
    assert packets.num_rows == int(count) >= 5
    assert pq.read_table(tmp_path / "reports.parquet").num_rows == 2 * packets.num_rows
