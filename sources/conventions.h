// What every packet class does the same way: late lookup of module names,
// reading constants through the instance, the length check, the base
// initialisation, and the decoding of byte, little-endian and text fields.
//
// Exact bytes and bytearray inputs are read straight from their buffer where
// that gives the same objects and errors as slicing and converting them;
// every other input goes through the interpreter's own operations.
#pragma once

#include <cstring>
#include <utility>

#include "function.h"

namespace zr {

// o.<name>.  The names are interned str objects, so the type's own slot is
// what the interpreter's attribute access would call.  Any attribute access
// may run code: descriptors, __getattr__, a key's __eq__ in an odd dict.
inline Ref get_attr(const State& st, PyObject* o, PyObject* name) {
    foreign_code_may_run(st);
    getattrofunc getattro = Py_TYPE(o)->tp_getattro;
    return Ref::steal(getattro ? getattro(o, name) : PyObject_GetAttr(o, name));
}

inline Ref call1(const State& st, PyObject* callable, PyObject* arg) {
    foreign_code_may_run(st);
    return Ref::steal(PyObject_Vectorcall(callable, &arg, 1, nullptr));
}

// Empties the caches keyed on version tags and makes the witness of their
// reissue valid again: called when tags_current() fails.
void forget_version_tags(const State& st);

// What a class look-up found, and whether it ran no code.
struct Lookup {
    // What the class's MRO holds under the name, or null; borrowed, valid
    // until code runs.
    PyObject* found;
    // The answer came from the cache, and no look-up of the name on the MRO,
    // the interpreter's own inside the generic attribute access included,
    // can run code: every namespace there has str keys only.
    bool ran_no_code;
    // The latter alone, for the look-up just made when the cache missed.
    bool plain;
};

// Whether every key of the dict is an exact str.  A look-up of an interned
// str there compares str objects only, which runs no code; a key of another
// type, a str subclass with its own __eq__ among them, may run some.
inline bool str_keys_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// The same for every namespace on the type's MRO.  A static type's namespace
// is made from its method tables and cannot be changed from Python (from
// 3.12 on the interpreter keeps it elsewhere, and tp_dict is null).
inline bool plain_namespaces(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        const PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;
        if (!base->tp_dict || !str_keys_only(base->tp_dict)) return false;
    }
    return true;
}

// The look-up that the cache could not answer, kept in `slot` when it can be.
Lookup class_lookup_missed(const State& st, PyTypeObject* type, N n, unsigned int version,
                           State::CachedLookup& slot);

// What the class's MRO holds under a name, as _PyType_Lookup finds it.  The
// cache answers while the type's version tag is the one recorded; a look-up
// that misses it may compare a key that is not a str, which runs that key's
// __eq__.
inline Lookup class_lookup(const State& st, PyTypeObject* type, N n) {
    if (!st.tags_current()) forget_version_tags(st);
    const unsigned int version = compat::valid_version_tag(type);
    const uint64_t key = (reinterpret_cast<uintptr_t>(type) ^ (uint64_t(n) << 48)) * 0x9E3779B97F4A7C15ull;
    const std::size_t home = std::size_t(key >> (64 - State::kLookupCacheBits));
    // The pair's own entry, else an empty one, else the first of the run.
    State::CachedLookup* slot = &st.lookup_cache[home];
    for (std::size_t probe = 0; probe < State::kLookupProbes; ++probe) {
        State::CachedLookup& entry = st.lookup_cache[(home + probe) % State::kLookupCacheSize];
        if (entry.type == type && entry.name == n) {
            if (version && entry.version == version) return {entry.found, entry.plain, entry.plain};
            slot = &entry;
            break;
        }
        if (!entry.type) {
            slot = &entry;
            break;
        }
    }
    return class_lookup_missed(st, type, n, version, *slot);
}

// Releases what the look-up cache set aside, where code may run: at the end
// of a construction, as at the next miss.
inline void release_retired(const State& st) {
    if (!st.retired) return;
    foreign_code_may_run(st);
    Py_CLEAR(st.retired);
}

inline bool is_data_descriptor(PyObject* o) {
    return o && Py_TYPE(o)->tp_descr_set;
}

