from typing import Any, Final, List, Union

# Sections are normally bytes; a bytearray parses the same way.
_Data = Union[bytes, bytearray]

TYPE_DW: Final = "DW"
TYPE_HB: Final = "HB"

class BasePacket:
    _len: int
    def __init__(self, length: int) -> None: ...
    def __len__(self) -> int: ...

class Header(BasePacket):
    HEADER_LENGTH: Final = 9
    type: str
    packet_len: int
    def __init__(self, bytes: _Data) -> None: ...

class SubHeader(BasePacket):
    SUB_HEADER_LENGTH: Final = 10
    scramble: int
    rssi: int
    ts1: int
    ts2: int
    ts3: int
    ts4: int
    ts5: int
    ts6: int
    ts7: int
    ts8: int
    def __init__(self, bytes: _Data) -> None: ...

class UWBHeader(BasePacket):
    UWB_HEADER_LENGTH: Final = 9
    src_addr: int
    def __init__(self, bytes: _Data) -> None: ...

class UWBParams(BasePacket):
    UWB_PARAMS_LENGTH: Final = 9
    type: int
    def __init__(self, bytes: _Data) -> None: ...

class UWBRawMessage(BasePacket):
    # The very object that was passed in, not a copy.
    message: _Data
    def __init__(self, bytes: _Data) -> None: ...

class UWBRangingReport(BasePacket):
    RANGING_REPORT_LENGTH: Final = 10
    flags: int
    addr: int
    ts: int
    dist: int
    def __init__(self, bytes: _Data) -> None: ...

class UWBRangingMessage:
    RANGING_MESSAGE_HEADER_LENGTH: Final = 19
    FLAG_ANCHOR: Final = 1
    cnt: int
    reports: List[UWBRangingReport]
    # Never set by the constructor: a caller that knows where its system keeps
    # the flags assigns them, and is_anchor() tests them.  Reading it before
    # that raises AttributeError.
    flags: int
    def __init__(self, bytes: _Data) -> None: ...
    def is_anchor(self) -> bool: ...

class UWBFooter(BasePacket):
    UWB_FOOTER_LENGTH: Final = 2
    fcs: int
    def __init__(self, bytes: _Data) -> None: ...

class ZRDWPacket:
    _SUB_HEADER_SLICE: Final[slice]
    _UWB_HEADER_SLICE: Final[slice]
    _UWB_PARAMS_SLICE: Final[slice]
    _UWB_PAYLOAD_SLICE: Final[slice]
    _UWB_FOOTER_SLICE: Final[slice]
    _MESSAGE_TYPE_RANGING: Final = 16
    uwb_header: UWBHeader
    uwb_params: UWBParams
    uwb_payload: Union[UWBRangingMessage, UWBRawMessage]
    uwb_footer: UWBFooter
    callback_handle: Any
    # `header` is accepted and never read; `callback` is stored untouched.
    def __init__(self, header: object, bytes: _Data, callback: Any = None) -> None: ...
    @property
    def addr(self) -> int: ...
    # Raises AttributeError when the payload is a raw message.
    @property
    def reports(self) -> List[UWBRangingReport]: ...
    @property
    def message_type(self) -> int: ...
