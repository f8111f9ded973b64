# Pure-Python version of zr_packets.
#
# The extension module and this file parse the same packets the same way, step
# for step: same names, same order of reads through ``self``, same stores.  The
# differential tests run both on the same inputs and compare what they build
# and what they raise; the benchmarks use this file as the pure-Python peer.
#
# Run under ``python -O`` the ``assert`` statements vanish, which is exactly the
# behaviour of the extension module with assertions disabled.
#
# Where the two cannot agree, by nature and not by mistake:
#
# * argument binding: Python functions word their TypeErrors in their own way
#   ("missing 1 required positional argument" and so on); the extension uses the
#   older "takes exactly 2 positional arguments (1 given)" form; and a Python
#   ``def is_anchor(self)`` (likewise ``__len__`` and the property getters)
#   takes ``self=`` by keyword, where the extension's take no keywords at all;
# * traceback entries: the extension names them "zr_packets.<qualname>", Python
#   uses the code object's name;
# * a fixed slice of an input whose type has no mapping subscript: Python's own
#   subscript says "'int' object is not subscriptable" (or "sequence index must
#   be integer, not 'slice'"), the extension says "'int' object is unsliceable";
#   both are TypeError;
# * a packet cut of a type with integer indexing and no mapping subscript (a
#   deque): Python's subscript says "sequence index must be integer, not
#   'slice'", the extension fails as converting the slice to an index does,
#   "'slice' object cannot be interpreted as an integer";
# * a class object as input: Python's subscript falls back to
#   ``__class_getitem__`` (``list[:4]`` is a generic alias), the extension's
#   fixed slices do not;
# * the builtins ``len``, ``int``, ``super`` and ``range`` are looked up by name
#   here at every call; the extension took them once, so rebinding them in the
#   builtins changes this file only.


TYPE_DW = "DW"
TYPE_HB = "HB"


class BasePacket:
    def __init__(self, length):
        self._len = length

    def __len__(self):
        return self._len


class Header(BasePacket):
    HEADER_LENGTH = 9

    def __init__(self, bytes):
        assert len(bytes) == self.HEADER_LENGTH
        super().__init__(self.HEADER_LENGTH)
        assert bytes[:4].decode("ascii") == "@ZR@"
        self.type = bytes[4:6].decode("ascii")
        assert self.type == TYPE_DW or self.type == TYPE_HB
        self.packet_len = int.from_bytes(bytes[6:8], byteorder="little")


class SubHeader(BasePacket):
    SUB_HEADER_LENGTH = 10

    def __init__(self, bytes):
        assert len(bytes) == self.SUB_HEADER_LENGTH
        super().__init__(self.SUB_HEADER_LENGTH)
        self.scramble = int(bytes[0])
        self.rssi = int(bytes[1])
        self.ts1 = int(bytes[2])
        self.ts2 = int(bytes[3])
        self.ts3 = int(bytes[4])
        self.ts4 = int(bytes[5])
        self.ts5 = int(bytes[6])
        self.ts6 = int(bytes[7])
        self.ts7 = int(bytes[8])
        self.ts8 = int(bytes[9])


class UWBHeader(BasePacket):
    UWB_HEADER_LENGTH = 9

    def __init__(self, bytes):
        assert len(bytes) == self.UWB_HEADER_LENGTH
        super().__init__(self.UWB_HEADER_LENGTH)
        self.src_addr = int.from_bytes(bytes[7:], byteorder="little")


class UWBParams(BasePacket):
    UWB_PARAMS_LENGTH = 9

    def __init__(self, bytes):
        assert len(bytes) == self.UWB_PARAMS_LENGTH
        super().__init__(self.UWB_PARAMS_LENGTH)
        self.type = int(bytes[8])


class UWBRawMessage(BasePacket):
    def __init__(self, bytes):
        super().__init__(len(bytes))
        self.message = bytes


class UWBRangingReport(BasePacket):
    RANGING_REPORT_LENGTH = 10

    def __init__(self, bytes):
        assert len(bytes) == self.RANGING_REPORT_LENGTH
        super().__init__(self.RANGING_REPORT_LENGTH)
        self.flags = int(bytes[0])
        self.addr = int.from_bytes(bytes[1:3], byteorder="little")
        self.ts = int.from_bytes(bytes[3:8], byteorder="little")
        self.dist = int.from_bytes(bytes[8:], byteorder="little")


class UWBRangingMessage:
    RANGING_MESSAGE_HEADER_LENGTH = 19
    FLAG_ANCHOR = 1

    def __init__(self, bytes):
        self.cnt = int(bytes[18])
        self.reports = [None] * self.cnt
        start = self.RANGING_MESSAGE_HEADER_LENGTH
        for report_idx in range(self.cnt):
            stop = start + UWBRangingReport.RANGING_REPORT_LENGTH
            report_bytes = bytes[start:stop]
            self.reports[report_idx] = UWBRangingReport(report_bytes)
            start = stop

    def is_anchor(self):
        return (self.flags & self.FLAG_ANCHOR) == self.FLAG_ANCHOR


class UWBFooter(BasePacket):
    UWB_FOOTER_LENGTH = 2

    def __init__(self, bytes):
        assert len(bytes) == self.UWB_FOOTER_LENGTH
        super().__init__(self.UWB_FOOTER_LENGTH)
        self.fcs = int.from_bytes(bytes, byteorder="little")


class ZRDWPacket:
    _SUB_HEADER_SLICE = slice(9, 19)
    _UWB_HEADER_SLICE = slice(19, 28)
    _UWB_PARAMS_SLICE = slice(28, 37)
    _UWB_PAYLOAD_SLICE = slice(37, -2)
    _UWB_FOOTER_SLICE = slice(-2, None)
    _MESSAGE_TYPE_RANGING = 16

    def __init__(self, header, bytes, callback=None):
        self.uwb_header = UWBHeader(bytes[self._UWB_HEADER_SLICE])
        self.uwb_params = UWBParams(bytes[self._UWB_PARAMS_SLICE])
        payload_data = bytes[self._UWB_PAYLOAD_SLICE]
        if self.uwb_params.type == self._MESSAGE_TYPE_RANGING:
            self.uwb_payload = UWBRangingMessage(payload_data)
        else:
            self.uwb_payload = UWBRawMessage(payload_data)
        self.uwb_footer = UWBFooter(bytes[self._UWB_FOOTER_SLICE])
        self.callback_handle = callback

    @property
    def addr(self):
        return self.uwb_header.src_addr

    @property
    def reports(self):
        return self.uwb_payload.reports

    @property
    def message_type(self):
        return self.uwb_params.type
