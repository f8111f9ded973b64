// The DW packet: cuts the UWB frame's sections out of the packet bytes by
// fixed slices and builds one section object from each.
#include "conventions.h"

namespace zr {
namespace {

constexpr const char* kFile = "sources/dw_packet.cpp";

// bytes[slice]: for exact bytes the window that the cut would hold, else
// the cut itself, kept in `made`.  false with an exception set on failure.
bool cut_packet(const State& st, PyObject* input, PyObject* slice, Ref& made, Input& result) {
    if (window_of(st, input, slice, result)) return true;
    made = cut(st, input, slice);
    result = Input(made.get());
    return bool(made);
}

// Looks up the class by name, cuts bytes with self.<slice>, builds the
// section from the cut and stores it as self.<attribute>; returns the section.
Ref build_section(Function& f, PyObject* self, PyObject* input, N class_name, N slice, N attribute, Fresh& fresh) {
    const State& st = f.st();
    Ref cls = lookup_global(st, class_name);
    if (!cls) return {};
    Ref cut_slice = read_constant(st, self, slice, fresh);
    if (!cut_slice) return {};
    Ref made;
    Input section_bytes(nullptr);
    if (!cut_packet(st, input, cut_slice.get(), made, section_bytes)) return {};
    Ref section = construct_section(f, cls.get(), section_bytes);
    if (!section || !store(st, self, attribute, section, fresh)) return {};
    return section;
}

// ZRDWPacket(header, bytes, callback=None); header is never read, callback
// is kept as it is and never called.
Ref ZRDWPacket_init(Function& f, PyObject* const* args, Fresh& fresh) {
    const State& st = f.st();
    PyObject* self = args[0];
    PyObject* input = args[2];
    PyObject* callback = args[3];
    if (!build_section(f, self, input, N::UWBHeader, N::UWB_HEADER_SLICE, N::uwb_header, fresh)) return {};
    Ref params = build_section(f, self, input, N::UWBParams, N::UWB_PARAMS_SLICE, N::uwb_params, fresh);
    if (!params) return {};

    // For exact bytes the payload is made into an object only for a class
    // that gets the cut itself.
    Ref payload_slice = read_constant(st, self, N::UWB_PAYLOAD_SLICE, fresh);
    if (!payload_slice) return {};
    Ref payload_made;
    Input payload_data(nullptr);
    if (!cut_packet(st, input, payload_slice.get(), payload_made, payload_data)) return {};

    // self.uwb_params.type == self._MESSAGE_TYPE_RANGING picks the payload class
    params = read_back(st, self, N::uwb_params, params, fresh);
    if (!params) return {};
    Ref message_type = read_section_field(st, params.get(), N::type, fresh);
    if (!message_type) return {};
    Ref ranging_type = read_constant(st, self, N::MESSAGE_TYPE_RANGING, fresh);
    if (!ranging_type) return {};
    const int ranging = equal(st, message_type.get(), ranging_type.get());
    if (ranging < 0) return {};
    Ref payload_class = lookup_global(st, ranging ? N::UWBRangingMessage : N::UWBRawMessage);
    if (!payload_class) return {};
    Ref payload = construct_section(f, payload_class.get(), payload_data);
    if (!payload || !store(st, self, N::uwb_payload, payload, fresh)) return {};

    if (!build_section(f, self, input, N::UWBFooter, N::UWB_FOOTER_SLICE, N::uwb_footer, fresh)) return {};
    if (!store(st, self, N::callback_handle, Ref::borrow(callback), fresh)) return {};
    return none();
}

// The getters of the properties: self.<section>.<field>, read afresh.
template <N Section, N Field>
Ref section_field(Function& f, PyObject* const* args, Fresh&) {
    const State& st = f.st();
    Ref section = get_attr(st, args[0], st.name(Section));
    if (!section) return {};
    return get_attr(st, section.get(), st.name(Field));
}

constexpr PlanSpec kZRDWPacketPlan(
    {N::UWB_HEADER_SLICE, N::UWB_PARAMS_SLICE, N::UWB_PAYLOAD_SLICE, N::MESSAGE_TYPE_RANGING, N::UWB_FOOTER_SLICE},
    {N::uwb_header, N::uwb_params, N::uwb_payload, N::uwb_footer, N::callback_handle}, false);
constexpr FunctionSpec kZRDWPacketInit = {
    N::init, Form::four_parameter, {N::self, N::header, N::bytes, N::callback}, ZRDWPacket_init, kFile, __LINE__,
    nullptr, &kZRDWPacketPlan};
constexpr FunctionSpec kZRDWPacketAddr = {
    N::addr, Form::self_only, {N::self}, section_field<N::uwb_header, N::src_addr>, kFile, __LINE__};
constexpr FunctionSpec kZRDWPacketReports = {
    N::reports, Form::self_only, {N::self}, section_field<N::uwb_payload, N::reports>, kFile, __LINE__};
constexpr FunctionSpec kZRDWPacketMessageType = {
    N::message_type, Form::self_only, {N::self}, section_field<N::uwb_params, N::type>, kFile, __LINE__};

constexpr Member kZRDWPacketMembers[] = {
    slice_constant(N::SUB_HEADER_SLICE, S::sub_header),
    slice_constant(N::UWB_HEADER_SLICE, S::uwb_header),
    slice_constant(N::UWB_PARAMS_SLICE, S::uwb_params),
    slice_constant(N::UWB_PAYLOAD_SLICE, S::uwb_payload),
    slice_constant(N::UWB_FOOTER_SLICE, S::uwb_footer),
    integer_constant(N::MESSAGE_TYPE_RANGING, 16),
    method(kZRDWPacketInit),
    property(kZRDWPacketAddr),
    property(kZRDWPacketReports),
    property(kZRDWPacketMessageType),
};

}  // namespace

const ClassSpec kZRDWPacketClass{N::ZRDWPacket, false, kZRDWPacketMembers};

}  // namespace zr
