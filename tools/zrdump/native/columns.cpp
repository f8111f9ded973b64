// zrdump._columns: captures of DW packets decoded straight into columns.
//
// A Builder frames a binary capture (or parses hex lines) and appends each
// frame's fields to plain buffers: values, validity bitmaps and offsets laid
// out as Arrow lays them, handed to pyarrow as Arrow C data interface arrays
// without a copy.  Framing and verdicts are zrdump's: a frame starts at a
// magic and is packet_len bytes long, a magic whose packet_len is shorter than
// the frame header makes a bad frame of that header, a magic inside a frame
// cuts it there, and whatever lies between frames is garbage.  A frame that
// zr_packets would not decode is kept aside as a problem with its bytes, for
// zrdump's own words.
//
// The frames of a feed are listed as they are found and decoded a tile at a
// time, while their bytes are still in the cache.  Frames in a row are listed
// without a search for a magic inside each: before they are decoded, their
// bytes are looked over for one in a single pass (32 bytes a compare with
// AVX2 where the processor has it), and the list is cut back to the first
// frame that holds one, for the framing rules.  A tile is written: the
// packet columns through local pointers and with no branch on a row's kind,
// then the tile's reports (eight at once for most frames), then the validity
// bits packed eight rows at a time.
//
// The decoding runs without the GIL; a Builder refuses to be fed from two
// threads at once.  Every size is checked before it grows: what cannot be
// held raises MemoryError, never a short buffer.
#include <array>
#include <climits>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// AVX2 where the processor has it, told at run time: x86-64 with GCC or Clang.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZR_HAS_AVX2 1
#include <immintrin.h>
#else
#define ZR_HAS_AVX2 0
#endif

#include "layout.h"
#include "pyref.h"

namespace zrdump::columns {
namespace {

namespace L = zrdump::layout;
using zr::Ref;

// Growth past what size_t (or Arrow's 32-bit offsets) can count.
struct TooLarge : std::exception {
    const char* what() const noexcept override { return "too large"; }
};

size_t checked_add(size_t a, size_t b) {
    if (b > SIZE_MAX - a) throw TooLarge{};
    return a + b;
}

// Columns of a large batch are tens of megabytes of new memory: on Linux they
// are asked for in transparent huge pages where the system allows it, which
// takes the page faults of filling them from one per 4 KiB to one per 2 MiB.
constexpr size_t kHugePage = size_t{2} << 20;

unsigned char* allocate(size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= kHugePage) {
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, size) != 0) return nullptr;
        (void)madvise(p, size, MADV_HUGEPAGE);  // only advice: without it, ordinary pages
        return static_cast<unsigned char*>(p);
    }
#endif
    return static_cast<unsigned char*>(std::malloc(size));
}

// One allocation that holds every column of a batch, shared by the Buffer
// objects that export them and freed (or pooled) when the last one goes.
struct Block {
    unsigned char* data;
    size_t capacity;
    std::atomic<size_t> users{1};
};

// Blocks that pyarrow has let go of, kept for the next batches: memory fresh
// from the system costs a page fault and a zeroed page per 4 KiB (more than
// the decoding itself), memory used before costs nothing.  Bounded, so that
// what a process keeps between captures stays small.
constexpr size_t kPooledAtLeast = kHugePage / 2;  // smaller blocks go back to malloc
constexpr size_t kPoolBytes = size_t{64} << 20;
constexpr size_t kPoolBlocks = 8;

// The pool's slots are taken and filled by atomic exchanges, with no lock: a
// lock held by a thread that decodes without the GIL would be held for ever
// in a child forked meanwhile.  Only the thread that took a block out of a
// slot looks at it.
struct Pool {
    std::atomic<Block*> blocks[kPoolBlocks] = {};
    std::atomic<size_t> bytes{0};
};

// Initialised as a constant, when the library is loaded: a static made at its
// first use would be made under a guard that a child forked meanwhile finds
// taken for ever.  Nothing to destroy, so that it serves Buffers that outlive
// every module object.
Pool the_pool;
static_assert(std::is_trivially_destructible_v<Pool>);

Pool& pool() {
    return the_pool;
}

void block_free(Block* b) {
    std::free(b->data);
    delete b;
}

// Puts a block with no users in a free slot, if the pool has room for it.
bool block_pool(Block* b) {
    Pool& p = pool();
    if (p.bytes.fetch_add(b->capacity) + b->capacity <= kPoolBytes)
        for (std::atomic<Block*>& slot : p.blocks) {
            Block* empty = nullptr;
            if (slot.compare_exchange_strong(empty, b)) return true;
        }
    p.bytes.fetch_sub(b->capacity);
    return false;
}

// A block of at least `size` bytes for one user: a pooled one that fits
// (not more than four times too large), or a new one.
Block* block_acquire(size_t size) {
    if (size >= kPooledAtLeast) {
        Pool& p = pool();
        for (std::atomic<Block*>& slot : p.blocks) {
            Block* b = slot.exchange(nullptr);
            if (!b) continue;
            if (b->capacity >= size && b->capacity / 4 <= size) {
                p.bytes.fetch_sub(b->capacity);
                b->users.store(1);
                return b;
            }
            // Not one for this batch: back where it was, or (that slot filled meanwhile) wherever it fits.
            Block* empty = nullptr;
            if (!slot.compare_exchange_strong(empty, b)) {
                p.bytes.fetch_sub(b->capacity);
                if (!block_pool(b)) block_free(b);
            }
        }
        // A whole number of huge pages, with room for a slightly larger batch next time.
        size = checked_add(checked_add(size, size / 8), kHugePage - 1) & ~(kHugePage - 1);
    }
    unsigned char* data = allocate(size ? size : 1);
    if (!data) throw std::bad_alloc();
    Block* b = new (std::nothrow) Block{data, size, {1}};
    if (!b) {
        std::free(data);
        throw std::bad_alloc();
    }
    return b;
}

void block_release(Block* b) {
    if (!b || b->users.fetch_sub(1) != 1) return;
    if (b->capacity >= kPooledAtLeast && block_pool(b)) return;
    block_free(b);
}

// One column's bytes, inside the batch's Block; the Builder lays them out.
struct Bytes {
    unsigned char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    // After the Builder's reserve: no check.
    template <typename T>
    void put(T value) {
        std::memcpy(data + size, &value, sizeof value);
        size += sizeof value;
    }
    void put_bytes(const unsigned char* p, size_t n) {
        if (n) std::memcpy(data + size, p, n);
        size += n;
    }
};

// The index of the lowest set bit of a word (not 0).
inline unsigned lowest_bit(uint64_t word) {
#if defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctzll(word));
#else
    unsigned n = 0;
    for (; !(word & 1); word >>= 1) ++n;
    return n;
#endif
}

// What a row's validity bitmaps say of it, one bit per bitmap: values after
// packet_len (not a header-only frame), cnt (a ranging payload), raw (a raw one);
// the bits' numbers and the bytes of the kinds of row.
constexpr unsigned kDecodedBit = 0, kRangingBit = 1, kRawBit = 2;
constexpr unsigned char kDecoded = 1 << kDecodedBit, kRanging = 1 << kRangingBit, kRaw = 1 << kRawBit;

// Bit j of the result is bit `bit` of byte j of the 8 bytes at p.
unsigned pack_eight(const unsigned char* p, unsigned bit) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // The multiplication moves bit 8j to bit 56 + j, with nothing carried into those 8 bits.
    return static_cast<unsigned>((((word >> bit) & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
#else
    unsigned packed = 0;
    for (unsigned j = 0; j < 8; ++j) packed |= ((static_cast<unsigned>(p[j]) >> bit) & 1u) << j;
    return packed;
#endif
}

// An Arrow validity bitmap: bit i (least significant first) set when row i
// holds a value.  Bits gather in a word that is stored whole every 64 rows.
struct Bits {
    Bytes bytes;  // the whole words stored so far
    uint64_t word = 0;
    size_t count = 0;
    bool any_null = false;
    bool finished = false;  // no row follows: the bitmap is cut to its rows

    // Bytes to reserve for `rows` more (at most kMostRows): every word they finish or start.
    size_t more_bytes(size_t rows) const noexcept { return 8 * ((count % 64 + rows + 63) / 64); }
    // The n (at most 8) low bits of `bits`, for the next n rows.
    void put(unsigned bits, unsigned n) {
        const unsigned shift = count % 64;
        word |= uint64_t{bits} << shift;
        any_null = any_null || bits != (1u << n) - 1;
        count += n;
        if (shift + n >= 64) {
            bytes.put<uint64_t>(word);
            word = uint64_t{bits} >> (64 - shift);  // shift is 56 or more here: what did not fit
        }
    }
    // For each of n rows, the bit `bit` of its byte in kinds.
    void put_kinds(const unsigned char* kinds, size_t n, unsigned bit) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) put(pack_eight(kinds + i, bit), 8);
        for (; i < n; ++i) put((static_cast<unsigned>(kinds[i]) >> bit) & 1u, 1);
    }
    // The bitmap as Arrow reads it: the last word stored, cut to the rows'
    // bytes.  Columns that share the bitmap each ask for it.
    void finish() {
        if (finished) return;
        finished = true;
        if (count % 64) bytes.put<uint64_t>(word);
        bytes.size = (count + 7) / 8;
    }
};

// What one reserve may ask for, in rows, reports or bytes: no size computed from it overflows.
constexpr size_t kMostRows = SIZE_MAX / 16;

// A frame's reports at once: up to this many, written whole whatever the
// count (the report columns have room for them past their rows), with the
// reports' bytes read as if the frame held all of them.
constexpr size_t kReportsAtOnce = 8;
// A raw payload of at most this many bytes is copied as a fixed run of
// stores, whatever its length (raw_data has room for them past its bytes).
constexpr size_t kRawAtOnce = 32;

// Arrow's binary and string offsets are 32-bit: a batch ends before its data would pass them.
constexpr size_t kMaxOffset = 0x7FFFFFFF;
// Rows a batch holds at most, whatever was asked: the frame types' offsets,
// 2(r + 1) for row r and written four at a time past the last row, stay
// within int32_t.
constexpr size_t kMaxBatchRows = kMaxOffset / 2 - 8;

// A problem as the kernel records it; zrdump.columns gives it zrdump's kind and words.
//   short: a magic whose packet_len cannot hold the frame header (a bad frame of its header alone)
//   length: a hex line whose packet_len is not its length (decoded all the same)
//   frame: a whole frame, listed only by frames(), which frames without decoding
enum class Kind { garbage, cut, bad, short_header, length, frame };

struct Problem {
    uint64_t position;
    Kind kind;
    uint64_t size;
    long packet_len;                  // a cut frame's, -1 when its frame header is incomplete
    bool at_end;                      // a cut frame: cut by the end of the input, not by the next magic
    std::vector<unsigned char> data;  // a bad frame's bytes
};

// What one decoding call did.
struct Progress {
    size_t consumed = 0;
    bool stopped = false;  // reached its limit, or the batch is full
};

bool magic_at(const unsigned char* p) {
    return std::memcmp(p, L::kMagic, L::kMagicLength) == 0;
}

constexpr size_t kNotFound = SIZE_MAX;

// Whether the bytes before `end` (three of them at least) end with the start of a magic.
bool opens_magic(const unsigned char* end) {
    for (size_t k = 1; k < L::kMagicLength; ++k)
        if (std::memcmp(end - k, L::kMagic, k) == 0) return true;
    return false;
}

enum class Tells { no, yes, not_yet };

// Whether a frame may start at `at`: a magic starts there, or the input ends
// there (or inside a magic that starts there); not_yet while the bytes that
// tell have not all come.
Tells followed_at(const unsigned char* buf, size_t size, bool eof, size_t at) {
    if (at > size) return eof ? Tells::no : Tells::not_yet;
    const size_t have = size - at;
    if (have >= L::kMagicLength) return magic_at(buf + at) ? Tells::yes : Tells::no;
    if (std::memcmp(buf + at, L::kMagic, have) != 0) return Tells::no;
    return eof ? Tells::yes : Tells::not_yet;
}

