"""Test sessions: the suite on every supported interpreter, once more against a
build with AddressSanitizer and UndefinedBehaviorSanitizer, on a 32-bit x86
interpreter, on CPython's debug build, and against the installed wheel; and the
lint checks.

    python -m nox                      # the suite on each interpreter, sanitize, wheel
    python -m nox -s tests-3.11        # one interpreter
    python -m nox -s sanitize          # the sanitizer run
    python -m nox -s i386              # 32-bit x86 Debian 12 root (as root)
    python -m nox -s debug             # Debian's python3.11-dbg (as root)
    python -m nox -s wheel             # sdist and wheel, suite against the installed wheel
    python -m nox -s lint              # clang-format, clang-tidy, ruff
    python -m nox -s bench             # the benchmark on every interpreter (not a test)
    python -m nox -s bench -- --quick  # a short pass, as CI runs it
"""

import contextlib
import glob
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

import nox

PYTHONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]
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
# i386, debug and lint sessions.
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
            f"{', '.join(PYTHONS)}"
        )

    missing.__doc__ = f"Fails: CPython {version} is not installed (pyenv install {version})."
    nox.session(name=f"tests-{version}", python=False)(missing)


for _version in MISSING:
    _missing_interpreter(_version)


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


# ---------------------------------------------------------------------------
# Debian packages, for the sessions that need root


def _require_root(session):
    if os.geteuid() != 0:
        session.error(f"the {session.name} session installs Debian packages and must run as root")


_apt_updated = False


def _apt_install(session, *packages):
    """apt-get install, refreshing the package lists once if they are stale or absent."""
    global _apt_updated
    missing = [p for p in packages if not _dpkg_installed(p)]
    if not missing:
        return
    env = {"DEBIAN_FRONTEND": "noninteractive"}
    install = ["apt-get", "install", "-y", "--no-install-recommends", *missing]
    if not _apt_updated and subprocess.run(install, env={**os.environ, **env}).returncode == 0:
        return
    session.run("apt-get", "update", external=True, env=env)
    _apt_updated = True
    session.run(*install, external=True, env=env)


