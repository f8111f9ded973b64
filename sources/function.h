// Function objects of the module, their argument binding, and the tables that
// describe the classes.  Each source unit describes its classes as data; the
// module initialisation walks the tables in order.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "state.h"

namespace zr {

struct Function;

// What a section constructor parses: the object it was given, or a window of
// an exact bytes object that stands for a cut of it which nothing else sees,
// so that the cut need not be made.
struct Input {
    PyObject* object;
    Py_ssize_t start = 0;
    Py_ssize_t size = -1;  // the window's length; -1 for the whole object as given

    Input(PyObject* given) : object(given) {}
    Input(PyObject* bytes, Py_ssize_t window_start, Py_ssize_t window_size)
        : object(bytes), start(window_start), size(window_size) {}
    bool is_window() const { return size >= 0; }
};

// The three binding forms.  Every parameter binds by position or keyword.
enum class Form {
    self_only,      // (self): no keywords, exactly one positional argument
    two_parameter,  // (self, x): both required
    four_parameter  // (self, a, b, c=None): c optional
};

// Marks that code the module does not control may have run (or may run
// before the next step): a finalizer, an input's method, a replaced class.
// Such code can reach any object through the garbage collector.
inline void foreign_code_may_run(const State& st) {
    ++st.foreign_epoch;
}

// Follows an allocation of a GC-tracked object.  Up to 3.11 it may have
// started a collection on the spot, which runs finalizers, weakref callbacks
// and gc.callbacks; a collection that ran has moved the interpreter's counts
// of collections by the time the allocation returns.  Any count that moved
// since the last look, at this allocation or at one before it, is code that
// ran.  From 3.12 on the collection waits for the evaluation loop.
inline void gc_allocation(const State& st) {
#if ZR_ALLOCATION_MAY_COLLECT
    if (!st.gc_collections) {
        foreign_code_may_run(st);
        return;
    }
    const Py_ssize_t run = collector::collections_run(st.gc_collections);
    if (run != st.gc_collections_seen) {
        st.gc_collections_seen = run;
        foreign_code_may_run(st);
    }
#else
    (void)st;
#endif
}

// A set of names, as a constant bit table.
struct NameSet {
    static constexpr std::size_t kWords = (kNameCount + 63) / 64;
    uint64_t words[kWords] = {};

    constexpr NameSet(std::initializer_list<N> names) {
        for (N n : names)
            words[static_cast<std::size_t>(n) / 64] |= uint64_t(1) << (static_cast<std::size_t>(n) % 64);
    }
    constexpr bool has(N n) const {
        return (words[static_cast<std::size_t>(n) / 64] >> (static_cast<std::size_t>(n) % 64)) & 1U;
    }
};

// What a construction reads from its class: the constants it reads through
// self, and the attributes it stores.  A section's first constant is its
// length (read for the length check and passed to super().__init__, which
// stores it as _len, one of the stores).
constexpr std::size_t kPlannedConstants = 5;

struct PlanSpec {
    N constants[kPlannedConstants] = {};
    std::size_t constant_count = 0;
    NameSet stores;
    bool length_to_base;  // super().__init__(self.<first constant>) is part of the construction
    // Where each name is among the constants, kNotPlanned for a name that is not one.
    static constexpr uint8_t kNotPlanned = 0xFF;
    uint8_t slot_of[kNameCount] = {};

    constexpr PlanSpec(std::initializer_list<N> planned, NameSet stored, bool to_base)
        : stores(stored), length_to_base(to_base) {
        for (uint8_t& slot : slot_of) slot = kNotPlanned;
        for (N n : planned) {
            slot_of[static_cast<std::size_t>(n)] = static_cast<uint8_t>(constant_count);
            constants[constant_count++] = n;
        }
    }
};

constexpr PlanSpec section_plan(N length, NameSet stores) {
    return PlanSpec({length}, stores, true);
}

// A constructor's plan for one type of self, resolved once while the type's
// version tag is `version` under the state's tag generation `generation`:
// the constants found without running code, with no __get__ (a section's
// length an exact int); no data descriptor on the MRO for any stored name;
// every namespace there with str keys only; the generic attribute access;
// for a section, super().__init__ resolving to the base initialiser that only
// stores _len.  `usable` is false when any of that failed, so that the type
// is not looked at again until its tag changes.
struct ConstructionPlan {
    PyTypeObject* type;  // compared only, never used
    unsigned int version;
    uint64_t generation;
    bool usable;
    const PlanSpec* spec;
    PyObject* constants[kPlannedConstants];  // owned: the values of spec->constants
    PyObject* base;                          // owned: a section's base initialiser, for its traceback entry

