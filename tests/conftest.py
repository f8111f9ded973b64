"""Shared fixtures.

The suite runs with assertions enabled.  Under ``python -O`` pytest's own
``assert`` statements vanish, so behaviour with assertions disabled is checked
by running a snippet in a child interpreter started with ``-O`` and comparing
what it reports in this process.
"""

import ctypes
import json
import subprocess
import sys
import textwrap

import pytest


def run_optimized(source, flag="-O"):
    """Run ``source`` in ``python -O`` and return the JSON value it prints last.

    The snippet sees ``zr_packets`` imported and a helper ``outcome(fn, *args)``
    that calls ``fn`` and returns ``["ok", value]`` or
    ``["raise", type name, str(exc)]``, so that results travel as JSON.
    """
    prelude = textwrap.dedent(
        """
        import json, sys
        import zr_packets
        def outcome(fn, *args, **kwargs):
            try:
                return ["ok", fn(*args, **kwargs)]
            except Exception as exc:
                return ["raise", type(exc).__name__, str(exc)]
        """
    )
    proc = subprocess.run(
        [sys.executable, flag, "-c", prelude + textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"child interpreter failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture
def optimized():
    return run_optimized


@pytest.fixture
def optimize_flag():
    """The interpreter's assertion switch, restored afterwards."""
    try:
        flag = ctypes.c_int.in_dll(ctypes.pythonapi, "Py_OptimizeFlag")
    except (ValueError, AttributeError):
        pytest.skip("Py_OptimizeFlag is not exported by this interpreter")
    saved = flag.value
    try:
        yield flag
    finally:
        flag.value = saved
