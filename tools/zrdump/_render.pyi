# The lines that zrdump prints for a packet, written in C++ from its bytes.
from typing import final

@final
class Renderer:
    # style: "text", "json" or "csv"; where: what every line starts with.
    def __new__(cls, style: str, where: str) -> Renderer: ...
    # The lines of one packet that zr_packets has parsed; ValueError for bytes
    # that do not hold the packet layout.
    def packet(self, position: int, data: bytes, /) -> str: ...
    # The line of a frame shown with its frame header only ("" for CSV).
    def header_only(self, position: int, data: bytes, /) -> str: ...