    // The planned value of the constant `name`, or null.
    PyObject* constant(N name) const {
        const uint8_t slot = spec->slot_of[static_cast<std::size_t>(name)];
        return slot == PlanSpec::kNotPlanned ? nullptr : constants[slot];
    }
};

// What the report loop of a ranging message reads from its report class,
// resolved once while the class's version tag is `version` under the state's
// tag generation `generation`: the report length constant, found with str
// keys only on the MRO and no __get__ (null when the class's own attribute
// access must read it), and the section constructor that calling the class
// comes down to (null when the class is called as any callable).
struct ReportPlan {
    PyTypeObject* type;  // compared only, never used
    unsigned int version;
    uint64_t generation;
    PyObject* length;  // owned
    PyObject* init;    // owned
};

// Whether an instance that this call made is still known to hold nothing but
// what the call stored in it: true from its creation until code that the
// module does not control may have run, or until the instance itself was
// handed to such code.  While it holds, reads of class constants and of
// attributes just stored need not look at the instance.  A plan that was
// found current while the instance was fresh stays current as long as it
// is: the class can change only through code.
class Fresh {
public:
    Fresh() = default;  // an instance that the caller gave: never fresh
    explicit Fresh(const State& st) : st_(&st), epoch_(st.foreign_epoch) {}
    explicit operator bool() const { return st_ && st_->foreign_epoch == epoch_; }

    void follow(const ConstructionPlan& plan) { plan_ = &plan; }
    // The plan, while it holds.
    const ConstructionPlan* plan() const { return *this ? plan_ : nullptr; }
    // Whether a store of `name` lands in the instance's own attributes,
    // replaces nothing and runs no code, by the plan.
    bool planned_store(N name) const {
        const ConstructionPlan* p = plan();
        return p && p->spec->stores.has(name);
    }

private:
    const State* st_ = nullptr;
    uint64_t epoch_ = 0;
    const ConstructionPlan* plan_ = nullptr;
};

// The body of a function, run after binding: args holds the bound parameters,
// self first.  Returns the result, or an empty Ref with an exception set.
using Body = Ref (*)(Function& f, PyObject* const* args, Fresh& fresh);

// The body of a section constructor, (self, bytes), that keeps nothing of its
// input: it can be given a window instead of a cut.
using SectionBody = Ref (*)(Function& f, PyObject* self, const Input& input, Fresh& fresh);

struct FunctionSpec {
    N name;
    Form form;
    N params[4];
    Body body;
    const char* file;  // shown in traceback entries, with the line
    int line;
    SectionBody section = nullptr;   // the same body, for section constructors
    const PlanSpec* plan = nullptr;  // what the constructor's plan covers
};

// A function object: binds as a method, called through tp_call so that a
// keyword dict reaches binding as the caller made it.  The attributes that
// Python functions carry are kept for introspection; binding messages and
// traceback entries always use the names the module gave.
struct Function {
    PyObject_HEAD
    const FunctionSpec* spec;
    State* state;              // owned
    PyObject* qualname;        // owned: "Class.name", as the module made it
    PyObject* code;            // owned: named "zr_packets.Class.name" for tracebacks
    PyObject* defining_class;  // owned: the class whose namespace holds it, once made
    PyObject* weakrefs;        // weak references to it, as Python functions allow
    // What a base initialisation found for the last type of self: the
    // type, its version tag and the state's tag generation then, and the
    // base __init__ (owned; null when the super object is needed).
    PyTypeObject* base_init_type;
    unsigned int base_init_version;
    uint64_t base_init_generation;
    PyObject* base_init;
    // A constructor's construction plan (plan.spec null for other functions).
    ConstructionPlan plan;
    // The last class found to be called through this function: calling it
    // allocates with object.__new__ and runs this function as __init__,
    // which the interpreter's look-up finds with str keys only on the MRO.
    // Holds while the class's version tag is `direct_call_version` under
    // the tag generation `direct_call_generation`.  The type is compared
    // only, never used.
    PyTypeObject* direct_call_type;
    unsigned int direct_call_version;
    uint64_t direct_call_generation;
    // A ranging message constructor's plan of its report class.
    ReportPlan report_plan;
    // Writable attributes, as on Python functions.
    PyObject* dict;
    PyObject* name_attr;
    PyObject* qualname_attr;
    PyObject* doc;
    PyObject* module;
    PyObject* annotations;
    // Read-only ones.
    PyObject* python_code;  // __code__: name, argument count and parameter names
    PyObject* defaults;
    PyObject* globals;
    PyObject* unset;  // always null: __kwdefaults__ and __closure__ read None