// Whether the magic at `inner`, inside the frame that should end at `end`,
// cuts that frame as the next one's start.  It does unless the frame's own
// packet_len ends where a frame may start and the frame that the magic would
// open does not: then the magic is part of the frame's bytes.  A raw payload
// may hold "@ZR@", or end in "@ZR" just before the next frame.
Tells magic_inside(const unsigned char* buf, size_t size, bool eof, size_t end, size_t inner) {
    const Tells own = followed_at(buf, size, eof, end);
    if (own != Tells::yes) return own == Tells::no ? Tells::yes : Tells::not_yet;
    const size_t header = L::kFrameHeader.width;
    if (size - inner < header) return eof ? Tells::no : Tells::not_yet;
    const size_t length = static_cast<size_t>(L::little_endian(buf + inner + L::kPacketLen.offset, 2));
    if (length < header) return Tells::no;
    return followed_at(buf, size, eof, inner + length);
}

// Where the first magic that lies wholly in [from, to) starts, or kNotFound.
size_t find_magic(const unsigned char* buf, size_t from, size_t to) {
    if (to < L::kMagicLength || from > to - L::kMagicLength) return kNotFound;
    const size_t last = to - L::kMagicLength;  // the last place a magic can start
    size_t i = from;
    while (i <= last) {
        const void* at = std::memchr(buf + i, L::kMagic[0], last - i + 1);
        if (!at) return kNotFound;
        i = static_cast<size_t>(static_cast<const unsigned char*>(at) - buf);
        if (magic_at(buf + i)) return i;
        ++i;
    }
    return kNotFound;
}

// What a DW packet's bytes say of its rows: its message type and report
// count, each read once, since the owner of a writable buffer may change them
// while the kernel decodes without the GIL; and whether its n bytes hold every
// section that zr_packets reads, its reports included (what zrdump checks
// before it trusts a decoded packet).  The count is read only where it lies
// within the n bytes.
struct Shape {
    bool decodes;
    unsigned char type, count;
};

Shape shape_of(const unsigned char* p, size_t n) {
    if (n < L::kFixedLength) return {false, 0, 0};
    const unsigned char type = p[L::kMessageType.offset];
    if (type != L::kMessageTypeRanging) return {true, type, 0};
    const size_t payload = n - L::kFixedLength;
    if (payload < L::kRangingHeaderLength) return {false, type, 0};
    const unsigned char count = p[L::kReportCount.offset];
    return {payload >= L::kRangingHeaderLength + L::kReportLength * count, type, count};
}

bool frame_type_is(const unsigned char* p, unsigned char first, unsigned char second) {
    // Both bytes in one load: the little-endian value of the two.
    return L::little_endian_as<uint16_t>(p + L::kFrameType.offset) == (unsigned{second} << 8 | first);
}

class Builder {
public:
    Builder(size_t packets_per_batch, bool decode)
        : per_batch_(packets_per_batch < kMaxBatchRows ? packets_per_batch : kMaxBatchRows), decode_(decode) {}
    ~Builder() { block_release(arena_); }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // Frames buf (stream offset `base` at buf[0]) up to where more input is
    // needed, or to `limit` (no item starts there or later), or until the
    // batch is full.  At the end of the input (eof) everything is taken.
    Progress feed_binary(const unsigned char* buf, size_t size, uint64_t base, bool eof, size_t limit);

    // Parses hex lines from buf, the first being line `line`; stops before a
    // line that only Python's parser can read (odd_line_ is then set).
    Progress feed_hex(const unsigned char* buf, size_t size, bool eof);

    // Frames buf as feed_binary does without decoding, and lists every item
    // (frame, garbage, cut or short frame) in problems_, in stream order.
    Progress list_frames(const unsigned char* buf, size_t size, uint64_t base, bool eof);

    // Frames buf as feed_binary does without decoding, frames in a row
    // listed and looked over as the decoding lists them, and appends to
    // `starts` where the first item (frame, garbage or cut frame) at or after
    // `want` starts; `want` then moves to the next multiple of `blocksize`
    // past it (UINT64_MAX past the last).  Never stopped: consumed as far as
    // the bytes tell.
    Progress find_starts(const unsigned char* buf, size_t size, uint64_t base, bool eof, uint64_t& want,
                         uint64_t blocksize, std::vector<uint64_t>& starts);

    // One packet of a hex line, checked and decoded as zrdump decodes it.
    void add_hex_packet(const unsigned char* p, size_t n, uint64_t line);

    size_t packets() const { return position_.size / sizeof(uint64_t); }
    bool decoding() const { return decode_; }
    // Whether the batch is full, the frames listed counted: its rows, or the
    // bytes of its raw payloads or its reports' frame types for Arrow's offsets.
    bool full() const {
        return decode_ &&
               (packets() + counts_.rows >= per_batch_ || raw_data_.size + counts_.raw > kMaxOffset / 2 ||
                r_frame_type_data_.size + 2 * counts_.reports > kMaxOffset / 2);
    }

    int64_t garbage_from = -1;  // stream offset where the garbage being skipped began, -1 for none
    uint64_t line = 1;          // number of the next hex line
    bool odd_line = false;
    bool busy = false;
    std::vector<unsigned char> scratch_;  // a hex line's bytes

    // Packets.
    Bytes position_, frame_type_offsets_, frame_type_data_, packet_len_;
    Bytes sub_header_[L::kSubHeader.width];
    Bytes src_addr_, message_type_, fcs_, cnt_, raw_offsets_, raw_data_;
    Bits decoded_, ranging_, raw_;
    // Reports.
    Bytes r_position_, r_frame_type_offsets_, r_frame_type_data_, r_packet_len_, r_src_addr_, r_message_type_;
    Bytes r_index_, r_flags_, r_addr_, r_ts_, r_dist_;
    std::vector<Problem> problems_;
    Block* arena_ = nullptr;  // the batch's columns, null until its first reserve

    // The batch is handed over: its columns now belong to the Buffers made of them.
    void start_batch() noexcept;

private:
    struct Counts;
    void reserve_rows(size_t rows, size_t reports, size_t raw_bytes, const Counts* expected = nullptr);
    static constexpr size_t kColumns = 34;
    // A frame to decode once its columns are allocated.
    // The frame's message type and report count are kept as listed: the rows
    // and the room reserved for them follow these, not the bytes, which a
    // writable buffer's owner could change before the frame is decoded.
    struct Deferred {
        uint64_t position;    // its row's: stream offset or line number
        size_t offset;        // of its bytes in the buffer being decoded
        size_t size;          // of a whole frame, 0 for one taken with its frame header only
        unsigned char type;   // its message type (0 for a frame header only)
        unsigned char count;  // its reports (0 but for a ranging message)
    };
    // buf holds `readable` bytes: what a tile may read past its frames.
    void write_rows(const unsigned char* buf, size_t readable, const Deferred* rows, size_t count);
    // Returns how many of the rows are ranging frames, listed in `ranging`.
    size_t write_packets(const unsigned char* buf, size_t readable, const Deferred* rows, size_t count,
                         unsigned char* kinds, unsigned short* ranging);
    static void write_sub_headers(const unsigned char* buf, const Deferred* rows, size_t count,
                                  unsigned char* const* columns);
    void write_reports(const unsigned char* buf, size_t readable, const Deferred* rows,
                       const unsigned short* ranging, size_t frames);
    void hex_packet(const unsigned char* p, size_t offset, size_t n, uint64_t position);

    // The frames of one feed, listed and counted while it is framed, and
    // decoded a tile at a time while their bytes are still in the cache.  A
    // feed that fails leaves the Builder as it found it: the rows it decoded,
    // the problems it listed, its garbage run and its line are taken back.
    class Listed {
    public:
        // `more`: the bytes of input expected after this feed's (another feed
        // like it where the input goes on), for the room the batch will take.
        Listed(Builder& b, uint64_t base, size_t more);
        ~Listed();
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;
        // Decodes the frames listed so far, their bytes in buf (`readable`
        // bytes long), with `consumed` of the feed's `size` bytes framed (what
        // the rest of the feed is expected to hold).
        void flush(const unsigned char* buf, size_t readable, size_t consumed, size_t size);
        // Decodes the rest: the feed is done.
        void decode(const unsigned char* buf, size_t readable, size_t size) {
            flush(buf, readable, size, size);
            done_ = true;
        }

    private:
        Builder& b_;
        size_t more_;
        size_t problems_;
        int64_t garbage_from_;
        uint64_t line_;
        bool had_batch_;  // the batch had columns before the feed
        size_t sizes_[kColumns];
        Bits bits_[3];
        size_t tile_start_ = 0;  // of the input bytes framed into the frames listed
        bool done_ = false;
    };
    // Frames listed before they are decoded: more in a feed's first tile,
    // which tells how much room the rest of the feed will take.
    static constexpr size_t kFirstTileRows = 4096, kTileRows = 256;
    size_t tile_rows_ = kFirstTileRows;
    Listed* listed_ = nullptr;  // the feed's list, while it frames
    // A column and the bytes that it must have room for.
    struct Growth {
        Bytes* bytes;
        size_t extra;
    };
    // Every column with what `rows` packets, `reports` reports and `raw_bytes` need (each at most kMostRows).
    using Growths = std::array<Growth, kColumns>;
    Growths growth_of(size_t rows, size_t reports, size_t raw_bytes, bool first) noexcept;
    void relayout(const Growths& growth, bool first);
    // A frame of the feed being framed, listed and counted.
    // n is 0 for a frame taken with its frame header only.
    void defer(uint64_t position, size_t offset, size_t n, const Shape& shape) {
        const unsigned char type = n ? shape.type : 0, count = n ? shape.count : 0;
        const size_t raw_bytes = n && type != L::kMessageTypeRanging ? n - L::kFixedLength : 0;
        if (listed_count_ == kFirstTileRows)
            throw TooLarge{};  // never: a full tile is decoded before the next frame
        deferred_[listed_count_++] = {position, offset, n, type, count};
        ++counts_.rows;
        counts_.reports += count;
        counts_.raw += raw_bytes;
    }
    // Takes the frames listed from `keep` on off the list.
    void unlist(size_t keep) {
        for (size_t i = keep; i < listed_count_; ++i) {
            const Deferred& row = deferred_[i];
            --counts_.rows;
            counts_.reports -= row.count;
            counts_.raw -= row.size && row.type != L::kMessageTypeRanging ? row.size - L::kFixedLength : 0;
        }
        listed_count_ = keep;
    }
    void unlist_all() {
        listed_count_ = 0;
        counts_ = Counts{};
    }
    uint64_t feed_base_ = 0;              // stream offset of the feed's first byte
    size_t look_every_ = kFirstTileRows;  // frames listed in a row before they are looked over
    // Of the frames listed from `first` on, frames in a row of buf (stream
    // offset `base` at buf[0]) ending at `to`, each a DW or HB frame: the
    // first with a magic inside (from its fifth byte on, wholly before its
    // end + 3), which the list is cut back to; where it starts, or kNotFound.
    size_t cut_at_magic_inside(const unsigned char* buf, size_t size, uint64_t base, size_t first, size_t to);
    Progress frame_binary(const unsigned char* buf, size_t size, uint64_t base, bool eof, size_t limit);
    void bad(uint64_t position, const unsigned char* frame, size_t n);
    void flush_garbage(uint64_t upto) {
        if (garbage_from < 0) return;
        const auto from = static_cast<uint64_t>(garbage_from);
        if (recording()) problems_.push_back({from, Kind::garbage, upto - from, -1, false, {}});
        garbage_from = -1;
    }
    void frame(uint64_t position, const unsigned char* p, size_t n);
    // A whole frame of the feed being framed: listed to decode, or bad.
    void decode_frame(uint64_t position, const unsigned char* p, size_t n) {
        const auto offset = static_cast<size_t>(position - feed_base_);
        if (frame_type_is(p, 'H', 'B')) {
            defer(position, offset, 0, {});
            return;
        }
        if (frame_type_is(p, 'D', 'W')) {
            const Shape shape = shape_of(p, n);
            if (shape.decodes) {
                defer(position, offset, n, shape);
                return;
            }
        }
        bad(position, p, n);
    }
    bool recording() const { return decode_ || listing_; }
    // How many frames may be listed in a row, from the run's first at `run`,
    // before the tile is full, the run is due to be looked over, or the batch
    // could be full (each frame adds a row, at most 65535 bytes of raw payload
    // or 255 reports): the list's length at which those are asked again, one
    // more than now at least.
    size_t next_check(size_t run) const {
        size_t at = tile_rows_ < run + look_every_ ? tile_rows_ : run + look_every_;
        const size_t taken = packets() + counts_.rows;
        size_t room = per_batch_ > taken ? per_batch_ - taken : 0;
        const auto within = [&room](size_t used, size_t most, size_t per_frame) {
            const size_t frames = used <= most ? (most - used) / per_frame + 1 : 0;
            room = frames < room ? frames : room;
        };
        within(raw_data_.size + counts_.raw, kMaxOffset / 2, 0xFFFF);
        within(r_frame_type_data_.size + 2 * counts_.reports, kMaxOffset / 2, 2 * size_t{0xFF});
        if (room < at - (at < listed_count_ ? at : listed_count_)) at = listed_count_ + room;
        return at > listed_count_ ? at : listed_count_ + 1;
    }

