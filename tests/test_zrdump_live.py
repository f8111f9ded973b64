"""zrdump on live sources: a serial port (a pseudo-terminal pair) and a TCP socket on 127.0.0.1.

Both ends are made and closed by the tests; zrdump runs as a child process, so
that Ctrl-C (SIGINT), SIGTERM and SIGHUP can be sent to it.
"""

import contextlib
import json
import os
import queue
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

serial = pytest.importorskip("serial", reason="pySerial is not installed (pip install '.[serial]')")
from zrdump import cli  # noqa: E402  (after the skip: the live sources need pySerial)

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
ENDING_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def _caught(signum, frame):
    """A handler of the test process's own for the moment a child starts: the child gets the default."""


@contextlib.contextmanager
def child_signals(ignored=()):
    """Start children with SIGINT, SIGTERM and SIGHUP at their default handling, or ``ignored``.

    A child inherits what its parent ignores: a suite started in the
    background (``cmd &`` in a script, ``nohup``) ignores SIGINT or SIGHUP,
    and so would zrdump.  A signal that the parent catches is reset to its
    default in the child when it starts, so each is caught here (SIGINT by
    Python's own handler) or ignored while the child is made.
    """
    saved = {}
    for signum in ENDING_SIGNALS:
        wanted = signal.SIG_IGN if signum in ignored else _caught
        if signum == signal.SIGINT and signum not in ignored:
            wanted = signal.default_int_handler
        saved[signum] = signal.signal(signum, wanted)
    try:
        yield
    finally:
        for signum, previous in saved.items():
            signal.signal(signum, previous)


class Child:
    """zrdump in a child process, its output read line by line in the background.

    ``read_out=False`` leaves its standard output unread, as a reader that
    has stopped draining it does, until ``drain`` is called.
    """

    def __init__(self, *args, ignored=(), read_out=True):
        with child_signals(ignored):
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "zrdump", *args],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
        self.lines = {"out": queue.Queue(), "err": queue.Queue()}
        self.seen = {"out": [], "err": []}
        self.pumps = []
        self.unread = None if read_out else self.proc.stdout  # closed at the end if never drained
        self._start_pump("err", self.proc.stderr)
        if read_out:
            self._start_pump("out", self.proc.stdout)

    def _start_pump(self, name, pipe):
        pump = threading.Thread(target=self._pump, args=(pipe, self.lines[name]), daemon=True)
        pump.start()
        self.pumps.append(pump)

    def drain(self):
        """Start reading standard output (left unread until now)."""
        self.unread = None
        self._start_pump("out", self.proc.stdout)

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
        if self.unread is not None:
            self.unread.close()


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

    def start(*args, **options):
        started.append(Child(*args, **options))
        return started[-1]

    yield start
    for each in started:
        each.kill()


def wait_until_read(connection):
    """Until zrdump has read all that the server sent, and a moment for its reader to hand it on.

    The kernel's table of TCP sockets counts the bytes that zrdump's end has
    received but not read (rx_queue), so that a test need not guess how long
    a loaded machine takes; without the table a generous pause stands in.
    """
    port = f":{connection.getpeername()[1]:04X}"
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            with open("/proc/net/tcp") as table:
                rows = [line.split() for line in table.readlines()[1:]]
        except OSError:
            time.sleep(1)
            return
        queues = [row[4] for row in rows if row[1].endswith(port)]
        if queues and all(queue.endswith(":00000000") for queue in queues):
            break
        time.sleep(0.01)
    time.sleep(0.2)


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
    assert json.loads(out[-1])["summary"]["decoded"] == 5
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
@pytest.mark.parametrize("signum", ENDING_SIGNALS, ids=lambda s: s.name)
def test_a_signal_ends_with_the_summary_and_the_status_so_far(server, child, bad, status, signum):
    url, accept = server
    dump = child("--text", "--stats", "--url", url)
    connection = accept()
    dump.wait_for("err", reading)
    # The last frame is cut by the interruption: reported, counted, and no fault.
    connection.sendall(bad + b"".join(FRAMES[:3]) + FRAMES[3][:20])
    dump.wait_for("out", lambda line: "rssi=102" in line)
    wait_until_read(connection)  # the cut frame's bytes as well
    dump.proc.send_signal(signum)  # the server keeps the connection open
    got_status, out, err = dump.finish()
    assert got_status == status
    summary = [line.strip() for line in out[out.index("bytes read:          %d\n" % (len(bad) + 3 * 68 + 20)) :]]
    assert summary[3:8] == ["frames:              %d" % (4 + status), "decoded:           3", "header only:       0",
                            f"bad:               {status}", "cut:               1"]  # fmt: skip
    assert summary[-1] == f"interrupted:         by {signum.name}, before the end of the input"
    assert err[-1] == f"{url}@{len(bad) + 3 * 68}: cut frame: 20 of its 68 bytes, then the run was interrupted\n"
    assert not any("Traceback" in line or "KeyboardInterrupt" in line for line in err), err


