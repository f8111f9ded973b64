"""``zrdump --parquet DIR``: the inputs decoded into DIR's three Parquet files.

Problems go to standard error as zrdump's other outputs report them
(``NAME@OFFSET: words`` for binary input, ``NAME:LINE: words`` for hex
lines) and set exit status 1; an input that cannot be read is named and sets
2; ``--strict`` stops at the first problem, with the rows before it written.
Ctrl-C and SIGTERM end the run with the files closed and readable.
"""

import argparse
import os
import sys
from typing import Any, Optional, TextIO

PARQUET_HINT = 'pyarrow is not installed: pip install pyarrow (from a clone of zr_packets: pip install ".[columns]")'

EXIT_OK, EXIT_PROBLEM, EXIT_USAGE = 0, 1, 2


def run(args: argparse.Namespace, out: TextIO, err: TextIO, stdin: Optional[Any] = None) -> int:
    try:
        from . import parquet
    except ImportError:
        err.write(f"zrdump: --parquet needs pyarrow. {PARQUET_HINT}\n")
        return EXIT_USAGE
    progress = _Progress()
    try:
        with parquet.Sink(args.parquet) as sink:
            _decode_into(sink, args, err, stdin, progress)
    except OSError as exc:
        err.write(f"zrdump: cannot write to {args.parquet!r}: {exc.strerror or exc}\n")
        return EXIT_USAGE
    written = sink.written
    if args.stats:
        lines = [f"{table} rows written to {os.path.join(args.parquet, table + '.parquet')}: {written.rows[table]}"
                 for table in parquet.TABLES]  # fmt: skip
        if written.interrupted:
            lines.append("interrupted: the run was ended by a signal")
        out.write("\n".join(lines) + "\n")
        out.flush()
    return progress.status


class _Progress:
    status = EXIT_OK


def _before_first_problem(batch: Any, batch_type: Any) -> Any:
    """The rows of a batch up to its first problem, and that problem: what --strict writes before it stops."""
    first = batch.problems.column("position")[0].as_py()
    import pyarrow.compute as pc  # type: ignore[import-untyped, import-not-found, unused-ignore]

    return batch_type(
        batch.packets.filter(pc.less(batch.packets.column("position"), first)),
        batch.reports.filter(pc.less(batch.reports.column("position"), first)),
        batch.problems.slice(0, 1),
    )


def _decode_into(
    sink: Any,
    args: argparse.Namespace,
    err: TextIO,
    stdin: Any,
    progress: "_Progress",
) -> None:
    """Every input into the sink; a signal ends it with a KeyboardInterrupt, which the sink takes."""
    from . import parquet
    from .cli import looks_binary, other_format_words
    from .columns import SNIFF_SIZE, Batch, FormatMismatch, chunks_of, sniffed

    stopped = False
    for path in args.files:
        if stopped:
            break
        name = "<stdin>" if path == "-" else path
        try:
            if path == "-":
                stream = stdin if stdin is not None else sys.stdin.buffer
                fmt = args.format
                if fmt == "auto":
                    head, chunks = sniffed(chunks_of(stream))
                    fmt = "binary" if looks_binary(head) else "hex"
                    stream = _Chunks(chunks)
                batches = parquet.decoded(stream, fmt)
            else:
                fmt = args.format
                if fmt == "auto":
                    with open(path, "rb") as probe:
                        fmt = "binary" if looks_binary(probe.read(SNIFF_SIZE)) else "hex"
                batches = parquet.decoded(path, fmt, jobs=args.jobs or 1)
            where = "@" if fmt == "binary" else ":"
            for batch in batches:
                if batch.problems.num_rows:
                    progress.status = max(progress.status, EXIT_PROBLEM)
                    if args.strict:
                        batch = _before_first_problem(batch, Batch)
                        stopped = True
                sink.write(name, batch)
                positions = batch.problems.column("position").to_pylist()
                messages = batch.problems.column("message").to_pylist()
                if positions:
                    err.write("".join(f"{name}{where}{p}: {m}\n" for p, m in zip(positions, messages)))
                if stopped:
                    break
        except FormatMismatch as exc:
            progress.status = EXIT_USAGE
            err.write(
                f"zrdump: {name!r} {other_format_words(exc.other)}: skipped; "
                f"read it with --format {exc.other} (or --format auto)\n"
            )
            if args.strict:
                break
        except OSError as exc:
            progress.status = EXIT_USAGE
            err.write(f"zrdump: cannot read {name!r}: {exc.strerror or exc}\n")
            if args.strict:
                break


class _Chunks:
    """Chunks already read, as a stream again."""

    def __init__(self, chunks: Any) -> None:
        self.chunks = chunks

    def read(self, size: int) -> bytes:
        return bytes(next(self.chunks, b""))
