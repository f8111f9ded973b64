#!/usr/bin/env python
"""Throughput of ``zrdump --parquet`` on one core, end to end, and where its Parquet writer's time goes.

    python bench/parquet_throughput.py                      # 200,000 and 2,000,000 packets, 5 rounds, core 14
    python bench/parquet_throughput.py --quick              # 20,000 and 200,000 packets, 2 rounds
    python bench/parquet_throughput.py --core 5 --rounds 9  # another core, more rounds
    python bench/parquet_throughput.py --no-breakdown       # the end-to-end figures only
    python bench/parquet_throughput.py --against /tmp/old/bin/python  # and another install's, in the same rounds

End to end: ``taskset -c CORE python -m zrdump --parquet OUT CAPTURE`` into a
new OUT, each run its own process, on generated binary captures of two sizes
and on an empty one (the start-up: the interpreter, pyarrow, zrdump), rounds
interleaved, the best time of each taken, so that a busy machine slows all of
them alike.  Packets a second are printed whole and without the start-up, with
the bar of 1.5 million; with --against, another interpreter's zrdump (an
earlier release installed there, say) runs in the same rounds, and the ratios
of the times are printed.

The breakdown runs in one child process pinned to the same core: the larger
capture decoded once into batches (the decoder's time printed beside), then
each table written from those batches with zrdump's writer options
(``zrdump.parquet.writer_options``) and with one option changed at a time:
compression (snappy, LZ4, zstd level 1, none), the ``file`` and
``frame_type`` columns hashed by the writer instead of handed over as
dictionary indices, statistics on every column or none, a page index, data
pages of 64 KiB and 8 MiB, values handed to the encoders 1,024 at a time, every
column nullable (definition levels for all), ``position`` plain instead of
delta-encoded, row groups four batches long, and the former options (snappy,
every column nullable, hashed, statistics everywhere, an Arrow schema).  Each
is timed per table in ns a packet with the size of its file; then each column
of the two large tables alone with zrdump's options.  pyarrow's ParquetWriter
encodes on the calling thread (it has no threads to turn off).  Nothing fails
on time.

The capture is bench/zrdump_throughput.py's: 75% DW ranging packets with 0 to
8 reports, 15% raw payloads, 10% HB frames (header-only in binary input), with
random sub-header bytes, report values and footers; the larger capture is the
smaller one repeated.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zrdump_throughput import write_capture  # noqa: E402

BAR = 1.5e6

BREAKDOWN_CHILD = r"""
import os, sys, time
import pyarrow as pa, pyarrow.parquet as pq
from zrdump import columns, parquet

path, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
start = time.perf_counter()
batches = list(columns.iter_batches(path, format="binary"))
decoding = time.perf_counter() - start
packets = sum(batch.packets.num_rows for batch in batches)
LARGE = ("packets", "reports")


def hashed(name, batch):
    return parquet.labelled(name, path, batch)


def encoded(name, batch):
    return parquet.encoded(name, path, batch)


def nullable(schema):
    return pa.schema([field.with_nullable(True) for field in schema])


def variant(change=None, schema=None, batches_of=encoded, group=1):
    def options(name):
        chosen = parquet.writer_options(name)
        if schema is not None:
            chosen["schema"] = schema(name, chosen["schema"])
        if change is not None:
            chosen.update(change(name))
        return chosen
    return options, batches_of, group


def every(value):
    return lambda name: {"compression": value, "column_encoding": {"position": "DELTA_BINARY_PACKED"}}


VARIANTS = {
    "zrdump's options": variant(),
    "snappy": variant(every("snappy")),
    "lz4 everywhere": variant(every("lz4")),
    "zstd level 1": variant(lambda name: {**every("zstd")(name), "compression_level": 1}),
    "no compression": variant(every("none")),
    "file, frame_type hashed": variant(
        lambda name: {"store_schema": True}, schema=lambda name, s: parquet.FILE_SCHEMAS[name], batches_of=hashed
    ),
    "statistics everywhere": variant(lambda name: {"write_statistics": True}),
    "no statistics": variant(lambda name: {"write_statistics": False}),
    "page index": variant(lambda name: {"write_page_index": True}),
    "data pages of 64 KiB": variant(lambda name: {"data_page_size": 64 << 10}),
    "data pages of 8 MiB": variant(lambda name: {"data_page_size": 8 << 20}),
    "encoders fed 1,024 values": variant(lambda name: {"write_batch_size": 1024}),
    "every column nullable": variant(schema=lambda name, s: nullable(s)),
    "position plain": variant(lambda name: {"column_encoding": None}),
    "row groups of 4 batches": variant(group=4),
    "former options": variant(
        lambda name: {"use_dictionary": parquet.DICTIONARY_COLUMNS[name]},
        schema=lambda name, s: nullable(parquet.FILE_SCHEMAS[name]).set(0, parquet.FILE_SCHEMAS[name].field(0)),
        batches_of=hashed,
    ),
}


def prepared(name, batches_of, group, schema):
    made = [batches_of(name, getattr(batch, name)) for batch in batches if getattr(batch, name).num_rows]
    made = [pa.RecordBatch.from_arrays(b.columns, schema=schema) for b in made]
    if group == 1:
        return made
    return [pa.Table.from_batches(made[i : i + group], schema=schema) for i in range(0, len(made), group)]


def timed(name, options, items):
    start = time.perf_counter()
    with pq.ParquetWriter(os.path.join(work, name + ".parquet"), **options) as writer:
        for item in items:
            writer.write_table(item) if isinstance(item, pa.Table) else writer.write_batch(item)
    return time.perf_counter() - start