// self.<constant>, read through the instance.  While self is fresh it holds
// no attribute of that name, so a plain class attribute is what the read
// finds.  Anything else takes the ordinary attribute lookup.
inline Ref read_constant(const State& st, PyObject* self, N constant, Fresh& fresh) {
    if (const ConstructionPlan* plan = fresh.plan())
        if (PyObject* planned = plan->constant(constant)) return Ref::borrow(planned);
    PyTypeObject* type = Py_TYPE(self);
    if (fresh && type->tp_getattro == PyObject_GenericGetAttr) {
        const Lookup found = class_lookup(st, type, constant);
        if (found.ran_no_code && found.found && !Py_TYPE(found.found)->tp_descr_get)
            return Ref::borrow(found.found);
    }
    return get_attr(st, self, st.name(constant));
}

// self.<name> = value.  While self is fresh and the class has the generic
// setter and no data descriptor of that name, the store lands in self's own
// attributes, replaces nothing and runs no code; anything else may.
inline bool store(const State& st, PyObject* self, N name, const Ref& value, Fresh& fresh) {
    PyTypeObject* type = Py_TYPE(self);
    bool lands = fresh.planned_store(name);
    if (!lands && fresh && type->tp_setattro == PyObject_GenericSetAttr) {
        const Lookup descriptor = class_lookup(st, type, name);
        lands = descriptor.ran_no_code && !is_data_descriptor(descriptor.found);
    }
    if (lands) {
        const int stored = PyObject_GenericSetAttr(self, st.name(name), value.get());
        // The store that makes the instance's dict allocates a GC-tracked
        // object; a look at the collector costs less than telling whether
        // it did.
        gc_allocation(st);
        return stored == 0;
    }
    setattrofunc setattro = type->tp_setattro;
    const int stored =
        setattro ? setattro(self, st.name(name), value.get()) : PyObject_SetAttr(self, st.name(name), value.get());
    foreign_code_may_run(st);  // a descriptor, or the finalizer of the value replaced
    return stored == 0;
}

// self.<name>, read back after store() stored `value` under it.  While self
// is fresh its attributes hold `value` there, and that is what the read finds
// unless the class has a data descriptor of that name.
inline Ref read_back(const State& st, PyObject* self, N name, const Ref& value, Fresh& fresh) {
    if (fresh.planned_store(name)) return Ref::borrow(value.get());
    PyTypeObject* type = Py_TYPE(self);
    if (fresh && type->tp_getattro == PyObject_GenericGetAttr) {
        const Lookup descriptor = class_lookup(st, type, name);
        if (descriptor.ran_no_code && !is_data_descriptor(descriptor.found)) return Ref::borrow(value.get());
    }
    return get_attr(st, self, st.name(name));
}

// section.<name> for a section object built since self was made, while self
// is still fresh: no code has run since the section was made, so its
// attributes are what its constructor stored, and unless its class has a
// descriptor of that name with a __get__ the read runs no code.  A non-data
// descriptor's __get__ runs when the section lacks the attribute.
inline Ref read_section_field(const State& st, PyObject* section, N name, const Fresh& fresh) {
    PyTypeObject* type = Py_TYPE(section);
    if (fresh && type->tp_getattro == PyObject_GenericGetAttr) {
        const Lookup descriptor = class_lookup(st, type, name);
        PyObject* found = descriptor.found;
        if (descriptor.ran_no_code && !(found && Py_TYPE(found)->tp_descr_get))
            return Ref::steal(PyObject_GenericGetAttr(section, st.name(name)));
    }
    return get_attr(st, section, st.name(name));
}

// cls.<name> for a class made by type: the metaclass adds nothing, so the
// class's MRO decides; a plain value found there is the result.
inline Ref class_attribute(const State& st, PyObject* cls, N name) {
    if (Py_TYPE(cls) == &PyType_Type) {
        const Lookup found = class_lookup(st, reinterpret_cast<PyTypeObject*>(cls), name);
        if (found.ran_no_code && found.found && !Py_TYPE(found.found)->tp_descr_get)
            return Ref::borrow(found.found);
    }
    return get_attr(st, cls, st.name(name));
}

// A module-level name: the module namespace, then the builtins, else NameError.
inline Ref lookup_global(const State& st, N n) {
    PyObject* name = st.name(n);
    PyObject* globals = st.get(O::globals);
    State::CachedGlobal& cached = st.globals_cache[static_cast<std::size_t>(n)];
    uint64_t version;
    const bool versioned = st.namespace_version(version);
    if (versioned && cached.value && cached.version == version) return Ref::borrow(cached.value);
    foreign_code_may_run(st);  // a key that is not a str may be compared
    PyObject* value = PyDict_GetItemWithError(globals, name);
    // Kept only where the look-up compares str objects alone, as it then
    // runs no code either.
    if (versioned && str_keys_only(globals)) cached = {version, value};
    if (!value) {
        if (PyErr_Occurred()) return {};
        value = PyDict_GetItemWithError(st.get(O::builtins), name);
        if (!value) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            return {};
        }
    }
    return Ref::borrow(value);
}

