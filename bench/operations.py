"""The packets and the operations that the benchmark measures, with their bars.

Each operation is a timeit statement and the locals it runs with for one
implementation (module, pure Python or floor); the packets are made here
from their fields, the same on every interpreter.
"""

import os
import random

FLOOR_BAR = 1.25  # module / floor, at most, for every construction


# --------------------------------------------------------------------------
# Packets


def frame(payload, message_type, src_addr=0x0105, fcs=0x0102):
    """Packet bytes: frame header, sub-header, UWB header/params, payload, fcs."""
    total = 39 + len(payload)
    frame_header = b"@ZR@DW" + total.to_bytes(2, "little") + b"\x00"
    sub_header = bytes([0x5A, 0xB0, 1, 2, 3, 4, 5, 6, 7, 8])
    uwb_header = bytes(7) + src_addr.to_bytes(2, "little")
    uwb_params = bytes(8) + bytes([message_type])
    return frame_header + sub_header + uwb_header + uwb_params + payload + fcs.to_bytes(2, "little")


def report_bytes(k, flags=None, addr=None, ts=None, dist=None):
    return (
        bytes([k & 1 if flags is None else flags])
        + (0x1200 + k if addr is None else addr).to_bytes(2, "little")
        + (0x12_3456_7890 + 1000 * k if ts is None else ts).to_bytes(5, "little")
        + (1000 + 7 * k if dist is None else dist).to_bytes(2, "little")
    )


def ranging(cnt):
    header = bytes(range(0x40, 0x40 + 18)) + bytes([cnt])
    return frame(header + b"".join(report_bytes(k) for k in range(cnt)), 16)


def workload_packets(count=10_000, seed=12):
    """`count` varied packets: ranging ones with 0 to 8 reports, one in eight raw.

    Drawn with getrandbits alone, which gives the same packets on every
    interpreter.
    """
    rnd = random.Random(seed)

    def draw(bits):
        return rnd.getrandbits(bits)

    def some_bytes(n):
        return draw(8 * n).to_bytes(n, "little") if n else b""

    packets = []
    for _ in range(count):
        src, fcs = draw(16), draw(16)
        if draw(3) == 0:
            message_type = (0, 1, 2, 17, 255, 15, 64, 128)[draw(3)]
            packets.append(frame(some_bytes(draw(5)), message_type, src, fcs))
            continue
        cnt = draw(4) % 9
        reports = b"".join(report_bytes(0, draw(8), draw(16), draw(40), draw(16)) for _ in range(cnt))
        packets.append(frame(some_bytes(18) + bytes([cnt]) + reports, 16, src, fcs))
    return packets


HEADER_BYTES = b"@ZR@DW" + (78).to_bytes(2, "little") + b"\x00"
SUB_HEADER_BYTES = bytes([0x5A, 0xB0, 1, 2, 3, 4, 5, 6, 7, 8])
REPORT_BYTES = report_bytes(3)
RAW41 = frame(b"\x11\x22", 1)
RANGING2 = ranging(2)
RANGING8 = ranging(8)
WORKLOAD = workload_packets()
assert len(RAW41) == 41 and len(RANGING2) == 78 and len(RANGING8) == 138


# --------------------------------------------------------------------------
# Operations.  make(ns) gives the locals of the timing loop for one
# implementation; ns has the attributes Header, SubHeader, UWBRangingReport
# and ZRDWPacket (for the floor: its builders of the same objects).


WORKLOAD_STMT = """\
for b in packets:
    p = C(None, b)
    p.addr
    if p.message_type == 16:
        for r in p.reports:
            r.addr
            r.dist
"""


def _message_with_flags(ns):
    message = ns.ZRDWPacket(None, RANGING2).uwb_payload
    message.flags = 0x01
    return {"m": message}


class Op:
    def __init__(self, name, kind, stmt, make, bar=None, calls=1.0):
        self.name, self.kind, self.stmt, self.make, self.bar = name, kind, stmt, make, bar
        self.calls = calls  # callgrind calls, as a fraction of --calls
        self.has_floor = kind != "read"


OPERATIONS = [
    Op("Header", "construction", "C(b)", lambda ns: {"C": ns.Header, "b": HEADER_BYTES}, 2.0),
    Op("SubHeader", "construction", "C(b)", lambda ns: {"C": ns.SubHeader, "b": SUB_HEADER_BYTES}, 2.0),
    Op("UWBRangingReport", "construction", "C(b)", lambda ns: {"C": ns.UWBRangingReport, "b": REPORT_BYTES}, 2.0),
    Op("ZRDWPacket raw 41 B", "construction", "C(h, b)", lambda ns: {"C": ns.ZRDWPacket, "h": None, "b": RAW41}, 2.0),
    Op(
        "ZRDWPacket 2 reports",
        "construction",
        "C(h, b)",
        lambda ns: {"C": ns.ZRDWPacket, "h": None, "b": RANGING2},
        2.5,
    ),
    Op(
        "ZRDWPacket 8 reports",
        "construction",
        "C(h, b)",
        lambda ns: {"C": ns.ZRDWPacket, "h": None, "b": RANGING8},
        2.0,
        0.5,
    ),
    Op("read addr", "read", "p.addr", lambda ns: {"p": ns.ZRDWPacket(None, RANGING2)}),
    Op("read reports", "read", "p.reports", lambda ns: {"p": ns.ZRDWPacket(None, RANGING2)}),
    Op("read message_type", "read", "p.message_type", lambda ns: {"p": ns.ZRDWPacket(None, RANGING2)}),
    Op("is_anchor()", "read", "m.is_anchor()", _message_with_flags),
    Op("len(Header)", "read", "L(s)", lambda ns: {"L": len, "s": ns.Header(HEADER_BYTES)}),
    Op(
        "workload 10,000 packets",
        "workload",
        WORKLOAD_STMT,
        lambda ns: {"C": ns.ZRDWPacket, "packets": WORKLOAD},
        2.0,
        0,
    ),
]
if os.environ.get("ZR_BENCH_OPS"):  # --ops: a comma-separated choice of operations
    _chosen = os.environ["ZR_BENCH_OPS"].split(",")
    OPERATIONS = [op for op in OPERATIONS if any(c.strip().lower() in op.name.lower() for c in _chosen)]
OPS = {op.name: op for op in OPERATIONS}
MAIN_OP = "ZRDWPacket 2 reports"
IMPLS = ("module", "python", "floor")


def impls_of(op):
    return IMPLS if op.has_floor else IMPLS[:2]
