#!/usr/bin/env python
"""Throughput of zrdump against the plain decoding loop, on a generated capture.

    python bench/zrdump_throughput.py                  # 200,000 packets, 5 rounds
    python bench/zrdump_throughput.py --packets 20000 --rounds 2   # quick
    python bench/zrdump_throughput.py --python /path/to/python3.9 ...  # another interpreter
    python bench/zrdump_throughput.py --callgrind      # instruction counts too (needs valgrind)
    python bench/zrdump_throughput.py --binary         # the same packets as a raw stream of frames
    python bench/zrdump_throughput.py --both           # zrdump on raw frames against the same packets as hex

The plain loop is what a user writes by hand: read the lines of a hex
capture, ``bytes.fromhex`` each, then ``Header(p[0:9])``, ``SubHeader(p[9:19])``
and ``ZRDWPacket(h, p)``.  With --binary the capture is the same packets
sent back to back, zrdump reads it with ``--format binary``, and the loop
reads the whole file and steps from frame to frame by ``packet_len``.  With
--both, zrdump runs on the same packets as hex lines and as raw frames in the
same interleaved rounds, and the ratios are raw frames over hex lines (the
loop is left out).  zrdump runs as the command a user runs
(``python -m zrdump [--json|--csv|--stats] capture.zr > /dev/null``), each
in its own process, as does the loop; the rounds are interleaved and the best
time of each is taken, so that a busy machine slows all of them alike.  The
ratios are packets per second of zrdump over those of the loop; the bars are
0.6 for text, 0.45 for --json and --csv, 0.7 for --stats, for hex input.  It also runs zrdump
--stats on a capture ten times as long to show that its memory (peak resident
size) does not grow with the input.  It prints and never fails on time.

Times vary with the machine's load; --callgrind adds a steadier measure: each
command runs under valgrind --tool=callgrind on the first 3,000 packets of the
capture and on an empty capture, and the difference over 3,000 is its
instruction count per packet (interpreter start-up and imports cancel out).
The ratios of those counts are printed beside the timed ones.

The capture: 75% DW ranging packets with 0 to 8 reports (on average 3.25),
15% DW raw payloads of 0 to 29 bytes, 10% HB ranging packets without reports,
from four source addresses to eight report addresses, with random sub-header
bytes, report values and footers, written by this script with a fixed seed.
The interpreter must have zr_packets installed (``pip install .``).
"""

import argparse
import concurrent.futures
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import time

PLAIN_LOOP = """\
import sys
from zr_packets import Header, SubHeader, ZRDWPacket
with open(sys.argv[1]) as capture:
    for line in capture:
        p = bytes.fromhex(line)
        h = Header(p[0:9])
        s = SubHeader(p[9:19])
        d = ZRDWPacket(h, p)
"""

PLAIN_BINARY_LOOP = """\
import sys
from zr_packets import Header, SubHeader, ZRDWPacket
with open(sys.argv[1], "rb") as capture:
    data = capture.read()
pos, end = 0, len(data)
while pos < end:
    size = data[pos + 6] | data[pos + 7] << 8
    p = data[pos : pos + size]
    pos += size
    h = Header(p[0:9])
    s = SubHeader(p[9:19])
    d = ZRDWPacket(h, p)
"""

MODES = [("text", []), ("--json", ["--json"]), ("--csv", ["--csv"]), ("--stats", ["--stats"])]
BARS = {"text": 0.6, "--json": 0.45, "--csv": 0.45, "--stats": 0.7}
CALLGRIND_PACKETS = 3000


def packet(rnd: random.Random) -> bytes:
    choice = rnd.random()
    src_addr = 0x0100 + rnd.randrange(4)
    if choice < 0.75:
        count = rnd.choice([0, 1, 2, 2, 3, 4, 6, 8])
        reports = b"".join(
            bytes([rnd.randrange(4)])
            + struct.pack("<H", 0x0200 + rnd.randrange(8))
            + rnd.randrange(1 << 40).to_bytes(5, "little")
            + struct.pack("<H", rnd.randrange(1 << 16))
            for _ in range(count)
        )
        frame_type, message_type, payload = b"DW", 16, bytes(18) + bytes([count]) + reports
    elif choice < 0.9:
        frame_type, message_type = b"DW", 1
        payload = bytes(rnd.randrange(256) for _ in range(rnd.randrange(30)))
    else:
        frame_type, message_type, payload = b"HB", 16, bytes(19)
    body = (
        bytes(rnd.randrange(256) for _ in range(10))
        + bytes(7)
        + struct.pack("<H", src_addr)
        + bytes(8)
        + bytes([message_type])
        + payload
        + struct.pack("<H", rnd.randrange(1 << 16))
    )
    return b"@ZR@" + frame_type + struct.pack("<H", 9 + len(body)) + b"\x00" + body


