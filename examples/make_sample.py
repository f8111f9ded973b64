"""Write examples/sample.zr and examples/sample.bin, small captures of DW packets for zrdump.

sample.zr holds one packet per line in hex; sample.bin the same packets as a
raw stream of frames sent back to back, as a serial port delivers them.  The
packets are assembled here byte by byte, without zr_packets, so the files can
also serve as test input for it.  Run ``python examples/make_sample.py`` to
rewrite both, or give other paths: ``make_sample.py HEX_PATH [BINARY_PATH]``
(the binary capture goes beside the hex one, as .bin, when only HEX_PATH is
given).

Packet layout, in bytes:

    0-8    frame header: "@ZR@", frame type "DW" or "HB", packet length
           (16-bit little-endian, here the length of the whole packet), 1 spare
    9-18   frame sub-header: scramble, rssi, ts1 .. ts8 (one byte each)
    19-27  UWB header: 7 bytes, then the source address (16-bit little-endian)
    28-36  UWB parameters: 8 bytes, then the message type (16 = ranging)
    37-    payload; for ranging: an 18-byte header, the report count, then
           10-byte reports: flags, addr (16 bits), ts (40 bits), dist (16 bits)
    last 2 UWB footer: frame check sequence (16-bit little-endian)
"""

import os
import struct
import sys
from typing import List, Sequence, Tuple

MESSAGE_TYPE_RANGING = 16
MESSAGE_TYPE_RAW = 1
FLAG_ANCHOR = 0x01


