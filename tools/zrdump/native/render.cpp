// zrdump._render: the lines that zrdump prints for one packet, as text, JSON
// or CSV, written straight from the packet's bytes.
//
// zrdump parses every packet with zr_packets first and hands a packet here only
// once that has passed, so the bytes hold the layout below; what is printed is
// what the parsed objects hold, field for field (the suite compares the two).
// Turning thirty fields a packet into text through Python objects cost zrdump
// more than the parsing itself; here it is one pass over the bytes.  Input
// that breaks the layout still gets ValueError or TypeError, never a read
// past the end.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "layout.h"
#include "pyref.h"

namespace zr::render {
namespace {

namespace layout = zrdump::layout;

// Offsets in a whole packet, from the layout shared with the columnar kernel.
constexpr Py_ssize_t at(size_t offset) {
    return static_cast<Py_ssize_t>(offset);
}
constexpr Py_ssize_t kFrameTypeAt = at(layout::kFrameType.offset);
constexpr Py_ssize_t kPacketLenAt = at(layout::kPacketLen.offset);
constexpr Py_ssize_t kFrameHeaderLength = at(layout::kFrameHeader.width);
constexpr Py_ssize_t kSubHeaderAt = at(layout::kSubHeader.offset);
constexpr Py_ssize_t kSrcAddrAt = at(layout::kSrcAddr.offset);
constexpr Py_ssize_t kMessageTypeAt = at(layout::kMessageType.offset);
constexpr Py_ssize_t kPayloadAt = at(layout::kPayloadStart);
constexpr Py_ssize_t kFooterLength = at(layout::kFooterLength);
constexpr Py_ssize_t kFixedLength = at(layout::kFixedLength);  // 39: an empty payload
constexpr Py_ssize_t kCountAt = at(layout::kReportCount.offset);
constexpr Py_ssize_t kReportsAt = at(layout::kReportsStart);
constexpr Py_ssize_t kReportLength = at(layout::kReportLength);
constexpr unsigned kMessageTypeRanging = layout::kMessageTypeRanging;
constexpr size_t kPositionDigits = 24;  // a long long's, with room to spare

constexpr std::string_view kSubHeaderFields[] = {"scramble", "rssi", "ts1", "ts2", "ts3",
                                                 "ts4",      "ts5",  "ts6", "ts7", "ts8"};

enum class Style { text, json, csv };

struct StyleName {
    const char* name;
    Style style;
};
constexpr StyleName kStyles[] = {{"text", Style::text}, {"json", Style::json}, {"csv", Style::csv}};

using layout::little_endian;

// The lines of one packet, written into a buffer large enough for the
// longest that the packet can give (see capacity()), so that no write checks
// the room left.
class Line {
public:
    explicit Line(size_t capacity) {
        if (capacity > sizeof stack_) {
            heap_.reset(new char[capacity]);
            at_ = heap_.get();
        }
        start_ = at_;
    }
    template <size_t N>
    void put(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) { *at_++ = c; }
    template <typename Integer>
    void decimal(Integer value) {
        at_ = std::to_chars(at_, at_ + kPositionDigits, value).ptr;
    }
    // Lower-case hex digits of `value`, the lowest `width` of them.
    void hex(uint64_t value, int width) {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (int i = width - 1; i >= 0; --i) {
            at_[i] = kDigits[value & 15];
            value >>= 4;
        }
        at_ += width;
    }
    // bytes.hex(): two digits a byte, `separator` between bytes unless it is 0.
    void hex_bytes(const unsigned char* p, Py_ssize_t size, char separator) {
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (separator && i) put(separator);
            hex(p[i], 2);
        }
    }
    const char* data() const { return start_; }
    size_t size() const { return static_cast<size_t>(at_ - start_); }

private:
    char stack_[2048];
    std::unique_ptr<char[]> heap_;
    char* at_ = stack_;
    char* start_ = stack_;
};

constexpr size_t kAddressWords = 65536 / 64;

struct Renderer {
    PyObject_HEAD
    Style style;
    // What each line starts with, up to the position, in UTF-8 (lone
    // surrogates of undecodable file names kept as they are).
    std::string* where;
    bool ascii;  // whether `where` is ASCII, as the rest of every line is
    // The report addresses to show, one bit each; null shows every report.
    uint64_t* addrs;
};

// Whether `addr` is in a bitmap of report addresses; every one is in a null one.
bool in_bitmap(const uint64_t* bits, uint64_t addr) {
    return !bits || ((bits[addr >> 6] >> (addr & 63)) & 1) != 0;
}

bool shows(const Renderer* self, uint64_t addr) {
    return in_bitmap(self->addrs, addr);
}

// What a caller adds to a packet's lines: the receive time, as text, or none.
struct Extra {
    std::string_view rx_time;
};

// The bytes of `data`, checked to hold at least `minimum` of them.
const unsigned char* packet_bytes(PyObject* data, Py_ssize_t minimum, Py_ssize_t* size) {
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "a packet must be bytes, not %.200s", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    *size = PyBytes_GET_SIZE(data);
    if (*size < minimum) {
        PyErr_Format(PyExc_ValueError, "%zd bytes are too few: at least %zd are needed", *size, minimum);
        return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data));
    // Frame types are two letters ("DW", "HB"); anything else would need quoting.
    for (Py_ssize_t i = kFrameTypeAt; i < kFrameTypeAt + 2; ++i) {
        const unsigned char c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            PyErr_SetString(PyExc_ValueError, "the frame type is not two letters or digits");
            return nullptr;
        }
    }
    return p;
}

