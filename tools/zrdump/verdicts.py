"""zrdump's words for what does not decode, for the outputs that report problems as rows.

The words are the ones that the zrdump command prints after ``NAME@OFFSET:``
(binary input) or ``NAME:LINE:`` (hex lines), taken from the framing and the
command so that a row of ``zrdump.columns``' problems and a line on zrdump's
standard error never tell the same fault apart.  A bad frame is named by the
layout checks alone: the name of the exception that the module raised (which
differs under ``python -O``) is left out.
"""

from typing import Optional, Tuple

from .cli import CHUNK_SIZE, _cut_words, looks_binary
from .cli import SNIFF_SIZE as _SNIFF_AT_LEAST
from .framing import CutFrame, PacketError, find_problem
from .hexlines import parse_hex

__all__ = ["SNIFF_AT_LEAST", "SNIFF_SIZE", "bad_words", "cut_words", "garbage_words", "looks_binary", "parse_hex_line"]

# zrdump tells a file's format from its first read (up to this many bytes),
# reading on while it has fewer than SNIFF_AT_LEAST.
SNIFF_SIZE = CHUNK_SIZE
SNIFF_AT_LEAST = _SNIFF_AT_LEAST


def garbage_words(size: int) -> str:
    return f"garbage: {size} byte{'' if size == 1 else 's'} skipped, no frame starts here"


def cut_words(offset: int, size: int, packet_len: Optional[int], at_end: bool) -> str:
    return _cut_words(CutFrame(offset, bytes(size), packet_len, at_end))


def bad_words(packet: bytes) -> str:
    """A whole frame, or a hex line's packet, that does not decode."""
    problem = find_problem(packet)
    section, words = problem if problem is not None else ("packet", "does not decode")
    return str(PacketError(section, words))


def parse_hex_line(raw: bytes) -> Tuple[Optional[bytes], Optional[str]]:
    """The bytes of one hex line as zrdump reads it (None for a blank line), or the words for a bad one."""
    text = raw.decode("ascii", "surrogateescape")
    try:
        if "#" in text:
            text = text[: text.index("#")]
        try:
            packet: Optional[bytes] = bytes.fromhex(text)
        except ValueError:
            packet = parse_hex(text)
    except PacketError as exc:
        return None, str(exc)
    return packet or None, None
