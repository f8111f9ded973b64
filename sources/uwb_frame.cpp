// The UWB frame: header (source address), parameters (message type), footer
// (frame check sequence), and the payload: a ranging message with its
// reports, or a raw message kept whole.
#include "conventions.h"

namespace zr {
namespace {

constexpr const char* kFile = "sources/uwb_frame.cpp";

// UWBHeader(bytes): src_addr from offset 7 to the end, little-endian.
Ref UWBHeader_init(Function& f, PyObject* self, const Input& input, Fresh& fresh) {
    const State& st = f.st();
    if (!length_check(st, self, input, N::UWB_HEADER_LENGTH, fresh)) return {};
    if (!init_base_with_constant(f, self, N::UWB_HEADER_LENGTH, fresh)) return {};
    Ref src_addr = little_endian_field(st, input, S::src_addr);
    if (!src_addr || !store(st, self, N::src_addr, src_addr, fresh)) return {};
    return none();
}

// UWBParams(bytes): the message type, int() of byte 8.
Ref UWBParams_init(Function& f, PyObject* self, const Input& input, Fresh& fresh) {
    const State& st = f.st();
    if (!length_check(st, self, input, N::UWB_PARAMS_LENGTH, fresh)) return {};
    if (!init_base_with_constant(f, self, N::UWB_PARAMS_LENGTH, fresh)) return {};
    Ref type = byte_field(st, input, 8);
    if (!type || !store(st, self, N::type, type, fresh)) return {};
    return none();
}

// UWBRawMessage(bytes): the payload object itself, and its length.
Ref UWBRawMessage_init(Function& f, PyObject* const* args, Fresh& fresh) {
    const State& st = f.st();
    PyObject* self = args[0];
    PyObject* input = args[1];
    auto length = [&st, input] {
        const Py_ssize_t size = length_of(st, input);
        return size < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(size));
    };
    if (!init_base(f, self, fresh, length)) return {};
    if (!store(st, self, N::message, Ref::borrow(input), fresh)) return {};
    return none();
}

// UWBRangingReport(bytes): flags, then 2-byte addr, 5-byte ts and dist from
// offset 8 to the end, little-endian.
Ref UWBRangingReport_init(Function& f, PyObject* self, const Input& input, Fresh& fresh) {
    const State& st = f.st();
    if (!length_check(st, self, input, N::RANGING_REPORT_LENGTH, fresh)) return {};
    if (!init_base_with_constant(f, self, N::RANGING_REPORT_LENGTH, fresh)) return {};
    Ref flags = byte_field(st, input, 0);
    if (!flags || !store(st, self, N::flags, flags, fresh)) return {};
    constexpr struct {
        N name;
        S range;
    } kFields[] = {{N::addr, S::report_addr}, {N::ts, S::report_ts}, {N::dist, S::report_dist}};
    for (const auto& field : kFields) {
        Ref value = little_endian_field(st, input, field.range);
        if (!value || !store(st, self, field.name, value, fresh)) return {};
    }
    return none();
}

// [None] * count
Ref list_of_none(const State& st, PyObject* count) {
    if (PyLong_CheckExact(count)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(count, &overflow);
        // Only a count that fits Py_ssize_t: [None] * count raises OverflowError for
        // any other, a negative one too (on 32 bits long long holds more).
        const bool fits = !overflow && static_cast<long long>(static_cast<Py_ssize_t>(n)) == n;
        if (fits && n <= 1 << 16) {
            Ref list = Ref::steal(PyList_New(n > 0 ? static_cast<Py_ssize_t>(n) : 0));
            gc_allocation(st);
            if (!list) return {};
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i)
                PyList_SET_ITEM(list.get(), i, none().release());
            return list;
        }
    }
    Ref one = Ref::steal(PyList_New(1));
    if (!one) return {};
    PyList_SET_ITEM(one.get(), 0, none().release());
    foreign_code_may_run(st);  // the count's __index__ or __rmul__
    return Ref::steal(PyNumber_Multiply(one.get(), count));
}

