"""Test sessions: the suite on every supported interpreter, and once more
against a build with AddressSanitizer and UndefinedBehaviorSanitizer.

    python -m nox                      # every default session
    python -m nox -s tests-3.11        # one interpreter
    python -m nox -s sanitize          # the sanitizer run
    python -m nox -s bench             # the benchmark (not a test)
    python -m nox -s bench -- --quick  # a few seconds per interpreter, as CI runs it
"""

import os
import pathlib
import re
import shutil
import subprocess

import nox

PYTHONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]
WERROR = ["--config-settings=cmake.define.ZR_WERROR=ON"]

nox.options.sessions = ["tests", "sanitize"]
# Each interpreter's own venv module: virtualenv no longer creates 3.9 environments.
nox.options.default_venv_backend = "venv"
# A listed interpreter that cannot be found fails the run instead of being skipped.
nox.options.error_on_missing_interpreters = True


def _put_pyenv_interpreters_on_path():
    """pyenv installs interpreters that are not on PATH; add each 3.x one."""
    pyenv = shutil.which("pyenv")
    if not pyenv:
        return
    found = subprocess.run([pyenv, "versions", "--bare"], capture_output=True, text=True).stdout.split()
    dirs = []
    for version in found:
        if re.fullmatch(r"3\.\d+\.\d+", version):
            prefix = subprocess.run([pyenv, "prefix", version], capture_output=True, text=True).stdout.strip()
            if prefix:
                dirs.append(str(pathlib.Path(prefix) / "bin"))
    os.environ["PATH"] = os.pathsep.join(dirs + [os.environ.get("PATH", "")])


_put_pyenv_interpreters_on_path()


def _report_interpreter(session):
    session.run("python", "-c", "import sys; print('interpreter:', sys.version)")


@nox.session(python=PYTHONS)
def tests(session):
    """The whole suite, warnings as errors in the build."""
    session.install(*WERROR, ".[test,plot]")
    _report_interpreter(session)
    session.run("python", "-m", "pytest", *session.posargs)


@nox.session(python="3.11")
def sanitize(session):
    """The whole suite against an ASan and UBSan build, on the ordinary interpreter."""
    libasan = subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True, text=True).stdout.strip()
    if not os.path.isabs(libasan):
        session.error("g++ does not provide libasan.so")
    session.install(
        *WERROR,
        "--config-settings=cmake.define.ZR_SANITIZE=ON",
        "--config-settings=cmake.build-type=Debug",
        "--config-settings=build-dir=build/sanitize-{wheel_tag}",
        ".[test]",
    )
    _report_interpreter(session)
    env = {
        "LD_PRELOAD": libasan,
        # The interpreter itself keeps memory until exit; leaks are measured by
        # the suite's own allocation-count tests instead.  A request too large
        # to serve fails as it does with the ordinary allocator (MemoryError):
        # the tests build a list from a huge report count on purpose.
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:allocator_may_return_null=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        # Objects come from malloc, so that ASan sees every Python allocation.
        "PYTHONMALLOC": "malloc",
    }
    session.run("python", "-m", "pytest", "-p", "no:cacheprovider", *session.posargs, env=env)


@nox.session(python=["3.9", "3.11"])
def bench(session):
    """The benchmark against pure Python and the floor (prints, never fails on time)."""
    # unstripped, so that the callgrind profile names the module's functions
    session.install("--config-settings=install.strip=false", ".")
    session.run("python", "bench/run.py", *session.posargs)