def write_capture(path: str, count: int, seed: int = 11, binary: bool = False) -> None:
    rnd = random.Random(seed)
    with open(path, "wb") as out:
        for _ in range(count):
            out.write(packet(rnd) if binary else packet(rnd).hex().encode() + b"\n")


def first_packets(capture: str, part: str, count: int, binary: bool) -> None:
    """The first ``count`` packets of a capture, as a capture of their own."""
    with open(capture, "rb") as whole, open(part, "wb") as out:
        if not binary:
            for _, line in zip(range(count), whole):
                out.write(line)
            return
        data = whole.read()
        pos = 0
        for _ in range(count):
            pos += data[pos + 6] | data[pos + 7] << 8
        out.write(data[:pos])


def bar(name: str, ratio: float, binary: bool) -> str:
    """The bar that a hex-input ratio is held to; binary input has none (its loop does no hex decoding)."""
    if binary:
        return ""
    return f"  (bar {BARS[name]}x: {'PASS' if ratio >= BARS[name] else 'MISS'})"


def timed(command):
    """Wall time of one run, output discarded."""
    start = time.perf_counter()
    proc = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({proc.returncode}):\n{proc.stderr.decode()}")
    return elapsed


def peak_rss(command):
    """Peak resident size in KiB of one run, measured in a fresh parent whose only child it is."""
    probe = (
        "import resource, subprocess, sys; subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True); "
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
    )
    return int(
        subprocess.run([sys.executable, "-c", probe, *command], capture_output=True, text=True, check=True).stdout
    )


def instructions(command, capture, empty, packets):
    """Instructions per packet of one command under callgrind: run on ``capture`` less run on ``empty``."""

    def count(path):
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command, path],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        )  # fmt: skip
        found = re.search(r"Collected : (\d+)", proc.stderr)
        if not found:
            raise SystemExit(f"callgrind gave no count for {' '.join(command)}:\n{proc.stderr[-2000:]}")
        return int(found.group(1))

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        full, base = pool.map(count, (capture, empty))
    return (full - base) / packets


