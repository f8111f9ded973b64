"""Test sessions: the suite on every supported interpreter, once more against a
build with AddressSanitizer and UndefinedBehaviorSanitizer, on a 32-bit x86
interpreter, on CPython's debug builds, and against the installed wheel; and the
lint checks.

CPython 3.9 to 3.13 come from the host (PATH or pyenv); 3.14 and 3.15, and the
32-bit x86 3.11, from Debian roots that the sessions make once with
debootstrap and keep under /var/cache/zr_packets/ (debian_roots.py): those
sessions need root.

    python -m nox                      # the suite on each host interpreter, sanitize, wheel
    python -m nox -s tests-3.11        # one interpreter
    python -m nox -s tests-3.14 tests-3.15  # Debian unstable's 3.14 and 3.15 (as root)
    python -m nox -s sanitize          # the sanitizer run on 3.11
    python -m nox -s sanitize-3.14     # the same on Debian unstable's 3.14 (as root)
    python -m nox -s i386              # 32-bit x86 Debian 12 root (as root)
    python -m nox -s debug             # Debian's python3.11-dbg (as root)
    python -m nox -s debug-3.14        # Debian unstable's python3.14-dbg (as root)
    python -m nox -s wheel             # sdist and wheel, suite against the installed wheel
    python -m nox -s lint              # clang-format, clang-tidy, ruff
    python -m nox -s bench             # the benchmark on every interpreter (not a test)
    python -m nox -s bench -- --quick  # a short pass, as CI runs it
"""

import glob
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile

import nox

# nox imports this file by path; its neighbour comes from the same directory.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from debian_roots import DebianRoot, apt_install, copy_checkout, host_architecture, require_root, shell_words  # noqa: E402

# The host's interpreters, and those that come from the Debian unstable root.
PYTHONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]
ROOT_PYTHONS = ["3.14", "3.15"]
WERROR = ["--config-settings=cmake.define.ZR_WERROR=ON"]
HERE = pathlib.Path(__file__).resolve().parent
# Versions of the lint tools: formatting output differs between releases.
LINT_TOOLS = ["clang-format==23.1.5", "clang-tidy==23.1.7", "ruff==0.17.7"]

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

# Interpreters that are not there get a session of their own that fails with
# what to install, instead of nox's bare "interpreter not found".
FOUND = [v for v in PYTHONS if shutil.which(f"python{v}")]
MISSING = [v for v in PYTHONS if v not in FOUND]

# What `python -m nox` runs: nothing here needs root.  CI (.ci/run) adds the
# sessions in Debian roots, the debug builds and the lint checks.
nox.options.sessions = ["tests", *[f"tests-{v}" for v in MISSING], "sanitize", "wheel"]


def _report_interpreter(session, python="python"):
    session.run(python, "-c", "import sys; print('interpreter:', sys.version)", external=True)


@nox.session(python=FOUND)
def tests(session):
    """The whole suite, warnings as errors in the build."""
    session.install(*WERROR, ".[test,plot,columns,dask]")
    _report_interpreter(session)
    session.run("python", "-m", "pytest", *session.posargs)


def _missing_interpreter(version):
    def missing(session):
        session.error(
            f"CPython {version} is not installed: no python{version} on PATH, nor among "
            f"`pyenv versions`. Install it with `pyenv install {version}` (pyenv picks the "
            f"latest {version}.x), then run nox again; the suite runs on each of "
            f"{', '.join(PYTHONS)} (and on {', '.join(ROOT_PYTHONS)} in a Debian root: tests-{ROOT_PYTHONS[0]})"
        )

    missing.__doc__ = f"Fails: CPython {version} is not installed (pyenv install {version})."
    nox.session(name=f"tests-{version}", python=False)(missing)


for _version in MISSING:
    _missing_interpreter(_version)


# Run in a debug interpreter before the suite.
DEBUG_BUILD_CHECK = "assert hasattr(sys, 'gettotalrefcount'), 'not a debug build'"
SANITIZE_BUILD = ["--config-settings=cmake.define.ZR_SANITIZE=ON", "--config-settings=cmake.build-type=Debug"]
# With the sanitizer runtime preloaded (LD_PRELOAD).
SANITIZER_ENV = {
    # The interpreter itself keeps memory until exit; leaks are measured by
    # the suite's own allocation-count tests instead.  A request too large
    # to serve fails as it does with the ordinary allocator (MemoryError):
    # the tests build a list from a huge report count on purpose.
    "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:allocator_may_return_null=1",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    # Objects come from malloc, so that ASan sees every Python allocation.
    "PYTHONMALLOC": "malloc",
}


