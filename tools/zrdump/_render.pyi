# The lines that zrdump prints for a packet, written in C++ from its bytes.
from typing import Iterable, List, Optional, Tuple, final

@final
class Renderer:
    # style: "text", "json" or "csv"; where: what every line starts with;
    # addrs: the report addresses to show (None for every report).
    def __new__(cls, style: str, where: str, addrs: Optional[Iterable[int]] = None) -> Renderer: ...
    # The lines of one packet that zr_packets has parsed; ValueError for bytes
    # that do not hold the packet layout.  rx_time: the receive time as the
    # text to print (a JSON number), or None for none.
    def packet(self, position: int, data: bytes, rx_time: Optional[str] = None, /) -> str: ...
    # The line of a frame shown with its frame header only ("" for CSV).
    def header_only(self, position: int, data: bytes, rx_time: Optional[str] = None, /) -> str: ...

@final
class Tally:
    # count, sum, minimum and maximum of dist per (src_addr, addr) pair of the
    # packets added; addrs: the report addresses to count (None for all).
    def __new__(cls, addrs: Optional[Iterable[int]] = None) -> Tally: ...
    # Count the reports of one packet that zr_packets has parsed.
    def add(self, data: bytes, /) -> None: ...
    # [(src_addr, addr, count, sum, min, max)], in order of the pair.
    def pairs(self) -> List[Tuple[int, int, int, int, int, int]]: ...
