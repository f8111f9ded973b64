"""Loading the three implementations that the benchmark compares.

The installed zr_packets; the pure-Python implementation tests/model.py,
loaded by file path under the name "zr_packets_pure"; and the floor,
bench/floor.cpp, compiled here on first use into bench/build/ for this
interpreter.
"""

import importlib.util
import os
import subprocess
import sys
import sysconfig
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODEL_PATH = os.path.join(ROOT, "tests", "model.py")
FLOOR_SOURCE = os.path.join(HERE, "floor.cpp")


def load_by_path(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    spec.loader.exec_module(mod)
    return mod


def floor_path():
    tag = sys.implementation.cache_tag + ("d" if hasattr(sys, "gettotalrefcount") else "")
    return os.path.join(HERE, "build", tag, "zr_floor" + sysconfig.get_config_var("EXT_SUFFIX"))


def build_floor(verbose=True):
    """Compile bench/floor.cpp for this interpreter unless it is up to date."""
    out = floor_path()
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(FLOOR_SOURCE):
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    cxx = os.environ.get("CXX", "g++")
    # Same optimisation as the module's release build (CMake Release: -O3).
    cmd = [
        cxx,
        "-O3",
        "-DNDEBUG",
        "-std=c++17",
        "-fPIC",
        "-shared",
        "-fno-strict-aliasing",
        "-fvisibility=hidden",
        "-I",
        sysconfig.get_paths()["include"],
        FLOOR_SOURCE,
        "-o",
        out + ".tmp",
    ]
    if verbose:
        print("building floor:", " ".join(cmd), file=sys.stderr)
    subprocess.run(cmd, check=True)
    os.replace(out + ".tmp", out)
    return out


def load_all(model_path):
    """(namespaces by implementation, floor module)."""
    import zr_packets

    if not os.path.exists(model_path):
        sys.exit(f"pure-Python implementation not found: {model_path}")
    model = load_by_path("zr_packets_pure", model_path)
    floor = load_by_path("zr_floor", build_floor())
    floor.setup(zr_packets)
    floor_ns = types.SimpleNamespace(
        Header=floor.header, SubHeader=floor.sub_header, UWBRangingReport=floor.report, ZRDWPacket=floor.packet
    )
    return {"module": zr_packets, "python": model, "floor": floor_ns}, floor