@nox.session(python="3.11")
def sanitize(session):
    """The whole suite against an ASan and UBSan build, on the ordinary interpreter."""
    libasan = subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True, text=True).stdout.strip()
    if not os.path.isabs(libasan):
        session.error("g++ does not provide libasan.so")
    session.install(*WERROR, *SANITIZE_BUILD, "--config-settings=build-dir=build/sanitize-{wheel_tag}", ".[test]")
    _report_interpreter(session)
    env = {"LD_PRELOAD": libasan, **SANITIZER_ENV}
    session.run("python", "-m", "pytest", "-p", "no:cacheprovider", *session.posargs, env=env)


# ---------------------------------------------------------------------------
# Interpreters in Debian roots (as root): 32-bit x86 CPython 3.11 from Debian
# 12, and Debian unstable's CPython 3.14 and 3.15 with their debug builds

I386_ROOT = DebianRoot(
    path=pathlib.Path(os.environ.get("ZR_I386_ROOT", "/var/cache/zr_packets/bookworm-i386")),
    suite="bookworm",
    arch="i386",
    packages=(
        "python3.11",
        "python3.11-dev",
        "python3.11-venv",
        "python3-pip",
        "g++",
        "cmake",
        "ninja-build",
        "ca-certificates",
        "binutils",
    ),
    personality=("linux32",),
)


def _unstable_root(session):
    # Made only when a session asks for it, as root: dpkg names the host's architecture.
    require_root(session)
    arch = host_architecture()
    return DebianRoot(
        path=pathlib.Path(os.environ.get("ZR_UNSTABLE_ROOT", f"/var/cache/zr_packets/unstable-{arch}")),
        suite="unstable",
        arch=arch,
        packages=(
            *(f"python{v}{part}" for v in ROOT_PYTHONS for part in ("", "-dev", "-venv")),
            "python3.14-dbg",
            "g++",
            "cmake",
            "ninja-build",
            "ca-certificates",
            "binutils",
            "valgrind",  # the benchmark's instruction counts
        ),
        apt_conf='Acquire::Check-Valid-Until "false";\n',
    )


def _suite_in_root(session, root, python, *, install=(), extras="[test,plot]", requirements=(), env=(), check=""):
    """The whole suite in root on its interpreter python, in a new venv, warnings as errors in the build.

    install: more options for the package's build; extras: its extras that
    pip installs with it; requirements: what pip installs after it; env:
    NAME=value words for the test run, as the shell reads them; check: Python
    that must pass in the venv first.
    """
    venv = f"/opt/venv/{session.name}"
    # A build directory per session, kept in the root for the next run.
    build = f"--config-settings=build-dir=/var/tmp/build/{session.name}"
    script = f"""
        uname -m
        rm -rf {venv}
        {python} -m venv {venv}
        . {venv}/bin/activate
        python -c "import platform, struct, sys; \\
print('interpreter:', sys.version, platform.machine(), struct.calcsize('P') * 8, 'bit'); {check}"
        pip install {shell_words([*WERROR, build, *install, "." + extras])}
        {"pip install " + shell_words(requirements) if requirements else ""}
        {" ".join(env)} python -m pytest -p no:cacheprovider {shell_words(session.posargs)}
    """
    root.run(session, script)


@nox.session(python=False)
def i386(session):
    """The whole suite on 32-bit x86 CPython 3.11 (Debian 12 i386 root), warnings as errors."""
    if os.uname().machine not in ("x86_64", "i386", "i686"):
        session.error(f"the i386 session needs an x86 machine, not {os.uname().machine}")
    # pandas publishes no 32-bit x86 wheel: its one test (CSV read by pandas)
    # skips here and says so.
    _suite_in_root(
        session,
        I386_ROOT,
        "python3.11",
        extras="",
        requirements=["pytest>=7", "hypothesis>=6", "mypy>=1.8", "pyserial>=3.4"],
        check="assert sys.maxsize == 2**31 - 1, sys.maxsize",
    )


def _tests_in_unstable_root(version):
    def tests_in_root(session):
        _suite_in_root(session, _unstable_root(session), f"python{version}", extras="[test,plot,columns,dask]")

    tests_in_root.__doc__ = f"The whole suite on Debian unstable's CPython {version} (as root), warnings as errors."
    nox.session(name=f"tests-{version}", python=False)(tests_in_root)


