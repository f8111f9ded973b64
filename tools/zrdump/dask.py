"""Many captures as Dask DataFrames, decoded where the workers are.

:func:`read_reports`, :func:`read_packets` and :func:`read_problems` make one
partition per file, or per `blocksize` bytes of a file.  A binary file is split
at the frame boundaries that a sequential read finds: a first pass frames the
file without decoding it (here, before the workers start; files and regions
of a large file are framed at once in threads), and each partition then
decodes from one boundary to the next, so that every frame, run of garbage
and cut frame is reported once, at the offset and in the words of a
sequential read.  A hex file is split at line ends, its lines keeping their
numbers.  Every frame has a ``file`` column first::

    import zrdump.dask

    reports = zrdump.dask.read_reports(["monday.zr", "tuesday.zr"], blocksize=64 << 20)
    dist = reports.assign(dist=reports["dist"].astype("float64"))
    per_link = dist.groupby(["src_addr", "addr"])["dist"].agg(["count", "mean", "std"], split_out=1)
    print(per_link.optimize().compute())

Columns are pandas' Arrow-backed types, so that the unsigned types and the
nulls of the tables stay as they are.  Arithmetic on them is checked: a
spread (``std``, ``var``) sums the squares of sums in the column's own
integer type, which overflows (ArrowInvalid) once a group's sum passes
2**32, so statistics go over a float64 copy of the column, as above.

Two things make such a computation cheaper on a cluster, where each task
costs some milliseconds of handling beside its work.  ``split_out=1``
combines the partitions' sums as a tree, where Dask would otherwise shuffle
them between the workers for a multi-column key.  ``optimize()`` before
``compute()`` runs each partition's steps (read, convert, project, sum) as
one task: ``compute()`` alone leaves them apart, a task each, in Dask 2026.11
(2024.8 fuses them itself).  Partitions of tens of MiB keep that handling
small beside the decoding (some 50 ms for 32 MiB).  Needs Dask with
distributed, and pyarrow: ``pip install ".[dask]"`` from a clone.
"""

import contextlib
from typing import Any, Iterator, Optional, Sequence

try:
    import dask.dataframe as dd  # type: ignore[import-not-found, unused-ignore]
    import pandas as pd  # type: ignore[import-untyped, import-not-found, unused-ignore]
except ImportError as exc:  # pragma: no cover - the message is the point
    raise ImportError(
        'zrdump.dask needs Dask: pip install "dask[dataframe]" distributed '
        '(from a clone of zr_packets: pip install ".[dask]")'
    ) from exc

from .parquet import FILE_SCHEMAS, labelled
from .partitions import Paths, Piece, batches_of, pieces

# isort: split
# After zrdump.columns, which names a missing pyarrow.
import pyarrow as pa  # type: ignore[import-untyped, import-not-found, unused-ignore]

# A dask.dataframe.DataFrame; Dask's own annotations differ from release to
# release (and pandas has none), so the readers are typed loosely.
DataFrame = Any

__all__ = ["Piece", "local_cluster", "pieces", "read_packets", "read_problems", "read_reports"]

_TABLE_INDEX = {"packets": 0, "reports": 1, "problems": 2}
# The tables as the decoder gives them, without the file column.
_DECODED_SCHEMAS = {name: schema.remove(0) for name, schema in FILE_SCHEMAS.items()}


def table_of(piece: Piece, table: str, columns: Optional[Sequence[str]] = None) -> pa.Table:
    """One table of one partition, with its ``file`` column; only `columns`, in that order, where given."""
    index = _TABLE_INDEX[table]
    batches = [batch[index] for batch in batches_of(piece)]
    if columns is None or "file" in columns:
        whole = pa.Table.from_batches([labelled(table, piece.path, b) for b in batches], schema=FILE_SCHEMAS[table])
    else:
        # The file column is the dearest to make and to convert: left out where it is not asked for.
        whole = pa.Table.from_batches(batches, schema=_DECODED_SCHEMAS[table])
    return whole if columns is None else whole.select(list(columns))


def _frame(table: pa.Table) -> "pd.DataFrame":
    return table.to_pandas(types_mapper=pd.ArrowDtype)


class _Load:
    """The partition loader for one table (a class, so that it pickles to the workers by name)."""

    def __init__(self, table: str) -> None:
        self.table = table

    def __call__(self, piece: Piece, columns: Optional[Sequence[str]] = None) -> "pd.DataFrame":
        # Dask hands over the columns that the computation uses (from_map sees
        # the `columns` parameter), so that the others are not made at all.
        return _frame(table_of(piece, self.table, columns))


def _read(table: str, paths: Paths, blocksize: Optional[int], format: str) -> DataFrame:
    parts = pieces(paths, blocksize, format)
    meta = _frame(FILE_SCHEMAS[table].empty_table())
    frame: DataFrame = dd.from_map(  # type: ignore[attr-defined, no-untyped-call, unused-ignore]
        _Load(table), parts, meta=meta, enforce_metadata=False, label=f"read-{table}"
    )
    return frame


def read_reports(paths: Paths, blocksize: Optional[int] = None, *, format: str = "auto") -> DataFrame:
    """The ranging reports of the captures, a row each."""
    return _read("reports", paths, blocksize, format)


def read_packets(paths: Paths, blocksize: Optional[int] = None, *, format: str = "auto") -> DataFrame:
    """The packets of the captures, a row per frame."""
    return _read("packets", paths, blocksize, format)


def read_problems(paths: Paths, blocksize: Optional[int] = None, *, format: str = "auto") -> DataFrame:
    """The runs of garbage, cut frames and frames that do not decode, a row each."""
    return _read("problems", paths, blocksize, format)


@contextlib.contextmanager
def local_cluster(n_workers: Optional[int] = None, **options: Any) -> Iterator[Any]:
    """A distributed.Client of a LocalCluster of worker processes, closed on exit (for the examples and tests).

    `options` go to LocalCluster; computations inside the block run on it.
    """
    import distributed  # type: ignore[import-not-found, unused-ignore]

    cluster = distributed.LocalCluster(  # type: ignore[no-untyped-call, unused-ignore]
        n_workers=n_workers, processes=True, threads_per_worker=1, **options
    )
    with cluster:
        client = distributed.Client(cluster)  # type: ignore[no-untyped-call, unused-ignore]
        with client:
            yield client