// input[lo:hi] as the window that the cut would hold, for bounds that are
// ints within Py_ssize_t, when input is exact bytes or a window of it; false,
// with nothing done, for any other.
bool report_window(const Input& input, Py_ssize_t lo_value, Py_ssize_t hi_value, Input& cut) {
    Buffer buffer;
    if (lo_value <= kOpen || hi_value <= kOpen || !exact_buffer(input, buffer) ||
        !(input.is_window() || PyBytes_CheckExact(input.object)))
        return false;
    Py_ssize_t lo, hi;
    clip(lo_value, hi_value, buffer.size, lo, hi);
    cut = Input(input.object, input.start + lo, hi - lo);
    return true;
}

// The value of an exact int within Py_ssize_t; false for any other object.
// The OverflowError of a wider one is cleared, and where an exception was
// being handled it was normalized: a GC-tracked allocation.
bool exact_ssize(const State& st, PyObject* o, Py_ssize_t& value) {
    if (!PyLong_CheckExact(o)) return false;
    value = PyLong_AsSsize_t(o);
    if (value != -1 || !PyErr_Occurred()) return true;
    PyErr_Clear();
    gc_allocation(st);
    return false;
}

// input[start:stop], with a slice object of its own: a window when input is
// exact bytes (or a window of it) and the bounds are ints; else the object
// that slicing makes, held in `made`.
bool report_cut(const State& st, const Input& input, PyObject* start, PyObject* stop, Ref& made, Input& cut) {
    Py_ssize_t lo_value, hi_value;
    // Bounds beyond Py_ssize_t go to the slice object, which clips them.
    if (exact_ssize(st, start, lo_value) && exact_ssize(st, stop, hi_value) &&
        report_window(input, lo_value, hi_value, cut))
        return true;
    Ref whole = materialize(input);
    if (!whole) return false;
    Ref slice = Ref::steal(PySlice_New(start, stop, nullptr));
    gc_allocation(st);
    if (!slice) return false;
    made = subscript_slice(st, whole.get(), slice.get());
    if (!made) return false;
    cut = Input(made.get());
    return true;
}

// list[index] = item where that replaces a None in an exact list: nothing
// is finalized, and no code runs.  false, with nothing done, for any other.
bool replace_none(PyObject* list, PyObject* index, Ref& item) {
    if (!PyList_CheckExact(list) || !PyLong_CheckExact(index)) return false;
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (overflow || i < 0 || i >= PyList_GET_SIZE(list) || PyList_GET_ITEM(list, i) != Py_None) return false;
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item.release());
    Py_DECREF(Py_None);
    return true;
}

// The report class's length constant and section constructor, as far as the
// message's plan for its version tag knows them (both owned; either null
// where the class is read or called as it is).  The plan is resolved again
// when the tag is not the one it was made under.
struct ReportClass {
    Ref length;
    Ref init;
};

