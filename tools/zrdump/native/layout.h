// The layout of a DW packet's bytes for zrdump's C++: where each section and
// field lies, and how wide it is.  Offsets count from the first byte of the
// frame (the magic); the payload runs from byte 37 up to the footer, which is
// always the frame's last two bytes.  Multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zrdump::layout {

struct Field {
    size_t offset;
    size_t width;
    constexpr size_t end() const { return offset + width; }
};

// Frame header: magic "@ZR@", the frame type ("DW" or "HB"), packet_len (the
// whole frame's length), and a byte that nothing reads.
constexpr unsigned char kMagic[] = {'@', 'Z', 'R', '@'};
constexpr size_t kMagicLength = sizeof kMagic;
constexpr Field kFrameHeader{0, 9};
constexpr Field kFrameType{4, 2};
constexpr Field kPacketLen{6, 2};

// Frame sub-header: ten single bytes, scramble, rssi, ts1 to ts8.
constexpr Field kSubHeader{kFrameHeader.end(), 10};

// UWB header: the source address in its last two bytes.
constexpr Field kUwbHeader{kSubHeader.end(), 9};
constexpr Field kSrcAddr{kUwbHeader.offset + 7, 2};

// UWB parameters: the message type in its last byte; 16 marks a ranging payload.
constexpr Field kUwbParams{kUwbHeader.end(), 9};
constexpr Field kMessageType{kUwbParams.offset + 8, 1};
constexpr unsigned kMessageTypeRanging = 16;

// Payload from here to the footer; the footer is the frame check sequence.
constexpr size_t kPayloadStart = kUwbParams.end();
constexpr size_t kFooterLength = 2;
constexpr size_t kFixedLength = kPayloadStart + kFooterLength;  // 39: an empty payload

// A ranging payload: a 19-byte header whose last byte counts the reports,
// then the reports, 10 bytes each.
constexpr size_t kRangingHeaderLength = 19;
constexpr Field kReportCount{kPayloadStart + kRangingHeaderLength - 1, 1};
constexpr size_t kReportsStart = kPayloadStart + kRangingHeaderLength;
constexpr size_t kReportLength = 10;
// A ranging frame with nothing after its last report: 58 + 10 * count bytes.
constexpr size_t kRangingFixedLength = kReportsStart + kFooterLength;

// Fields of one report, from its first byte.
constexpr Field kReportFlags{0, 1};
constexpr Field kReportAddr{1, 2};
constexpr Field kReportTs{3, 5};
constexpr Field kReportDist{8, 2};

static_assert(kFixedLength == 39 && kReportCount.offset == 55 && kRangingFixedLength == 58);
static_assert(kReportDist.end() == kReportLength);

// Unsigned little-endian value of the `width` bytes at p.
inline uint64_t little_endian(const unsigned char* p, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

// The same for a field of sizeof(T) bytes: one load on a little-endian machine.
template <typename T>
inline T little_endian_as(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
#else
    return static_cast<T>(little_endian(p, sizeof(T)));
#endif
}

}  // namespace zrdump::layout
