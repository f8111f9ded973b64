"""zrdump's per-packet lines, written in C++ from the bytes, against the parsed objects.

The reference below formats what zr_packets decodes, attribute by attribute,
as plainly as it can be written; the renderer must print exactly that for
any packet that zrdump lets through.
"""

import csv
import io
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from packets import dw_packet, frame_header, ranging_payload, report
from zr_packets import Header, SubHeader, UWBRangingMessage, ZRDWPacket
from zrdump import output
from zrdump._render import Renderer, Tally
from zrdump.framing import decode

SUB_HEADER_NAMES = ("scramble", "rssi", "ts1", "ts2", "ts3", "ts4", "ts5", "ts6", "ts7", "ts8")


def parsed(packet):
    header = Header(packet[0:9])
    return header, SubHeader(packet[9:19]), ZRDWPacket(header, packet)


def shown(reports, addrs):
    return [r for r in reports if addrs is None or r.addr in addrs]


def reference_text(where, position, packet, addrs=None, rx=None):
    header, sub, dw = parsed(packet)
    lines = [
        f"{where}{position}: {header.type} packet_len={header.packet_len}" + (f" rx_time={rx}" if rx else ""),
        "  sub-header: " + " ".join(f"{name}={getattr(sub, name)}" for name in SUB_HEADER_NAMES),
        f"  src_addr=0x{dw.addr:04x} message_type={dw.message_type} fcs=0x{dw.uwb_footer.fcs:04x}",
    ]
    payload = dw.uwb_payload
    if isinstance(payload, UWBRangingMessage):
        count = len(payload.reports)
        kept = len(shown(payload.reports, addrs))
        note = "" if kept == count else f" ({kept} to the addresses asked for)"
        lines.append(f"  ranging: {count} report{'' if count == 1 else 's'}{note}")
        for index, r in enumerate(payload.reports):
            if addrs is not None and r.addr not in addrs:
                continue
            lines.append(f"    report {index}: flags=0x{r.flags:02x} addr=0x{r.addr:04x} ts={r.ts} dist={r.dist}")
    else:
        size = len(payload.message)
        hex_bytes = f": {payload.message.hex(' ')}" if size else ""
        lines.append(f"  raw payload: {size} byte{'' if size == 1 else 's'}{hex_bytes}")
    return "\n".join(lines) + "\n"


def reference_record(packet, addrs=None):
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
        "reports": [
            {"flags": r.flags, "addr": r.addr, "ts": r.ts, "dist": r.dist} for r in shown(payload.reports, addrs)
        ]
        if ranging
        else [],
        "raw": None if ranging else payload.message.hex(),
    }


def reference_json(name, key, position, packet, addrs=None, rx=None):
    record = {"file": name, key: position, **reference_record(packet, addrs)}
    if rx is not None:
        record["rx_time"] = float(rx)  # json.dumps writes a float as its repr
    return json.dumps(record) + "\n"


def reference_csv(name, position, packet, addrs=None, rx=None):
    """One row per report, as csv.writer quotes it, each ending in LF."""
    record = reference_record(packet)
    rows = []
    for index, r in enumerate(record["reports"]):
        if addrs is not None and r["addr"] not in addrs:
            continue
        row = [name, position, record["frame_type"], record["packet_len"], record["src_addr"], record["message_type"]]
        text = io.StringIO()
        csv.writer(text).writerow(row + [index, r["flags"], r["addr"], r["ts"], r["dist"]] + ([rx] if rx else []))
        rows.append(text.getvalue()[:-2] + "\n")
    return "".join(rows)


def check_every_style(name, position, packet, binary=False, addrs=None, rx=None):
    decode(packet)  # what zrdump checks before it prints a packet
    assert output.renderer("text", name, binary, addrs).packet(position, packet, rx) == reference_text(
        name + ("@" if binary else ":"), position, packet, addrs, rx
    )
    key = "offset" if binary else "line"
    assert output.renderer("json", name, binary, addrs).packet(position, packet, rx) == reference_json(
        name, key, position, packet, addrs, rx
    )
    assert output.renderer("csv", name, binary, addrs).packet(position, packet, rx) == reference_csv(
        name, position, packet, addrs, rx
    )