    // What the frames listed add: rows, reports, bytes of raw payloads.
    struct Counts {
        size_t rows = 0, reports = 0, raw = 0;
    };
    Counts counts_;
    std::array<Deferred, kFirstTileRows> deferred_;  // the first listed_count_ of them
    size_t listed_count_ = 0;
    bool listing_ = false;  // within list_frames
    bool finding_ = false;  // within find_starts: frames in a row listed, never decoded
    size_t per_batch_;
    bool decode_;
};

Builder::Growths Builder::growth_of(size_t rows, size_t reports, size_t raw_bytes, bool first) noexcept {
    const size_t offsets = (rows + (first ? 1 : 0)) * 4;
    // The report columns' room past their rows, where a frame's reports written at once may land.
    const size_t with_slack = reports + kReportsAtOnce;
    static_assert(L::kSubHeader.width == 10, "one entry below per sub-header byte");
    return {{
        {&position_, 8 * rows},
        {&frame_type_offsets_, offsets},
        {&frame_type_data_, 2 * rows},
        {&packet_len_, 2 * rows},
        {&sub_header_[0], rows},
        {&sub_header_[1], rows},
        {&sub_header_[2], rows},
        {&sub_header_[3], rows},
        {&sub_header_[4], rows},
        {&sub_header_[5], rows},
        {&sub_header_[6], rows},
        {&sub_header_[7], rows},
        {&sub_header_[8], rows},
        {&sub_header_[9], rows},
        {&src_addr_, 2 * rows},
        {&message_type_, rows},
        {&fcs_, 2 * rows},
        {&cnt_, rows},
        {&raw_offsets_, offsets},
        {&raw_data_, raw_bytes + kRawAtOnce},
        {&decoded_.bytes, decoded_.more_bytes(rows)},
        {&ranging_.bytes, ranging_.more_bytes(rows)},
        {&raw_.bytes, raw_.more_bytes(rows)},
        {&r_position_, 8 * with_slack},
        {&r_frame_type_offsets_, reports ? (reports + 1) * 4 : 0},
        {&r_frame_type_data_, 2 * with_slack},
        {&r_packet_len_, 2 * with_slack},
        {&r_src_addr_, 2 * with_slack},
        {&r_message_type_, with_slack},
        {&r_index_, with_slack},
        {&r_flags_, with_slack},
        {&r_addr_, 2 * with_slack},
        {&r_ts_, 8 * with_slack},
        {&r_dist_, 2 * with_slack},
    }};
}

// Room for `rows` more packets, `reports` reports and `raw_bytes` bytes of
// raw payloads; where they do not fit, the columns are laid out anew with
// room for what is `expected` (at least as much).
void Builder::reserve_rows(size_t rows, size_t reports, size_t raw_bytes, const Counts* expected) {
    if (rows > kMostRows || reports > kMostRows || raw_bytes > kMostRows) throw TooLarge{};
    const bool first = arena_ == nullptr;  // a new batch: offsets start with their 0
    const Growths growth = growth_of(rows, reports, raw_bytes, first);
    bool fits = true;
    for (const Growth& g : growth) fits = fits && g.extra <= g.bytes->capacity - g.bytes->size;
    if (!fits)
        relayout(expected ? growth_of(expected->rows, expected->reports, expected->raw, first) : growth, first);
    if (first) {
        frame_type_offsets_.put<int32_t>(0);
        raw_offsets_.put<int32_t>(0);
    }
}

void Builder::start_batch() noexcept {
    for (const Growth& g : growth_of(0, 0, 0, false)) *g.bytes = Bytes{};
    decoded_ = Bits{};
    ranging_ = Bits{};
    raw_ = Bits{};
    block_release(arena_);
    arena_ = nullptr;
}

Builder::Listed::Listed(Builder& b, uint64_t base, size_t more)
    : b_(b),
      more_(more),
      problems_(b.problems_.size()),
      garbage_from_(b.garbage_from),
      line_(b.line),
      had_batch_(b.arena_ != nullptr),
      bits_{b.decoded_, b.ranging_, b.raw_} {
    const Growths columns = b_.growth_of(0, 0, 0, false);
    for (size_t i = 0; i < kColumns; ++i) sizes_[i] = columns[i].bytes->size;
    b_.counts_ = Counts{};
    b_.listed_count_ = 0;
    b_.feed_base_ = base;
    b_.listed_ = this;
    b_.tile_rows_ = kFirstTileRows;
}

Builder::Listed::~Listed() {
    b_.listed_ = nullptr;
    b_.counts_ = Counts{};
    b_.listed_count_ = 0;
    if (done_) return;
    b_.problems_.erase(b_.problems_.begin() + static_cast<std::ptrdiff_t>(problems_), b_.problems_.end());
    b_.garbage_from = garbage_from_;
    b_.line = line_;
    if (!had_batch_) {
        b_.start_batch();
        return;
    }
    const Growths columns = b_.growth_of(0, 0, 0, false);
    for (size_t i = 0; i < kColumns; ++i) columns[i].bytes->size = sizes_[i];
    Bits* bits[] = {&b_.decoded_, &b_.ranging_, &b_.raw_};
    for (size_t i = 0; i < 3; ++i) {
        bits[i]->word = bits_[i].word;
        bits[i]->count = bits_[i].count;
        bits[i]->any_null = bits_[i].any_null;
        bits[i]->bytes.size = bits_[i].bytes.size;
    }
}

void Builder::Listed::flush(const unsigned char* buf, size_t readable, size_t consumed, size_t size) {
    const Counts listed = b_.counts_;
    if (listed.rows) {
        if (listed.reports > kMaxOffset / 2) throw TooLarge{};
        // Where the columns must grow, room for the rest of the input if it is
        // like what was framed since the last tile (a quarter more), within
        // what the batch takes and what the input's bytes can hold.
        Counts expected = listed;
        const size_t framed = consumed - tile_start_;
        const size_t left = size - consumed < SIZE_MAX - more_ ? size - consumed + more_ : SIZE_MAX;
        if (framed && left) {
            const size_t taken = b_.packets() + listed.rows;
            const size_t room = b_.per_batch_ > taken ? b_.per_batch_ - taken : 0;
            const size_t fit = left / L::kFrameHeader.width + 1;  // a frame has its header at least
            constexpr double kMargin = 1.25;  // for frames of other sizes, payloads, report counts
            const double rows = kMargin * static_cast<double>(left) / static_cast<double>(framed) *
                                static_cast<double>(listed.rows);
            auto at_most = [](double guess, size_t most) {
                const size_t cap = most < kMostRows / 2 ? most : kMostRows / 2;
                return guess < static_cast<double>(cap) ? static_cast<size_t>(guess) : cap;
            };
            const size_t more = at_most(rows, room < fit ? room : fit);
            const double scale = kMargin * static_cast<double>(more) / static_cast<double>(listed.rows);
            expected.rows += more;
            expected.reports += at_most(scale * static_cast<double>(listed.reports), left / L::kReportLength);
            expected.raw += at_most(scale * static_cast<double>(listed.raw), left);
        }
        b_.reserve_rows(listed.rows, listed.reports, listed.raw, &expected);
        b_.write_rows(buf, readable, b_.deferred_.data(), b_.listed_count_);
    }
    b_.counts_ = Counts{};
    b_.listed_count_ = 0;
    b_.tile_rows_ = kTileRows;
    tile_start_ = consumed;
}

// Lays every column out anew in one Block, each with room for its growth:
// exactly that on a batch's first reserve (what a feed's first tile
// foretells), and at least twice what it holds on a later one, so that a batch
// fed line by line or chunk by chunk is copied a bounded number of times.
void Builder::relayout(const Growths& growth, bool first) {
    constexpr size_t kAlign = 64;  // every column starts on a cache line, as Arrow allocates them
    size_t total = 0;
    size_t capacity[kColumns];
    for (size_t i = 0; i < kColumns; ++i) {
        const Bytes& b = *growth[i].bytes;
        size_t want = checked_add(b.size, growth[i].extra);
        if (!first) {
            // Every column doubles at once, so that the copies stay few.
            want = want > b.capacity ? want : b.capacity;
            const size_t doubled = checked_add(b.size, b.size);
            want = want > doubled ? want : doubled;
        }
        // Columns of the same width are written in step: were they a power of
        // two apart (as batches of 65536 rows make them), their stores would
        // all fall in the same sets of the cache.  Five cache lines more each
        // sets their starts apart.
        constexpr size_t kStagger = 5 * kAlign;
        capacity[i] = checked_add(checked_add(want, kAlign - 1) & ~(kAlign - 1), kStagger);
        total = checked_add(total, capacity[i]);
    }
    Block* block = block_acquire(total);
    unsigned char* at = block->data;
    for (size_t i = 0; i < kColumns; ++i) {
        Bytes& b = *growth[i].bytes;
        if (b.size) std::memcpy(at, b.data, b.size);
        b.data = at;
        b.capacity = capacity[i];
        at += capacity[i];
    }
    block_release(arena_);
    arena_ = block;
}

// The end of a column's bytes, where the next rows go.
unsigned char* end_of(Bytes& b) {
    return b.data + b.size;
}