// One ranging report: flags (byte 0), addr (1-2), ts (3-7), dist (8-9).
struct Report {
    unsigned flags;
    uint64_t addr, ts, dist;
};

// Fields common to every style, read once.
struct Fields {
    const unsigned char* p;
    Py_ssize_t size;
    uint64_t packet_len, src_addr, fcs;
    unsigned message_type;
    bool ranging;
    Py_ssize_t count;  // reports, for a ranging payload

    Report report(Py_ssize_t i) const {
        const unsigned char* r = p + kReportsAt + kReportLength * i;
        using namespace layout;
        return {r[kReportFlags.offset], little_endian(r + kReportAddr.offset, kReportAddr.width),
                little_endian(r + kReportTs.offset, kReportTs.width),
                little_endian(r + kReportDist.offset, kReportDist.width)};
    }
    const unsigned char* raw() const { return p + kPayloadAt; }
    Py_ssize_t raw_size() const { return size - kFixedLength; }
};

bool read_fields(PyObject* data, Fields* f) {
    f->p = packet_bytes(data, kFixedLength, &f->size);
    if (!f->p) return false;
    const unsigned char* p = f->p;
    f->packet_len = little_endian(p + kPacketLenAt, layout::kPacketLen.width);
    f->src_addr = little_endian(p + kSrcAddrAt, layout::kSrcAddr.width);
    f->fcs = little_endian(p + f->size - kFooterLength, layout::kFooterLength);
    f->message_type = p[kMessageTypeAt];
    f->ranging = f->message_type == kMessageTypeRanging;
    f->count = 0;
    if (f->ranging) {
        if (f->size < kReportsAt + kFooterLength) {
            PyErr_SetString(PyExc_ValueError, "the ranging message header is cut short");
            return false;
        }
        f->count = p[kCountAt];
        if (f->size < kReportsAt + kReportLength * f->count + kFooterLength) {
            PyErr_Format(PyExc_ValueError, "%zd reports do not fit in %zd bytes", f->count, f->size);
            return false;
        }
    }
    return true;
}

void text_packet(Line& out, const Renderer* self, const Fields& f, const Extra& extra) {
    const unsigned char* p = f.p;
    out.put(" packet_len=");
    out.decimal(f.packet_len);
    if (!extra.rx_time.empty()) {
        out.put(" rx_time=");
        out.put(extra.rx_time);
    }
    out.put("\n  sub-header:");
    for (int i = 0; i < 10; ++i) {
        out.put(' ');
        out.put(kSubHeaderFields[i]);
        out.put('=');
        out.decimal(p[kSubHeaderAt + i]);
    }
    out.put("\n  src_addr=0x");
    out.hex(f.src_addr, 4);
    out.put(" message_type=");
    out.decimal(f.message_type);
    out.put(" fcs=0x");
    out.hex(f.fcs, 4);
    out.put('\n');
    if (f.ranging) {
        out.put("  ranging: ");
        out.decimal(f.count);
        if (f.count == 1)
            out.put(" report");
        else
            out.put(" reports");
        if (self->addrs) {
            Py_ssize_t shown = 0;
            for (Py_ssize_t i = 0; i < f.count; ++i) shown += shows(self, f.report(i).addr) ? 1 : 0;
            if (shown != f.count) {
                out.put(" (");
                out.decimal(shown);
                out.put(" to the addresses asked for)");
            }
        }
        out.put('\n');
        for (Py_ssize_t i = 0; i < f.count; ++i) {
            const Report r = f.report(i);
            if (!shows(self, r.addr)) continue;
            out.put("    report ");
            out.decimal(i);
            out.put(": flags=0x");
            out.hex(r.flags, 2);
            out.put(" addr=0x");
            out.hex(r.addr, 4);
            out.put(" ts=");
            out.decimal(r.ts);
            out.put(" dist=");
            out.decimal(r.dist);
            out.put('\n');
        }
        return;
    }
    const Py_ssize_t size = f.raw_size();
    out.put("  raw payload: ");
    out.decimal(size);
    if (size == 0) {
        out.put(" bytes\n");
        return;
    }
    if (size == 1)
        out.put(" byte: ");
    else
        out.put(" bytes: ");
    out.hex_bytes(f.raw(), size, ' ');
    out.put('\n');
}

