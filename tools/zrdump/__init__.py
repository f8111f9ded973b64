"""zrdump: decode captures of DW packets with zr_packets.

``zrdump`` (or ``python -m zrdump``) is the command; :mod:`zrdump.framing`
is the same reading and decoding as a Python API.
"""

from .cli import main

__all__ = ["main"]
