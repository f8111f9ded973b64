// The frame envelope: the frame header (magic, frame type, packet length) and
// the frame sub-header (ten single bytes) that open every packet.
#include "conventions.h"

namespace zr {
namespace {

// Parses the two fixed-size sections at the start of a packet into attributes on self. Both
// constructors take the same path: check the input length against the class constant, run the base
// initialiser with that constant, then decode each field and store it. Any failing step returns an
// empty Ref with the exception set, so fields stored before it stay on self. The plans and member
// tables below describe both constructors and their length constants as data.
constexpr const char* kFile = "sources/frame_envelope.cpp";

// Header(bytes): the 9 bytes "@ZR@", a 2-character frame type, a 16-bit
// little-endian packet length, and one byte that is never read.
Ref Header_init(Function& f, PyObject* const* args, Fresh& fresh) {
    const State& st = f.st();
    PyObject* self = args[0];
    PyObject* input = args[1];
    if (!length_check(st, self, input, N::HEADER_LENGTH, fresh)) return {};
    if (!init_base_with_constant(f, self, N::HEADER_LENGTH, fresh)) return {};
    if (!assertions_disabled(st)) {
        // Three outcomes: negative means the comparison itself raised, zero is a mismatch that
        // fails the assertion, and anything else passes.
        const int magic = ascii_field_equals(st, input, S::magic, N::magic);
        if (magic < 0) return {};
        if (!magic) return assertion_failed(), Ref();
    }
    Ref frame_type = ascii_field(st, input, S::frame_type);
    if (!frame_type || !store(st, self, N::type, frame_type, fresh)) return {};
    if (!assertions_disabled(st)) {
        // assert self.type == TYPE_DW or self.type == TYPE_HB
        int accepted = 0;
        // Both the stored type and the constant are fetched again on each pass, as the Python
        // expression would do. TYPE_HB is looked up only when TYPE_DW did not match.
        for (N constant : {N::TYPE_DW, N::TYPE_HB}) {
            Ref stored = read_back(st, self, N::type, frame_type, fresh);
            if (!stored) return {};
            Ref expected = lookup_global(st, constant);
            if (!expected) return {};
            accepted = equal(st, stored.get(), expected.get());
            if (accepted < 0) return {};
            if (accepted) break;
        }
        if (!accepted) return assertion_failed(), Ref();
    }
    Ref packet_len = little_endian_field(st, input, S::packet_len);
    if (!packet_len || !store(st, self, N::packet_len, packet_len, fresh)) return {};
    return none();
}

// SubHeader(bytes): ten single bytes, each through int(), in offset order.
constexpr N kSubHeaderFields[] = {N::scramble, N::rssi, N::ts1, N::ts2, N::ts3,
                                  N::ts4,      N::ts5,  N::ts6, N::ts7, N::ts8};

Ref SubHeader_init(Function& f, PyObject* const* args, Fresh& fresh) {
    const State& st = f.st();
    PyObject* self = args[0];
    PyObject* input = args[1];
    if (!length_check(st, self, input, N::SUB_HEADER_LENGTH, fresh)) return {};
    if (!init_base_with_constant(f, self, N::SUB_HEADER_LENGTH, fresh)) return {};
    Py_ssize_t offset = 0;
    for (N field : kSubHeaderFields) {
        // The position in kSubHeaderFields is the byte offset: scramble reads byte 0, rssi byte 1,
        // ts1 byte 2 and ts8 byte 9. Reordering the table changes what each attribute holds.
        Ref value = byte_field(st, input, offset++);
        if (!value || !store(st, self, field, value, fresh)) return {};
    }
    return none();
}

// len_attr is listed although Header_init never stores it directly: the base initialiser does.
constexpr PlanSpec kHeaderPlan = section_plan(N::HEADER_LENGTH, {N::len_attr, N::type, N::packet_len});
constexpr FunctionSpec kHeaderInit = {
    N::init, Form::two_parameter, {N::self, N::bytes}, Header_init, kFile, __LINE__, nullptr, &kHeaderPlan};
constexpr Member kHeaderMembers[] = {integer_constant(N::HEADER_LENGTH, 9), method(kHeaderInit)};

constexpr PlanSpec kSubHeaderPlan = section_plan(
    N::SUB_HEADER_LENGTH,
    {N::len_attr, N::scramble, N::rssi, N::ts1, N::ts2, N::ts3, N::ts4, N::ts5, N::ts6, N::ts7, N::ts8});
constexpr FunctionSpec kSubHeaderInit = {
    N::init, Form::two_parameter, {N::self, N::bytes}, SubHeader_init, kFile, __LINE__, nullptr, &kSubHeaderPlan};
constexpr Member kSubHeaderMembers[] = {integer_constant(N::SUB_HEADER_LENGTH, 10), method(kSubHeaderInit)};

}  // namespace

const ClassSpec kHeaderClass{N::Header, true, kHeaderMembers};
const ClassSpec kSubHeaderClass{N::SubHeader, true, kSubHeaderMembers};

}  // namespace zr