// The end of a JSON object: the receive time when there is one, and the brace.
void json_end(Line& out, const Extra& extra) {
    if (!extra.rx_time.empty()) {
        out.put(", \"rx_time\": ");
        out.put(extra.rx_time);
    }
    out.put("}\n");
}

void json_packet(Line& out, const Renderer* self, const Fields& f, const Extra& extra) {
    const unsigned char* p = f.p;
    out.put("\", \"packet_len\": ");
    out.decimal(f.packet_len);
    out.put(", \"sub_header\": {");
    for (int i = 0; i < 10; ++i) {
        if (i) out.put(", ");
        out.put('"');
        out.put(kSubHeaderFields[i]);
        out.put("\": ");
        out.decimal(p[kSubHeaderAt + i]);
    }
    out.put("}, \"src_addr\": ");
    out.decimal(f.src_addr);
    out.put(", \"message_type\": ");
    out.decimal(f.message_type);
    out.put(", \"fcs\": ");
    out.decimal(f.fcs);
    if (!f.ranging) {
        out.put(", \"payload\": \"raw\", \"reports\": [], \"raw\": \"");
        out.hex_bytes(f.raw(), f.raw_size(), 0);
        out.put('"');
        json_end(out, extra);
        return;
    }
    out.put(", \"payload\": \"ranging\", \"reports\": [");
    bool first = true;
    for (Py_ssize_t i = 0; i < f.count; ++i) {
        const Report r = f.report(i);
        if (!shows(self, r.addr)) continue;
        if (!first) out.put(", ");
        first = false;
        out.put("{\"flags\": ");
        out.decimal(r.flags);
        out.put(", \"addr\": ");
        out.decimal(r.addr);
        out.put(", \"ts\": ");
        out.decimal(r.ts);
        out.put(", \"dist\": ");
        out.decimal(r.dist);
        out.put('}');
    }
    out.put("], \"raw\": null");
    json_end(out, extra);
}

// What a line starts with: the caller's prefix, the position, and the frame
// type with whatever stands between them in the style.
void start_line(Line& out, const Renderer* self, long long position, const unsigned char* p) {
    out.put(*self->where);
    out.decimal(position);
    if (self->style == Style::json)
        out.put(", \"frame_type\": \"");
    else if (self->style == Style::csv)
        out.put(',');
    else
        out.put(": ");
    out.put(std::string_view(reinterpret_cast<const char*>(p + kFrameTypeAt), 2));
}

PyObject* finish(const Renderer* self, const Line& out) {
    const auto size = static_cast<Py_ssize_t>(out.size());
    if (!self->ascii) return PyUnicode_DecodeUTF8(out.data(), size, "surrogatepass");
    PyObject* text = PyUnicode_New(size, 127);
    if (text) std::memcpy(PyUnicode_DATA(text), out.data(), out.size());
    return text;
}

// a + b and a * b for the sizes of buffers that become Python objects: false
// when the result would pass PY_SSIZE_T_MAX, the most such an object holds
// (which also keeps it from wrapping).
constexpr size_t kLargestSize = static_cast<size_t>(PY_SSIZE_T_MAX);

bool add_sizes(size_t a, size_t b, size_t& sum) {
    if (a > kLargestSize || b > kLargestSize - a) return false;
    sum = a + b;
    return true;
}

bool multiply_sizes(size_t a, size_t b, size_t& product) {
    if (a != 0 && b > kLargestSize / a) return false;
    product = a * b;
    return true;
}