def crc16(data: bytes) -> int:
    """CRC-16 as IEEE 802.15.4 frames carry it (reflected 0x1021, start 0)."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def report(flags: int, addr: int, ts: int, dist: int) -> bytes:
    return struct.pack("<BH", flags, addr) + ts.to_bytes(5, "little") + struct.pack("<H", dist)


def ranging_payload(seq: int, reports: Sequence[bytes]) -> bytes:
    # The 18 bytes before the count carry a sequence number and padding.
    head = struct.pack("<H", seq) + bytes(16)
    return head + bytes([len(reports)]) + b"".join(reports)


def sections(frame_type: bytes, rssi: int, src_addr: int, message_type: int, payload: bytes) -> List[bytes]:
    """The packet as a list of sections, so that the line shows where each starts."""
    sub_header = bytes([0, rssi]) + bytes(range(1, 9))
    uwb_header = bytes([0x41, 0x88, 0x00, 0xCA, 0xDE, 0xFF, 0xFF]) + struct.pack("<H", src_addr)
    uwb_params = bytes(8) + bytes([message_type])
    fcs = struct.pack("<H", crc16(uwb_header + uwb_params + payload))
    size = 9 + len(sub_header) + len(uwb_header) + len(uwb_params) + len(payload) + len(fcs)
    header = b"@ZR@" + frame_type + struct.pack("<H", size) + b"\x00"
    return [header, sub_header, uwb_header, uwb_params, payload, fcs]


def line(parts: Sequence[bytes], comment: str) -> str:
    return " ".join(part.hex() for part in parts if part) + "  # " + comment


ANCHOR = 0x0105
TAG = 0x0A0B


def good_packets() -> List[Tuple[List[bytes], str]]:
    """The packets that decode, as sections, with what each one shows."""
    anchor = ANCHOR
    tag = TAG
    one = [report(FLAG_ANCHOR, 0x0201, 2**32, 1000)]
    three = [
        report(FLAG_ANCHOR, 0x0201, 123456789, 1532),
        report(0x00, 0x0202, 123460000, 2890),
        report(FLAG_ANCHOR, 0x0203, 2**40 - 1, 65535),
    ]
    two = [report(0x00, 0x0105, 5000, 742), report(0x02, 0x0106, 5100, 811)]

    good = [
        (sections(b"DW", 180, anchor, MESSAGE_TYPE_RANGING, ranging_payload(1, [])), "DW ranging, no reports"),
        (sections(b"DW", 181, anchor, MESSAGE_TYPE_RANGING, ranging_payload(2, one)), "DW ranging, 1 report"),
        (sections(b"DW", 175, anchor, MESSAGE_TYPE_RANGING, ranging_payload(3, three)), "DW ranging, 3 reports"),
        (sections(b"HB", 190, tag, MESSAGE_TYPE_RANGING, ranging_payload(7, two)), "HB ranging, 2 reports"),
        (sections(b"DW", 170, tag, MESSAGE_TYPE_RAW, bytes.fromhex("deadbeef0102")), "DW raw message, 6 bytes"),
        (sections(b"HB", 200, anchor, 0x20, b""), "HB raw message, empty payload"),
    ]
    return good


def sample_lines() -> List[str]:
    anchor = ANCHOR
    tag = TAG
    one = [report(FLAG_ANCHOR, 0x0201, 2**32, 1000)]
    two = [report(0x00, 0x0105, 5000, 742), report(0x02, 0x0106, 5100, 811)]
    good = good_packets()

    bad_magic = sections(b"DW", 180, anchor, MESSAGE_TYPE_RANGING, ranging_payload(4, one))
    bad_magic[0] = b"@ZQ@" + bad_magic[0][4:]
    bad_type = sections(b"DW", 180, anchor, MESSAGE_TYPE_RAW, b"\x01")
    bad_type[0] = bad_type[0][:4] + b"XX" + bad_type[0][6:]
    cut = b"".join(sections(b"DW", 180, anchor, MESSAGE_TYPE_RAW, b""))[:30]
    short_reports = sections(b"DW", 180, anchor, MESSAGE_TYPE_RANGING, ranging_payload(5, two))
    short_reports[4] = short_reports[4][:18] + bytes([3]) + short_reports[4][19:]
    # The first "40" is the '@' that opens the magic.
    not_hex = line(sections(b"HB", 200, anchor, MESSAGE_TYPE_RAW, b""), "broken: 'g' is not a hex digit")
    not_hex = not_hex.replace("40", "4g", 1)
    odd = b"".join(sections(b"DW", 170, tag, MESSAGE_TYPE_RAW, b"\x07")).hex()[:-1]

    lines = [
        "# Sample capture of DW packets, written by examples/make_sample.py.",
        "# One packet per line in hex; spaces separate the sections for reading:",
        "# frame header, sub-header, UWB header, UWB parameters, payload, footer.",
        "",
    ]
    lines += [line(parts, comment) for parts, comment in good]
    lines += [
        "",
        "# The lines below are broken on purpose; zrdump reports each one and goes on.",
        line(bad_magic, "broken: magic is @ZQ@ instead of @ZR@"),
        line(bad_type, "broken: frame type XX is neither DW nor HB"),
        cut.hex() + "  # broken: packet cut off after 30 bytes, inside the UWB parameters",
        line(short_reports, "broken: report count says 3, but only 2 reports follow"),
        not_hex,
        odd + "  # broken: odd number of hex digits, the last byte is cut in half",
    ]
    return lines


def sample_frames() -> List[Tuple[bytes, str]]:
    """The pieces of the binary capture, in order: frames and what is not, with what each one is.

    The good packets come first, as whole frames; then what a decoder of a
    stream meets: bytes that are no frame, a frame of an unknown type, a frame
    too short for its report count, a frame cut off by the next one, and a
    frame cut off by the end of the capture.
    """
    pieces = [(b"".join(parts), "frame: " + comment) for parts, comment in good_packets()]
    two = [report(0x00, 0x0105, 5000, 742), report(0x02, 0x0106, 5100, 811)]
    bad_type = sections(b"DW", 180, ANCHOR, MESSAGE_TYPE_RAW, b"\x01")
    bad_type[0] = bad_type[0][:4] + b"XX" + bad_type[0][6:]
    short_reports = sections(b"DW", 180, ANCHOR, MESSAGE_TYPE_RANGING, ranging_payload(5, two))
    short_reports[4] = short_reports[4][:18] + bytes([3]) + short_reports[4][19:]
    cut_by_next = b"".join(sections(b"DW", 177, TAG, MESSAGE_TYPE_RAW, b"\x05\x06\x07"))[:30]
    last = b"".join(sections(b"DW", 176, ANCHOR, MESSAGE_TYPE_RANGING, ranging_payload(9, two)))
    pieces += [
        (b"line noise\r\n\x00\xff", "garbage: 14 bytes that are no frame"),
        (b"".join(bad_type), "bad frame: frame type XX is neither DW nor HB"),
        (b"".join(short_reports), "bad frame: report count says 3, but only 2 reports follow"),
        (cut_by_next, "cut frame: 30 bytes, then the next frame starts"),
        (pieces[1][0], "frame: the DW ranging packet with 1 report again"),
        (last[:50], "cut frame: 50 of 78 bytes, then the capture ends"),
    ]
    return pieces


def main(argv: Sequence[str]) -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    path = argv[1] if len(argv) > 1 else os.path.join(here, "sample.zr")
    binary_path = argv[2] if len(argv) > 2 else os.path.splitext(path)[0] + ".bin"
    with open(path, "w", encoding="ascii", newline="\n") as out:
        out.write("\n".join(sample_lines()) + "\n")
    with open(binary_path, "wb") as binary:
        binary.write(b"".join(piece for piece, _ in sample_frames()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