template <typename T>
void store(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// What a frame taken with its frame header only reads as past that header:
// zeros, where its row has no values.
constexpr unsigned char kNoFrame[64] = {};

#if defined(__SSE2__)
// Ten-byte rows, eight of them (sixteen bytes loaded a row, the first ten
// kept), turned into ten columns of eight bytes: pairs[k] holds column 2k in
// its low half and column 2k + 1 in its high half.
void ten_columns_of_eight(const __m128i* r, __m128i* pairs) {
    // Bytes of rows side by side: pairs, then fours, then eights of one column.
    const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpackhi_epi8(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi8(r[2], r[3]), t3 = _mm_unpackhi_epi8(r[2], r[3]);
    const __m128i t4 = _mm_unpacklo_epi8(r[4], r[5]), t5 = _mm_unpackhi_epi8(r[4], r[5]);
    const __m128i t6 = _mm_unpacklo_epi8(r[6], r[7]), t7 = _mm_unpackhi_epi8(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t2), u1 = _mm_unpackhi_epi16(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi16(t1, t3);
    const __m128i v0 = _mm_unpacklo_epi16(t4, t6), v1 = _mm_unpackhi_epi16(t4, t6);
    const __m128i v2 = _mm_unpacklo_epi16(t5, t7);
    pairs[0] = _mm_unpacklo_epi32(u0, v0);
    pairs[1] = _mm_unpackhi_epi32(u0, v0);
    pairs[2] = _mm_unpacklo_epi32(u1, v1);
    pairs[3] = _mm_unpackhi_epi32(u1, v1);
    pairs[4] = _mm_unpacklo_epi32(u2, v2);
}

// The high half of a pair of columns, as the low half.
inline __m128i high_column(__m128i pair) {
    return _mm_unpackhi_epi64(pair, pair);
}
#endif

// The sub-header bytes of `count` rows into their ten columns at `columns`:
// eight rows at a time turned from rows of bytes into columns (SSE2).
void Builder::write_sub_headers(const unsigned char* buf, const Deferred* rows, size_t count,
                                unsigned char* const* columns) {
    constexpr size_t kWidth = L::kSubHeader.width;
    auto source = [&](size_t i) { return rows[i].size ? buf + rows[i].offset + L::kSubHeader.offset : kNoFrame; };
    size_t i = 0;
#if defined(__SSE2__)
    static_assert(kWidth == 10 && sizeof kNoFrame >= 16, "sixteen bytes read a row, ten kept");
    // A decoded frame holds 16 bytes from its sub-header on (it is 39 bytes at least).
    static_assert(L::kSubHeader.offset + 16 <= L::kFixedLength);
    for (; i + 8 <= count; i += 8) {
        __m128i r[8];
        for (size_t k = 0; k < 8; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source(i + k)));
        __m128i pairs[5];
        ten_columns_of_eight(r, pairs);
        for (size_t k = 0; k < 5; ++k) {  // columns 2k and 2k + 1
            _mm_storel_epi64(reinterpret_cast<__m128i*>(columns[2 * k] + i), pairs[k]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(columns[2 * k + 1] + i), high_column(pairs[k]));
        }
    }
#endif
    for (; i < count; ++i) {
        const unsigned char* p = source(i);
        for (size_t k = 0; k < kWidth; ++k) columns[k][i] = p[k];
    }
}

// Writes the packet columns of `count` frames (rows[i].size 0: taken with its
// frame header only) after the Builder's reserve, and their validity bits to
// kinds, with no branch on a row's kind, and lists its ranging rows; buf
// holds `readable` bytes.
size_t Builder::write_packets(const unsigned char* buf, size_t readable, const Deferred* rows, size_t count,
                              unsigned char* kinds, unsigned short* ranging) {
    unsigned char* const position = end_of(position_);
    unsigned char* const frame_type = end_of(frame_type_data_);
    unsigned char* const packet_len = end_of(packet_len_);
    unsigned char* sub_header[L::kSubHeader.width];
    for (size_t k = 0; k < L::kSubHeader.width; ++k) sub_header[k] = end_of(sub_header_[k]);
    write_sub_headers(buf, rows, count, sub_header);
    unsigned char* const src_addr = end_of(src_addr_);
    unsigned char* const message_type = end_of(message_type_);
    unsigned char* const fcs = end_of(fcs_);
    unsigned char* const cnt = end_of(cnt_);
    unsigned char* const raw_offsets = end_of(raw_offsets_);
    unsigned char* const raw_data = raw_data_.data;
    size_t raw_size = raw_data_.size;
    size_t frames = 0;
    // Three passes over the tile's rows, each with few columns to keep in
    // registers: what the list holds, what the frame header, UWB header and
    // footer hold, then the raw payloads and the rows' kinds.
    for (size_t i = 0; i < count; ++i) {
        const Deferred& row = rows[i];
        store<uint64_t>(position + 8 * i, row.position);
        message_type[i] = row.type;  // 0 for a frame header only, as its count
        cnt[i] = row.count;
    }
    for (size_t i = 0; i < count; ++i) {
        const Deferred& row = rows[i];
        const unsigned char* p = buf + row.offset;
        const size_t n = row.size;
        const bool whole = n != 0;
        const unsigned char* body = whole ? p : kNoFrame;
        const unsigned char* footer = whole ? p + n - L::kFooterLength : kNoFrame;
        std::memcpy(frame_type + 2 * i, p + L::kFrameType.offset, 2);
        store<uint16_t>(packet_len + 2 * i, L::little_endian_as<uint16_t>(p + L::kPacketLen.offset));
        store<uint16_t>(src_addr + 2 * i, L::little_endian_as<uint16_t>(body + L::kSrcAddr.offset));
        store<uint16_t>(fcs + 2 * i, L::little_endian_as<uint16_t>(footer));
    }
    for (size_t i = 0; i < count; ++i) {
        const Deferred& row = rows[i];
        const unsigned char* p = buf + row.offset;
        const size_t n = row.size;
        const bool whole = n != 0;
        const bool is_ranging = row.type == L::kMessageTypeRanging;
        const bool raw = whole && !is_ranging;
        const size_t raw_bytes = raw ? n - L::kFixedLength : 0;
        const unsigned char* payload = p + L::kPayloadStart;
        if (raw_bytes <= kRawAtOnce && readable - row.offset >= L::kPayloadStart + kRawAtOnce) {
            std::memcpy(raw_data + raw_size, payload, 16);
            std::memcpy(raw_data + raw_size + 16, payload + 16, 16);
        } else {
            std::memcpy(raw_data + raw_size, payload, raw_bytes);
        }
        raw_size += raw_bytes;
        store<int32_t>(raw_offsets + 4 * i, static_cast<int32_t>(raw_size));
        kinds[i] = static_cast<unsigned char>(unsigned{whole} << kDecodedBit | unsigned{is_ranging} << kRangingBit |
                                              unsigned{raw} << kRawBit);
        ranging[frames] = static_cast<unsigned short>(i);  // kept where the row is one
        frames += is_ranging;
    }
    const struct {
        Bytes& bytes;
        size_t width;
    } written[] = {{position_, 8}, {frame_type_data_, 2}, {packet_len_, 2},
                   {src_addr_, 2}, {message_type_, 1},    {fcs_, 2},
                   {cnt_, 1},      {raw_offsets_, 4}};
    for (const auto& w : written) w.bytes.size += count * w.width;
    for (Bytes& b : sub_header_) b.size += count;
    raw_data_.size = raw_size;
    return frames;
}

// The reports written eight at once, by vector stores whose lanes hold the
// report index and flags in memory order: GCC or Clang on a little-endian target.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define ZR_REPORTS_AT_ONCE 1
#else
#define ZR_REPORTS_AT_ONCE 0
#endif

#if ZR_REPORTS_AT_ONCE
// Sixteen bytes as one value, stored at once (SSE2 on x86-64, what the target has elsewhere).
typedef uint64_t Wide64 __attribute__((vector_size(16)));
typedef uint16_t Wide16 __attribute__((vector_size(16)));
#endif

// The bytes of a frame that writing its reports at once reads, from its
// first: with SSE2 sixteen from each report's first byte, otherwise eight
// from its ts.
#if defined(__SSE2__)
constexpr size_t kReportsAtOnceReads = L::kReportsStart + (kReportsAtOnce - 1) * L::kReportLength + 16;
#else
constexpr size_t kReportsAtOnceReads =
    L::kReportsStart + (kReportsAtOnce - 1) * L::kReportLength + L::kReportTs.offset + sizeof(uint64_t);
#endif
static_assert(kReportsAtOnceReads >= L::kReportsStart + kReportsAtOnce * L::kReportLength);

// The five bytes of a report's ts at p: eight read, as a report is followed
// by another or by the footer.
uint64_t report_ts(const unsigned char* report) {
    static_assert(L::kReportTs.end() + 3 <= L::kReportLength + L::kFooterLength);
    return L::little_endian_as<uint64_t>(report + L::kReportTs.offset) &
           ((uint64_t{1} << (8 * L::kReportTs.width)) - 1);
}

// Writes the reports of the ranging frames among `count` (after the Builder's
// reserve): a frame of at most kReportsAtOnce reports whose bytes lie far
// enough from the end of buf in a fixed run of stores, with no branch on its
// count; any other one report by report.
void Builder::write_reports(const unsigned char* buf, size_t readable, const Deferred* rows,
                            const unsigned short* ranging, size_t frames) {
    unsigned char* const position = end_of(r_position_);
    unsigned char* const frame_type = end_of(r_frame_type_data_);
    unsigned char* const packet_len = end_of(r_packet_len_);
    unsigned char* const src_addr = end_of(r_src_addr_);
    unsigned char* const message_type = end_of(r_message_type_);
    unsigned char* const index = end_of(r_index_);
    unsigned char* const flags = end_of(r_flags_);
    unsigned char* const addr = end_of(r_addr_);
    unsigned char* const ts = end_of(r_ts_);
    unsigned char* const dist = end_of(r_dist_);
    size_t j = 0;  // reports written
    for (size_t f = 0; f < frames; ++f) {
        const size_t i = ranging[f];
        const unsigned char* p = buf + rows[i].offset;
        const size_t reports = rows[i].count;
        const uint64_t at = rows[i].position;
        const uint16_t length = L::little_endian_as<uint16_t>(p + L::kPacketLen.offset);
        const uint16_t src = L::little_endian_as<uint16_t>(p + L::kSrcAddr.offset);
        const unsigned char* report = p + L::kReportsStart;
#if ZR_REPORTS_AT_ONCE
        if (reports <= kReportsAtOnce && readable - rows[i].offset >= kReportsAtOnceReads) {
            static_assert(kReportsAtOnce == 8, "the stores below write eight reports");
            const Wide64 at2 = {at, at};
            for (size_t k = 0; k < 8; k += 2) std::memcpy(position + 8 * (j + k), &at2, sizeof at2);
            uint16_t type;
            std::memcpy(&type, p + L::kFrameType.offset, 2);
            const Wide16 types = {type, type, type, type, type, type, type, type};
            std::memcpy(frame_type + 2 * j, &types, sizeof types);
            const Wide16 lengths = {length, length, length, length, length, length, length, length};
            std::memcpy(packet_len + 2 * j, &lengths, sizeof lengths);
            const Wide16 sources = {src, src, src, src, src, src, src, src};
            std::memcpy(src_addr + 2 * j, &sources, sizeof sources);
            store<uint64_t>(message_type + j, 0x0101010101010101u * L::kMessageTypeRanging);
            store<uint64_t>(index + j, 0x0706050403020100u);  // little-endian: 0 to 7
#if defined(__SSE2__)
            // The eight reports' bytes turned into columns, one of each byte of a report.
            static_assert(L::kReportLength == 10 && L::kReportFlags.offset == 0 && L::kReportAddr.offset == 1 &&
                              L::kReportTs.offset == 3 && L::kReportTs.width == 5 && L::kReportDist.offset == 8,
                          "the columns below are a report's bytes in this order");
            __m128i r[8];
            for (size_t k = 0; k < 8; ++k)
                r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(report + k * L::kReportLength));
            __m128i pairs[5];
            ten_columns_of_eight(r, pairs);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(flags + j), pairs[0]);
            // Two columns of bytes side by side: a 16-bit little-endian field of each report.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(addr + 2 * j),
                             _mm_unpacklo_epi8(high_column(pairs[0]), pairs[1]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dist + 2 * j),
                             _mm_unpacklo_epi8(pairs[4], high_column(pairs[4])));
            // ts: its five bytes, then three zeros, in each 64-bit lane.
            const __m128i zero = _mm_setzero_si128();
            const __m128i ts01 = _mm_unpacklo_epi8(high_column(pairs[1]), pairs[2]);
            const __m128i ts23 = _mm_unpacklo_epi8(high_column(pairs[2]), pairs[3]);
            const __m128i ts4 = _mm_unpacklo_epi8(high_column(pairs[3]), zero);
            const __m128i low[2] = {_mm_unpacklo_epi16(ts01, ts23), _mm_unpackhi_epi16(ts01, ts23)};
            const __m128i high[2] = {_mm_unpacklo_epi16(ts4, zero), _mm_unpackhi_epi16(ts4, zero)};
            for (size_t h = 0; h < 2; ++h) {  // reports 4h to 4h + 3
                _mm_storeu_si128(reinterpret_cast<__m128i*>(ts + 8 * (j + 4 * h)),
                                 _mm_unpacklo_epi32(low[h], high[h]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(ts + 8 * (j + 4 * h + 2)),
                                 _mm_unpackhi_epi32(low[h], high[h]));
            }
#else
            uint64_t flag_bytes = 0;
            for (size_t k = 0; k < 8; ++k)
                flag_bytes |= uint64_t{report[k * L::kReportLength + L::kReportFlags.offset]} << (8 * k);
            store<uint64_t>(flags + j, flag_bytes);
            auto field16 = [report](size_t k, size_t offset) {
                return L::little_endian_as<uint16_t>(report + k * L::kReportLength + offset);
            };
            const size_t a = L::kReportAddr.offset, d = L::kReportDist.offset;
            const Wide16 addrs = {field16(0, a), field16(1, a), field16(2, a), field16(3, a),
                                  field16(4, a), field16(5, a), field16(6, a), field16(7, a)};
            std::memcpy(addr + 2 * j, &addrs, sizeof addrs);
            const Wide16 dists = {field16(0, d), field16(1, d), field16(2, d), field16(3, d),
                                  field16(4, d), field16(5, d), field16(6, d), field16(7, d)};
            std::memcpy(dist + 2 * j, &dists, sizeof dists);
            for (size_t k = 0; k < 8; k += 2) {
                const Wide64 pair = {report_ts(report + k * L::kReportLength),
                                     report_ts(report + (k + 1) * L::kReportLength)};
                std::memcpy(ts + 8 * (j + k), &pair, sizeof pair);
            }
#endif
            j += reports;
            continue;
        }
#endif
        for (size_t k = 0; k < reports; ++k, ++j, report += L::kReportLength) {
            store<uint64_t>(position + 8 * j, at);
            std::memcpy(frame_type + 2 * j, p + L::kFrameType.offset, 2);
            store<uint16_t>(packet_len + 2 * j, length);
            store<uint16_t>(src_addr + 2 * j, src);
            message_type[j] = L::kMessageTypeRanging;
            index[j] = static_cast<unsigned char>(k);
            flags[j] = report[L::kReportFlags.offset];
            store<uint16_t>(addr + 2 * j, L::little_endian_as<uint16_t>(report + L::kReportAddr.offset));
            store<uint64_t>(ts + 8 * j, report_ts(report));
            store<uint16_t>(dist + 2 * j, L::little_endian_as<uint16_t>(report + L::kReportDist.offset));
        }
    }
    const struct {
        Bytes& bytes;
        size_t width;
    } written[] = {
        {r_position_, 8}, {r_frame_type_data_, 2}, {r_packet_len_, 2}, {r_src_addr_, 2}, {r_message_type_, 1},
        {r_index_, 1},    {r_flags_, 1},           {r_addr_, 2},       {r_ts_, 8},       {r_dist_, 2}};
    for (const auto& w : written) w.bytes.size += j * w.width;
}