ReportClass planned_report_class(Function& f, PyObject* cls) {
    if (Py_TYPE(cls) != &PyType_Type) return {};
    const State& st = f.st();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!st.tags_current()) forget_version_tags(st);
    const unsigned int version = compat::valid_version_tag(type);
    if (!version) return {};
    ReportPlan& plan = f.report_plan;
    if (plan.type == type && plan.version == version && plan.generation == st.tag_generation)
        return {Ref::borrow(plan.length), Ref::borrow(plan.init)};
    // What the plan held is released first, which may run a finalizer, and
    // that may use the plan again.
    plan.type = nullptr;
    {
        Ref old_length = Ref::steal(std::exchange(plan.length, nullptr));
        Ref old_init = Ref::steal(std::exchange(plan.init, nullptr));
        foreign_code_may_run(st);
    }
    // Only with str keys on the MRO, where the look-ups run no code: they
    // are made here, earlier than the loop would make them.
    if (!plain_namespaces(type)) return {};
    ReportClass found;
    const Lookup length = class_lookup(st, type, N::RANGING_REPORT_LENGTH);
    if (length.found && !Py_TYPE(length.found)->tp_descr_get) found.length = Ref::borrow(length.found);
    const Lookup init = class_lookup(st, type, N::init);
    Function* constructor = same_kind(f, init.found);
    if (constructor && constructor->spec->section && instantiates_directly(cls, *constructor))
        found.init = Ref::borrow(init.found);
    // A look-up that missed may have run code (the release of what the cache
    // set aside) that changed the class: what was found before it is stale.
    if (!length.plain || !init.plain || compat::valid_version_tag(type) != version || !st.tags_current()) return {};
    if (!plan.type && !plan.length && !plan.init) {
        plan = {type, version, st.tag_generation, Ref::borrow(found.length.get()).release(),
                Ref::borrow(found.init.get()).release()};
    }
    return found;
}

// for index in range(count): step(index).  An exact int count with the
// builtin range counts in C; anything else iterates a range object.
template <class Step>
bool for_each_index(const State& st, PyObject* count, Step&& step) {
    if (st.get(O::range) == reinterpret_cast<PyObject*>(&PyRange_Type) && PyLong_CheckExact(count)) {
        const Py_ssize_t n = PyLong_AsSsize_t(count);
        if (n != -1 || !PyErr_Occurred()) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref index = Ref::steal(PyLong_FromSsize_t(i));
                if (!index || !step(index.get())) return false;
            }
            return true;
        }
        PyErr_Clear();  // beyond Py_ssize_t: range() raises its own error
    }
    Ref steps = call1(st, st.get(O::range), count);
    if (!steps) return false;
    Ref iterator = Ref::steal(PyObject_GetIter(steps.get()));
    if (!iterator) return false;
    while (Ref index = Ref::steal(PyIter_Next(iterator.get())))
        if (!step(index.get())) return false;
    return !PyErr_Occurred();
}

