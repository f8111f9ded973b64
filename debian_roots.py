"""Debian roots for the nox sessions that need an interpreter the host lacks.

A root is made once with debootstrap from a suite, an architecture and a list
of packages, and cached under /var/cache/zr_packets/; it is made anew when it
is incomplete (an interrupted debootstrap) or was made from another recipe.
A script runs inside it with chroot, on a copy of the checkout, with /proc,
/sys, a private /dev/pts and /dev/shm mounted for the time of the run and
unmounted on the way out, also after a failure, Ctrl-C or SIGTERM, and
whatever the script left running there is ended first.  A lock
beside the root keeps two runs from making or using the same root at once.

The host's Debian packages (debootstrap itself, the debug interpreter) are
installed here too: everything in this file needs root.
"""

import contextlib
import dataclasses
import fcntl
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import time

HERE = pathlib.Path(__file__).resolve().parent
DEBIAN_MIRROR = os.environ.get("ZR_DEBIAN_MIRROR", "http://deb.debian.org/debian")
# Written last into a root: a root without it is incomplete.
MARKER = ".zr-root-complete"


def require_root(session):
    """Stops the session unless it runs as root on a Debian (or Debian-based) host."""
    if os.geteuid() != 0:
        session.error(f"the {session.name} session installs Debian packages and must run as root")
    if not (shutil.which("dpkg") and shutil.which("apt-get")):
        session.error(f"the {session.name} session installs Debian packages: it needs dpkg and apt-get")


_apt_updated = False


def apt_install(session, *packages):
    """apt-get install on the host, refreshing the package lists once if they are stale or absent."""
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


def copy_checkout(target, keep=lambda name: True):
    """The files of the checkout that git tracks, as they are in the work tree, copied under target."""
    out = subprocess.run(["git", "ls-files", "-z"], cwd=HERE, capture_output=True, text=True, check=True)
    for name in out.stdout.split("\0"):
        if name and (HERE / name).is_file() and keep(name):
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(HERE / name, target / name)


def host_architecture():
    """The host's Debian architecture name (amd64, arm64, ...)."""
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


# ---------------------------------------------------------------------------
# Mounts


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


def _remove_tree(root):
    # Never delete through a mount: a bound /dev or /proc would be emptied.
    _unmount_all(root)
    if _mounts_under(root):
        raise RuntimeError(f"{root} still has mounts; not removing it")
    shutil.rmtree(root)


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


@contextlib.contextmanager
def _sigterm_unwinds():
    """SIGTERM (a CI time-out, kill) unwinds through finally blocks as Ctrl-C does."""
    previous = signal.signal(signal.SIGTERM, _interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _processes_in(root):
    """The processes whose root directory is root: what a run started there."""
    root = os.path.realpath(root)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/root") == root:
                    found.append(int(entry))
            except OSError:  # gone meanwhile, or a kernel thread
                pass
    return found


def _end_processes_in(root, grace=5.0):
    """SIGTERM to every process left running in root, SIGKILL to those still there after grace seconds.

    An interrupted session.run ends only the process it started (the shell);
    what that shell started would otherwise go on running in the root, with
    its mounts gone.
    """
    for signum in (signal.SIGTERM, signal.SIGKILL):
        pids = _processes_in(root)
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signum)
        deadline = time.monotonic() + grace
        while pids and time.monotonic() < deadline:
            time.sleep(0.1)
            pids = _processes_in(root)
        if not pids:
            return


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
    # An interrupted run may have left processes and mounts behind (the lock
    # says that no other run uses them).
    _end_processes_in(root)
    _unmount_all(root)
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
        _end_processes_in(root)
        _unmount_all(root)


# ---------------------------------------------------------------------------
# Roots