def test_an_interruption_inside_the_next_magic_cuts_that_frame(server, child):
    # What a live source read in small pieces holds when the signal comes: a frame, then "@Z".
    url, accept = server
    dump = child("--text", "--stats", "--url", url)
    connection = accept()
    dump.wait_for("err", reading)
    connection.sendall(FRAMES[0] + FRAMES[1][:2])
    dump.wait_for("out", lambda line: "rssi=100" in line)
    wait_until_read(connection)
    dump.proc.send_signal(signal.SIGTERM)
    status, out, err = dump.finish()
    assert status == 0, err
    assert err[-1] == f"{url}@68: cut frame: only 2 bytes of the 9-byte frame header before the run was interrupted\n"


@pytest.mark.parametrize("signum", ENDING_SIGNALS, ids=lambda s: s.name)
def test_a_slow_reader_gets_whole_records_and_a_summary_of_what_it_got(server, child, signum):
    url, accept = server
    dump = child("--json", "--stats", "--url", url, read_out=False)
    connection = accept()
    dump.wait_for("err", reading)
    # Far more output than a pipe holds: zrdump waits on its output when the signal comes.
    connection.sendall(b"".join(FRAMES) * 4000)
    time.sleep(0.5)
    dump.proc.send_signal(signum)
    dump.drain()
    status, out, err = dump.finish()
    assert status == 0, err
    records = [json.loads(line) for line in out]  # every line whole
    summary = records.pop()["summary"]
    assert summary["interrupted"] is True
    assert summary["decoded"] == summary["kept"] == len(records) > 0
    assert [r["offset"] for r in records] == [68 * i for i in range(len(records))]


def test_a_second_signal_ends_at_once(server, child):
    url, accept = server
    dump = child("--json", "--url", url, read_out=False)
    connection = accept()
    dump.wait_for("err", reading)
    connection.sendall(b"".join(FRAMES) * 4000)
    time.sleep(0.5)
    dump.proc.send_signal(signal.SIGTERM)
    time.sleep(0.2)
    dump.proc.send_signal(signal.SIGTERM)  # no one reads the output: only this ends it
    assert dump.proc.wait(timeout=TIMEOUT) == -signal.SIGTERM


def test_a_signal_inherited_as_ignored_stays_ignored(server, child):
    url, accept = server
    dump = child("--json", "--stats", "--url", url, ignored=(signal.SIGTERM, signal.SIGHUP))
    connection = accept()
    dump.wait_for("err", reading)
    connection.sendall(FRAMES[0])
    dump.wait_for("out", lambda line: '"rssi": 100' in line)
    dump.proc.send_signal(signal.SIGTERM)
    dump.proc.send_signal(signal.SIGHUP)
    connection.sendall(FRAMES[1])
    dump.wait_for("out", lambda line: '"rssi": 101' in line)
    connection.close()
    status, out, err = dump.finish()
    assert status == 0
    summary = json.loads(out[-1])["summary"]
    assert (summary["decoded"], summary["interrupted"]) == (2, False)


# -- what arrives first, and when -------------------------------------------------------


def test_a_server_that_sends_at_once_loses_nothing(server, child):
    url, accept = server
    dump = child("--json", "--stats", "--url", url)
    connection = accept()
    connection.sendall(b"".join(FRAMES))  # before zrdump is done opening
    connection.close()
    status, out, err = dump.finish()
    assert status == 0, err
    assert json.loads(out[-1])["summary"]["decoded"] == 5


def test_opening_a_socket_keeps_what_came_before_it_returned(server, monkeypatch):
    # pySerial's socket handler empties its input as it opens: the bytes that
    # are in by then, made certain here, must still be read.
    url, accept = server
    real = socket.create_connection

    def connect_and_receive(*args, **kwargs):
        sock = real(*args, **kwargs)
        accept().sendall(FRAMES[0])
        select.select([sock], [], [], TIMEOUT)
        time.sleep(0.05)
        return sock

    monkeypatch.setattr(socket, "create_connection", connect_and_receive)
    device = cli.open_live(serial, url, 115200)
    try:
        assert device.read(len(FRAMES[0])) == FRAMES[0]
    finally:
        device.close()


