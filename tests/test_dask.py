"""zrdump.dask: partitions that split captures where a sequential read would, on a real distributed cluster."""

import pathlib
import re
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pytest.importorskip("pyarrow")
pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import pandas as pd  # noqa: E402
import pyarrow as pa  # noqa: E402
from _columns_oracle import random_capture, random_hex, table_rows  # noqa: E402

import zrdump.dask as zdask  # noqa: E402
from zrdump import columns  # noqa: E402


def whole_rows(path, index):
    return table_rows(columns.read(path)[index])


@settings(max_examples=80, deadline=None)
@given(st.randoms(use_true_random=False), st.integers(1, 400), st.sampled_from(["binary", "hex"]))
def test_partitions_report_each_item_once_as_a_sequential_read(tmp_path_factory, rng, blocksize, fmt):
    path = tmp_path_factory.mktemp("cap") / "capture"
    make = random_capture if fmt == "binary" else random_hex
    path.write_bytes(b"".join(make(rng) + (b"\n" if fmt == "hex" else b"") for _ in range(6)))
    try:
        whole = columns.read(path, format=fmt)
    except columns.FormatMismatch:
        with pytest.raises(columns.FormatMismatch):
            zdask.pieces(str(path), blocksize, format=fmt)
        return
    parts = zdask.pieces(str(path), blocksize, format=fmt)
    assert [p.start for p in parts[1:]] == [p.stop for p in parts[:-1]]
    for index, table in enumerate(("packets", "reports", "problems")):
        got = pa.concat_tables([zdask.table_of(p, table) for p in parts])
        assert set(got.column("file").to_pylist()) <= {str(path)}
        assert table_rows(got.drop_columns(["file"])) == table_rows(whole[index])


@pytest.mark.parametrize("chunk_size", [1, 7, 100])
def test_partitions_found_across_reads_of_any_size(tmp_path, monkeypatch, chunk_size):
    """The first pass reads into one buffer, keeps what the scanner left, grows for an item longer than it."""
    import random

    path = tmp_path / "capture"
    path.write_bytes(b"".join(random_capture(random.Random(seed)) for seed in range(40)))
    whole = zdask.pieces(str(path), 300, format="binary")
    monkeypatch.setattr(columns, "CHUNK_SIZE", chunk_size)
    parts = zdask.pieces(str(path), 300, format="binary")
    assert parts == whole and len(parts) > 10
    got = pa.concat_tables([zdask.table_of(p, "problems") for p in parts]).drop_columns(["file"])
    assert table_rows(got) == whole_rows(path, 2)


def _in_a_row(count, seed=0):
    """Frames that follow one another, of the kinds a recorder writes: ranging ones, raw payloads, HB."""
    import random

    from test_columns import frame, ranging, raw

    rng = random.Random(seed)
    kinds = (
        lambda: ranging([(0, 0x200 + k, k << 20, 100 + k) for k in range(rng.randrange(9))]),
        lambda: raw(bytes(rng.randrange(256) for _ in range(rng.randrange(30)))),
        lambda: frame(bytes(19), b"HB"),
    )
    return b"".join(rng.choice(kinds)() for _ in range(count))


def _hostile_captures():
    from test_columns import frame, ranging, raw

    run = _in_a_row(150)
    inner = ranging([(0, 7, 9, 10)])
    cut_by_inner = frame(b"\x01" * 30 + inner, length=9 + 30 + len(inner) + 5)  # its end opens no frame
    holds_a_magic = raw(b"12@ZR@DW\xff\x0034")  # the frame it would open ends at no frame: its bytes
    ends_in_a_magic_start = raw(b"payload@ZR")
    return {
        # Long enough for the frames in a row to be looked over and listed anew many times.
        "frames in a row": _in_a_row(5000),
        # A magic inside a frame falls at every offset of a read, over the run.
        "magic inside at a read's edge": b"".join(run[: 7 * k] + cut_by_inner for k in range(1, 40)) + run,
        "magic inside that is content": b"".join(
            run[: 11 * k] + holds_a_magic + ends_in_a_magic_start for k in range(30)
        ),
        "boundaries wanted inside frames": b"".join(run[:200] + raw(bytes(range(256)) * 2) for _ in range(30)),
        "frame longer than a read": run + raw(b"@Z" * 32000) + run + frame(b"\x00" * 65526) + run,
        "any packet_len, odd frame types": b"".join(
            run[: 13 * k] + frame(bytes(k), frame_type, length)
            for k in range(40)
            for frame_type, length in ((b"XY", None), (b"HB", 0), (b"DW", 8), (b"DW", 9), (b"\xff\xfe", 65535))
        ),
        "garbage between and at the end": run + b"junk@Z" + run + b"@@ZR" + run + b"more garbage @ZR",
        "ends in a partial frame": run + run[:4000] + ranging([(0, 1, 2, 3)] * 8)[:50],
        "ends inside a long frame's magic": run + frame(bytes(60000), length=65535) + run[:100] + b"@ZR",
        # Magics that are a frame's content, past wherever a region may start: a guess taken
        # from a few bytes before lands on one of them.
        "magics inside frames at region starts": b"".join(
            run[: 17 * k] + raw(b"@ZR@DW\xff\x00" * 40) for k in range(40)
        ),
        "garbage over many regions": run + bytes(3000) + run + b"@" * 2000 + run + b"@ZR" + bytes(1500) + run,
    }


