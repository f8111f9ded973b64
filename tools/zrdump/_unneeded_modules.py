"""Imported first by a process that runs zrdump alone: pyarrow then loads there without numpy and cloudpickle.

pyarrow imports numpy as it loads wherever numpy is installed, which is two
thirds of what ``import pyarrow`` takes (about 0.1 s of a run's start), and
nothing that ``zrdump --parquet`` does uses numpy.  From pyarrow 18 on, a
pyarrow that cannot import numpy loads without it.  It also takes
cloudpickle, where that is installed (Dask brings it), in place of the
standard pickle (about 18 ms, with inspect, logging and dataclasses),
which it then uses for nothing but the ``PickleBuffer`` of a pickled
buffer: the standard module serves, as it does wherever cloudpickle is not
installed.  Imported in a process where pyarrow
is not loaded yet, this module makes those that pyarrow would load for
nothing ones that cannot be imported there (None in ``sys.modules``):
numpy with such a pyarrow installed (and numpy not loaded), cloudpickle
where it is not loaded.

Only processes that run nothing but zrdump import it: the command (``python
-m zrdump``, the ``zrdump`` script) before its Parquet output starts (the
``--jobs`` workers that it forks inherit it), and the fork server of those
workers where one serves them.  zrdump's functions called from a program
leave that program's modules alone.
"""

import importlib.util
import os
import sys
from typing import Optional

# The first pyarrow that loads without numpy.
NUMPY_OPTIONAL_FROM = 18


def pyarrow_major() -> Optional[int]:
    """The major version of the pyarrow that an import would load, as its distribution's metadata beside
    it names it (read without importing pyarrow, or importlib.metadata, which costs as much as numpy);
    None where that is not plain (no such metadata, or more than one)."""
    spec = importlib.util.find_spec("pyarrow")
    if spec is None or not spec.submodule_search_locations:
        return None
    where = os.path.dirname(os.path.abspath(list(spec.submodule_search_locations)[0]))
    try:
        names = [name for name in os.listdir(where) if name.startswith("pyarrow-") and name.endswith(".dist-info")]
    except OSError:
        return None
    if len(names) != 1:
        return None
    major = names[0][len("pyarrow-") :].split(".", 1)[0]
    return int(major) if major.isdigit() else None


def _keep_out() -> None:
    if "pyarrow" in sys.modules:
        return
    if "cloudpickle" not in sys.modules:
        sys.modules["cloudpickle"] = None  # type: ignore[assignment]  # an import of it raises ImportError
    if "numpy" in sys.modules:
        return
    major = pyarrow_major()
    if major is not None and major >= NUMPY_OPTIONAL_FROM:
        sys.modules["numpy"] = None  # type: ignore[assignment]


_keep_out()