// a == b, then its truth: 1, 0, or -1 with an exception set.
inline int equal(const State& st, PyObject* a, PyObject* b) {
    const bool plain =
        (PyLong_CheckExact(a) && PyLong_CheckExact(b)) || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b));
    if (!plain) foreign_code_may_run(st);
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!result) return -1;
    if (result.get() == Py_True) return 1;
    if (result.get() == Py_False) return 0;
    return PyObject_IsTrue(result.get());
}

inline bool assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    return false;
}

struct Buffer {
    const unsigned char* data;
    Py_ssize_t size;
};

// The buffer of an exact bytes or bytearray object; false for anything else.
inline bool exact_buffer(PyObject* o, Buffer& buffer) {
    if (PyBytes_CheckExact(o)) {
        buffer = {reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(o)), PyBytes_GET_SIZE(o)};
        return true;
    }
    if (PyByteArray_CheckExact(o)) {
        buffer = {reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(o)), PyByteArray_GET_SIZE(o)};
        return true;
    }
    return false;
}

inline bool exact_buffer(const Input& input, Buffer& buffer) {
    if (!input.is_window()) return exact_buffer(input.object, buffer);
    buffer = {reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(input.object)) + input.start, input.size};
    return true;
}

// The cut that a window stands for, as slicing the bytes object makes it;
// the object itself for anything else.
inline Ref materialize(const Input& input) {
    if (!input.is_window() || (input.start == 0 && input.size == PyBytes_GET_SIZE(input.object)))
        return Ref::borrow(input.object);
    return Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(input.object) + input.start, input.size));
}

// len(input): -1 with an exception set on failure.
inline Py_ssize_t length_of(const State& st, const Input& input) {
    Buffer buffer;
    if (exact_buffer(input, buffer)) return buffer.size;
    foreign_code_may_run(st);  // its __len__
    return PyObject_Size(input.object);
}

// assert len(input) == self.<constant>; skipped when assertions are disabled.
inline bool length_check(const State& st, PyObject* self, const Input& input, N constant, Fresh& fresh) {
    if (assertions_disabled(st)) return true;
    const Py_ssize_t size = length_of(st, input);
    if (size < 0) return false;
    Ref expected = read_constant(st, self, constant, fresh);
    if (!expected) return false;
    int same;
    if (PyLong_CheckExact(expected.get())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(expected.get(), &overflow);
        same = !overflow && value == size;
    } else {
        Ref length = Ref::steal(PyLong_FromSsize_t(size));
        if (!length) return false;
        same = equal(st, length.get(), expected.get());
        if (same < 0) return false;
    }
    return same ? true : assertion_failed();
}

// cls(arg).  A class whose __init__ is a function of this module, reached
// through the interpreter's own instance creation, is instantiated and
// initialised directly: the same steps, without the argument tuple and the
// method lookups, which would run no code either (plain namespaces).
inline Ref construct(Function& f, PyObject* cls, PyObject* arg) {
    const State& st = f.st();
    if (PyType_Check(cls)) {
        const Lookup init = class_lookup(st, reinterpret_cast<PyTypeObject*>(cls), N::init);
        Function* body = init.plain ? same_kind(f, init.found) : nullptr;
        if (body && instantiates_directly(cls, *body)) return Ref::steal(instantiate(cls, *body, &arg, 1, nullptr));
    }
    return call1(st, cls, arg);
}

// cls(<the input's bytes>).  A class whose __init__ is a section constructor
// of this module is built from the input as it is, a window included; any
// other callable gets the cut itself.
inline Ref construct_section(Function& f, PyObject* cls, const Input& input) {
    if (PyType_Check(cls)) {
        const Lookup init = class_lookup(f.st(), reinterpret_cast<PyTypeObject*>(cls), N::init);
        Function* body = init.plain ? same_kind(f, init.found) : nullptr;
        if (body && body->spec->section && instantiates_directly(cls, *body))
            return Ref::steal(instantiate_section(cls, *body, input));
    }
    Ref object = materialize(input);
    if (!object) return {};
    return construct(f, cls, object.get());
}