for _version in ROOT_PYTHONS:
    _tests_in_unstable_root(_version)


@nox.session(name="debug-3.14", python=False)
def debug_3_14(session):
    """The whole suite on Debian unstable's python3.14-dbg (as root)."""
    _suite_in_root(
        session,
        _unstable_root(session),
        "python3.14-dbg",
        extras="[test]",
        check=DEBUG_BUILD_CHECK,
    )


@nox.session(name="sanitize-3.14", python=False)
def sanitize_3_14(session):
    """The whole suite against an ASan and UBSan build on Debian unstable's CPython 3.14 (as root)."""
    env = [f"{k}={shlex.quote(v)}" for k, v in SANITIZER_ENV.items()]
    _suite_in_root(
        session,
        _unstable_root(session),
        "python3.14",
        install=SANITIZE_BUILD,
        extras="[test]",
        env=['LD_PRELOAD="$(g++ -print-file-name=libasan.so)"', *env],
    )


# ---------------------------------------------------------------------------
# CPython's debug build


@nox.session(python=False)
def debug(session):
    """The whole suite on Debian's python3.11-dbg (Py_DEBUG: reference-count and C API assertions)."""
    require_root(session)
    apt_install(session, "python3.11-dbg", "python3.11-dev", "python3.11-venv")
    venv = HERE / ".nox" / "debug-python3.11-dbg"
    session.run("python3.11-dbg", "-m", "venv", "--clear", str(venv), external=True)
    python = str(venv / "bin" / "python")
    session.run(python, "-c", f"import sys; {DEBUG_BUILD_CHECK}", external=True)
    _report_interpreter(session, python)
    session.run(python, "-m", "pip", "install", "--upgrade", "pip", external=True)
    session.run(
        python,
        "-m",
        "pip",
        "install",
        *WERROR,
        "--config-settings=build-dir=build/debug-{wheel_tag}",
        ".[test]",
        external=True,
    )
    session.run(python, "-m", "pytest", "-p", "no:cacheprovider", *session.posargs, external=True)


# ---------------------------------------------------------------------------
# The sdist and the wheel, as users get them

# Run inside the suite's own process: the modules under test are the installed ones.
_INSTALLED_CHECK = """\
import os, sys, sysconfig
import pytest

def pytest_sessionstart(session):
    site = {os.path.realpath(sysconfig.get_paths()[k]) for k in ("purelib", "platlib")}
    import zr_packets, zrdump
    for module in (zr_packets, zrdump):
        where = os.path.realpath(module.__file__)
        if not any(where.startswith(s + os.sep) for s in site):
            raise pytest.UsageError(f"{module.__name__} comes from {where}, not from {site}")
        print(f"{module.__name__}: {where}")
    checkout = os.path.realpath(os.environ["ZR_CHECKOUT"])
    on_path = [p for p in sys.path if os.path.realpath(p or ".").startswith(checkout)]
    if on_path:
        raise pytest.UsageError(f"the checkout is on sys.path: {on_path}")
"""