def _dpkg_installed(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return out.returncode == 0 and out.stdout.endswith(" installed")


def _checkout_files():
    """The files of the checkout: what git tracks, as they are in the work tree."""
    out = subprocess.run(["git", "ls-files", "-z"], cwd=HERE, capture_output=True, text=True, check=True)
    return [name for name in out.stdout.split("\0") if name and (HERE / name).is_file()]


def _copy_checkout(target, keep=lambda name: True):
    for name in _checkout_files():
        if keep(name):
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(HERE / name, target / name)


# ---------------------------------------------------------------------------
# 32-bit x86: a Debian 12 i386 root made with debootstrap

I386_ROOT = pathlib.Path(os.environ.get("ZR_I386_ROOT", "/var/cache/zr_packets/bookworm-i386"))
DEBIAN_MIRROR = os.environ.get("ZR_DEBIAN_MIRROR", "http://deb.debian.org/debian")
# What the root holds; a root made from another list is made anew.
I386_PACKAGES = [
    "python3.11",
    "python3.11-dev",
    "python3.11-venv",
    "python3-pip",
    "g++",
    "cmake",
    "ninja-build",
    "ca-certificates",
    "binutils",
]
I386_RECIPE = f"bookworm i386 {DEBIAN_MIRROR} minbase {' '.join(I386_PACKAGES)}\n"
# Written last: a root without it (an interrupted debootstrap) is made anew.
I386_MARKER = ".zr-root-complete"


def _mounts_under(root):
    """Mount points at or below root, deepest first."""
    root = os.path.realpath(root)
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            # field 5 is the mount point, with spaces and such as octal escapes
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
            if point == root or point.startswith(root + "/"):
                points.append(point)
    return sorted(set(points), key=len, reverse=True)


def _unmount_all(root):
    for point in _mounts_under(root):
        if subprocess.run(["umount", point]).returncode != 0:
            subprocess.run(["umount", "--lazy", point])
    left = _mounts_under(root)
    if left:
        raise RuntimeError(f"could not unmount {left}")


def _remove_root(root):
    # Never delete through a mount: a bound /dev or /proc would be emptied.
    _unmount_all(root)
    if _mounts_under(root):
        raise RuntimeError(f"{root} still has mounts; not removing it")
    shutil.rmtree(root, ignore_errors=False)


def _make_i386_root(session, root):
    marker = root / I386_MARKER
    if marker.is_file() and marker.read_text() == I386_RECIPE:
        session.log(f"reusing the i386 root {root}")
        return
    if root.exists():
        session.log(f"{root} is incomplete or made from another package list: making it anew")
        _remove_root(root)
    root.parent.mkdir(parents=True, exist_ok=True)
    _apt_install(session, "debootstrap")
    # debootstrap into a side directory, then rename: a half-made root never
    # sits at the final path.
    partial = root.with_name(root.name + ".partial")
    if partial.exists():
        _remove_root(partial)
    try:
        session.run(
            "debootstrap",
            "--arch=i386",
            "--variant=minbase",
            f"--include={','.join(I386_PACKAGES)}",
            "bookworm",
            str(partial),
            DEBIAN_MIRROR,
            external=True,
        )
    finally:
        _unmount_all(partial)  # debootstrap mounts /proc and /sys while it works
    (partial / I386_MARKER).write_text(I386_RECIPE)
    partial.rename(root)


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


@contextlib.contextmanager
def _chroot_mounts(root):
    """/proc, /sys, a private /dev/pts and /dev/shm inside root, undone on the way out."""
    mounts = [
        (["-t", "proc", "proc"], "proc"),
        (["-t", "sysfs", "-o", "ro", "sysfs"], "sys"),
        # a devpts instance of its own, so that the host's terminals stay out of it
        (["-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620", "devpts"], "dev/pts"),
        (["-t", "tmpfs", "-o", "mode=1777", "tmpfs"], "dev/shm"),
    ]
    # An interrupted run may have left mounts behind.
    _unmount_all(root)
    # SIGTERM (a CI time-out, kill) unwinds through the finally below like Ctrl-C.
    previous = signal.signal(signal.SIGTERM, _interrupt)
    try:
        for options, where in mounts:
            target = root / where
            target.mkdir(parents=True, exist_ok=True)
            subprocess.run(["mount", *options, str(target)], check=True)
        ptmx = root / "dev" / "ptmx"
        if not ptmx.is_symlink():
            if ptmx.exists():
                ptmx.unlink()
            ptmx.symlink_to("pts/ptmx")
        yield
    finally:
        try:
            _unmount_all(root)
        finally:
            signal.signal(signal.SIGTERM, previous)


@nox.session(python=False)
def i386(session):
    """The whole suite on 32-bit x86 CPython 3.11 (Debian 12 i386 root), warnings as errors."""
    _require_root(session)
    if platform_machine() not in ("x86_64", "i386", "i686"):
        session.error(f"the i386 session needs an x86 machine, not {platform_machine()}")
    started = time.monotonic()
    root = I386_ROOT
    _make_i386_root(session, root)
    session.log(f"root ready in {time.monotonic() - started:.0f} s")

    # The checkout as it is in the work tree, tracked files only.
    src = root / "src" / "zr_packets"
    if src.exists():
        shutil.rmtree(src)
    _copy_checkout(src)
    # Name resolution and this machine's certificate authorities, for pip.
    shutil.copyfile("/etc/resolv.conf", root / "etc" / "resolv.conf")
    host_ca = pathlib.Path(os.environ.get("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"))
    ca_env = []
    if host_ca.is_file():
        shutil.copyfile(host_ca, root / "etc" / "zr-host-ca.crt")
        ca_env = ["PIP_CERT=/etc/zr-host-ca.crt", "SSL_CERT_FILE=/etc/zr-host-ca.crt"]
    passed = [f"{k}={v}" for k, v in os.environ.items() if k.lower().endswith("_proxy")]

    werror = " ".join(WERROR)
    posargs = " ".join(shlex.quote(a) for a in session.posargs)
    script = f"""
        set -eu
        uname -m
        rm -rf /opt/venv
        python3.11 -m venv /opt/venv
        . /opt/venv/bin/activate
        python -c "import struct, sys; print('interpreter:', sys.version, struct.calcsize('P') * 8, 'bit'); \\
assert sys.maxsize == 2**31 - 1, sys.maxsize"
        cd /src/zr_packets
        pip install {werror} --config-settings=build-dir=/tmp/build .
        # the test extra without pandas, which publishes no 32-bit x86 wheel: its
        # one test (CSV read by pandas) skips here and says so
        pip install 'pytest>=7' 'hypothesis>=6' 'mypy>=1.8' 'pyserial>=3.4'
        python -m pytest -p no:cacheprovider {posargs}
    """
    env = [
        "HOME=/root",
        "LANG=C.UTF-8",
        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        # kept in the root, so that a re-run downloads nothing
        "PIP_CACHE_DIR=/var/cache/pip",
        "PIP_DISABLE_PIP_VERSION_CHECK=1",
        "PIP_DEFAULT_TIMEOUT=180",
        "CMAKE_BUILD_PARALLEL_LEVEL=" + str(os.cpu_count() or 2),
        *ca_env,
        *passed,
    ]
    with _chroot_mounts(root):
        session.run(
            "linux32", "chroot", str(root), "/usr/bin/env", "-i", *env, "/bin/bash", "-c", script, external=True
        )
    session.log(f"i386 session took {time.monotonic() - started:.0f} s")


def platform_machine():
    return os.uname().machine


# ---------------------------------------------------------------------------
# CPython's debug build


@nox.session(python=False)
def debug(session):
    """The whole suite on Debian's python3.11-dbg (Py_DEBUG: reference-count and C API assertions)."""
    _require_root(session)
    _apt_install(session, "python3.11-dbg", "python3.11-dev", "python3.11-venv")
    venv = HERE / ".nox" / "debug-python3.11-dbg"
    session.run("python3.11-dbg", "-m", "venv", "--clear", str(venv), external=True)
    python = str(venv / "bin" / "python")
    session.run(python, "-c", "import sys; assert hasattr(sys, 'gettotalrefcount'), 'not a debug build'", external=True)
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
        _copy_checkout(
            copy,
            keep=lambda name: (
                not (name == "CMakeLists.txt" or name.startswith("sources/") and name.endswith((".cpp", ".h")))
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
    cxx = sorted(glob.glob("sources/*.cpp") + glob.glob("sources/*.h"))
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
    units = sorted(glob.glob("sources/*.cpp"))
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

    Each interpreter gets its own environment under .nox/bench-envs/, with the
    package installed unstripped so that the callgrind profiles name the
    module's functions, and runs bench/run.py there; the results go to
    bench/results/ and are combined at the end.  Arguments after -- go to
    bench/run.py (--quick for CI); --pythons=3.11,3.12 picks interpreters.
    """
    args, pythons = [], PYTHONS
    for arg in session.posargs:
        if arg.startswith("--pythons="):
            pythons = arg.split("=", 1)[1].split(",")
        else:
            args.append(arg)
    here = pathlib.Path(__file__).parent
    results = here / "bench" / "results"
    results.mkdir(exist_ok=True)
    outputs = []
    for version in pythons:
        interpreter = shutil.which(f"python{version}")
        if not interpreter:
            session.error(f"python{version} not found")
        env_dir = here / ".nox" / "bench-envs" / version
        python = env_dir / "bin" / "python"
        if not python.exists():
            session.run(interpreter, "-m", "venv", str(env_dir), external=True)
        session.run(
            str(python), "-m", "pip", "install", "--quiet", "--config-settings=install.strip=false", ".", external=True
        )
        output = results / f"{version}.json"
        output.unlink(missing_ok=True)
        session.run(str(python), "bench/run.py", "--json", str(output), *args, external=True)
        outputs.append(str(output))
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