// UWBRangingMessage(bytes): the report count at byte 18, then that many
// reports of RANGING_REPORT_LENGTH bytes from RANGING_MESSAGE_HEADER_LENGTH on.
Ref UWBRangingMessage_init(Function& f, PyObject* self, const Input& input, Fresh& fresh) {
    const State& st = f.st();
    Ref count = byte_field(st, input, 18);
    if (!count || !store(st, self, N::cnt, count, fresh)) return {};
    Ref stored_count = read_back(st, self, N::cnt, count, fresh);
    if (!stored_count) return {};
    Ref reports = list_of_none(st, stored_count.get());
    if (!reports || !store(st, self, N::reports, reports, fresh)) return {};
    Ref start = read_constant(st, self, N::RANGING_MESSAGE_HEADER_LENGTH, fresh);
    if (!start) return {};
    stored_count = read_back(st, self, N::cnt, count, fresh);
    if (!stored_count) return {};
    // While the start is an exact int within Py_ssize_t and the report length
    // one too, start + length makes an equal int and runs no code, and an
    // exact bytes input is cut by the values alone: the start is then kept as
    // its value, and its object made only for a cut that needs one.
    Py_ssize_t start_value = 0;
    bool start_is_value = exact_ssize(st, start.get(), start_value);
    auto build_report = [&](PyObject* index) {
        Ref report_class = lookup_global(st, N::UWBRangingReport);
        if (!report_class) return false;
        // Until code runs, the module-level name and the class's plan are what
        // was just found; making the plan again may run code (the release of
        // the stale one), which is then seen.
        const uint64_t found_at = st.foreign_epoch;
        ReportClass planned = planned_report_class(f, report_class.get());
        Ref report_length = std::move(planned.length);
        if (!report_length) report_length = class_attribute(st, report_class.get(), N::RANGING_REPORT_LENGTH);
        if (!report_length) return false;
        Ref made;
        Input report_bytes(nullptr);
        Py_ssize_t length_value = 0;
        if (start_is_value && exact_ssize(st, report_length.get(), length_value) &&
            (length_value >= 0 ? start_value <= PY_SSIZE_T_MAX - length_value
                               : start_value >= PY_SSIZE_T_MIN - length_value) &&
            report_window(input, start_value, start_value + length_value, report_bytes)) {
            start_value += length_value;
            start = Ref();
        } else {
            if (!start) {
                start = Ref::steal(PyLong_FromSsize_t(start_value));
                if (!start) return false;
            }
            if (!PyLong_CheckExact(start.get()) || !PyLong_CheckExact(report_length.get()))
                foreign_code_may_run(st);
            Ref stop = Ref::steal(PyNumber_Add(start.get(), report_length.get()));
            if (!stop || !report_cut(st, input, start.get(), stop.get(), made, report_bytes)) return false;
            start = std::move(stop);
            start_is_value = exact_ssize(st, start.get(), start_value);
        }
        if (st.foreign_epoch != found_at) {
            report_class = lookup_global(st, N::UWBRangingReport);
            if (!report_class) return false;
            planned = planned_report_class(f, report_class.get());
        }
        // The plan's constructor is what construct_section() would find, the
        // class's slots read again as it does.
        Ref constructor = std::move(planned.init);
        Function* init = constructor ? reinterpret_cast<Function*>(constructor.get()) : nullptr;
        Ref report = init && instantiates_directly(report_class.get(), *init)
                         ? Ref::steal(instantiate_section(report_class.get(), *init, report_bytes))
                         : construct_section(f, report_class.get(), report_bytes);
        if (!report) return false;
        Ref stored = read_back(st, self, N::reports, reports, fresh);
        if (!stored) return false;
        if (!replace_none(stored.get(), index, report)) {
            foreign_code_may_run(st);  // the old item's __del__, the list's own __setitem__
            if (PyObject_SetItem(stored.get(), index, report.get()) < 0) return false;
        }
        return true;
    };
    return for_each_index(st, stored_count.get(), build_report) ? none() : Ref();
}

// (self.flags & self.FLAG_ANCHOR) == self.FLAG_ANCHOR, returned as it is.
Ref UWBRangingMessage_is_anchor(Function& f, PyObject* const* args, Fresh&) {
    const State& st = f.st();
    PyObject* self = args[0];
    Ref flags = get_attr(st, self, st.name(N::flags));
    if (!flags) return {};
    Ref anchor = get_attr(st, self, st.name(N::FLAG_ANCHOR));
    if (!anchor) return {};
    Ref masked = Ref::steal(PyNumber_And(flags.get(), anchor.get()));
    if (!masked) return {};
    anchor = get_attr(st, self, st.name(N::FLAG_ANCHOR));
    if (!anchor) return {};
    return Ref::steal(PyObject_RichCompare(masked.get(), anchor.get(), Py_EQ));
}

// UWBFooter(bytes): fcs over the whole input, little-endian.
Ref UWBFooter_init(Function& f, PyObject* self, const Input& input, Fresh& fresh) {
    const State& st = f.st();
    if (!length_check(st, self, input, N::UWB_FOOTER_LENGTH, fresh)) return {};
    if (!init_base_with_constant(f, self, N::UWB_FOOTER_LENGTH, fresh)) return {};
    Ref fcs = little_endian_whole(st, input);
    if (!fcs || !store(st, self, N::fcs, fcs, fresh)) return {};
    return none();
}

// A section constructor called with its arguments bound.
template <SectionBody Section>
Ref section_init(Function& f, PyObject* const* args, Fresh& fresh) {
    return Section(f, args[0], Input(args[1]), fresh);
}