@nox.session(python="3.11")
def wheel(session):
    """Build the sdist and the wheel; run the suite against the wheel installed in a new venv."""
    session.install("build")
    work = pathlib.Path(tempfile.mkdtemp(prefix="zr-wheel-"))
    try:
        dist = work / "dist"
        # python -m build makes the sdist, then the wheel from that sdist.
        session.run("python", "-m", "build", "--outdir", str(dist), str(HERE))
        (sdist,) = dist.glob("zr_packets-*.tar.gz")
        (wheel_file,) = dist.glob("zr_packets-*.whl")

        # Once more by hand: the sdist unpacked far from the checkout builds a
        # wheel with the same files.
        unpacked = work / "unpacked"
        with tarfile.open(sdist) as tar:
            tar.extractall(unpacked, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
        (sdist_tree,) = unpacked.iterdir()
        again = work / "again"
        session.run("python", "-m", "pip", "wheel", "--no-deps", "--wheel-dir", str(again), str(sdist_tree))
        (wheel_again,) = again.glob("zr_packets-*.whl")
        names, names_again = _wheel_names(wheel_file), _wheel_names(wheel_again)
        if names != names_again:
            session.error(f"wheels differ: {sorted(names ^ names_again)}")
        session.log(f"{wheel_file.name}: {len(names)} files, the same from the unpacked sdist")

        # A new venv with the wheel and the test dependencies, nothing else.
        venv = work / "venv"
        session.run("python", "-m", "venv", str(venv))
        python = str(venv / "bin" / "python")
        session.run(python, "-m", "pip", "install", "--upgrade", "pip", external=True)
        session.run(python, "-m", "pip", "install", f"{wheel_file}[test,columns,dask]", external=True)
        session.run(python, "-m", "pip", "show", "-f", "zr_packets", external=True)

        # The files of the checkout that the tests read (tests/, examples/,
        # the tools' sources that mypy checks), without the module's C++ or
        # its build files, so that nothing could be built or imported from it.
        copy = work / "checkout"
        copy_checkout(
            copy,
            keep=lambda name: (
                not (
                    name == "CMakeLists.txt"
                    or name.startswith(("sources/", "tools/zrdump/native/"))
                    and name.endswith((".cpp", ".h"))
                )
            ),
        )
        (work / "plugin").mkdir()
        (work / "plugin" / "zr_installed_check.py").write_text(_INSTALLED_CHECK)
        with session.chdir(copy):
            session.run(
                str(venv / "bin" / "pytest"),
                "-p",
                "zr_installed_check",
                "-p",
                "no:cacheprovider",
                *session.posargs,
                external=True,
                env={"PYTHONPATH": str(work / "plugin"), "ZR_CHECKOUT": str(HERE)},
            )
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _wheel_names(path):
    import zipfile

    with zipfile.ZipFile(path) as z:
        return {n for n in z.namelist() if ".dist-info/RECORD" not in n}


# ---------------------------------------------------------------------------
# Lint


@nox.session(python="3.11")
def lint(session):
    """clang-format and clang-tidy over sources/, ruff over the Python files; any finding fails."""
    session.install(*LINT_TOOLS, "cmake", "ninja")
    cxx = sorted(glob.glob("sources/*.cpp") + glob.glob("sources/*.h") + glob.glob("tools/zrdump/native/*.[ch]*"))
    failed = []

    def check(name, *args, **kwargs):
        try:
            session.run(*args, **kwargs)
        except nox.command.CommandFailed:
            failed.append(name)

    check("clang-format", "clang-format", "--dry-run", "--Werror", *cxx)
    # every Python file of the checkout; the settings are in pyproject.toml
    check("ruff check", "ruff", "check", ".")
    check("ruff format", "ruff", "format", "--check", ".")

    # compile_commands.json from a configure-only CMake run for this interpreter.
    build = "build/lint"
    session.run(
        "cmake",
        "-S",
        ".",
        "-B",
        build,
        "-G",
        "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={session.virtualenv.bin}/python",
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
        silent=True,
    )
    units = sorted(glob.glob("sources/*.cpp") + glob.glob("tools/zrdump/native/*.cpp"))
    session.log(f"clang-tidy -p {build} --quiet --warnings-as-errors=* on {' '.join(units)} (in parallel)")
    jobs = [
        subprocess.Popen(
            ["clang-tidy", "-p", build, "--quiet", "--warnings-as-errors=*", unit],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            env={**os.environ, "PATH": f"{session.virtualenv.bin}{os.pathsep}{os.environ['PATH']}"},
        )
        for unit in units
    ]
    tidy_failed = False
    for job in jobs:
        out, _ = job.communicate()
        if job.returncode != 0 or "warning:" in out or "error:" in out:
            tidy_failed = True
            print(out, end="")
    if tidy_failed:
        failed.append("clang-tidy")
    else:
        session.log("clang-tidy: no findings")
    if failed:
        session.error(f"lint findings from: {', '.join(failed)}")


@nox.session(python=False)
def bench(session):
    """The benchmark on every supported interpreter, then one table (prints, never fails on time).

    Each interpreter gets its own environment, with the package installed
    unstripped so that the callgrind profiles name the module's functions, and
    runs bench/run.py there: 3.9 to 3.13 under .nox/bench-envs/, 3.14 and 3.15
    in the Debian unstable root (as root).  Where a pyarrow wheel installs,
    bench/columns_throughput.py runs there too (its --quick form under
    --quick).  The results go to bench/results/ and are combined at the end.
    Arguments after -- go to bench/run.py (--quick for CI); --pythons=3.11,3.14
    picks interpreters.
    """
    args, pythons = [], PYTHONS + ROOT_PYTHONS
    for arg in session.posargs:
        if arg.startswith("--pythons="):
            pythons = arg.split("=", 1)[1].split(",")
        else:
            args.append(arg)
    unknown = [v for v in pythons if v not in PYTHONS + ROOT_PYTHONS]
    if unknown:
        session.error(f"not a supported interpreter: {', '.join(unknown)}")
    in_root = [v for v in pythons if v in ROOT_PYTHONS]
    if in_root and os.geteuid() != 0:
        session.error(
            f"{', '.join(in_root)} run in a Debian root, which needs root; "
            f"--pythons={','.join(v for v in pythons if v not in in_root)} leaves them out"
        )
    results = HERE / "bench" / "results"
    results.mkdir(exist_ok=True)
    outputs, columns_outputs = [], []
    columns_args = ["--quick"] if "--quick" in args else []
    for version in pythons:
        output = results / f"{version}.json"
        columns_output = results / f"columns-{version}.json"
        output.unlink(missing_ok=True)
        columns_output.unlink(missing_ok=True)
        if version in ROOT_PYTHONS:
            _bench_in_root(session, version, output, args, columns_output, columns_args)
        else:
            _bench_on_host(session, version, output, args, columns_output, columns_args)
        outputs.append(str(output))
        columns_outputs.append(str(columns_output))
    session.run(
        sys.executable,
        "bench/run.py",
        "--combine",
        *outputs,
        "--markdown",
        str(results / "summary.md"),
        "--profiles",
        str(results / "profiles.md"),
        external=True,
    )
    session.run(sys.executable, "bench/columns_throughput.py", "--combine", *columns_outputs, external=True)


BENCH_INSTALL = ["--quiet", "--config-settings=install.strip=false"]


# The columns benchmark needs pyarrow, from a wheel: an interpreter that has
# none is benchmarked without it (and its summary says so).
COLUMNS_INSTALL = ["--only-binary=pyarrow", ".[columns]"]
NO_PYARROW = "no pyarrow wheel installs"


def _bench_on_host(session, version, output, args, columns_output, columns_args):
    interpreter = shutil.which(f"python{version}")
    if not interpreter:
        session.error(f"python{version} not found")
    env_dir = HERE / ".nox" / "bench-envs" / version
    python = env_dir / "bin" / "python"
    if not python.exists():
        session.run(interpreter, "-m", "venv", str(env_dir), external=True)
    pip = [str(python), "-m", "pip", "install", *BENCH_INSTALL]
    session.log(" ".join([*pip, *COLUMNS_INSTALL]))
    if subprocess.run([*pip, *COLUMNS_INSTALL]).returncode != 0:
        session.run(*pip, ".", external=True)
    session.run(str(python), "bench/run.py", "--json", str(output), *args, external=True)
    if subprocess.run([str(python), "-c", "import pyarrow"], capture_output=True).returncode == 0:
        columns = ["bench/columns_throughput.py", *columns_args, "--summary", str(columns_output)]
        session.run(str(python), *columns, external=True)
    else:
        columns_output.write_text(json.dumps({"version": version, "skipped": NO_PYARROW}))


def _bench_in_root(session, version, output, args, columns_output, columns_args):
    # The environment and the build are kept in the root for the next run.
    venv = f"/opt/bench-envs/{version}"
    inside = f"/var/tmp/bench-{version}.json"
    columns_inside = f"/var/tmp/bench-columns-{version}.json"
    build = f"--config-settings=build-dir=/var/tmp/build/bench-{version}"
    pip = f"{venv}/bin/python -m pip install {shell_words([*BENCH_INSTALL, build])}"
    skipped = shell_words([json.dumps({"version": version, "skipped": NO_PYARROW})])
    script = f"""
        [ -x {venv}/bin/python ] || python{version} -m venv {venv}
        rm -f {inside} {columns_inside}
        {pip} {shell_words(COLUMNS_INSTALL)} || {pip} .
        {venv}/bin/python bench/run.py --json {inside} {shell_words(args)}
        if {venv}/bin/python -c "import pyarrow" 2>/dev/null; then
            {venv}/bin/python bench/columns_throughput.py {shell_words(columns_args)} --summary {columns_inside}
        else
            echo {skipped} > {columns_inside}
        fi
    """
    _unstable_root(session).run(session, script, fetch=[(inside, output), (columns_inside, columns_output)])
