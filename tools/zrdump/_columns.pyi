# The columnar kernel under zrdump.columns: captures into Arrow arrays.
from typing import Dict, List, Optional, Tuple, final

from typing_extensions import Buffer as _BufferLike
from typing_extensions import CapsuleType as _Capsule  # "arrow_array": an Arrow C data interface struct array

# (position, kind, size, packet_len, at_end, data)
_Problem = Tuple[int, str, int, Optional[int], bool, Optional[bytes]]
# (kind, position, size, packet_len, at_end): kind is an index into KINDS
_Item = Tuple[int, int, int, Optional[int], bool]

LAYOUT: Dict[str, object]
KINDS: Tuple[str, ...]

@final
class Builder:
    line: int
    @property
    def garbage_from(self) -> int: ...
    @property
    def packets(self) -> int: ...
    @property
    def full(self) -> bool: ...
    def __new__(cls, packets_per_batch: int = 65536, decode: bool = True) -> Builder: ...
    def feed_binary(
        self, data: _BufferLike, base: int, eof: bool, limit: Optional[int] = None, /
    ) -> Tuple[int, bool]: ...
    def feed_hex(self, data: _BufferLike, eof: bool, /) -> Tuple[int, bool, bool]: ...
    def add_hex_packet(self, data: _BufferLike, line: int, /) -> None: ...
    def frames(self, data: _BufferLike, base: int, eof: bool, /) -> Tuple[int, List[_Item]]: ...
    def starts(
        self, data: _BufferLike, base: int, eof: bool, want: int, blocksize: int, /
    ) -> Tuple[int, List[int], int]: ...
    def take(
        self,
    ) -> Tuple[int, Optional[_Capsule], int, Optional[_Capsule], List[_Problem]]: ...