// What super(f's class, self).__init__ finds, when that is a function of this
// module reached through classes made in Python: the lookup that the super
// object would make, without making it.  Null when the super object is needed.
// The result is kept per type of self while its version tag holds (the MRO
// and the namespaces on it are then unchanged), and only when those
// namespaces have str keys only: the super object's look-up walks them at
// every call, and would run the __eq__ of any other key.
inline Ref base_initialiser(Function& f, PyObject* self) {
    const State& st = f.st();
    PyTypeObject* defining = reinterpret_cast<PyTypeObject*>(f.defining_class);
    PyTypeObject* type = Py_TYPE(self);
    if (st.get(O::super) != reinterpret_cast<PyObject*>(&PySuper_Type) || !type->tp_mro) return {};
    if (type != defining && (PyType_Check(self) || !PyType_IsSubtype(type, defining))) return {};
    if (!st.tags_current()) forget_version_tags(st);
    const unsigned int version = compat::valid_version_tag(type);
    if (version && f.base_init_type == type && f.base_init_version == version &&
        f.base_init_generation == st.tag_generation)
        return Ref::borrow(f.base_init);
    // The namespaces' look-ups may compare keys that are not str, whose __eq__
    // can change __bases__ and free the MRO being walked: it is held.
    foreign_code_may_run(st);
    Ref mro = Ref::borrow(type->tp_mro);
    Ref found;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro.get(), i) != f.defining_class) ++i;
    for (++i; i < n; ++i) {
        Ref base = Ref::borrow(PyTuple_GET_ITEM(mro.get(), i));
        PyTypeObject* base_type = reinterpret_cast<PyTypeObject*>(base.get());
        if (!(base_type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !base_type->tp_dict) break;
        PyObject* entry = PyDict_GetItemWithError(base_type->tp_dict, st.name(N::init));
        if (entry) {
            if (same_kind(f, entry)) found = Ref::borrow(entry);
            break;
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            break;
        }
    }
    if (version && compat::valid_version_tag(type) == version && st.tags_current() && plain_namespaces(type)) {
        // What the cache held before is released last: that may run a finalizer.
        Ref replaced = Ref::steal(f.base_init);
        f.base_init_type = type;
        f.base_init_version = version;
        f.base_init_generation = st.tag_generation;
        f.base_init = Ref::borrow(found.get()).release();
    }
    return found;
}

// super().__init__(value()) as written in the class that defines f: the base
// initialiser is resolved before the value is evaluated.
template <class Value>
bool init_base(Function& f, PyObject* self, Fresh& fresh, Value&& value) {
    const State& st = f.st();
    if (!f.defining_class) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
        return false;
    }
    if (Ref base_init = base_initialiser(f, self)) {
        Ref argument = value();
        if (!argument) return false;
        return call_base_initialiser(*reinterpret_cast<Function*>(base_init.get()), self, argument.get(), fresh);
    }
    PyObject* super_args[2] = {f.defining_class, self};
    foreign_code_may_run(st);
    Ref base = Ref::steal(PyObject_Vectorcall(st.get(O::super), super_args, 2, nullptr));
    if (!base) return false;
    Ref base_init = get_attr(st, base.get(), st.name(N::init));
    if (!base_init) return false;
    Ref argument = value();
    if (!argument) return false;
    return bool(call1(st, base_init.get(), argument.get()));
}

// super().__init__(self.<constant>)
inline bool init_base_with_constant(Function& f, PyObject* self, N constant, Fresh& fresh) {
    if (const ConstructionPlan* plan = fresh.plan();
        plan && plan->spec->length_to_base && plan->spec->constants[0] == constant) {
        // By the plan the base initialiser stores the constant as _len, and no
        // step of the call runs code.
        if (store(f.st(), self, N::len_attr, Ref::borrow(plan->constants[0]), fresh)) return true;
        add_traceback(*reinterpret_cast<Function*>(plan->base));
        return false;
    }
    return init_base(f, self, fresh, [&] { return read_constant(f.st(), self, constant, fresh); });
}

// --- field decoding ---------------------------------------------------------

// Bounds of a step-1 slice clipped to a sequence of the given size.
inline void clip(Py_ssize_t start, Py_ssize_t stop, Py_ssize_t size, Py_ssize_t& lo, Py_ssize_t& hi) {
    auto adjust = [size](Py_ssize_t i) {
        if (i < 0) i = i + size < 0 ? 0 : i + size;
        return i > size ? size : i;
    };
    lo = start == kOpen ? 0 : adjust(start);
    hi = stop == kOpen ? size : adjust(stop);
    if (hi < lo) hi = lo;
}

