"""The type stubs: they match the built module, and mypy uses them."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

try:
    import mypy  # noqa: F401
except ImportError:
    pytest.skip("mypy is not installed (pip install mypy) to check the stubs", allow_module_level=True)

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(*args):
        # Run outside the work tree so that only the installed module and stubs are found.
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--cache-dir", str(cache), *map(str, args)],
            cwd=cache,
            capture_output=True,
            text=True,
        )

    return run


@pytest.mark.parametrize("module", ["zr_packets", "zrdump._render", "zrdump._columns"])
def test_stubtest_finds_no_difference(tmp_path, module):
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", module], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typed_code_checks_clean(mypy_run):
    proc = mypy_run("--strict", ROOT / "examples" / "typed_usage.py")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_installed_zrdump_checks_clean(mypy_run):
    # The installed package, found through its py.typed, not the source tree.
    proc = mypy_run("--strict", "-p", "zrdump")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typed_example_runs():
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "typed_usage.py")], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert "nearest 0x0201 at dist 1000" in proc.stdout


# Each line after the setup is a misuse that the stubs must reject.
MISUSE = """\
from zr_packets import TYPE_DW, Header, UWBRangingMessage, UWBRawMessage, ZRDWPacket
import zr_packets
packet = ZRDWPacket(None, bytes(41))
packet.addr = 1
packet.message_type = 2
zr_packets.TYPE_DW = "XX"
Header.HEADER_LENGTH = 10
Header("@ZR@DW...")
ZRDWPacket(bytes(41))
ZRDWPacket(None, bytes(41), handler=None)
UWBRangingMessage(bytes(19)).reports[0].dist + ""
packet.uwb_payload.reports
len(UWBRangingMessage(bytes(19)))
UWBRawMessage(data=b"")
"""
SETUP_LINES = 3


def test_stubs_reject_misuse(mypy_run, tmp_path):
    source = tmp_path / "misuse.py"
    source.write_text(MISUSE)
    proc = mypy_run("--strict", source)
    flagged = {int(m.group(1)) for m in re.finditer(r"misuse\.py:(\d+): error", proc.stdout)}
    assert flagged == set(range(SETUP_LINES + 1, MISUSE.count("\n") + 1)), proc.stdout


def readme_blocks(language):
    return re.findall(rf"```{language}\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


def test_readme_examples_check_clean_and_run(mypy_run, tmp_path):
    # The README's Python blocks, in order, make one script: the worked
    # example, the is_anchor snippet and the framing example.
    script = tmp_path / "readme_examples.py"
    script.write_text("\n".join(readme_blocks("python")))
    proc = mypy_run("--strict", script)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    run = subprocess.run([sys.executable, str(script)], cwd=ROOT, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    (printed,) = re.findall(r"\nprints\n\n```\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    lines = run.stdout.splitlines()
    assert lines[:4] == printed.splitlines()
    assert lines[4] == "False"  # packet[37] of the worked example is 0: no anchor flag
    # The framing example on the binary sample: five DW packets, three things skipped.
    assert lines[5] == "0 0x105 []"
    assert sum(line.endswith("skipped") for line in lines[5:]) == 3
    assert len(lines[5:]) == 8