    const State& st() const { return *state; }
};

// Adds the traceback entry of f to the exception being raised.
void add_traceback(Function& f);

// base.__init__(self, value), for a base initialiser of this module reached
// from a constructor; `fresh` is the state of self in that constructor.
// false with an exception set on failure.
bool call_base_initialiser(Function& base, PyObject* self, PyObject* value, Fresh& fresh);

// Whether base.__init__(self, value) only stores value as self._len.
bool stores_length_only(const Function& base);

// f itself when `candidate` is a function object of the same module, else null.
inline Function* same_kind(const Function& f, PyObject* candidate) {
    return candidate && Py_TYPE(candidate) == Py_TYPE(&f) ? reinterpret_cast<Function*>(candidate) : nullptr;
}

// Whether calling the class comes down to allocating an instance and calling
// `init` on it: the interpreter's own metaclass and instance creation, and
// the initialiser slot that looks __init__ up as an attribute.
inline bool instantiates_directly(PyObject* cls, const Function& init) {
    if (Py_TYPE(cls) != &PyType_Type) return false;
    const PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    return type->tp_new == PyBaseObject_Type.tp_new && type->tp_init == init.st().attribute_init;
}

// Whether calling cls comes down to allocating an instance and calling init
// on it: instantiates_directly(cls, init), and init is what the class's
// __init__ resolves to, with str keys only in the namespaces on its MRO, so
// that the interpreter's own look-up would run no code.  Resolved once per
// version tag of cls; the look-up then may run code.
bool calls_directly(PyObject* cls, Function& init);

// cls(*args) for a class where calls_directly(cls, init) holds; args are
// followed by the values of the keywords in kwnames, as in a vectorcall.
PyObject* instantiate(PyObject* cls, Function& init, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// cls(<the input's bytes>) for such a class whose __init__ is a section
// constructor of this module.
PyObject* instantiate_section(PyObject* cls, Function& init, const Input& input);

// Class tables.
enum class MemberKind { integer, slice, method, property };

struct Member {
    MemberKind kind;
    N name;
    long integer;
    S slice;
    const FunctionSpec* function;
};

constexpr Member integer_constant(N name, long value) {
    return {MemberKind::integer, name, value, S::count, nullptr};
}
constexpr Member slice_constant(N name, S slice) {
    return {MemberKind::slice, name, 0, slice, nullptr};
}
constexpr Member method(const FunctionSpec& f) {
    return {MemberKind::method, f.name, 0, S::count, &f};
}
constexpr Member property(const FunctionSpec& f) {
    return {MemberKind::property, f.name, 0, S::count, &f};
}

struct ClassSpec {
    N name;
    bool derives_from_base_packet;
    const Member* members;
    std::size_t member_count;

    template <std::size_t Count>
    constexpr ClassSpec(N name_, bool derives, const Member (&members_)[Count]) noexcept
        : name(name_), derives_from_base_packet(derives), members(members_), member_count(Count) {}
};

// The classes of each source unit, in the order the module creates them.
extern const ClassSpec kBasePacketClass;
extern const ClassSpec kHeaderClass, kSubHeaderClass;
extern const ClassSpec kUWBHeaderClass, kUWBParamsClass, kUWBRawMessageClass, kUWBRangingReportClass,
    kUWBRangingMessageClass, kUWBFooterClass;
extern const ClassSpec kZRDWPacketClass;

}  // namespace zr