inline void clip(S s, Py_ssize_t size, Py_ssize_t& lo, Py_ssize_t& hi) {
    const SliceBounds& b = kSliceBounds[static_cast<unsigned>(s)];
    clip(b.start, b.stop, size, lo, hi);
}

// input[slice] through the input type's mapping subscript.
inline Ref subscript_slice(const State& st, PyObject* input, PyObject* slice) {
    PyMappingMethods* mapping = Py_TYPE(input)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(input)->tp_name);
        return {};
    }
    if (!PyBytes_CheckExact(input) && !PyByteArray_CheckExact(input)) foreign_code_may_run(st);
    return Ref::steal(mapping->mp_subscript(input, slice));
}

inline Ref fixed_slice(const State& st, const Input& input, S s) {
    Ref object = materialize(input);
    if (!object) return {};
    return subscript_slice(st, object.get(), st.slice(s));
}

// input[key], as the interpreter subscripts, except for a type that has
// integer indexing and no mapping-style subscript: a key that is no index
// fails as converting it to one does ("'slice' object cannot be interpreted
// as an integer").
inline Ref cut(const State& st, PyObject* input, PyObject* key) {
    foreign_code_may_run(st);
    PyMappingMethods* mapping = Py_TYPE(input)->tp_as_mapping;
    PySequenceMethods* sequence = Py_TYPE(input)->tp_as_sequence;
    if (!(mapping && mapping->mp_subscript) && sequence && sequence->sq_item && !PyIndex_Check(key)) {
        Ref index = Ref::steal(PyNumber_Index(key));  // fails: the key has no __index__
        return index ? Ref::steal(PyObject_GetItem(input, index.get())) : Ref();
    }
    return Ref::steal(PyObject_GetItem(input, key));
}

// int(value): an exact int passes unchanged.
inline Ref to_int(const State& st, Ref value) {
    if (!value || PyLong_CheckExact(value.get())) return value;
    foreign_code_may_run(st);  // its __int__ or __index__
    return Ref::steal(PyNumber_Long(value.get()));
}

// int(input[index])
inline Ref byte_field(const State& st, const Input& given, Py_ssize_t index) {
    Buffer buffer;
    if (exact_buffer(given, buffer) && index < buffer.size) return Ref::steal(PyLong_FromLong(buffer.data[index]));
    Ref object = materialize(given);
    if (!object) return {};
    PyObject* input = object.get();
    Ref item;
    if (PyList_CheckExact(input) && index < PyList_GET_SIZE(input)) {
        item = Ref::borrow(PyList_GET_ITEM(input, index));
    } else if (PyTuple_CheckExact(input) && index < PyTuple_GET_SIZE(input)) {
        item = Ref::borrow(PyTuple_GET_ITEM(input, index));
    } else {
        Ref key = Ref::steal(PyLong_FromSsize_t(index));
        if (!key) return {};
        foreign_code_may_run(st);  // its __getitem__
        item = Ref::steal(PyObject_GetItem(input, key.get()));
    }
    return to_int(st, std::move(item));
}