_STARTS_SEEN = {}


def _sequential_starts(path, blocksize):
    """The starts the first pass must find: the first item at or after each multiple of blocksize, as
    a sequential read lists its frames and problems."""
    if path not in _STARTS_SEEN:
        whole = columns.read(path, format="binary")
        items = whole.packets.column("position").to_pylist() + whole.problems.column("position").to_pylist()
        _STARTS_SEEN[path] = sorted(set(items))
    starts, want = [], blocksize
    for at in _STARTS_SEEN[path]:
        if at >= want:
            starts.append(at)
            want = (at // blocksize + 1) * blocksize
    return starts


HOSTILE = _hostile_captures()


@pytest.fixture(scope="module")
def hostile_files(tmp_path_factory):
    where = tmp_path_factory.mktemp("hostile")
    files = {}
    for number, (name, data) in enumerate(HOSTILE.items()):
        files[name] = where / f"capture{number}"
        files[name].write_bytes(data)
    return files


# Small regions framed at once in threads, each from a first item guessed by
# framing from 64 bytes before it, so that a capture of some KiB is cut into
# many regions to be joined, and guesses are often wrong (a margin of 0 finds
# no first item: every region is framed again from where the one before ends).
IN_REGIONS = {"REGION_SIZE": 600, "THREADED_FROM": 0, "MARGIN": 64}


def framed_in_regions(monkeypatch, margin=64):
    from zrdump import partitions

    for name, value in {**IN_REGIONS, "MARGIN": margin}.items():
        monkeypatch.setattr(partitions, name, value)
    monkeypatch.setattr(partitions, "first_pass_threads", lambda: 3)


# Reads of the first pass (None: whole), and the margin its regions' first
# items are guessed from (None: one pass, no regions).
FIRST_PASS_WAYS = {
    "one pass, reads of 13": (13, None),
    "one pass, reads of 509": (509, None),
    "one pass, whole reads": (None, None),
    "regions, reads of 509": (509, 64),
    "regions, whole reads": (None, 64),
    "regions each framed after the one before": (None, 0),
}


@pytest.mark.parametrize("way", list(FIRST_PASS_WAYS))
@pytest.mark.parametrize("blocksize", [1, 97, 4000])
@pytest.mark.parametrize("name", list(HOSTILE))
def test_first_pass_finds_the_starts_of_a_sequential_read(hostile_files, monkeypatch, name, blocksize, way):
    """Runs of frames in a row broken where the framing rules decide: a magic inside, a boundary wanted
    inside a frame, garbage and cuts at the end, a frame longer than a read; framed in one pass, or in
    regions joined where the frames of each end."""
    path = str(hostile_files[name])
    chunk_size, margin = FIRST_PASS_WAYS[way]
    if chunk_size is not None:
        monkeypatch.setattr(columns, "CHUNK_SIZE", chunk_size)
    if margin is not None:
        framed_in_regions(monkeypatch, margin)
    parts = zdask.pieces(path, blocksize, format="binary")
    assert [p.start for p in parts[1:]] == _sequential_starts(path, blocksize)
    assert [p.stop for p in parts[:-1]] == [p.start for p in parts[1:]]
    assert parts[-1].stop == len(HOSTILE[name])


@pytest.mark.parametrize("regions", [False, True], ids=["in one pass", "in regions"])
def test_first_pass_with_assertions_disabled(hostile_files, optimized, regions):
    paths = {name: str(path) for name, path in hostile_files.items()}
    got = optimized(
        f"""
        from zrdump import partitions
        if {regions!r}:
            vars(partitions).update({IN_REGIONS!r}, first_pass_threads=lambda: 3)
        print(json.dumps({{name: [p.start for p in partitions.pieces(path, 97, "binary")[1:]]
                          for name, path in {paths!r}.items()}}))
        """
    )
    assert got == {name: _sequential_starts(path, 97) for name, path in paths.items()}


@pytest.mark.parametrize("threads", [1, 3], ids=["one thread", "threads"])
@pytest.mark.parametrize("trouble", ["a later file of the other format", "a file gone once sized", "a caller stops"])
def test_first_pass_stops_as_one_pass_does_and_leaves_no_thread(tmp_path, monkeypatch, threads, trouble):
    """What the files further on raise comes after the pieces before them, as from one pass over them;
    whatever ends the pass, none of its threads is left."""
    import itertools
    import os
    import threading

    from zrdump import partitions

    framed_in_regions(monkeypatch)
    monkeypatch.setattr(partitions, "first_pass_threads", lambda: threads)
    first, second = str(tmp_path / "first"), str(tmp_path / "second")
    pathlib.Path(first).write_bytes(HOSTILE["frames in a row"])
    pathlib.Path(second).write_bytes(b"0123456789abcdef\n" * 200 if "format" in trouble else HOSTILE["frames in a row"])
    expected = zdask.pieces(first, 97, "binary")
    if trouble == "a file gone once sized":
        regions = partitions._regions

        def vanishing(*args):
            for region in regions(*args):
                if region.path == second and os.path.exists(second):
                    os.unlink(second)  # after its format was told and its size taken
                yield region

        monkeypatch.setattr(partitions, "_regions", vanishing)
    found = partitions.iter_pieces([first, second], 97, "binary")
    if trouble == "a caller stops":
        assert list(itertools.islice(found, 5)) == expected[:5]
        found.close()
    else:
        got = []
        with pytest.raises(columns.FormatMismatch if "format" in trouble else FileNotFoundError):
            got.extend(found)
        assert got == expected
    assert [t for t in threading.enumerate() if t.name.startswith("zrdump-first-pass")] == []


@pytest.mark.parametrize(
    "make, args, error, words",
    [
        pytest.param({}, (b"", 0, True, 1, 1), ValueError, "without decoding", id="decoding-builder"),
        pytest.param({"decode": False}, (b"", 0, True, 1, 0), ValueError, "blocksize", id="blocksize-0"),
        pytest.param({"decode": False}, (b"", 0, True, -1, 1), ValueError, "want must be", id="negative-want"),
        pytest.param({"decode": False}, (b"xy", 2**64 - 1, True, 0, 1), OverflowError, "outgrow", id="past-2**64"),
    ],
)
def test_first_pass_kernel_refuses_what_it_cannot_frame(make, args, error, words):
    from zrdump import _columns

    with pytest.raises(error, match=words):
        _columns.Builder(**make).starts(*args)


def test_partitions_read_side_by_side_and_in_part(tmp_path, monkeypatch):
    """Readers of partitions interleaved in one thread each read into a buffer of their own; a partition
    read for some columns gives those, in the order asked for."""
    import random

    from zrdump import partitions

    path = tmp_path / "capture"
    path.write_bytes(b"".join(random_capture(random.Random(seed)) for seed in range(40)))
    # Reads of several frames each, so that the decoder feeds from the buffer where it lies.
    monkeypatch.setattr(columns, "CHUNK_SIZE", 4096)
    monkeypatch.setattr(partitions, "_SPARE_BUFFERS", [])
    parts = zdask.pieces(str(path), 3000, format="binary")
    readers = {index: partitions.batches_of(p, packets_per_batch=1) for index, p in enumerate(parts)}
    interleaved = [[] for _ in parts]
    while readers:
        for index, reader in list(readers.items()):
            batch = next(reader, None)
            if batch is None:
                del readers[index]
            else:
                interleaved[index].append(batch[1])
    assert sum(len(batches) > 1 for batches in interleaved) > 3
    got = pa.concat_tables(pa.Table.from_batches(batches) for batches in interleaved if batches)
    assert table_rows(got) == whole_rows(path, 1)
    for wanted in (["dist"], ["addr", "file"], ["position", "report", "ts"]):
        for part in parts[:3]:
            assert zdask.table_of(part, "reports", wanted).equals(zdask.table_of(part, "reports").select(wanted))


def test_blocksize_must_be_positive(tmp_path):
    (tmp_path / "a").write_bytes(b"")
    with pytest.raises(ValueError, match="positive"):
        zdask.pieces(str(tmp_path / "a"), 0)
    with pytest.raises(FileNotFoundError, match="no file matches"):
        zdask.pieces(str(tmp_path / "*.nothing"))


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=40
    )
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


