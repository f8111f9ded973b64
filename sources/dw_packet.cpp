// The DW packet: cuts the UWB frame's sections out of the packet bytes by
// fixed slices and builds one section object from each.
#include "conventions.h"

namespace zr {
namespace {

constexpr const char* kFile = "sources/dw_packet.cpp";

// Looks up the class by name, cuts bytes with self.<slice>, builds the
// section from the cut and stores it as self.<attribute>.
bool build_section(Function& f, PyObject* self, PyObject* input, N class_name, N slice, N attribute) {
    const State& st = f.st();
    Ref cls = lookup_global(st, class_name);
    if (!cls) return false;
    Ref cut_slice = get_attr(self, st.name(slice));
    if (!cut_slice) return false;
    Ref cut = Ref::steal(PyObject_GetItem(input, cut_slice.get()));
    if (!cut) return false;
    Ref section = construct(f, cls.get(), cut.get());
    return section && store(self, st.name(attribute), section);
}

// ZRDWPacket(header, bytes, callback=None); header is never read, callback
// is kept as it is and never called.
Ref ZRDWPacket_init(Function& f, PyObject* const* args, bool) {
    const State& st = f.st();
    PyObject* self = args[0];
    PyObject* input = args[2];
    PyObject* callback = args[3];
    if (!build_section(f, self, input, N::UWBHeader, N::UWB_HEADER_SLICE, N::uwb_header) ||
        !build_section(f, self, input, N::UWBParams, N::UWB_PARAMS_SLICE, N::uwb_params))
        return {};

    Ref payload_slice = get_attr(self, st.name(N::UWB_PAYLOAD_SLICE));
    if (!payload_slice) return {};
    Ref payload_data = Ref::steal(PyObject_GetItem(input, payload_slice.get()));
    if (!payload_data) return {};

    // self.uwb_params.type == self._MESSAGE_TYPE_RANGING picks the payload class
    Ref params = get_attr(self, st.name(N::uwb_params));
    if (!params) return {};
    Ref message_type = get_attr(params.get(), st.name(N::type));
    if (!message_type) return {};
    Ref ranging_type = get_attr(self, st.name(N::MESSAGE_TYPE_RANGING));
    if (!ranging_type) return {};
    const int ranging = equal(message_type.get(), ranging_type.get());
    if (ranging < 0) return {};
    Ref payload_class = lookup_global(st, ranging ? N::UWBRangingMessage : N::UWBRawMessage);
    if (!payload_class) return {};
    Ref payload = construct(f, payload_class.get(), payload_data.get());
    if (!payload || !store(self, st.name(N::uwb_payload), payload)) return {};

    if (!build_section(f, self, input, N::UWBFooter, N::UWB_FOOTER_SLICE, N::uwb_footer)) return {};
    if (!store(self, st.name(N::callback_handle), Ref::borrow(callback))) return {};
    return none();
}

// The getters of the properties: self.<section>.<field>, read afresh.
template <N Section, N Field>
Ref section_field(Function& f, PyObject* const* args, bool) {
    Ref section = get_attr(args[0], f.st().name(Section));
    if (!section) return {};
    return get_attr(section.get(), f.st().name(Field));
}

constexpr FunctionSpec kZRDWPacketInit = {
    N::init,       Form::four_parameter, {N::self, N::header, N::bytes, N::callback}, ZRDWPacket_init,
    kFile,         __LINE__};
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