work_items = {}
for label, (options_of, batches_of, group) in VARIANTS.items():
    for name in parquet.TABLES:
        options = options_of(name)
        start = time.perf_counter()
        items = prepared(name, batches_of, group, options["schema"])
        work_items[label, name] = (options, items, time.perf_counter() - start)
best = {key: float("inf") for key in work_items}
sizes = {}
for _ in range(rounds):
    for key, (options, items, _) in work_items.items():
        best[key] = min(best[key], timed(key[1], options, items))
        sizes[key] = os.path.getsize(os.path.join(work, key[1] + ".parquet"))

ns = lambda seconds: seconds / packets * 1e9
print(f"breakdown on {packets:,} packets ({sys.version.split()[0]}, pyarrow {pa.__version__}, best of {rounds}): "
      f"decoding into batches {ns(decoding):.0f} ns a packet")
head = "".join(f"{name + ' ns':>14}{'MB':>7}" for name in parquet.TABLES)
print(f"{'writer':28}{head}{'total ns':>10}{'+prepare':>9}")
for label in VARIANTS:
    cells = "".join(f"{ns(best[label, name]):14.1f}{sizes[label, name] / 1e6:7.1f}" for name in parquet.TABLES)
    total = sum(ns(best[label, name]) for name in parquet.TABLES)
    prepare = sum(ns(work_items[label, name][2]) for name in parquet.TABLES)
    print(f"{label:28}{cells}{total:10.1f}{prepare:9.1f}")

print("each column alone, zrdump's options: ns a packet, MB")
for name in LARGE:
    options = parquet.writer_options(name)
    items = work_items["zrdump's options", name][1]
    cells = []
    for index, field in enumerate(options["schema"]):
        alone = dict(options, schema=pa.schema([field]))
        chosen = [pa.RecordBatch.from_arrays([item.column(index)], schema=alone["schema"]) for item in items]
        seconds = min(timed("column", alone, chosen) for _ in range(rounds))
        size = os.path.getsize(os.path.join(work, "column.parquet"))
        cells.append(f"{field.name} {ns(seconds):.1f} {size / 1e6:.1f}")
    print(f"  {name}: " + ", ".join(cells))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packets", type=int, nargs=2, default=[200_000, 2_000_000], metavar="N", help="two sizes")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--core", type=int, default=14, help="the core to pin every run to")
    parser.add_argument("--quick", action="store_true", help="20,000 and 200,000 packets, 2 rounds")
    parser.add_argument("--no-breakdown", action="store_true", help="the end-to-end figures only")
    parser.add_argument(
        "--against", action="append", default=[], metavar="PYTHON", help="also time the zrdump of this interpreter"
    )
    args = parser.parse_args()
    if args.quick:
        args.packets, args.rounds = [20_000, 200_000], 2
    if args.packets[1] % args.packets[0]:
        parser.error("the larger number of packets must be a multiple of the smaller")
    pin = ["taskset", "-c", str(args.core)] if shutil.which("taskset") else []

    work = tempfile.mkdtemp(prefix="zr-parquet-bench-")
    try:
        captures = {0: os.path.join(work, "empty.zr")}
        open(captures[0], "wb").close()
        # The larger capture is the smaller one over again: a generated capture
        # that long holds, by chance, bytes that zrdump takes for a frame.
        small, large = args.packets
        captures[small] = os.path.join(work, f"{small}.zr")
        write_capture(captures[small], small, binary=True)
        with open(captures[small], "rb") as part:
            data = part.read()
        captures[large] = os.path.join(work, f"{large}.zr")
        with open(captures[large], "wb") as whole:
            for _ in range(large // small):
                whole.write(data)
        pythons = [sys.executable, *args.against]
        times = {(python, count): float("inf") for python in pythons for count in captures}
        out = os.path.join(work, "out")
        for _ in range(args.rounds):
            for python, count in times:
                shutil.rmtree(out, ignore_errors=True)
                start = time.perf_counter()
                subprocess.run([*pin, python, "-m", "zrdump", "--parquet", out, captures[count]], check=True)
                times[python, count] = min(times[python, count], time.perf_counter() - start)
        where = f"core {args.core}" if pin else "unpinned"
        print(f"zrdump --parquet, {where}, best of {args.rounds} interleaved rounds", flush=True)
        for python in pythons:
            startup = times[python, 0]
            print(f"{python}: start-up (an empty capture) {startup:.3f} s")
            for count in args.packets:
                whole, work_only = count / times[python, count], count / (times[python, count] - startup)
                verdict = "PASS" if whole >= BAR else "MISS"
                size = os.path.getsize(captures[count]) / 1e6
                print(
                    f"  {count:>10,} packets ({size:.0f} MB): {times[python, count]:.3f} s, {whole:,.0f} packets/s",
                    end=" ",
                )
                print(f"(bar 1,500,000: {verdict}), {work_only:,.0f} without the start-up", flush=True)
        for python in args.against:
            ratios = ", ".join(f"{times[python, count] / times[sys.executable, count]:.2f}x" for count in args.packets)
            print(f"this interpreter's zrdump against {python}'s: {ratios} as fast", flush=True)
        if not args.no_breakdown:
            child = [*pin, sys.executable, "-c", BREAKDOWN_CHILD, captures[args.packets[-1]], work, str(args.rounds)]
            subprocess.run(child, check=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