// Decodes `count` frames into the columns reserved for them: their packets
// and reports tile by tile, so that a tile's frames are still in the cache
// for its reports, then the offsets that every row has alike.
void Builder::write_rows(const unsigned char* buf, size_t readable, const Deferred* rows, size_t count) {
    constexpr size_t kTile = kTileRows;  // what write_reports lists at most
    unsigned char kinds[kTile];
    unsigned short ranging[kTile];  // the ranging rows of a tile, listed without a branch on each row's kind
    static_assert(kTile <= USHRT_MAX + 1);
    const size_t first_row = packets();
    const size_t first_report = r_position_.size / sizeof(uint64_t);
    for (size_t from = 0; from < count; from += kTile) {
        const size_t tile = count - from < kTile ? count - from : kTile;
        const size_t frames = write_packets(buf, readable, rows + from, tile, kinds, ranging);
        write_reports(buf, readable, rows + from, ranging, frames);
        decoded_.put_kinds(kinds, tile, kDecodedBit);
        ranging_.put_kinds(kinds, tile, kRangingBit);
        raw_.put_kinds(kinds, tile, kRawBit);
    }
    // A frame type is two bytes in every row: its offsets count up by two.
    // At most kMaxBatchRows rows (what full() lets a batch reach) keep them within int32_t.
    auto put_offsets = [](Bytes& offsets, size_t from, size_t to) {
        unsigned char* at = end_of(offsets);
        size_t r = from;
#if defined(__SSE2__)
        // Four at a time: 2(r + 1) to 2(r + 4).
        const auto first = static_cast<int>(2 * (r + 1));
        __m128i four = _mm_setr_epi32(first, first + 2, first + 4, first + 6);
        const __m128i step = _mm_set1_epi32(8);
        for (; r + 4 <= to; r += 4, at += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at), four);
            four = _mm_add_epi32(four, step);
        }
#endif
        for (; r < to; ++r, at += 4) store<int32_t>(at, static_cast<int32_t>(2 * (r + 1)));
        offsets.size += 4 * (to - from);
    };
    put_offsets(frame_type_offsets_, first_row, packets());
    const size_t reports = r_position_.size / sizeof(uint64_t);
    if (reports > first_report) {
        if (r_frame_type_offsets_.size == 0) r_frame_type_offsets_.put<int32_t>(0);
        put_offsets(r_frame_type_offsets_, first_report, reports);
    }
}

// A whole frame of a binary capture: HB frames are taken with their frame header only.
void Builder::frame(uint64_t position, const unsigned char* p, size_t n) {
    if (listing_) {
        problems_.push_back({position, Kind::frame, n, static_cast<long>(n), false, {}});
        return;
    }
    if (decode_) decode_frame(position, p, n);
}

void Builder::bad(uint64_t position, const unsigned char* frame, size_t n) {
    problems_.push_back({position, Kind::bad, n, -1, false, std::vector<unsigned char>(frame, frame + n)});
}

// A hex line's packet (at p, offset `offset` of the buffer being listed): listed to decode, or a problem.
void Builder::hex_packet(const unsigned char* p, size_t offset, size_t n, uint64_t position) {
    const Shape shape = shape_of(p, n);
    if (shape.decodes && magic_at(p) && (frame_type_is(p, 'D', 'W') || frame_type_is(p, 'H', 'B'))) {
        defer(position, offset, n, shape);
        const auto packet_len = static_cast<long>(L::little_endian(p + L::kPacketLen.offset, 2));
        if (static_cast<size_t>(packet_len) != n)
            problems_.push_back({position, Kind::length, n, packet_len, false, {}});
    } else {
        bad(position, p, n);
    }
}

void Builder::add_hex_packet(const unsigned char* p, size_t n, uint64_t position) {
    Listed listed(*this, 0, 0);
    hex_packet(p, 0, n, position);
    listed.decode(p, n, n);
}

Progress Builder::feed_binary(const unsigned char* buf, size_t size, uint64_t base, bool eof, size_t limit) {
    if (!decode_) return frame_binary(buf, size, base, eof, limit);
    // Frame, the frames to decode listed and decoded a tile at a time.
    Listed listed(*this, base, eof ? 0 : size);
    const Progress progress = frame_binary(buf, size, base, eof, limit);
    listed.decode(buf, size, size);
    return progress;
}

Progress Builder::list_frames(const unsigned char* buf, size_t size, uint64_t base, bool eof) {
    struct Listing {
        explicit Listing(bool& flag) : flag_(flag) { flag_ = true; }
        ~Listing() { flag_ = false; }
        Listing(const Listing&) = delete;
        Listing& operator=(const Listing&) = delete;
        bool& flag_;
    } listing(listing_);
    problems_.clear();
    return frame_binary(buf, size, base, eof, SIZE_MAX);
}

Progress Builder::find_starts(const unsigned char* buf, size_t size, uint64_t base, bool eof, uint64_t& want,
                              uint64_t blocksize, std::vector<uint64_t>& starts) {
    struct Finding {
        explicit Finding(Builder& b, uint64_t base) : b_(b) {
            b_.finding_ = true;
            b_.feed_base_ = base;
            b_.tile_rows_ = kFirstTileRows;
        }
        ~Finding() {
            b_.unlist_all();
            b_.finding_ = false;
        }
        Finding(const Finding&) = delete;
        Finding& operator=(const Finding&) = delete;
        Builder& b_;
    } finding(*this, base);
    size_t pos = 0;
    while (true) {
        const uint64_t at = base + pos;
        const uint64_t ahead = want > at ? want - at : 0;
        const Progress progress =
            frame_binary(buf + pos, size - pos, at, eof, static_cast<size_t>(ahead < SIZE_MAX ? ahead : SIZE_MAX));
        pos += progress.consumed;
        if (!progress.stopped) return {pos, false};
        const uint64_t start = base + pos;
        starts.push_back(start);
        const uint64_t next = start / blocksize + 1;
        want = next > UINT64_MAX / blocksize ? UINT64_MAX : next * blocksize;
    }
}

// Bits of the '@' bytes among 64: `whole` reads all 64 (sixteen bytes a
// compare with SSE2, thirty-two with AVX2 where the processor has it),
// `tail` those of them before the buffer's end.
struct SignsOf {
    static uint64_t whole(const unsigned char* p) {
#if defined(__SSE2__)
        const __m128i sign = _mm_set1_epi8(static_cast<char>(L::kMagic[0]));
        auto sixteen = [&](size_t i) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, sign)))} << i;
        };
        return sixteen(0) | sixteen(16) | sixteen(32) | sixteen(48);
#else
        return tail(p, 64);
#endif
    }
    static uint64_t tail(const unsigned char* p, size_t n) {
        uint64_t bits = 0;
        for (size_t i = 0; i < 64 && i < n; ++i) bits |= uint64_t{p[i] == L::kMagic[0]} << i;
        return bits;
    }
};

#if ZR_HAS_AVX2
struct WideSignsOf {
    __attribute__((target("avx2"))) static uint64_t whole(const unsigned char* p) {
        const __m256i sign = _mm256_set1_epi8(static_cast<char>(L::kMagic[0]));
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, sign)))} |
               uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, sign)))} << 32;
    }
    static uint64_t tail(const unsigned char* p, size_t n) { return SignsOf::tail(p, n); }
};
#endif

// The bits where a magic may start among the words of positions from `from`
// on (a stretch of `stretch` positions, at most kMostWords words), less the
// `starts`, into out: set where the byte and the byte three later are '@',
// as at every magic's start and rarely elsewhere.  Whether any is set.
constexpr size_t kMostWords = 64;

template <typename Signs>
bool maybe_magic(const unsigned char* buf, size_t size, size_t from, size_t stretch, const uint64_t* starts,
                 uint64_t* out) {
    const size_t words = (stretch + 63) / 64;
    // Words of '@' bits: those of whole blocks of 64 bytes, then what is left before the end.
    uint64_t signs[kMostWords + 1];
    const size_t blocks = (size - from) / 64 < words + 1 ? (size - from) / 64 : words + 1;
    for (size_t k = 0; k < blocks; ++k) signs[k] = Signs::whole(buf + from + 64 * k);
    for (size_t k = blocks; k <= words; ++k) {
        const size_t at = from + 64 * k;
        signs[k] = at < size ? Signs::tail(buf + at, size - at) : 0;
    }
    uint64_t left = 0;
    for (size_t w = 0; w < words; ++w) {
        uint64_t word = signs[w] & (signs[w] >> 3 | signs[w + 1] << 61) & ~starts[w];
        if (w + 1 == words && stretch % 64) word &= (uint64_t{1} << (stretch % 64)) - 1;
        out[w] = word;
        left |= word;
    }
    return left != 0;
}