def interpreter_version(python: str) -> str:
    """The version of an interpreter that has zr_packets installed."""
    return subprocess.run(
        [python, "-c", "import sys, zr_packets; print(sys.version.split()[0])"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()  # fmt: skip


def compare_formats(args: argparse.Namespace) -> int:
    """--both: each mode of zrdump on raw frames against the same packets as hex lines, in one run."""
    formats = {"hex": [], "binary": ["--format", "binary"]}
    with tempfile.TemporaryDirectory() as tmp:
        captures = {name: os.path.join(tmp, f"capture.{name}") for name in formats}
        for name, path in captures.items():
            write_capture(path, args.packets, binary=name == "binary")
        commands = {
            (name, mode): [args.python, "-m", "zrdump", *fmt, *flags]
            for mode, flags in MODES
            for name, fmt in formats.items()
        }
        best = {key: float("inf") for key in commands}
        for _ in range(args.rounds):
            for (name, mode), command in commands.items():
                best[name, mode] = min(best[name, mode], timed(command + [captures[name]]))
        print(
            f"CPython {interpreter_version(args.python)}, {args.packets} packets as hex lines and as raw frames,"
            f" best of {args.rounds} interleaved rounds"
        )
        for mode, _ in MODES:
            hex_rate, binary_rate = (args.packets / best[name, mode] for name in formats)
            print(
                f"  zrdump {mode:7}  hex {hex_rate:9.0f} packets/s  binary {binary_rate:9.0f} packets/s"
                f"  binary/hex {binary_rate / hex_rate:5.2f}x"
            )
        if args.callgrind:
            empty = os.path.join(tmp, "empty")
            open(empty, "w").close()
            small = {}
            for name in formats:
                small[name] = os.path.join(tmp, f"small.{name}")
                first_packets(captures[name], small[name], CALLGRIND_PACKETS, name == "binary")
            with concurrent.futures.ThreadPoolExecutor(len(commands)) as pool:
                counts = dict(zip(commands, pool.map(
                    lambda key: instructions(commands[key], small[key[0]], empty, CALLGRIND_PACKETS), commands
                )))  # fmt: skip
            print(f"  instructions per packet (callgrind, first {CALLGRIND_PACKETS} packets)")
            for mode, _ in MODES:
                hex_count, binary_count = (counts[name, mode] for name in formats)
                print(
                    f"  zrdump {mode:7}  hex {hex_count:7.0f}  binary {binary_count:7.0f}"
                    f"  binary/hex {hex_count / binary_count:5.2f}x"
                )
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=sys.executable, help="interpreter to measure (default: this one)")
    parser.add_argument("--packets", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-memory", action="store_true", help="skip the memory check on the long capture")
    parser.add_argument("--callgrind", action="store_true", help="also count instructions per packet under valgrind")
    parser.add_argument("--binary", action="store_true", help="a raw stream of frames instead of hex lines")
    parser.add_argument("--both", action="store_true", help="zrdump on raw frames against the same packets as hex")
    args = parser.parse_args()
    if args.both:
        return compare_formats(args)
    fmt = ["--format", "binary"] if args.binary else []

    version = interpreter_version(args.python)
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "capture.bin" if args.binary else "capture.zr")
        write_capture(capture, args.packets, binary=args.binary)
        commands = {"loop": [args.python, "-c", PLAIN_BINARY_LOOP if args.binary else PLAIN_LOOP, capture]}
        for name, flags in MODES:
            commands[name] = [args.python, "-m", "zrdump", *fmt, *flags, capture]
        best = {name: float("inf") for name in commands}
        for _ in range(args.rounds):
            for name, command in commands.items():
                best[name] = min(best[name], timed(command))
        kind = "raw frames" if args.binary else "hex lines"
        print(f"CPython {version}, {args.packets} packets as {kind}, best of {args.rounds} interleaved rounds")
        loop_rate = args.packets / best["loop"]
        print(f"  plain loop   {best['loop']:7.2f} s  {loop_rate:9.0f} packets/s")
        for name, _ in MODES:
            rate = args.packets / best[name]
            ratio = rate / loop_rate
            print(
                f"  zrdump {name:7} {best[name]:5.2f} s  {rate:9.0f} packets/s  {ratio:5.2f}x loop"
                + bar(name, ratio, args.binary)
            )
        if args.callgrind:
            small_capture, empty = os.path.join(tmp, "small.zr"), os.path.join(tmp, "empty.zr")
            first_packets(capture, small_capture, CALLGRIND_PACKETS, args.binary)
            open(empty, "w").close()
            with concurrent.futures.ThreadPoolExecutor(len(commands)) as pool:
                counts = dict(zip(commands, pool.map(
                    lambda c: instructions(c[:-1], small_capture, empty, CALLGRIND_PACKETS), commands.values()
                )))  # fmt: skip
            print(
                f"  instructions per packet (callgrind, first {CALLGRIND_PACKETS} packets): loop {counts['loop']:.0f}"
            )
            for name, _ in MODES:
                ratio = counts["loop"] / counts[name]
                print(f"  zrdump {name:7} {counts[name]:7.0f}  {ratio:5.2f}x loop" + bar(name, ratio, args.binary))
        if not args.no_memory:
            small = peak_rss([args.python, "-m", "zrdump", *fmt, "--stats", capture])
            long_capture = os.path.join(tmp, "long.zr")
            with open(long_capture, "wb") as out:
                with open(capture, "rb") as part:
                    text = part.read()
                for _ in range(10):
                    out.write(text)
            large = peak_rss([args.python, "-m", "zrdump", *fmt, "--stats", long_capture])
            print(
                f"  peak memory of zrdump --stats: {small} KiB on {args.packets} packets,"
                f" {large} KiB on {10 * args.packets}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