// Room for the longest lines a packet can give: the fixed part of a packet
// (at most 350 characters, in JSON), one line or object per report, and
// three characters per raw payload byte; the prefix and the position start
// the packet's text or JSON, and each CSV row.  false with MemoryError set
// when no str could hold that.
bool capacity(const Renderer* self, const Fields& f, size_t& room) {
    size_t start, report_room, reports, raw, fixed;
    const size_t raw_size = f.ranging ? 0 : static_cast<size_t>(f.raw_size());
    const bool fits = add_sizes(self->where->size(), kPositionDigits, start) &&
                      add_sizes(self->style == Style::csv ? start : 0, 96, report_room) &&
                      multiply_sizes(static_cast<size_t>(f.count), report_room, reports) &&
                      multiply_sizes(3, raw_size, raw) && add_sizes(start, 512, fixed) &&
                      add_sizes(fixed, reports, room) && add_sizes(room, raw, room);
    if (!fits) PyErr_NoMemory();
    return fits;
}

// The arguments after the packet: an optional receive time, a str of ASCII
// characters (None for none).  Returns false with an exception set.
bool read_extra(const char* name, PyObject* const* args, Py_ssize_t nargs, Extra* extra) {
    if (nargs != 2 && nargs != 3) {
        PyErr_Format(PyExc_TypeError, "%s() takes 2 or 3 arguments (position, packet, rx_time), %zd given", name,
                     nargs);
        return false;
    }
    if (nargs == 2 || args[2] == Py_None) return true;
    PyObject* text = args[2];
    if (!PyUnicode_Check(text) || !PyUnicode_IS_ASCII(text)) {
        PyErr_Format(PyExc_TypeError, "%s(): rx_time must be a str of ASCII characters or None", name);
        return false;
    }
    extra->rx_time = std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                                      static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    return true;
}

// Runs `body`, turning a failed allocation of the line into MemoryError.
template <typename Body>
PyObject* guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* packet_lines(const Renderer* self, PyObject* const* args, const Extra& extra) {
    const long long position = PyLong_AsLongLong(args[0]);
    if (position == -1 && PyErr_Occurred()) return nullptr;
    Fields f;
    if (!read_fields(args[1], &f)) return nullptr;
    // The receive time can follow the first line and end every row or object.
    size_t room, rx_room, rx_rows;
    if (!capacity(self, f, room)) return nullptr;
    if (!add_sizes(extra.rx_time.size(), 16, rx_room) ||
        !multiply_sizes(static_cast<size_t>(f.count) + 1, rx_room, rx_rows) || !add_sizes(room, rx_rows, room))
        return PyErr_NoMemory();
    Line out(room);
    if (self->style == Style::csv) {
        // One row per report; other payloads make none.
        for (Py_ssize_t i = 0; i < f.count; ++i) {
            const Report r = f.report(i);
            if (!shows(self, r.addr)) continue;
            start_line(out, self, position, f.p);
            out.put(',');
            out.decimal(f.packet_len);
            out.put(',');
            out.decimal(f.src_addr);
            out.put(',');
            out.decimal(f.message_type);
            out.put(',');
            out.decimal(i);
            out.put(',');
            out.decimal(r.flags);
            out.put(',');
            out.decimal(r.addr);
            out.put(',');
            out.decimal(r.ts);
            out.put(',');
            out.decimal(r.dist);
            if (!extra.rx_time.empty()) {
                out.put(',');
                out.put(extra.rx_time);
            }
            out.put('\n');
        }
        return finish(self, out);
    }
    start_line(out, self, position, f.p);
    if (self->style == Style::json)
        json_packet(out, self, f, extra);
    else
        text_packet(out, self, f, extra);
    return finish(self, out);
}