#if ZR_HAS_AVX2
__attribute__((target("avx2"), flatten)) bool maybe_magic_wide(const unsigned char* buf, size_t size, size_t from,
                                                               size_t stretch, const uint64_t* starts,
                                                               uint64_t* out) {
    return maybe_magic<WideSignsOf>(buf, size, from, stretch, starts, out);
}
const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// The frames' bytes are looked over a stretch at a time, 64 positions a
// word: a bit is set where the byte and the byte three later are '@', as at
// every magic's start and rarely elsewhere; the frames' own starts are taken
// out, and what is left is checked byte for byte.  No branch depends on the
// bytes until a bit is left.
size_t Builder::cut_at_magic_inside(const unsigned char* buf, size_t size, uint64_t base, size_t first, size_t to) {
    static_assert(L::kMagic[0] == '@' && L::kMagic[3] == '@' && L::kMagicLength == 4);
    constexpr size_t kWords = kMostWords;
    const size_t rows = listed_count_;
    const size_t shift = static_cast<size_t>(base - feed_base_);  // a listed offset less this is buf's
    size_t f = first;
    size_t from = f < rows ? deferred_[f].offset - shift : to;
    uint64_t starts[kWords];
    while (from < to) {
        const size_t stretch = to - from < 64 * kWords ? to - from : 64 * kWords;
        const size_t words = (stretch + 63) / 64;
        for (size_t w = 0; w < words; ++w) starts[w] = 0;
        for (; f < rows && deferred_[f].offset - shift < from + stretch; ++f) {
            const size_t at = deferred_[f].offset - shift - from;
            starts[at / 64] |= uint64_t{1} << (at % 64);
        }
        uint64_t words_left[kWords];
#if ZR_HAS_AVX2
        const bool left = kWide ? maybe_magic_wide(buf, size, from, stretch, starts, words_left)
                                : maybe_magic<SignsOf>(buf, size, from, stretch, starts, words_left);
#else
        const bool left = maybe_magic<SignsOf>(buf, size, from, stretch, starts, words_left);
#endif
        if (left) {
            for (size_t w = 0; w < words; ++w)
                for (uint64_t word = words_left[w]; word; word &= word - 1) {
                    const size_t at = from + 64 * w + size_t{lowest_bit(word)};
                    if (!magic_at(buf + at)) continue;
                    // The frame that holds it: the last listed to start before it.
                    size_t g = first;
                    while (g + 1 < rows && deferred_[g + 1].offset - shift < at) ++g;
                    const size_t cut = deferred_[g].offset - shift;
                    unlist(g);
                    return cut;
                }
        }
        from += stretch;
    }
    return kNotFound;
}

Progress Builder::frame_binary(const unsigned char* buf, size_t size, uint64_t base, bool eof, size_t limit) {
    const size_t header = L::kFrameHeader.width;
    const bool listing_rows = listed_ != nullptr || finding_;  // not list_frames' items
    size_t pos = 0;
    while (pos < size) {
        // Frames in a row, the common case, without the checks of the rules
        // below: no garbage before, a magic at pos, a packet_len that holds the
        // frame header and ends three bytes or more before the buffer, a frame
        // to decode (HB, or DW whose sections are all there), no magic inside.
        // Such a frame is whole whatever follows it; anything else is for the
        // rules below, from the same pos.  The frames are listed first and
        // looked over for a magic inside in one pass before they are decoded
        // or the run ends: the list is cut back to the first that holds one.
        if (listing_rows && garbage_from < 0) {
            size_t run = listed_count_;  // the run's first frame in the list
            bool stop = false;           // the batch is full
            size_t check_at = next_check(run);
            while (pos < limit && size - pos >= header && magic_at(buf + pos)) {
                const unsigned char* p = buf + pos;
                const size_t length = L::little_endian_as<uint16_t>(p + L::kPacketLen.offset);
                if (length < header || size - pos - 3 < length) break;
                Shape shape{true, 0, 0};
                // Where only the starts are found, any frame is one, listed as if of its header alone.
                const bool heartbeat = finding_ || frame_type_is(p, 'H', 'B');
                if (!heartbeat) {
                    if (!frame_type_is(p, 'D', 'W')) break;
                    shape = shape_of(p, length);
                    if (!shape.decodes) break;
                }
                defer(base + pos, static_cast<size_t>(base + pos - feed_base_), heartbeat ? 0 : length, shape);
                pos += length;
                if (listed_count_ < check_at) continue;
                const bool tile = listed_count_ >= tile_rows_;
                if (tile || full() || listed_count_ - run >= look_every_) {
                    const size_t cut = cut_at_magic_inside(buf, size, base, run, pos);
                    if (cut != kNotFound) {
                        look_every_ = 1;  // frames with a magic inside come in numbers: look sooner
                        pos = cut;
                        break;
                    }
                    if (look_every_ < kFirstTileRows) look_every_ *= 2;
                    if (tile && listed_) listed_->flush(buf, size, pos, size);
                    if (tile && !listed_) unlist_all();  // only their starts were wanted, and they are past
                    run = listed_count_;
                    if (full()) {
                        stop = true;
                        break;
                    }
                }
                check_at = next_check(run);
            }
            if (!stop) {
                const size_t cut = cut_at_magic_inside(buf, size, base, run, pos);
                if (cut != kNotFound) {
                    look_every_ = 1;
                    pos = cut;
                }
            }
            if (stop) return {pos, true};
        }
        if (pos >= size) break;
        if (garbage_from < 0 && pos >= limit) return {pos, true};
        if (size - pos >= L::kMagicLength && magic_at(buf + pos)) {
            size_t end;
            long length = -1;
            if (size - pos < header) {
                if (!eof) return {pos, false};  // the rest of the frame header is still to come
                end = size;
            } else {
                length = static_cast<long>(L::little_endian(buf + pos + L::kPacketLen.offset, 2));
                if (static_cast<size_t>(length) < header) {
                    // Too short to hold its own header: a bad frame of the header alone (or of
                    // what comes before a magic inside it); the next frame is looked for after it.
                    end = pos + header;
                    const size_t inner = find_magic(buf, pos + L::kMagicLength, end + 3 < size ? end + 3 : size);
                    if (inner < end)
                        end = inner;
                    else if (size < end + 3 && !eof && opens_magic(buf + end))
                        return {pos, false};
                    if (pos >= limit) {
                        flush_garbage(base + pos);
                        return {pos, true};
                    }
                    flush_garbage(base + pos);
                    if (recording())
                        problems_.push_back({base + pos, Kind::short_header, end - pos, length, false,
                                             std::vector<unsigned char>(buf + pos, buf + end)});
                    pos = end;
                    continue;
                }
                end = pos + static_cast<size_t>(length);
                const size_t window = end + 3 < size ? end + 3 : size;
                const size_t inner = find_magic(buf, pos + L::kMagicLength, window);
                Tells cut_inside = Tells::no;
                if (inner < end) {
                    cut_inside = magic_inside(buf, size, eof, end, inner);
                    if (cut_inside == Tells::not_yet) return {pos, false};  // wait for the bytes that tell
                }
                if (cut_inside == Tells::yes) {
                    end = inner;  // the next frame starts inside this one
                } else if (size < end) {
                    if (!eof) return {pos, false};
                    end = size;
                } else if (size < end + 3 && !eof && opens_magic(buf + end)) {
                    return {pos, false};  // its last bytes could open a magic: wait and see
                }
            }
            if (pos >= limit) {
                flush_garbage(base + pos);
                return {pos, true};
            }
            flush_garbage(base + pos);
            if (length >= 0 && end == pos + static_cast<size_t>(length)) {
                frame(base + pos, buf + pos, end - pos);
            } else {
                if (recording())
                    problems_.push_back({base + pos, Kind::cut, end - pos, length, end == size && eof, {}});
            }
            pos = end;
            if (listed_ && listed_count_ >= tile_rows_) listed_->flush(buf, size, pos, size);
            if (decode_ && full()) return {pos, true};
            continue;
        }
        // No frame starts here: skip to the next magic.
        size_t next = find_magic(buf, pos + 1, size);
        const bool found = next != kNotFound;
        if (!found && eof && garbage_from < 0 && size - pos < L::kMagicLength &&
            std::memcmp(buf + pos, L::kMagic, size - pos) == 0) {
            // Where a frame should start, the end cuts one inside its magic.
            if (recording()) problems_.push_back({base + pos, Kind::cut, size - pos, -1, true, {}});
            pos = size;
            break;
        }
        if (!found)
            next = eof ? size : (size >= 3 && size - 3 > pos ? size - 3 : pos);  // keep what could open a magic
        if (next > pos && garbage_from < 0) garbage_from = static_cast<int64_t>(base + pos);
        pos = next;
        if (!found) break;
    }
    if (eof && pos >= size) flush_garbage(base + size);
    return {pos, false};
}

// What each byte is in a hex line: a digit's value (0 to 15), ASCII
// whitespace (which bytes.fromhex skips), or anything else.
constexpr unsigned char kHexSpace = 16, kNotHex = 255;

struct HexTable {
    unsigned char of[256];
};

constexpr HexTable hex_table() {
    HexTable table{};
    for (unsigned c = 0; c < 256; ++c) {
        unsigned char v = kNotHex;
        if (c >= '0' && c <= '9') v = static_cast<unsigned char>(c - '0');
        if (c >= 'a' && c <= 'f') v = static_cast<unsigned char>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') v = static_cast<unsigned char>(c - 'A' + 10);
        if (c == ' ' || (c >= '\t' && c <= '\r')) v = kHexSpace;
        table.of[c] = v;
    }
    return table;
}

constexpr HexTable kHex = hex_table();

// The common hex line: pairs of digits with whitespace between them, and a
// comment from '#' on; its bytes are appended to out.  False (out as it
// was) for anything else, which zrdump's own parser reads (or names what is
// wrong with).
bool parse_plain_hex(const unsigned char* p, size_t n, std::vector<unsigned char>& out) {
    const size_t start = out.size();
    if (const void* hash = std::memchr(p, '#', n))
        n = static_cast<size_t>(static_cast<const unsigned char*>(hash) - p);
    out.resize(start + n / 2);  // room for the most a line of n characters can hold
    unsigned char* const first = out.data() + start;
    unsigned char* at = first;
    size_t i = 0;
    bool plain = true;
    while (i < n) {
        const unsigned char high = kHex.of[p[i]];
        if (high == kHexSpace) {
            ++i;
            continue;
        }
        const unsigned char low = i + 1 < n ? kHex.of[p[i + 1]] : kNotHex;
        if ((high | low) > 15) {  // not two digits: a space, another character, or the line's end
            plain = false;
            break;
        }
        *at++ = static_cast<unsigned char>(static_cast<unsigned>(high) << 4 | low);
        i += 2;
    }
    out.resize(plain ? start + static_cast<size_t>(at - first) : start);
    return plain;
}

Progress Builder::feed_hex(const unsigned char* buf, size_t size, bool eof) {
    // The lines' packets are gathered in scratch_ and listed, then decoded at once.
    scratch_.clear();
    Listed listed(*this, 0, eof ? 0 : size);
    auto done = [&](Progress progress) {
        listed.decode(scratch_.data(), scratch_.size(), size);
        return progress;
    };
    size_t pos = 0;
    odd_line = false;
    while (pos < size) {
        const void* newline = std::memchr(buf + pos, '\n', size - pos);
        size_t end = size;
        size_t next = size;
        if (newline) {
            end = static_cast<size_t>(static_cast<const unsigned char*>(newline) - buf);
            next = end + 1;
        } else if (!eof) {
            return done({pos, false});  // the rest of the line is still to come
        }
        const size_t start = scratch_.size();
        if (!parse_plain_hex(buf + pos, end - pos, scratch_)) {
            odd_line = true;
            return done({pos, true});
        }
        if (scratch_.size() > start) hex_packet(scratch_.data() + start, start, scratch_.size() - start, line);
        if (listed_count_ >= tile_rows_) {
            listed.flush(scratch_.data(), scratch_.size(), next, size);
            scratch_.clear();
        }
        ++line;
        pos = next;
        if (full()) return done({pos, true});
    }
    return done({pos, false});
}

// -- Python objects -------------------------------------------------------