@pytest.mark.filterwarnings("ignore:set(Daemon|Name)\\(\\) is deprecated:DeprecationWarning")  # pySerial's own
def test_opening_rfc2217_keeps_what_the_server_sent_at_once(server):
    # An RFC 2217 server that sends as soon as a client connects, before the
    # options are agreed; pySerial's client would then purge both ends.
    rfc2217 = pytest.importorskip("serial.rfc2217")
    url, accept = server
    url = url.replace("socket://", "rfc2217://")
    done = threading.Event()

    class Connection:
        def __init__(self, sock):
            self.sock = sock

        def write(self, data):
            self.sock.sendall(data)

    def serve():
        sock = accept()
        manager = rfc2217.PortManager(serial.serial_for_url("loop://"), Connection(sock))
        sock.sendall(b"".join(manager.escape(FRAMES[0])))
        sock.settimeout(0.1)
        while not done.is_set():
            try:
                data = sock.recv(1024)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            for _ in manager.filter(data):
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    device = cli.open_live(serial, url, 115200)
    try:
        device.timeout = TIMEOUT
        assert device.read(len(FRAMES[0])) == FRAMES[0]
    finally:
        done.set()
        device.close()
        thread.join(TIMEOUT)


@pytest.mark.parametrize("style", ["json", "csv"])
def test_receive_times_of_a_live_source(server, child, style):
    url, accept = server
    dump = child(f"--{style}", "--rx-time", "--url", url)
    connection = accept()
    dump.wait_for("err", reading)
    before = time.time()
    connection.sendall(FRAMES[0] + FRAMES[1][:30])
    dump.wait_for("out", lambda line: line.startswith("{") or line.startswith(url))
    time.sleep(0.3)
    middle = time.time()
    connection.sendall(FRAMES[1][30:])  # the read that completes the second frame
    connection.close()
    status, out, err = dump.finish()
    after = time.time()
    assert status == 0, err
    if style == "json":
        times = [json.loads(line)["rx_time"] for line in out]
    else:
        assert out[0].rstrip("\n").split(",")[-1] == "rx_time"
        times = [float(line.split(",")[-1]) for line in out[1:]]
    assert len(times) == 2
    assert before <= times[0] < middle <= times[1] <= after


def refused_url():
    """A socket:// URL on which nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return f"socket://127.0.0.1:{sock.getsockname()[1]}"


@pytest.mark.parametrize(
    "args, words",
    [
        (["--port", "/nonexistent/tty"], "zrdump: cannot open '/nonexistent/tty': No such file or directory\n"),
        (["--url", "nosuchscheme://x"], "zrdump: cannot open 'nosuchscheme://x': "),
        (["--url", refused_url()], "zrdump: cannot open 'socket://127.0.0.1:"),
    ],
)
def test_source_that_cannot_be_opened(args, words):
    proc = subprocess.run(
        [sys.executable, "-m", "zrdump", "--csv", *args], capture_output=True, text=True, timeout=TIMEOUT
    )
    assert (proc.returncode, proc.stdout) == (2, "")  # no CSV header either
    assert proc.stderr.startswith(words) and proc.stderr.count("\n") == 1, proc.stderr


@pytest.mark.parametrize(
    "args",
    [
        ["--port", "/dev/null", "x.zr"],
        ["--port", "a", "--url", "loop://"],
        ["--baud", "9600", "x.zr"],
        ["--url", "loop://", "--baud", "0"],
        ["--rx-time", "x.zr"],
        ["--url", "loop://", "--plot-x", "time"],
    ],
)
def test_live_source_usage_errors(args):
    proc = subprocess.run([sys.executable, "-m", "zrdump", *args], capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 2 and "usage:" in proc.stderr


def test_plot_against_receive_time(server, child, tmp_path):
    pyplot = pytest.importorskip("matplotlib.pyplot", reason="matplotlib is not installed (pip install '.[plot]')")
    url, accept = server
    image = tmp_path / "live.png"
    dump = child("--plot", str(image), "--plot-x", "time", "--url", url)
    connection = accept()
    dump.wait_for("err", reading)
    for piece in FRAMES:
        connection.sendall(piece)
        time.sleep(0.05)
    connection.close()
    status, out, err = dump.finish()
    assert (status, out) == (0, [])
    assert pyplot.imread(str(image)).shape[:2] == (600, 1000)