PyObject* header_only_line(const Renderer* self, PyObject* const* args, const Extra& extra) {
    const long long position = PyLong_AsLongLong(args[0]);
    if (position == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t size = 0;
    const unsigned char* p = packet_bytes(args[1], kFrameHeaderLength, &size);
    if (!p) return nullptr;
    if (self->style == Style::csv) return PyUnicode_New(0, 127);  // no reports, no row
    size_t room;
    if (!add_sizes(self->where->size(), kPositionDigits + 96, room) || !add_sizes(room, extra.rx_time.size(), room))
        return PyErr_NoMemory();
    Line out(room);
    start_line(out, self, position, p);
    if (self->style == Style::json) {
        out.put("\", \"packet_len\": ");
        out.decimal(little_endian(p + kPacketLenAt, layout::kPacketLen.width));
        json_end(out, extra);
    } else {
        out.put(" packet_len=");
        out.decimal(little_endian(p + kPacketLenAt, layout::kPacketLen.width));
        if (!extra.rx_time.empty()) {
            out.put(" rx_time=");
            out.put(extra.rx_time);
        }
        out.put(" (header only)\n");
    }
    return finish(self, out);
}

PyObject* render_packet(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    Extra extra;
    if (!read_extra("packet", args, nargs, &extra)) return nullptr;
    return guarded([&] { return packet_lines(reinterpret_cast<Renderer*>(op), args, extra); });
}

PyObject* render_header_only(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    Extra extra;
    if (!read_extra("header_only", args, nargs, &extra)) return nullptr;
    return guarded([&] { return header_only_line(reinterpret_cast<Renderer*>(op), args, extra); });
}

// The bitmap of the report addresses in `addrs`, an iterable of ints from 0 to
// 65535; null with an exception set when it is not one.
std::unique_ptr<uint64_t[]> address_bitmap(PyObject* addrs) {
    Ref iterator = Ref::steal(PyObject_GetIter(addrs));
    if (!iterator) return nullptr;
    std::unique_ptr<uint64_t[]> bits(new uint64_t[kAddressWords]());
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        const long addr = PyLong_AsLong(item.get());
        if (addr == -1 && PyErr_Occurred()) return nullptr;
        if (addr < 0 || addr > 0xFFFF) {
            PyErr_Format(PyExc_ValueError, "a report address must be from 0 to 65535, not %ld", addr);
            return nullptr;
        }
        const auto bit = static_cast<unsigned>(addr);
        bits[bit >> 6U] |= uint64_t{1} << (bit & 63U);
    }
    if (PyErr_Occurred()) return nullptr;
    return bits;
}

PyObject* renderer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"style", "where", "addrs", nullptr};
    const char* style_name = nullptr;
    PyObject* where = nullptr;
    PyObject* addrs = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sU|O:Renderer", const_cast<char**>(keywords), &style_name,
                                     &where, &addrs))
        return nullptr;
    const StyleName* found = nullptr;
    for (const StyleName& s : kStyles)
        if (std::strcmp(s.name, style_name) == 0) found = &s;
    if (!found) {
        PyErr_Format(PyExc_ValueError, "style must be 'text', 'json' or 'csv', not '%.100s'", style_name);
        return nullptr;
    }
    Ref utf8 = Ref::steal(PyUnicode_AsEncodedString(where, "utf-8", "surrogatepass"));
    if (!utf8) return nullptr;
    std::unique_ptr<std::string> text;
    std::unique_ptr<uint64_t[]> bits;
    try {
        text.reset(
            new std::string(PyBytes_AS_STRING(utf8.get()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.get()))));
        if (addrs != Py_None) {
            bits = address_bitmap(addrs);
            if (!bits) return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    auto* self = reinterpret_cast<Renderer*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->style = found->style;
    self->where = text.release();
    self->ascii = PyUnicode_IS_ASCII(where);
    self->addrs = bits.release();
    return reinterpret_cast<PyObject*>(self);
}

void renderer_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<Renderer*>(op);
    PyTypeObject* type = Py_TYPE(op);
    delete self->where;
    delete[] self->addrs;
    type->tp_free(op);
    Py_DECREF(type);
}

PyMethodDef kRendererMethods[] = {
    {"packet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_packet)), METH_FASTCALL,
     "packet(position, data, rx_time=None) -> str: the lines of one decoded packet."},
    {"header_only", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_header_only)), METH_FASTCALL,
     "header_only(position, data, rx_time=None) -> str: the line of a frame shown with its frame header only."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kRendererSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(renderer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(renderer_dealloc)},
    {Py_tp_methods, kRendererMethods},
    {Py_tp_doc, const_cast<char*>("Renderer(style, where, addrs=None): the lines of packets in one style ('text', "
                                  "'json' or 'csv'), each starting with `where`, showing only the reports to "
                                  "`addrs` when it is given.")},
    {0, nullptr},
};

PyType_Spec kRendererSpec = {"zrdump._render.Renderer", sizeof(Renderer), 0, Py_TPFLAGS_DEFAULT, kRendererSlots};

// -- Tally: count, sum, minimum and maximum of dist per (src_addr, addr) ----

