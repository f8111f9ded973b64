"""Capture lines in hexadecimal: one packet per line.

A line holds the packet's bytes as hex digits.  Whitespace may stand anywhere,
``:``, ``-`` or ``,`` between bytes, ``0x`` before a byte or a group of bytes,
and a ``#`` starts a comment that runs to the end of the line.  A comma may also
end the line, as in a C array pasted from source code (``0x40, 0x5a,``).  A
line with no digits is blank.

The common line, plain digits with spaces between bytes, is parsed by
``bytes.fromhex`` alone; only a line that it refuses goes through the slower
tests, and only a line that those refuse too is scanned character by
character, to say what is wrong with it and where.
"""

import re
from typing import List, Optional

from .framing import PacketError

__all__ = ["parse_hex"]

HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
SEPARATORS = ":-,"

# Groups of whole bytes, each with an optional 0x, separated by whitespace or
# by one ':', '-' or ',' (with whitespace around it or not); one trailing ','.
_GROUP = r"(?:0[xX])?(?:[0-9a-fA-F]{2})+"
_SEPARATED = re.compile(rf"\s*(?:{_GROUP}(?:\s*[:\-,]\s*{_GROUP}|\s+{_GROUP})*(?:\s*,)?)?\s*")
# In a line that _SEPARATED accepts, every 'x' belongs to a 0x prefix.
_NOT_DIGITS = re.compile(r"0[xX]|[\s:\-,]")


def parse_hex(text: str) -> Optional[bytes]:
    """Return the bytes of one capture line, or None for a blank or comment line.

    Raises PacketError (section "hex") for anything that is not whole hex bytes.
    Bytes that are not ASCII may come in as surrogate escapes.
    """
    if "#" in text:
        text = text[: text.index("#")]
    try:
        packet = bytes.fromhex(text)
    except ValueError:
        packet = _parse_separated(text)
    return packet or None


def _parse_separated(data: str) -> bytes:
    if _SEPARATED.fullmatch(data):
        return bytes.fromhex(_NOT_DIGITS.sub("", data))
    return _scan(data)


def _scan(data: str) -> bytes:
    """Parse a line character by character: the loose forms, and the words for a bad line."""
    if any("\udc80" <= char <= "\udcff" for char in data):
        # Undo the surrogate escapes, so that columns count characters as the line shows them.
        data = data.encode("ascii", "surrogateescape").decode("utf-8", "replace")
    digits: List[str] = []
    group_start = True  # at the start of the line, or after whitespace or a separator
    separator = 0  # column of a separator that still waits for its next byte
    column = 0
    size = len(data)
    while column < size:
        char = data[column]
        column += 1
        if char in HEX_DIGITS:
            if (
                char == "0"
                and group_start
                and column + 1 < size
                and data[column] in "xX"
                and data[column + 1] in HEX_DIGITS
                and len(digits) % 2 == 0
            ):
                column += 1  # a 0x prefix
                group_start = False
                continue
            digits.append(char)
            group_start = False
            separator = 0
        elif char.isspace():
            group_start = True
        elif char in SEPARATORS:
            if not digits or len(digits) % 2 or separator:
                raise PacketError("hex", f"{char!r} at column {column} does not stand between two bytes")
            separator = column
            group_start = True
        else:
            raise PacketError("hex", f"{char!r} at column {column} is not a hex digit")
    if separator and data[separator - 1] != ",":
        raise PacketError("hex", f"{data[separator - 1]!r} at column {separator} does not stand between two bytes")
    if len(digits) % 2:
        raise PacketError("hex", f"odd number of hex digits ({len(digits)}): the last byte is cut in half")
    return bytes.fromhex("".join(digits))
