"""Parse one DW packet with zr_packets, typed throughout.

python examples/typed_usage.py
python -m mypy --strict examples/typed_usage.py
"""

from typing import List, Optional

from zr_packets import (
    TYPE_HB,
    Header,
    SubHeader,
    UWBRangingMessage,
    UWBRangingReport,
    UWBRawMessage,
    ZRDWPacket,
)

# A DW ranging packet with one report, the second packet of examples/sample.zr.
PACKET = bytes.fromhex(
    "405a52404457440000 00b50102030405060708 418800cadeffff0501 000000000000000010"
    " 020000000000000000000000000000000000010101020000000001e803 a4ad"
)


def anchors(reports: List[UWBRangingReport]) -> List[int]:
    """Addresses of the reports whose anchor bit is set."""
    return [report.addr for report in reports if report.flags & UWBRangingMessage.FLAG_ANCHOR]


def nearest(packet: ZRDWPacket) -> Optional[UWBRangingReport]:
    payload = packet.uwb_payload
    if not isinstance(payload, UWBRangingMessage):
        return None
    return min(payload.reports, key=lambda report: report.dist, default=None)


def describe(data: bytes) -> str:
    header = Header(data[0 : Header.HEADER_LENGTH])
    sub_header = SubHeader(data[Header.HEADER_LENGTH : Header.HEADER_LENGTH + SubHeader.SUB_HEADER_LENGTH])
    packet = ZRDWPacket(header, data, callback=None)
    kind = "heartbeat" if header.type == TYPE_HB else "data"
    lines = [
        f"{kind} frame {header.type}, {header.packet_len} bytes, rssi {sub_header.rssi}",
        f"from 0x{packet.addr:04x}, message type {packet.message_type}, fcs 0x{packet.uwb_footer.fcs:04x}",
    ]
    if isinstance(packet.uwb_payload, UWBRawMessage):
        lines.append(f"raw payload of {len(packet.uwb_payload)} bytes")
    else:
        closest = nearest(packet)
        if closest is not None:
            lines.append(f"nearest 0x{closest.addr:04x} at dist {closest.dist}, anchors {anchors(packet.reports)}")
    return "\n".join(lines)


if __name__ == "__main__":
    print(describe(PACKET))