struct PairSums {
    unsigned long long count, sum;
    unsigned low, high;
};

struct Tally {
    PyObject_HEAD
    // Keyed by src_addr << 16 | addr.
    std::unordered_map<uint32_t, PairSums>* pairs;
    uint64_t* addrs;  // the report addresses to count, one bit each; null counts every one
};

PyObject* tally_add(PyObject* op, PyObject* data) {
    auto* self = reinterpret_cast<Tally*>(op);
    Fields f;
    if (!read_fields(data, &f)) return nullptr;
    try {
        for (Py_ssize_t i = 0; i < f.count; ++i) {
            const Report r = f.report(i);
            if (!in_bitmap(self->addrs, r.addr)) continue;
            const auto key = static_cast<uint32_t>(f.src_addr << 16U | r.addr);
            const auto dist = static_cast<unsigned>(r.dist);
            auto found = self->pairs->find(key);
            if (found == self->pairs->end()) {
                self->pairs->emplace(key, PairSums{1, dist, dist, dist});
                continue;
            }
            PairSums& sums = found->second;
            ++sums.count;
            sums.sum += dist;
            sums.low = std::min(sums.low, dist);
            sums.high = std::max(sums.high, dist);
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

// [(src_addr, addr, count, sum, min, max)] in the order of the pairs.
PyObject* tally_pairs(PyObject* op, PyObject* /*unused*/) {
    auto* self = reinterpret_cast<Tally*>(op);
    std::vector<std::pair<uint32_t, PairSums>> rows;
    try {
        rows.assign(self->pairs->begin(), self->pairs->end());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& [key, sums] : rows) {
        PyObject* row =
            Py_BuildValue("(IIKKII)", key >> 16U, key & 0xFFFFU, sums.count, sums.sum, sums.low, sums.high);
        if (!row) return nullptr;
        PyList_SET_ITEM(list.get(), i++, row);
    }
    return list.release();
}

PyObject* tally_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"addrs", nullptr};
    PyObject* addrs = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Tally", const_cast<char**>(keywords), &addrs))
        return nullptr;
    std::unique_ptr<std::unordered_map<uint32_t, PairSums>> pairs;
    std::unique_ptr<uint64_t[]> bits;
    try {
        pairs.reset(new std::unordered_map<uint32_t, PairSums>());
        if (addrs != Py_None) {
            bits = address_bitmap(addrs);
            if (!bits) return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    auto* self = reinterpret_cast<Tally*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->pairs = pairs.release();
    self->addrs = bits.release();
    return reinterpret_cast<PyObject*>(self);
}

void tally_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<Tally*>(op);
    PyTypeObject* type = Py_TYPE(op);
    delete self->pairs;
    delete[] self->addrs;
    type->tp_free(op);
    Py_DECREF(type);
}

PyMethodDef kTallyMethods[] = {
    {"add", tally_add, METH_O, "add(data): count the reports of one decoded packet."},
    {"pairs", tally_pairs, METH_NOARGS,
     "pairs() -> [(src_addr, addr, count, sum, min, max)]: dist by pair, in order of the pair."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kTallySlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tally_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tally_dealloc)},
    {Py_tp_methods, kTallyMethods},
    {Py_tp_doc, const_cast<char*>("Tally(addrs=None): count, sum, minimum and maximum of dist per (src_addr, addr) "
                                  "pair of the packets added, of the reports to `addrs` when it is given.")},
    {0, nullptr},
};

PyType_Spec kTallySpec = {"zrdump._render.Tally", sizeof(Tally), 0, Py_TPFLAGS_DEFAULT, kTallySlots};

int exec_module(PyObject* module) {
    for (PyType_Spec* spec : {&kRendererSpec, &kTallySpec}) {
        Ref type = Ref::steal(PyType_FromModuleAndSpec(module, spec, nullptr));
        if (!type) return -1;
        // The type's own name: what follows the module's in its full name.
        const char* name = std::strrchr(spec->name, '.') + 1;
        if (PyModule_AddObject(module, name, type.get()) < 0) return -1;
        static_cast<void>(type.release());  // the module holds it now
    }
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
    "zrdump._render",
    "The lines that zrdump prints for a packet, from its bytes.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zr::render

// The double underscore is the module name's own: `_render`.
PyMODINIT_FUNC PyInit__render() {  // NOLINT(bugprone-reserved-identifier)
    return PyModuleDef_Init(&zr::render::kModule);
}
