"""zrdump's per-packet lines, written in C++ from the bytes, against the parsed objects.

The reference below formats what zr_packets decodes, attribute by attribute,
as plainly as it can be written; the renderer must print exactly that for
any packet that zrdump lets through.
"""

import csv
import io
import json
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from packets import dw_packet, frame_header, ranging_payload, report
from zr_packets import Header, SubHeader, UWBRangingMessage, ZRDWPacket
from zrdump import output
from zrdump._render import Renderer
from zrdump.framing import decode

SUB_HEADER_NAMES = ("scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8")


def parsed(packet):
    header = Header(packet[0:9])
    return header, SubHeader(packet[9:19]), ZRDWPacket(header, packet)


def reference_text(where, position, packet):
    header, sub, dw = parsed(packet)
    lines = [
        f"{where}{position}: {header.type} packet_len={header.packet_len}",
        "  sub-header: " + " ".join(f"{name}={getattr(sub, name)}" for name in SUB_HEADER_NAMES),
        f"  src_addr=0x{dw.addr:04x} message_type={dw.message_type} fcs=0x{dw.uwb_footer.fcs:04x}",
    ]
    payload = dw.uwb_payload
    if isinstance(payload, UWBRangingMessage):
        count = len(payload.reports)
        lines.append(f"  ranging: {count} report{'' if count == 1 else 's'}")
        for index, r in enumerate(payload.reports):
            lines.append(f"    report {index}: flags=0x{r.flags:02x} addr=0x{r.addr:04x} ts={r.ts} dist={r.dist}")
    else:
        size = len(payload.message)
        hex_bytes = f": {payload.message.hex(' ')}" if size else ""
        lines.append(f"  raw payload: {size} byte{'' if size == 1 else 's'}{hex_bytes}")
    return "\n".join(lines) + "\n"


def reference_record(packet):
    header, sub, dw = parsed(packet)
    payload = dw.uwb_payload
    ranging = isinstance(payload, UWBRangingMessage)
    return {
        "frame_type": header.type,
        "packet_len": header.packet_len,
        "sub_header": {name: getattr(sub, name) for name in SUB_HEADER_NAMES},
        "src_addr": dw.addr,
        "message_type": dw.message_type,
        "fcs": dw.uwb_footer.fcs,
        "payload": "ranging" if ranging else "raw",
        "reports": [{"flags": r.flags, "addr": r.addr, "ts": r.ts, "dist": r.dist} for r in payload.reports]
        if ranging
        else [],
        "raw": None if ranging else payload.message.hex(),
    }


def reference_json(name, key, position, packet):
    return json.dumps({"file": name, key: position, **reference_record(packet)}) + "\n"


def reference_csv(name, position, packet):
    record = reference_record(packet)
    text = io.StringIO()
    writer = csv.writer(text)
    for index, r in enumerate(record["reports"]):
        row = [name, position, record["frame_type"], record["packet_len"], record["src_addr"], record["message_type"]]
        writer.writerow(row + [index, r["flags"], r["addr"], r["ts"], r["dist"]])
    return text.getvalue()


def check_every_style(name, position, packet, binary=False):
    decode(packet)  # what zrdump checks before it prints a packet
    assert output.renderer("text", name, binary).packet(position, packet) == reference_text(
        name + ("@" if binary else ":"), position, packet
    )
    key = "offset" if binary else "line"
    assert output.renderer("json", name, binary).packet(position, packet) == reference_json(name, key, position, packet)
    assert output.renderer("csv", name, binary).packet(position, packet) == reference_csv(name, position, packet)


byte = st.integers(0, 255)
report_bytes = st.builds(
    report, flags=byte, addr=st.integers(0, 0xFFFF), ts=st.integers(0, (1 << 40) - 1), dist=st.integers(0, 0xFFFF)
)
ranging = st.builds(
    ranging_payload,
    reports=st.lists(report_bytes, max_size=12),
    head=st.binary(min_size=18, max_size=18),
    tail=st.binary(max_size=12),  # bytes after the last report, which no field covers
)


@st.composite
def packets(draw):
    message_type = draw(st.one_of(st.just(16), byte))
    payload = draw(ranging) if message_type == 16 else draw(st.binary(max_size=40))
    packet = dw_packet(
        src_addr=draw(st.integers(0, 0xFFFF)),
        msg_type=message_type,
        payload=payload,
        fcs=draw(st.integers(0, 0xFFFF)),
        sub=draw(st.binary(min_size=10, max_size=10)),
    )
    # packet_len is printed as received, whether or not it matches the length.
    packet_len = draw(st.one_of(st.just(len(packet)), st.integers(0, 0xFFFF)))
    return frame_header(draw(st.sampled_from([b"DW", b"HB"])), packet_len, last=draw(byte)) + packet[9:]


