"""zrdump on live sources: a serial port (a pseudo-terminal pair) and a TCP socket on 127.0.0.1.

Both ends are made and closed by the tests; zrdump runs as a child process, so
that Ctrl-C (SIGINT) can be sent to it.
"""

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

serial = pytest.importorskip("serial", reason="pySerial is not installed (pip install '.[serial]')")

TIMEOUT = 30


def frame(rssi, reports=()):
    """A DW ranging frame with (flags, addr, ts, dist) reports, its length field counting the whole frame."""
    body = b"".join(
        bytes([f]) + a.to_bytes(2, "little") + t.to_bytes(5, "little") + d.to_bytes(2, "little")
        for f, a, t, d in reports
    )
    rest = bytes([0, rssi]) + bytes(8) + bytes(7) + (0x0105).to_bytes(2, "little") + bytes(8) + b"\x10"
    rest += bytes(18) + bytes([len(reports)]) + body + b"\x01\x02"
    return b"@ZR@DW" + (9 + len(rest)).to_bytes(2, "little") + b"\x00" + rest


FRAMES = [frame(100 + i, [(1, 0x0200 + i, 1000 * i, 10 * i)]) for i in range(5)]


class Child:
    """zrdump in a child process, its output read line by line in the background."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "zrdump", *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.lines = {"out": queue.Queue(), "err": queue.Queue()}
        self.seen = {"out": [], "err": []}
        self.pumps = [
            threading.Thread(target=self._pump, args=(pipe, self.lines[name]), daemon=True)
            for name, pipe in (("out", self.proc.stdout), ("err", self.proc.stderr))
        ]
        for pump in self.pumps:
            pump.start()

    @staticmethod
    def _pump(pipe, lines):
        with pipe:
            for line in pipe:
                lines.put(line.decode())
        lines.put(None)

    def wait_for(self, name, test):
        """Read lines of stdout or stderr until one passes ``test``; return all read so far."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                line = self.lines[name].get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.proc.kill()
                raise AssertionError(f"timed out; {name} so far: {self.seen[name]!r}") from None
            if line is None:
                raise AssertionError(f"{name} closed; so far: {self.seen[name]!r}")
            self.seen[name].append(line)
            if test(line):
                return self.seen[name]

    def finish(self):
        """Wait for the end; return (status, all stdout lines, all stderr lines)."""
        status = self.proc.wait(timeout=TIMEOUT)
        for name in ("out", "err"):
            while True:
                line = self.lines[name].get(timeout=TIMEOUT)
                if line is None:
                    break
                self.seen[name].append(line)
        return status, self.seen["out"], self.seen["err"]

    def kill(self):
        """Stop the child if it still runs, and close its pipes (each pump closes its own at the end)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pump in self.pumps:
            pump.join(TIMEOUT)


@pytest.fixture
def pty_pair():
    import tty

    master, slave = os.openpty()
    tty.setraw(slave)  # the bytes pass untouched, as on a serial line
    yield master, os.ttyname(slave)
    for fd in (master, slave):
        try:
            os.close(fd)
        except OSError:
            pass


@pytest.fixture
def server():
    """A TCP server on 127.0.0.1 that accepts one connection."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(TIMEOUT)
    held = []

    def accept():
        connection, _ = listener.accept()
        held.append(connection)
        return connection

    yield f"socket://127.0.0.1:{listener.getsockname()[1]}", accept
    for connection in held:
        connection.close()
    listener.close()


@pytest.fixture
def child():
    started = []

    def start(*args):
        started.append(Child(*args))
        return started[-1]

    yield start
    for each in started:
        each.kill()


def reading(line):
    return line.startswith("zrdump: reading")