inline Ref unsigned_little_endian(const unsigned char* data, Py_ssize_t size) {
    unsigned long long value = 0;
    for (Py_ssize_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned long long>(data[i]);
    // the small ints that int.from_bytes shares, else an object of the digits it allocates
    const bool shared = ZR_FROM_BYTES_SHARES_SMALL_INTS ? value <= compat::kLargestSmallInt : size == 0;
    if (!shared && value >> (8U * compat::kOneDigitBytes) == 0)
        return Ref::steal(compat::one_digit_int(static_cast<unsigned long>(value)));
    // narrower than a long, the value fits one, whose conversion is the shorter one
    if (size < static_cast<Py_ssize_t>(sizeof(long))) return Ref::steal(PyLong_FromLong(static_cast<long>(value)));
    return Ref::steal(PyLong_FromUnsignedLongLong(value));
}

// int.from_bytes(range, byteorder="little") on the int type itself.
inline Ref from_bytes_little(const State& st, PyObject* range) {
    foreign_code_may_run(st);  // the range's buffer, __len__ or items
    PyObject* args[2] = {range, st.name(N::little)};
    return Ref::steal(PyObject_Vectorcall(st.get(O::from_bytes), args, 1, st.get(O::byteorder_kwnames)));
}

constexpr Py_ssize_t kWidestShortcut = 8;  // bytes that fit an unsigned long long

// int.from_bytes(input[s], byteorder="little")
inline Ref little_endian_field(const State& st, const Input& input, S s) {
    Buffer buffer;
    if (exact_buffer(input, buffer)) {
        Py_ssize_t lo, hi;
        clip(s, buffer.size, lo, hi);
        if (hi - lo <= kWidestShortcut) return unsigned_little_endian(buffer.data + lo, hi - lo);
    }
    Ref range = fixed_slice(st, input, s);
    if (!range) return {};
    return from_bytes_little(st, range.get());
}

// int.from_bytes(input, byteorder="little")
inline Ref little_endian_whole(const State& st, const Input& input) {
    Buffer buffer;
    if (exact_buffer(input, buffer) && buffer.size <= kWidestShortcut)
        return unsigned_little_endian(buffer.data, buffer.size);
    Ref object = materialize(input);
    if (!object) return {};
    return from_bytes_little(st, object.get());
}

// input[s].decode("ascii")
inline Ref ascii_field(const State& st, const Input& input, S s) {
    Buffer buffer;
    if (exact_buffer(input, buffer)) {
        Py_ssize_t lo, hi;
        clip(s, buffer.size, lo, hi);
        return Ref::steal(PyUnicode_DecodeASCII(reinterpret_cast<const char*>(buffer.data) + lo, hi - lo, nullptr));
    }
    Ref part = fixed_slice(st, input, s);
    if (!part) return {};
    Ref decode = get_attr(st, part.get(), st.name(N::decode));
    if (!decode) return {};
    return call1(st, decode.get(), st.name(N::ascii));
}

// input[s].decode("ascii") == text: 1, 0, or -1 with an exception set.
inline int ascii_field_equals(const State& st, const Input& input, S s, N text) {
    Buffer buffer;
    if (exact_buffer(input, buffer)) {
        Py_ssize_t lo, hi;
        clip(s, buffer.size, lo, hi);
        bool ascii = true;
        for (Py_ssize_t i = lo; i < hi; ++i) ascii = ascii && buffer.data[i] < 0x80;
        if (ascii) {
            Py_ssize_t size;
            const char* expected = PyUnicode_AsUTF8AndSize(st.name(text), &size);
            if (!expected) return -1;
            return size == hi - lo && std::memcmp(buffer.data + lo, expected, size) == 0;
        }
        // not ASCII: the decoding below raises the codec's own error
    }
    Ref decoded = ascii_field(st, input, s);
    if (!decoded) return -1;
    return equal(st, decoded.get(), st.name(text));
}

// The window that input[slice] cuts when input is exact bytes and the slice
// has int or None bounds and no step: slicing would run no code and make a
// bytes object of exactly that window.  The packet's own slice objects have
// bounds known here.
inline bool window_of(const State& st, PyObject* input, PyObject* slice, Input& window) {
    if (!PyBytes_CheckExact(input) || !PySlice_Check(slice)) return false;
    const Py_ssize_t length = PyBytes_GET_SIZE(input);
    for (S known : {S::uwb_header, S::uwb_params, S::uwb_payload, S::uwb_footer}) {
        if (slice == st.slice(known)) {
            Py_ssize_t lo, hi;
            clip(known, length, lo, hi);
            window = Input(input, lo, hi - lo);
            return true;
        }
    }
    PySliceObject* bounds = reinterpret_cast<PySliceObject*>(slice);
    auto plain = [](PyObject* o) { return o == Py_None || PyLong_CheckExact(o); };
    if (!plain(bounds->start) || !plain(bounds->stop) || bounds->step != Py_None) return false;
    // A bound beyond Py_ssize_t is clamped after an OverflowError is raised
    // and cleared, and an exception object is a GC-tracked allocation.
    auto clamped = [](PyObject* o) {
        if (o == Py_None) return false;
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(o, &overflow);
        return overflow || value < PY_SSIZE_T_MIN || value > PY_SSIZE_T_MAX;
    };
    // The collector is looked at after the clamp, as a collection it starts
    // runs inside it.
    const bool clamps = clamped(bounds->start) || clamped(bounds->stop);
    Py_ssize_t start, stop, step;
    const int unpacked = PySlice_Unpack(slice, &start, &stop, &step);
    if (clamps) gc_allocation(st);
    if (unpacked < 0) {
        PyErr_Clear();  // not for int bounds, which are clamped
        return false;
    }
    const Py_ssize_t size = PySlice_AdjustIndices(length, &start, &stop, step);
    window = Input(input, start, size);
    return true;
}

}  // namespace zr