def test_on_a_cluster_the_frames_are_those_of_a_single_process_read(tmp_path, client):
    import random

    binary = tmp_path / "a.zr"
    binary.write_bytes(b"".join(random_capture(random.Random(seed)) for seed in range(200)))
    text = tmp_path / "b.txt"
    text.write_bytes(b"".join(random_hex(random.Random(seed)) + b"\n" for seed in range(200)))
    paths = [str(binary), str(text)]
    for index, read in enumerate((zdask.read_packets, zdask.read_reports, zdask.read_problems)):
        frame = read(str(tmp_path / "*"), blocksize=2000)
        assert frame.npartitions > 4
        assert list(frame.columns)[0] == "file"
        got = frame.compute()
        want = [(path,) + row for path in paths for row in whole_rows(path, index)]
        rows = list(got.itertuples(index=False, name=None))
        assert [tuple(None if v is pd.NA else v for v in row) for row in rows] == want
        # One column: the partitions are read for it alone.
        assert frame["position"].compute().tolist() == [row[1] for row in want]


def test_per_link_statistics_on_a_cluster(tmp_path, client):
    """As the README computes them, also where a link's sum of dist squared passes 64 bits (over 65,537 of
    65535); and pandas' figures over a single-process read, for links spread over many partitions and links
    of one report (no spread)."""
    import random

    from test_columns import ranging

    def per_link(paths, blocksize):
        reports = zdask.read_reports(paths, blocksize=blocksize)
        dist = reports.assign(dist=reports["dist"].astype("float64"))
        stats = dist.groupby(["src_addr", "addr"])["dist"].agg(["count", "mean", "std"], split_out=1)
        return reports.npartitions, stats.optimize().compute().sort_index()

    capture = ranging([(0, 7, 0, 100), (0, 8, 0, 10)]) + ranging([(0, 7, 0, 300)])
    far = ranging([(0, 9, 0, 65535)] * 8)
    (tmp_path / "c.zr").write_bytes(capture * 50 + far * 8200)
    _, stats = per_link([str(tmp_path / "c.zr")], 100_000)
    assert stats["count"].tolist() == [100, 50, 65600]
    assert stats["mean"].tolist() == [200.0, 10.0, 65535.0]
    assert round(float(stats["std"].iloc[0]), 6) == round((100 * 100**2 / 99) ** 0.5, 6)
    assert float(stats["std"].iloc[2]) == 0.0

    rng = random.Random(5)
    spread = [
        ranging([(0, rng.randrange(5), 0, rng.randrange(65536)) for _ in range(rng.randrange(9))]) for _ in range(3000)
    ]
    (tmp_path / "d.zr").write_bytes(b"".join(spread + [random_capture(random.Random(seed)) for seed in range(300)]))
    paths = [str(tmp_path / "c.zr"), str(tmp_path / "d.zr")]
    partitions, got = per_link(paths, 50_000)
    assert partitions > 20
    whole = pd.concat([columns.read(path).reports.to_pandas() for path in paths])
    want = whole.assign(dist=whole["dist"].astype("float64")).groupby(["src_addr", "addr"])["dist"]
    want = want.agg(["count", "mean", "std"])
    assert got.index.tolist() == want.index.tolist()
    assert got["count"].tolist() == want["count"].tolist()
    for stat in ("mean", "std"):
        assert got[stat].isna().tolist() == want[stat].isna().tolist()
        assert got[stat].to_numpy() == pytest.approx(want[stat].to_numpy(), rel=1e-9, nan_ok=True)


README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def readme_blocks():
    """The README's examples of the columns and Dask (fenced as ``py``)."""
    return re.findall(r"```py\n(.*?)```", README.read_text(), re.S)


def test_readme_examples_check_with_mypy_and_run(tmp_path):
    blocks = readme_blocks()
    assert len(blocks) == 2
    root = README.parent
    for number, block in enumerate(blocks):
        script = tmp_path / f"example_{number}.py"
        script.write_text(block)
        run = subprocess.run([sys.executable, str(script)], cwd=root, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip()
        pytest.importorskip("mypy")
        checked = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(script)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
        )
        assert checked.returncode == 0, checked.stdout + checked.stderr