// A batch's columns handed to pyarrow through the Arrow C data interface: a
// struct array with a child per column, whose buffers stay in the batch's
// Block.  pyarrow may let go of them from any thread, without the GIL, and
// children one at a time: every struct handed out holds one reference to
// what they share, and the Block is let go of with the last.
struct ArrowArray {  // as the C data interface defines it
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

// A column as exported: its validity (null for none) and one or two buffers
// (values, or offsets and data), all of the Builder's.
struct Column {
    Bits* validity;
    Bytes* first;
    Bytes* second = nullptr;
};

struct Export {
    static constexpr size_t kMostColumns = 18;
    std::atomic<size_t> references{0};
    Block* block = nullptr;
    size_t columns = 0;
    ArrowArray children[kMostColumns];
    ArrowArray* child_pointers[kMostColumns];
    const void* buffers[kMostColumns][3];
    const void* parent_buffers[1] = {nullptr};  // a struct array with no nulls
};

void export_unref(Export* e) {
    if (e->references.fetch_sub(1) != 1) return;
    block_release(e->block);
    delete e;
}

void release_child(ArrowArray* array) {
    array->release = nullptr;
    export_unref(static_cast<Export*>(array->private_data));
}

void release_parent(ArrowArray* array) {
    auto* e = static_cast<Export*>(array->private_data);
    for (size_t i = 0; i < e->columns; ++i) {
        ArrowArray* child = e->child_pointers[i];
        if (child->release) child->release(child);  // not one that the consumer moved away
    }
    array->release = nullptr;
    export_unref(e);
}

constexpr const char* kArrayCapsule = "arrow_array";  // the name the PyCapsule protocol gives it

void free_array_capsule(PyObject* capsule) {
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, kArrayCapsule));
    if (!array) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (array->release) array->release(array);  // never imported
    delete array;
}

// A capsule of `rows` rows of these columns (each with `rows` values), one more user of the block.
template <size_t N>
Ref export_array(size_t rows, const std::array<Column, N>& columns, Block* block) {
    static_assert(N <= Export::kMostColumns);
    auto* e = new (std::nothrow) Export;
    auto* parent = new (std::nothrow) ArrowArray{};
    if (!e || !parent) {
        delete e;
        delete parent;
        PyErr_NoMemory();
        return Ref();
    }
    const auto length = static_cast<int64_t>(rows);
    e->block = block;
    block->users.fetch_add(1);
    e->columns = N;
    e->references.store(N + 1);
    for (size_t i = 0; i < N; ++i) {
        const Column& c = columns[i];
        const void** buffers = e->buffers[i];
        const bool nulls = c.validity && c.validity->any_null;
        if (nulls) c.validity->finish();
        buffers[0] = nulls ? c.validity->bytes.data : nullptr;
        buffers[1] = c.first->data;
        buffers[2] = c.second ? c.second->data : nullptr;
        e->children[i] =
            ArrowArray{length, nulls ? -1 : 0, 0, c.second ? 3 : 2, 0, buffers, nullptr, nullptr, release_child, e};
        e->child_pointers[i] = &e->children[i];
    }
    *parent = ArrowArray{
        length, 0, 0, 1, static_cast<int64_t>(N), e->parent_buffers, e->child_pointers, nullptr, release_parent, e};
    Ref capsule = Ref::steal(PyCapsule_New(parent, kArrayCapsule, free_array_capsule));
    if (!capsule) {
        release_parent(parent);
        delete parent;
    }
    return capsule;
}

struct BuilderObject {
    PyObject_HEAD
    Builder* builder;
};

// Sets the Python error for a failure in the decoding (no GIL was held then).
enum class Failure { none, memory, too_large };

PyObject* raise(Failure failure) {
    if (failure == Failure::memory) return PyErr_NoMemory();
    PyErr_SetString(PyExc_OverflowError, "the capture's columns would outgrow what this process can address");
    return nullptr;
}

template <typename Run>
Failure without_gil(Run&& run) {
    Failure failure = Failure::none;
    Py_BEGIN_ALLOW_THREADS
    try {
        run();
    } catch (const std::bad_alloc&) {
        failure = Failure::memory;
    } catch (const TooLarge&) {
        failure = Failure::too_large;
    }
    Py_END_ALLOW_THREADS
    return failure;
}

// Holds a Builder for one call: one thread at a time.
class Using {
public:
    explicit Using(Builder* b) : b_(b) {
        if (b_->busy) {
            PyErr_SetString(PyExc_RuntimeError, "this Builder is already decoding in another thread");
            b_ = nullptr;
        } else {
            b_->busy = true;
        }
    }
    ~Using() {
        if (b_) b_->busy = false;
    }
    Using(const Using&) = delete;
    Using& operator=(const Using&) = delete;
    explicit operator bool() const { return b_ != nullptr; }

private:
    Builder* b_;
};

// A contiguous read-only view of any bytes-like object, released on scope exit.
class View {
public:
    explicit View(PyObject* obj) { ok_ = PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) == 0; }
    ~View() {
        if (ok_) PyBuffer_Release(&view_);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    bool ok() const { return ok_; }
    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool ok_ = false;
};

bool as_offset(PyObject* obj, uint64_t* out, const char* what) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s must be an int from 0 to 2**64 - 1", what);
        }
        return false;
    }
    *out = value;
    return true;
}

// feed_binary(data, base, eof, limit=None) -> (consumed, stopped)
PyObject* builder_feed_binary(PyObject* op, PyObject* args) {
    PyObject *data, *base_obj, *limit_obj = Py_None;
    int eof;
    if (!PyArg_ParseTuple(args, "OOp|O:feed_binary", &data, &base_obj, &eof, &limit_obj)) return nullptr;
    uint64_t base, limit = UINT64_MAX;
    if (!as_offset(base_obj, &base, "base")) return nullptr;
    if (limit_obj != Py_None && !as_offset(limit_obj, &limit, "limit")) return nullptr;
    Builder* b = reinterpret_cast<BuilderObject*>(op)->builder;
    Using using_(b);
    if (!using_) return nullptr;
    View view(data);
    if (!view.ok()) return nullptr;
    if (view.size() > UINT64_MAX - base) return raise(Failure::too_large);
    Progress progress;
    const auto limit_at = static_cast<size_t>(limit < SIZE_MAX ? limit : SIZE_MAX);
    const Failure failure =
        without_gil([&] { progress = b->feed_binary(view.data(), view.size(), base, eof != 0, limit_at); });
    if (failure != Failure::none) return raise(failure);
    return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(progress.consumed), progress.stopped ? Py_True : Py_False);
}

// feed_hex(data, eof) -> (consumed, stopped, odd)
PyObject* builder_feed_hex(PyObject* op, PyObject* args) {
    PyObject* data;
    int eof;
    if (!PyArg_ParseTuple(args, "Op:feed_hex", &data, &eof)) return nullptr;
    Builder* b = reinterpret_cast<BuilderObject*>(op)->builder;
    Using using_(b);
    if (!using_) return nullptr;
    View view(data);
    if (!view.ok()) return nullptr;
    Progress progress;
    const Failure failure = without_gil([&] { progress = b->feed_hex(view.data(), view.size(), eof != 0); });
    if (failure != Failure::none) return raise(failure);
    return Py_BuildValue("(nOO)", static_cast<Py_ssize_t>(progress.consumed), progress.stopped ? Py_True : Py_False,
                         b->odd_line ? Py_True : Py_False);
}

// add_hex_packet(data, line): one hex line's packet, given as bytes.
PyObject* builder_add_hex_packet(PyObject* op, PyObject* args) {
    PyObject *data, *line_obj;
    if (!PyArg_ParseTuple(args, "OO:add_hex_packet", &data, &line_obj)) return nullptr;
    uint64_t line;
    if (!as_offset(line_obj, &line, "line")) return nullptr;
    Builder* b = reinterpret_cast<BuilderObject*>(op)->builder;
    Using using_(b);
    if (!using_) return nullptr;
    View view(data);
    if (!view.ok()) return nullptr;
    const Failure failure = without_gil([&] { b->add_hex_packet(view.data(), view.size(), line); });
    if (failure != Failure::none) return raise(failure);
    Py_RETURN_NONE;
}

const char* const kKindNames[] = {"garbage", "cut", "bad", "short", "length", "frame"};

Ref problem_tuple(const Problem& p) {
    Ref data = p.data.empty() && p.kind != Kind::bad && p.kind != Kind::short_header
                   ? zr::none()
                   : Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.data.data()),
                                                          static_cast<Py_ssize_t>(p.data.size())));
    if (!data) return data;
    Ref packet_len = p.packet_len < 0 ? zr::none() : Ref::steal(PyLong_FromLong(p.packet_len));
    if (!packet_len) return packet_len;
    return Ref::steal(Py_BuildValue("(KsKOOO)", static_cast<unsigned long long>(p.position),
                                    kKindNames[static_cast<int>(p.kind)], static_cast<unsigned long long>(p.size),
                                    packet_len.get(), p.at_end ? Py_True : Py_False, data.get()));
}

// (kind, position, size, packet_len, at_end) of an item that frames() lists;
// kind is its index in KINDS.
Ref item_tuple(const Problem& p) {
    Ref item = Ref::steal(PyTuple_New(5));
    if (!item) return item;
    PyObject* const fields[] = {
        PyLong_FromLong(static_cast<long>(p.kind)),
        PyLong_FromUnsignedLongLong(p.position),
        PyLong_FromUnsignedLongLong(p.size),
        p.packet_len < 0 ? zr::none().release() : PyLong_FromLong(p.packet_len),
        PyBool_FromLong(p.at_end),
    };
    bool complete = true;
    for (Py_ssize_t i = 0; i < 5; ++i) {
        complete = complete && fields[i] != nullptr;
        PyTuple_SET_ITEM(item.get(), i, fields[i]);  // a null one is left for the tuple's dealloc to skip
    }
    if (!complete) return Ref();
    return item;
}

Ref item_list(const std::vector<Problem>& listed) {
    Ref items = Ref::steal(PyList_New(static_cast<Py_ssize_t>(listed.size())));
    if (!items) return items;
    Py_ssize_t index = 0;
    for (const Problem& p : listed) {
        Ref item = item_tuple(p);
        if (!item) return item;
        PyList_SET_ITEM(items.get(), index++, item.release());
    }
    return items;
}

// frames(data, base, eof) -> (consumed, [(kind, position, size, packet_len, at_end)])
PyObject* builder_frames(PyObject* op, PyObject* args) {
    PyObject *data, *base_obj;
    int eof;
    if (!PyArg_ParseTuple(args, "OOp:frames", &data, &base_obj, &eof)) return nullptr;
    uint64_t base;
    if (!as_offset(base_obj, &base, "base")) return nullptr;
    Builder* b = reinterpret_cast<BuilderObject*>(op)->builder;
    if (b->decoding()) {
        PyErr_SetString(PyExc_ValueError,
                        "frames() lists frames without decoding: make the Builder with decode=False");
        return nullptr;
    }
    Using using_(b);
    if (!using_) return nullptr;
    View view(data);
    if (!view.ok()) return nullptr;
    if (view.size() > UINT64_MAX - base) return raise(Failure::too_large);
    Progress progress;
    const Failure failure =
        without_gil([&] { progress = b->list_frames(view.data(), view.size(), base, eof != 0); });
    if (failure != Failure::none) return raise(failure);
    Ref items = item_list(b->problems_);
    b->problems_.clear();
    if (!items) return nullptr;
    return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(progress.consumed), items.get());
}

// starts(data, base, eof, want, blocksize) -> (consumed, [start], want)
PyObject* builder_starts(PyObject* op, PyObject* args) {
    PyObject *data, *base_obj, *want_obj, *blocksize_obj;
    int eof;
    if (!PyArg_ParseTuple(args, "OOpOO:starts", &data, &base_obj, &eof, &want_obj, &blocksize_obj)) return nullptr;
    uint64_t base, want, blocksize;
    if (!as_offset(base_obj, &base, "base") || !as_offset(want_obj, &want, "want") ||
        !as_offset(blocksize_obj, &blocksize, "blocksize"))
        return nullptr;
    if (blocksize == 0) {
        PyErr_SetString(PyExc_ValueError, "blocksize must be at least 1");
        return nullptr;
    }
    Builder* b = reinterpret_cast<BuilderObject*>(op)->builder;
    if (b->decoding()) {
        PyErr_SetString(PyExc_ValueError, "starts() frames without decoding: make the Builder with decode=False");
        return nullptr;
    }
    Using using_(b);
    if (!using_) return nullptr;
    View view(data);
    if (!view.ok()) return nullptr;
    if (view.size() > UINT64_MAX - base) return raise(Failure::too_large);
    Progress progress;
    std::vector<uint64_t> found;
    const Failure failure = without_gil(
        [&] { progress = b->find_starts(view.data(), view.size(), base, eof != 0, want, blocksize, found); });
    if (failure != Failure::none) return raise(failure);
    Ref starts = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!starts) return nullptr;
    for (size_t i = 0; i < found.size(); ++i) {
        PyObject* start = PyLong_FromUnsignedLongLong(found[i]);
        if (!start) return nullptr;
        PyList_SET_ITEM(starts.get(), static_cast<Py_ssize_t>(i), start);
    }
    return Py_BuildValue("(nOK)", static_cast<Py_ssize_t>(progress.consumed), starts.get(),
                         static_cast<unsigned long long>(want));
}