def test_serial_port_until_it_closes(pty_pair, child):
    master, device = pty_pair
    dump = child("--json", "--stats", "--port", device, "--baud", "9600")
    dump.wait_for("err", reading)
    stream = b"".join(FRAMES)
    # In pieces that cut frames and headers, as a serial line delivers them.
    for start in range(0, len(stream), 17):
        os.write(master, stream[start : start + 17])
    dump.wait_for("out", lambda line: '"rssi": 104' in line)
    os.close(master)  # the other end hangs up
    status, out, err = dump.finish()
    assert status == 0, err
    records = [json.loads(line) for line in out[:-1]]
    assert [r["sub_header"]["rssi"] for r in records] == [100, 101, 102, 103, 104]
    assert [r["offset"] for r in records] == [sum(map(len, FRAMES[:i])) for i in range(5)]
    assert [r["reports"][0]["addr"] for r in records] == [0x0200 + i for i in range(5)]
    assert json.loads(out[-1])["summary"]["parsed"] == 5
    assert err == [f"zrdump: reading {device} until it closes (Ctrl-C stops)\n"]


def test_tcp_source_until_the_server_closes(server, child):
    url, accept = server
    dump = child("--csv", "--url", url)
    connection = accept()
    dump.wait_for("err", reading)
    connection.sendall(b"\x00\x01garbage" + FRAMES[0])
    # The first frame is on the output before the rest is sent.
    dump.wait_for("out", lambda line: line.startswith(url + ",9,"))
    connection.sendall(b"".join(FRAMES[1:]) + FRAMES[0][:20])
    connection.close()
    status, out, err = dump.finish()
    assert status == 1  # the garbage and the cut frame at the end
    assert [line.split(",")[1] for line in out[1:]] == [str(9 + sum(map(len, FRAMES[:i]))) for i in range(5)]
    assert err[1:] == [
        f"{url}@0: garbage: 9 bytes skipped, no frame starts here\n",
        f"{url}@{9 + sum(map(len, FRAMES))}: cut frame: 20 of its {len(FRAMES[0])} bytes, then the input ends\n",
    ]


def test_hex_text_over_tcp(server, child):
    url, accept = server
    dump = child("--format", "hex", "--url", url)
    connection = accept()
    dump.wait_for("err", reading)
    connection.sendall(b"# two packets\n" + FRAMES[0].hex(" ").encode() + b"\n" + FRAMES[1].hex(":").encode() + b"\n")
    connection.close()
    status, out, err = dump.finish()
    assert status == 0
    assert [line for line in out if not line.startswith(" ")] == [
        f"{url}:2: DW packet_len={len(FRAMES[0])}\n",
        f"{url}:3: DW packet_len={len(FRAMES[1])}\n",
    ]


@pytest.mark.parametrize("bad, status", [(b"", 0), (b"@ZR@XX" + FRAMES[0][6:], 1)], ids=["clean", "bad-frame"])
def test_ctrl_c_ends_with_the_summary(server, child, bad, status):
    url, accept = server
    dump = child("--text", "--stats", "--url", url)
    connection = accept()
    dump.wait_for("err", reading)
    connection.sendall(bad + b"".join(FRAMES[:3]))
    dump.wait_for("out", lambda line: "rssi=102" in line)
    dump.proc.send_signal(signal.SIGINT)  # the server keeps the connection open
    got_status, out, err = dump.finish()
    assert got_status == status
    assert out[-5:-3] == ["packets parsed:     3\n", f"packets failed:     {status}\n"]
    assert not any("Traceback" in line or "KeyboardInterrupt" in line for line in err), err


@pytest.mark.parametrize(
    "args, words",
    [
        (["--port", "/nonexistent/tty"], "zrdump: cannot open '/nonexistent/tty': "),
        (["--url", "nosuchscheme://x"], "zrdump: cannot open 'nosuchscheme://x': "),
    ],
)
def test_source_that_cannot_be_opened(args, words):
    proc = subprocess.run([sys.executable, "-m", "zrdump", *args], capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 2
    assert proc.stderr.startswith(words) and proc.stderr.count("\n") == 1


@pytest.mark.parametrize(
    "args",
    [
        ["--port", "/dev/null", "x.zr"],
        ["--port", "a", "--url", "loop://"],
        ["--baud", "9600", "x.zr"],
        ["--url", "loop://", "--baud", "0"],
    ],
)
def test_live_source_usage_errors(args):
    proc = subprocess.run([sys.executable, "-m", "zrdump", *args], capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 2 and "usage:" in proc.stderr