names = st.one_of(
    st.just("capture.zr"),
    # Quotes, commas, newlines, any character but NUL, which no path or
    # command-line argument can hold (and csv.writer refuses up to 3.10).
    st.text(st.characters(blacklist_characters="\x00"), max_size=12),
    st.just("bad-\udcff-name.zr"),  # an undecodable file name as os.fsdecode gives it
)


@settings(max_examples=300, deadline=None)
@given(name=names, position=st.integers(0, 1 << 62), packet=packets(), binary=st.booleans())
def test_lines_are_what_the_parsed_objects_hold(name, position, packet, binary):
    check_every_style(name, position, packet, binary)


@pytest.mark.parametrize(
    "packet",
    [
        dw_packet(msg_type=2, payload=bytes(range(256)) * 255),  # a raw payload of 65,280 bytes
        dw_packet(msg_type=16, payload=ranging_payload([report(255, 0xFFFF, (1 << 40) - 1, 0xFFFF)] * 255)),
    ],
    ids=["longest raw", "255 reports"],
)
def test_lines_longer_than_the_usual_buffer(packet):
    check_every_style("a" * 5000, 1 << 62, packet)


@pytest.mark.skipif(sys.maxsize > 2**32, reason="sizes wrap only where size_t has 32 bits")
def test_a_prefix_that_the_rows_repeat_past_what_a_str_holds():
    # 255 CSV rows that each start with a 16.9 MB file name come to some
    # 4.3 GB, which wraps a 32-bit size to about 17 MB if it is not checked.
    # Text and JSON hold the name once, and fit.
    name = "p" * 16_900_000
    packet = dw_packet(msg_type=16, payload=ranging_payload([report()] * 255))
    assert output.renderer("text", name, True).packet(7, packet) == reference_text(name + "@", 7, packet)
    assert output.renderer("json", name, True).packet(7, packet) == reference_json(name, "offset", 7, packet)
    with pytest.raises(MemoryError):
        output.renderer("csv", name, True).packet(7, packet)


def test_header_only_frames():
    header = frame_header(b"HB", 4660)
    assert (
        output.renderer("text", "s.bin", True).header_only(7, header) == "s.bin@7: HB packet_len=4660 (header only)\n"
    )
    assert json.loads(output.renderer("json", "s.bin", True).header_only(7, header + b"more")) == {
        "file": "s.bin",
        "offset": 7,
        "frame_type": "HB",
        "packet_len": 4660,
    }
    assert output.renderer("csv", "s.bin", True).header_only(7, header) == ""


RANGING_3 = dw_packet(msg_type=16, payload=ranging_payload([report()] * 3))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda r: r.packet(1, bytearray(RANGING_3)), TypeError),
        (lambda r: r.packet(1, None), TypeError),
        (lambda r: r.packet("1", RANGING_3), TypeError),
        (lambda r: r.packet(1 << 64, RANGING_3), OverflowError),
        (lambda r: r.packet(1), TypeError),
        (lambda r: r.packet(1, RANGING_3, 3), TypeError),
        (lambda r: r.packet(1, RANGING_3[:38]), ValueError),  # shorter than any packet
        (lambda r: r.packet(1, RANGING_3[:-1]), ValueError),  # the last report runs into the footer
        (lambda r: r.packet(1, dw_packet(msg_type=16, payload=bytes(10))), ValueError),  # ranging header cut
        (lambda r: r.packet(1, RANGING_3[:4] + b'"x' + RANGING_3[6:]), ValueError),  # a frame type needing quotes
        (lambda r: r.header_only(1, frame_header()[:8]), ValueError),
    ],
)
@pytest.mark.parametrize("style", ["text", "json", "csv"])
def test_bytes_that_break_the_layout_are_refused(style, call, error):
    with pytest.raises(error):
        call(Renderer(style, "x:"))


@pytest.mark.parametrize("args", [("html", "x"), ("text", b"x"), ("text",), ()])
def test_renderer_arguments(args):
    with pytest.raises((TypeError, ValueError)):
        Renderer(*args)


def test_unknown_style_by_keyword_is_named():
    with pytest.raises(ValueError, match="not 'html'"):
        Renderer(style="html", where="x")