byte = st.integers(0, 255)
report_bytes = st.builds(
    report,
    flags=byte,
    addr=st.one_of(st.integers(0, 3), st.integers(0, 0xFFFF)),  # a few addresses that --addr may name
    ts=st.integers(0, (1 << 40) - 1),
    dist=st.integers(0, 0xFFFF),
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


# Report addresses that --addr keeps: none given, or a few, often among the
# few that the drawn reports use.
addr_filters = st.one_of(st.none(), st.sets(st.one_of(st.integers(0, 3), st.integers(0, 0xFFFF)), max_size=4))
rx_times = st.one_of(st.none(), st.floats(0, 4e9).map(repr))


@settings(max_examples=300, deadline=None)
@given(
    name=names,
    position=st.integers(0, 1 << 62),
    packet=packets(),
    binary=st.booleans(),
    addrs=addr_filters,
    rx=rx_times,
)
def test_lines_are_what_the_parsed_objects_hold(name, position, packet, binary, addrs, rx):
    check_every_style(name, position, packet, binary, addrs, rx)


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
    # With the receive time of a live source.
    assert (
        output.renderer("text", "s.bin", True).header_only(7, header, "1.5")
        == "s.bin@7: HB packet_len=4660 rx_time=1.5 (header only)\n"
    )
    assert json.loads(output.renderer("json", "s.bin", True).header_only(7, header, "1.5"))["rx_time"] == 1.5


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
        (lambda r: r.packet(1, RANGING_3, 1.5), TypeError),  # a receive time comes as its text
        (lambda r: r.packet(1, RANGING_3, "1.5\u00e9"), TypeError),
        (lambda r: r.header_only(1, frame_header(), b"1"), TypeError),
    ],
)
@pytest.mark.parametrize("style", ["text", "json", "csv"])
def test_bytes_that_break_the_layout_are_refused(style, call, error):
    with pytest.raises(error):
        call(Renderer(style, "x:"))


@pytest.mark.parametrize(
    "args",
    [("html", "x"), ("text", b"x"), ("text",), (), ("csv", "x", [65536]), ("csv", "x", [-1]), ("csv", "x", ["1"]),
     ("csv", "x", 5)],
)  # fmt: skip
def test_renderer_arguments(args):
    with pytest.raises((TypeError, ValueError)):
        Renderer(*args)


def test_unknown_style_by_keyword_is_named():
    with pytest.raises(ValueError, match="not 'html'"):
        Renderer(style="html", where="x")


def reference_pairs(packets, addrs):
    """[(src_addr, addr, count, sum, min, max)] of the reports in parsed packets, in order of the pair."""
    dists = {}
    for packet in packets:
        _, _, dw = parsed(packet)
        if isinstance(dw.uwb_payload, UWBRangingMessage):
            for r in shown(dw.reports, addrs):
                dists.setdefault((dw.addr, r.addr), []).append(r.dist)
    return [(s, a, len(d), sum(d), min(d), max(d)) for (s, a), d in sorted(dists.items())]


@settings(max_examples=200, deadline=None)
@given(batch=st.lists(packets(), max_size=8), addrs=addr_filters)
def test_tally_of_dist_by_pair_is_what_the_parsed_objects_hold(batch, addrs):
    tally = Tally(addrs)
    for packet in batch:
        tally.add(packet)
    assert tally.pairs() == reference_pairs(batch, addrs)


def test_tally_sums_beyond_a_machine_word_of_reports():
    # 255 reports of the largest dist, many times over: the sum and count stay exact.
    packet = dw_packet(src_addr=7, msg_type=16, payload=ranging_payload([report(0, 9, 0, 0xFFFF)] * 255))
    tally = Tally()
    for _ in range(1000):
        tally.add(packet)
    assert tally.pairs() == [(7, 9, 255_000, 255_000 * 0xFFFF, 0xFFFF, 0xFFFF)]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda t: t.add(bytearray(RANGING_3)), TypeError),
        (lambda t: t.add(RANGING_3[:-1]), ValueError),
        (lambda t: Tally([70000]), ValueError),
        (lambda t: Tally(addrs=7), TypeError),
        (lambda t: t.pairs(1), TypeError),
    ],
)
def test_tally_refuses_what_breaks_the_layout(call, error):
    with pytest.raises(error):
        call(Tally())