@dataclasses.dataclass(frozen=True)
class DebianRoot:
    """A minbase root of one Debian suite and architecture holding the listed packages."""

    path: pathlib.Path
    suite: str
    arch: str
    packages: tuple
    # Commands that wrap the chroot, e.g. ("linux32",) for a 32-bit root.
    personality: tuple = ()
    # apt settings written into the root, for whoever installs more there by
    # hand (the unstable suite's Release file is past its Valid-Until date).
    apt_conf: str = ""

    @property
    def recipe(self):
        """What the root is made from; a root made from another recipe is made anew."""
        recipe = f"{self.suite} {self.arch} {DEBIAN_MIRROR} minbase {' '.join(self.packages)}\n"
        return recipe + (f"apt.conf {self.apt_conf!r}\n" if self.apt_conf else "")

    @contextlib.contextmanager
    def _locked(self, session):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        with open(self.path.with_name(self.path.name + ".lock"), "w") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                session.log(f"{self.path} is in use by another run; waiting for it")
                fcntl.flock(lock, fcntl.LOCK_EX)
            yield

    def _make(self, session):
        marker = self.path / MARKER
        if marker.is_file() and marker.read_text() == self.recipe:
            session.log(f"reusing the {self.suite} {self.arch} root {self.path}")
            return
        if self.path.exists():
            session.log(f"{self.path} is incomplete or made from another package list: making it anew")
            _remove_tree(self.path)
        apt_install(session, "debootstrap")
        # debootstrap into a side directory, then rename: a half-made root
        # never sits at the final path.
        partial = self.path.with_name(self.path.name + ".partial")
        if partial.exists():
            _remove_tree(partial)
        try:
            session.run(
                "debootstrap",
                f"--arch={self.arch}",
                "--variant=minbase",
                f"--include={','.join(self.packages)}",
                self.suite,
                str(partial),
                DEBIAN_MIRROR,
                external=True,
            )
        finally:
            # debootstrap runs the packages' scripts there, with /proc and /sys mounted
            _end_processes_in(partial)
            _unmount_all(partial)
        if self.apt_conf:
            (partial / "etc" / "apt" / "apt.conf.d" / "99zr-packets").write_text(self.apt_conf)
        (partial / MARKER).write_text(self.recipe)
        partial.rename(self.path)

    def run(self, session, script, fetch=()):
        """Run the bash script in the root, on a fresh copy of the checkout at /src/zr_packets.

        The environment holds only what is given here: PATH, HOME, a UTF-8
        locale, pip's settings (its cache kept in the root, so that a re-run
        downloads nothing), the host's certificate authorities and proxies.
        fetch: (path in the root, path outside) pairs, files that the script
        made and that are copied out.
        """
        require_root(session)
        with _sigterm_unwinds(), self._locked(session):
            started = time.monotonic()
            self._make(session)
            session.log(f"root ready in {time.monotonic() - started:.0f} s")
            root = self.path
            src = root / "src" / "zr_packets"
            if src.exists():
                shutil.rmtree(src)
            copy_checkout(src)
            # Name resolution and this machine's certificate authorities, for pip.
            shutil.copyfile("/etc/resolv.conf", root / "etc" / "resolv.conf")
            host_ca = pathlib.Path(os.environ.get("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"))
            ca_env = []
            if host_ca.is_file():
                shutil.copyfile(host_ca, root / "etc" / "zr-host-ca.crt")
                ca_env = ["PIP_CERT=/etc/zr-host-ca.crt", "SSL_CERT_FILE=/etc/zr-host-ca.crt"]
            proxies = [f"{k}={v}" for k, v in os.environ.items() if k.lower().endswith("_proxy")]
            full_env = [
                "HOME=/root",
                "LANG=C.UTF-8",
                "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                "PIP_CACHE_DIR=/var/cache/pip",
                "PIP_DISABLE_PIP_VERSION_CHECK=1",
                "PIP_DEFAULT_TIMEOUT=180",
                "CMAKE_BUILD_PARALLEL_LEVEL=" + str(len(os.sched_getaffinity(0))),
                *ca_env,
                *proxies,
            ]
            with _chroot_mounts(root):
                session.run(
                    *self.personality,
                    "chroot",
                    str(root),
                    "/usr/bin/env",
                    "-i",
                    *full_env,
                    "/bin/bash",
                    "-c",
                    "set -eu\ncd /src/zr_packets\n" + script,
                    external=True,
                )
            for inside, outside in fetch:
                shutil.copyfile(root / pathlib.PurePosixPath(inside).relative_to("/"), outside)
            session.log(f"{session.name} took {time.monotonic() - started:.0f} s in the root")


def shell_words(args):
    return " ".join(shlex.quote(str(a)) for a in args)
