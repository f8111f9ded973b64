"""What the fork server of ``zrdump --parquet --jobs`` imports before it forks the workers.

A worker forked from that server starts with pyarrow and zrdump's Parquet
writing imported, in a few milliseconds, instead of importing them itself
(a quarter of a second of CPU each).  A fork is sound only from a process
that runs one thread: a lock that another thread held at the fork would
stay held in the child.  So the libraries are kept from starting the
threads that they start as they load, before they load: OpenBLAS (which
numpy loads) a thread per core, the jemalloc that pyarrow carries its
background thread.  The server runs
nothing but the fork requests; the workers decode and write as any
process does.  The fork server of the command (a process that runs zrdump
alone) imports zrdump._unneeded_modules first, so that pyarrow loads
without numpy and cloudpickle there too.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# pyarrow's jemalloc reads its options from here (later options win).
os.environ["JE_ARROW_MALLOC_CONF"] = ",".join(
    option for option in (os.environ.get("JE_ARROW_MALLOC_CONF"), "background_thread:false") if option
)

# isort: split
from . import joined_parquet, parquet, partitions, to_parquet  # noqa: E402, F401