#define ZR_INIT(body) {N::init, Form::two_parameter, {N::self, N::bytes}, body, kFile, __LINE__}
#define ZR_SECTION_INIT(section, plan) \
    {N::init, Form::two_parameter, {N::self, N::bytes}, section_init<section>, kFile, __LINE__, section, plan}

constexpr PlanSpec kUWBHeaderPlan = section_plan(N::UWB_HEADER_LENGTH, {N::len_attr, N::src_addr});
constexpr PlanSpec kUWBParamsPlan = section_plan(N::UWB_PARAMS_LENGTH, {N::len_attr, N::type});
constexpr PlanSpec kUWBRangingReportPlan =
    section_plan(N::RANGING_REPORT_LENGTH, {N::len_attr, N::flags, N::addr, N::ts, N::dist});
// The message has no base initialiser: its plan covers its header length and its two stores.
constexpr PlanSpec kUWBRangingMessagePlan({N::RANGING_MESSAGE_HEADER_LENGTH}, {N::cnt, N::reports}, false);
constexpr PlanSpec kUWBFooterPlan = section_plan(N::UWB_FOOTER_LENGTH, {N::len_attr, N::fcs});

constexpr FunctionSpec kUWBHeaderInit = ZR_SECTION_INIT(UWBHeader_init, &kUWBHeaderPlan);
constexpr FunctionSpec kUWBParamsInit = ZR_SECTION_INIT(UWBParams_init, &kUWBParamsPlan);
constexpr FunctionSpec kUWBRawMessageInit = ZR_INIT(UWBRawMessage_init);
constexpr FunctionSpec kUWBRangingReportInit = ZR_SECTION_INIT(UWBRangingReport_init, &kUWBRangingReportPlan);
constexpr FunctionSpec kUWBRangingMessageInit = ZR_SECTION_INIT(UWBRangingMessage_init, &kUWBRangingMessagePlan);
constexpr FunctionSpec kUWBRangingMessageIsAnchor = {
    N::is_anchor, Form::self_only, {N::self}, UWBRangingMessage_is_anchor, kFile, __LINE__};
constexpr FunctionSpec kUWBFooterInit = ZR_SECTION_INIT(UWBFooter_init, &kUWBFooterPlan);

#undef ZR_INIT
#undef ZR_SECTION_INIT

constexpr Member kUWBHeaderMembers[] = {integer_constant(N::UWB_HEADER_LENGTH, 9), method(kUWBHeaderInit)};
constexpr Member kUWBParamsMembers[] = {integer_constant(N::UWB_PARAMS_LENGTH, 9), method(kUWBParamsInit)};
constexpr Member kUWBRawMessageMembers[] = {method(kUWBRawMessageInit)};
constexpr Member kUWBRangingReportMembers[] = {integer_constant(N::RANGING_REPORT_LENGTH, 10),
                                               method(kUWBRangingReportInit)};
constexpr Member kUWBRangingMessageMembers[] = {integer_constant(N::RANGING_MESSAGE_HEADER_LENGTH, 19),
                                                integer_constant(N::FLAG_ANCHOR, 1), method(kUWBRangingMessageInit),
                                                method(kUWBRangingMessageIsAnchor)};
constexpr Member kUWBFooterMembers[] = {integer_constant(N::UWB_FOOTER_LENGTH, 2), method(kUWBFooterInit)};

}  // namespace

const ClassSpec kUWBHeaderClass{N::UWBHeader, true, kUWBHeaderMembers};
const ClassSpec kUWBParamsClass{N::UWBParams, true, kUWBParamsMembers};
const ClassSpec kUWBRawMessageClass{N::UWBRawMessage, true, kUWBRawMessageMembers};
const ClassSpec kUWBRangingReportClass{N::UWBRangingReport, true, kUWBRangingReportMembers};
const ClassSpec kUWBRangingMessageClass{N::UWBRangingMessage, false, kUWBRangingMessageMembers};
const ClassSpec kUWBFooterClass{N::UWBFooter, true, kUWBFooterMembers};

}  // namespace zr