// The batch's packet columns, in the order of zrdump.columns.PACKETS_SCHEMA.
std::array<Column, 18> packet_columns(Builder& b) {
    static_assert(L::kSubHeader.width == 10, "one column below per sub-header byte");
    Bits* const decoded = &b.decoded_;
    Bytes* const sub = b.sub_header_;
    return {{
        {nullptr, &b.position_},
        {nullptr, &b.frame_type_offsets_, &b.frame_type_data_},
        {nullptr, &b.packet_len_},
        {decoded, &sub[0]},
        {decoded, &sub[1]},
        {decoded, &sub[2]},
        {decoded, &sub[3]},
        {decoded, &sub[4]},
        {decoded, &sub[5]},
        {decoded, &sub[6]},
        {decoded, &sub[7]},
        {decoded, &sub[8]},
        {decoded, &sub[9]},
        {decoded, &b.src_addr_},
        {decoded, &b.message_type_},
        {decoded, &b.fcs_},
        {&b.ranging_, &b.cnt_},
        {&b.raw_, &b.raw_offsets_, &b.raw_data_},
    }};
}

// The batch's report columns, in the order of zrdump.columns.REPORTS_SCHEMA.
std::array<Column, 10> report_columns(Builder& b) {
    return {{
        {nullptr, &b.r_position_},
        {nullptr, &b.r_frame_type_offsets_, &b.r_frame_type_data_},
        {nullptr, &b.r_packet_len_},
        {nullptr, &b.r_src_addr_},
        {nullptr, &b.r_message_type_},
        {nullptr, &b.r_index_},
        {nullptr, &b.r_flags_},
        {nullptr, &b.r_addr_},
        {nullptr, &b.r_ts_},
        {nullptr, &b.r_dist_},
    }};
}

// take() -> (packet rows, packets, report rows, reports, [problem])
// Hands over what was decoded since the last take() and starts a new batch:
// the packets and the reports each as a capsule of an Arrow struct array
// (None for no rows), which pyarrow imports without a copy.
PyObject* builder_take(PyObject* op, PyObject* /*unused*/) {
    Builder* b = reinterpret_cast<BuilderObject*>(op)->builder;
    Using using_(b);
    if (!using_) return nullptr;
    const size_t rows = b->packets();
    const size_t report_rows = b->r_position_.size / sizeof(uint64_t);
    // The batch ends here, handed over or (on an error) dropped.
    struct NextBatch {
        Builder* b;
        ~NextBatch() { b->start_batch(); }
    } next_batch{b};
    Ref packets = rows ? export_array(rows, packet_columns(*b), b->arena_) : zr::none();
    if (!packets) return nullptr;
    Ref reports = report_rows ? export_array(report_rows, report_columns(*b), b->arena_) : zr::none();
    if (!reports) return nullptr;
    Ref problems = Ref::steal(PyList_New(0));
    if (!problems) return nullptr;
    for (const Problem& p : b->problems_) {
        Ref item = problem_tuple(p);
        if (!item || PyList_Append(problems.get(), item.get()) < 0) return nullptr;
    }
    b->problems_.clear();
    return Py_BuildValue("(nOnOO)", static_cast<Py_ssize_t>(rows), packets.get(),
                         static_cast<Py_ssize_t>(report_rows), reports.get(), problems.get());
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const kKeywords[] = {"packets_per_batch", "decode", nullptr};
    Py_ssize_t per_batch = 65536;
    int decode = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|np:Builder", const_cast<char**>(kKeywords), &per_batch,
                                     &decode))
        return nullptr;
    if (per_batch < 1) {
        PyErr_SetString(PyExc_ValueError, "packets_per_batch must be at least 1");
        return nullptr;
    }
    Ref obj = Ref::steal(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    auto* self = reinterpret_cast<BuilderObject*>(obj.get());
    self->builder = new (std::nothrow) Builder(static_cast<size_t>(per_batch), decode != 0);
    if (!self->builder) return PyErr_NoMemory();
    return obj.release();
}

void builder_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<BuilderObject*>(op);
    PyTypeObject* type = Py_TYPE(op);
    delete self->builder;
    type->tp_free(op);
    Py_DECREF(type);
}

// A value of the Builder, read while no other thread decodes with it.
template <typename Read>
PyObject* read_idle(PyObject* op, Read read) {
    Builder* b = reinterpret_cast<BuilderObject*>(op)->builder;
    Using using_(b);
    if (!using_) return nullptr;
    return read(*b);
}

PyObject* builder_get_line(PyObject* op, void* /*unused*/) {
    return read_idle(op, [](const Builder& b) { return PyLong_FromUnsignedLongLong(b.line); });
}

int builder_set_line(PyObject* op, PyObject* value, void* /*unused*/) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "line cannot be deleted");
        return -1;
    }
    uint64_t line;
    if (!as_offset(value, &line, "line")) return -1;
    Builder* b = reinterpret_cast<BuilderObject*>(op)->builder;
    Using using_(b);  // not while another thread decodes with the line
    if (!using_) return -1;
    b->line = line;
    return 0;
}

PyObject* builder_get_garbage_from(PyObject* op, void* /*unused*/) {
    return read_idle(op, [](const Builder& b) { return PyLong_FromLongLong(b.garbage_from); });
}

PyObject* builder_get_packets(PyObject* op, void* /*unused*/) {
    return read_idle(op, [](const Builder& b) { return PyLong_FromSize_t(b.packets()); });
}

PyObject* builder_get_full(PyObject* op, void* /*unused*/) {
    return read_idle(op, [](const Builder& b) { return PyBool_FromLong(b.full()); });
}

PyMethodDef kBuilderMethods[] = {
    {"feed_binary", builder_feed_binary, METH_VARARGS,
     "feed_binary(data, base, eof, limit=None) -> (consumed, stopped): frame a binary capture's bytes."},
    {"feed_hex", builder_feed_hex, METH_VARARGS,
     "feed_hex(data, eof) -> (consumed, stopped, odd): parse hex lines; odd when the next one needs Python."},
    {"add_hex_packet", builder_add_hex_packet, METH_VARARGS,
     "add_hex_packet(data, line): decode one hex line's packet bytes."},
    {"frames", builder_frames, METH_VARARGS,
     "frames(data, base, eof) -> (consumed, items): the boundaries of the frames, garbage and cuts, undecoded."},
    {"starts", builder_starts, METH_VARARGS,
     "starts(data, base, eof, want, blocksize) -> (consumed, starts, want): where the first item at or after "
     "want starts, and after each next multiple of blocksize, undecoded."},
    {"take", builder_take, METH_NOARGS,
     "take() -> (rows, packet buffers, report rows, report buffers, problems): what was decoded so far."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBuilderGetSet[] = {
    {"line", builder_get_line, builder_set_line, "number of the next hex line", nullptr},
    {"garbage_from", builder_get_garbage_from, nullptr, "offset of the garbage being skipped, -1 for none",
     nullptr},
    {"packets", builder_get_packets, nullptr, "packet rows since the last take()", nullptr},
    {"full", builder_get_full, nullptr, "whether the batch is full: take() before feeding more", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kBuilderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_methods, kBuilderMethods},
    {Py_tp_getset, kBuilderGetSet},
    {Py_tp_doc, const_cast<char*>("Builder(packets_per_batch=65536, decode=True): captures into column buffers.")},
    {0, nullptr},
};

PyType_Spec kBuilderSpec = {"zrdump._columns.Builder", sizeof(BuilderObject), 0, Py_TPFLAGS_DEFAULT, kBuilderSlots};

// The layout as (offset, width) pairs, for the test that ties it to zr_packets' classes.
Ref layout_dict() {
    struct Entry {
        const char* name;
        L::Field field;
    };
    const Entry entries[] = {
        {"frame_header", L::kFrameHeader}, {"frame_type", L::kFrameType},     {"packet_len", L::kPacketLen},
        {"sub_header", L::kSubHeader},     {"uwb_header", L::kUwbHeader},     {"src_addr", L::kSrcAddr},
        {"uwb_params", L::kUwbParams},     {"message_type", L::kMessageType}, {"report_count", L::kReportCount},
        {"report_flags", L::kReportFlags}, {"report_addr", L::kReportAddr},   {"report_ts", L::kReportTs},
        {"report_dist", L::kReportDist},
    };
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    for (const Entry& e : entries) {
        Ref pair = Ref::steal(
            Py_BuildValue("(nn)", static_cast<Py_ssize_t>(e.field.offset), static_cast<Py_ssize_t>(e.field.width)));
        if (!pair || PyDict_SetItemString(dict.get(), e.name, pair.get()) < 0) return Ref();
    }
    const struct {
        const char* name;
        size_t value;
    } numbers[] = {
        {"payload_start", L::kPayloadStart},
        {"footer_length", L::kFooterLength},
        {"fixed_length", L::kFixedLength},
        {"ranging_header_length", L::kRangingHeaderLength},
        {"reports_start", L::kReportsStart},
        {"report_length", L::kReportLength},
        {"message_type_ranging", L::kMessageTypeRanging},
    };
    for (const auto& n : numbers) {
        Ref value = Ref::steal(PyLong_FromSize_t(n.value));
        if (!value || PyDict_SetItemString(dict.get(), n.name, value.get()) < 0) return Ref();
    }
    Ref magic = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(L::kMagic), L::kMagicLength));
    if (!magic || PyDict_SetItemString(dict.get(), "magic", magic.get()) < 0) return Ref();
    return dict;
}

// The names of the kinds of problem (and item of frames()), by their number.
Ref kind_names() {
    constexpr Py_ssize_t count = sizeof kKindNames / sizeof kKindNames[0];
    Ref names = Ref::steal(PyTuple_New(count));
    if (!names) return names;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyUnicode_InternFromString(kKindNames[i]);
        if (!name) return Ref();
        PyTuple_SET_ITEM(names.get(), i, name);
    }
    return names;
}

// Adds value to the module under name, with a reference of the module's own
// (PyModule_AddObjectRef, which 3.9 lacks); false with an exception set.
bool add_to_module(PyObject* module, const char* name, PyObject* value) {
    Py_INCREF(value);
    if (PyModule_AddObject(module, name, value) == 0) return true;
    Py_DECREF(value);
    return false;
}

int exec_module(PyObject* module) {
    Ref builder_type = Ref::steal(PyType_FromModuleAndSpec(module, &kBuilderSpec, nullptr));
    if (!builder_type || !add_to_module(module, "Builder", builder_type.get())) return -1;
    Ref layout = layout_dict();
    if (!layout || !add_to_module(module, "LAYOUT", layout.get())) return -1;
    Ref kinds = kind_names();
    if (!kinds || !add_to_module(module, "KINDS", kinds.get())) return -1;
    return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "zrdump._columns",
    "Captures of DW packets decoded into Arrow arrays for pyarrow.",
    0,        // no module state: the Builder type is all the module's
    nullptr,  // no module functions
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zrdump::columns

// The double underscore is the module name's own: `_columns`.
PyMODINIT_FUNC PyInit__columns() {  // NOLINT(bugprone-reserved-identifier)
    return PyModuleDef_Init(&zrdump::columns::kModule);
}
