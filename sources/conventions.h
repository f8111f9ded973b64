// What every packet class does the same way: late lookup of module names,
// reading constants through the instance, the length check, the base
// initialisation, and the decoding of byte, little-endian and text fields.
//
// Exact bytes and bytearray inputs are read straight from their buffer where
// that gives the same objects and errors as slicing and converting them;
// every other input goes through the interpreter's own operations.
#pragma once

#include <cstring>

#include "function.h"

namespace zr {

// o.<name>.  The names are interned str objects, so the type's own slot is
// what the interpreter's attribute access would call.
inline Ref get_attr(PyObject* o, PyObject* name) {
    getattrofunc getattro = Py_TYPE(o)->tp_getattro;
    return Ref::steal(getattro ? getattro(o, name) : PyObject_GetAttr(o, name));
}

// self.<name> = value; false with an exception set on failure.
inline bool store(PyObject* self, PyObject* name, const Ref& value) {
    setattrofunc setattro = Py_TYPE(self)->tp_setattro;
    return (setattro ? setattro(self, name, value.get()) : PyObject_SetAttr(self, name, value.get())) == 0;
}

inline Ref call1(PyObject* callable, PyObject* arg) {
    return Ref::steal(PyObject_Vectorcall(callable, &arg, 1, nullptr));
}

// A module-level name: the module namespace, then the builtins, else NameError.
inline Ref lookup_global(const State& st, N n) {
    PyObject* name = st.name(n);
    PyObject* globals = st.get(O::globals);
#if ZR_HAS_DICT_VERSION
    State::CachedGlobal& cached = st.globals_cache[static_cast<std::size_t>(n)];
    const uint64_t version = compat::dict_version(globals);
    if (cached.value && cached.version == version) return Ref::borrow(cached.value);
#endif
    PyObject* value = PyDict_GetItemWithError(globals, name);
#if ZR_HAS_DICT_VERSION
    cached = {version, value};
#endif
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
inline int equal(PyObject* a, PyObject* b) {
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
        buffer = {reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(o)),
                  PyByteArray_GET_SIZE(o)};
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

// self.<constant>, read through the instance.  An instance that is still
// fresh holds no attributes, so the class alone decides what the read finds:
// a plain class attribute is taken from the class's lookup.  Anything else
// takes the ordinary attribute lookup, which may run code: the instance is
// then no longer known to be fresh.
inline Ref read_constant(const State& st, PyObject* self, N constant, bool& fresh) {
    PyTypeObject* type = Py_TYPE(self);
    if (fresh && type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* found = _PyType_Lookup(type, st.name(constant));
        if (found && !Py_TYPE(found)->tp_descr_get) return Ref::borrow(found);
    }
    fresh = false;
    return get_attr(self, st.name(constant));
}

// self.<name> = value.  A fresh instance stays fresh when the store is known
// to land in its own attributes without running code: the class has the
// generic setter and no data descriptor of that name.
inline bool store_fresh(const State& st, PyObject* self, N name, const Ref& value, bool& fresh) {
    PyTypeObject* type = Py_TYPE(self);
    if (fresh) {
        PyObject* descriptor =
            type->tp_setattro == PyObject_GenericSetAttr ? _PyType_Lookup(type, st.name(name)) : nullptr;
        if (type->tp_setattro != PyObject_GenericSetAttr || (descriptor && Py_TYPE(descriptor)->tp_descr_set))
            fresh = false;
    }
    return store(self, st.name(name), value);
}

// self.<name>, read back after store_fresh() stored `value` under it.  While
// the instance is fresh its attributes hold `value` there, and that is what
// the read finds unless the class now has a data descriptor of that name.
inline Ref read_back(const State& st, PyObject* self, N name, const Ref& value, bool& fresh) {
    PyTypeObject* type = Py_TYPE(self);
    if (fresh && type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* descriptor = _PyType_Lookup(type, st.name(name));
        if (!descriptor || !Py_TYPE(descriptor)->tp_descr_set) return Ref::borrow(value.get());
    }
    fresh = false;
    return get_attr(self, st.name(name));
}

// assert len(input) == self.<constant>; skipped when assertions are disabled.
inline bool length_check(const State& st, PyObject* self, const Input& input, N constant, bool& fresh) {
    if (compat::assertions_disabled()) return true;
    Buffer buffer;
    if (!exact_buffer(input, buffer)) fresh = false;  // its __len__ may run code
    const Py_ssize_t size = input.is_window() ? input.size : PyObject_Size(input.object);
    if (size < 0) return false;
    Ref expected = read_constant(st, self, constant, fresh);
    if (!expected) return false;
    int same;
    if (PyLong_CheckExact(expected.get())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(expected.get(), &overflow);
        same = !overflow && value == size;
    } else {
        fresh = false;  // its __eq__ may run code
        Ref length = Ref::steal(PyLong_FromSsize_t(size));
        if (!length) return false;
        same = equal(length.get(), expected.get());
        if (same < 0) return false;
    }
    return same ? true : assertion_failed();
}

// cls(arg).  A class whose __init__ is a function of this module, reached
// through the interpreter's own instance creation, is instantiated and
// initialised directly: the same steps, without the argument tuple and the
// method lookups.
inline Ref construct(Function& f, PyObject* cls, PyObject* arg) {
    if (PyType_Check(cls)) {
        Ref init = Ref::borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), f.st().name(N::init)));
        Function* body = same_kind(f, init.get());
        if (body && instantiates_directly(cls, *body)) return Ref::steal(instantiate(cls, *body, &arg, 1, nullptr));
    }
    return call1(cls, arg);
}

// cls(<the input's bytes>).  A class whose __init__ is a section constructor
// of this module is built from the input as it is, a window included; any
// other callable gets the cut itself.
inline Ref construct_section(Function& f, PyObject* cls, const Input& input) {
    if (PyType_Check(cls)) {
        Ref init = Ref::borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), f.st().name(N::init)));
        Function* body = same_kind(f, init.get());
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
inline Ref base_initialiser(const Function& f, PyObject* self) {
    PyTypeObject* defining = reinterpret_cast<PyTypeObject*>(f.defining_class);
    PyTypeObject* type = Py_TYPE(self);
    if (f.st().get(O::super) != reinterpret_cast<PyObject*>(&PySuper_Type) || !type->tp_mro) return {};
    if (type != defining && (PyType_Check(self) || !PyType_IsSubtype(type, defining))) return {};
    PyObject* mro = type->tp_mro;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != f.defining_class) ++i;
    for (++i; i < n; ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE) || !base->tp_dict) return {};
        PyObject* found = PyDict_GetItemWithError(base->tp_dict, f.st().name(N::init));
        if (found) return same_kind(f, found) ? Ref::borrow(found) : Ref();
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return {};
        }
    }
    return {};
}

// super().__init__(value()) as written in the class that defines f: the base
// initialiser is resolved before the value is evaluated.
template <class Value>
bool init_base(Function& f, PyObject* self, Value&& value) {
    // The fresh path of the value's read stays valid here: resolving the base
    // initialiser without a super object runs no code.
    if (!f.defining_class) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
        return false;
    }
    if (Ref base_init = base_initialiser(f, self)) {
        Ref argument = value();
        if (!argument) return false;
        PyObject* args[2] = {self, argument.get()};
        return bool(Ref::steal(call_function(*reinterpret_cast<Function*>(base_init.get()), args, 2)));
    }
    PyObject* super_args[2] = {f.defining_class, self};
    Ref base = Ref::steal(PyObject_Vectorcall(f.st().get(O::super), super_args, 2, nullptr));
    if (!base) return false;
    Ref base_init = get_attr(base.get(), f.st().name(N::init));
    if (!base_init) return false;
    Ref argument = value();
    if (!argument) return false;
    return bool(call1(base_init.get(), argument.get()));
}

// super().__init__(self.<constant>)
inline bool init_base_with_constant(Function& f, PyObject* self, N constant, bool& fresh) {
    return init_base(f, self, [&] { return read_constant(f.st(), self, constant, fresh); });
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
inline Ref subscript_slice(PyObject* input, PyObject* slice) {
    PyMappingMethods* mapping = Py_TYPE(input)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(input)->tp_name);
        return {};
    }
    return Ref::steal(mapping->mp_subscript(input, slice));
}

inline Ref fixed_slice(const State& st, const Input& input, S s) {
    Ref object = materialize(input);
    if (!object) return {};
    return subscript_slice(object.get(), st.slice(s));
}

// int(value): an exact int passes unchanged.
inline Ref to_int(Ref value) {
    if (!value || PyLong_CheckExact(value.get())) return value;
    return Ref::steal(PyNumber_Long(value.get()));
}

// int(input[index])
inline Ref byte_field(const Input& given, Py_ssize_t index) {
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
        item = Ref::steal(PyObject_GetItem(input, key.get()));
    }
    return to_int(std::move(item));
}

inline Ref unsigned_little_endian(const unsigned char* data, Py_ssize_t size) {
    unsigned long long value = 0;
    for (Py_ssize_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned long long>(data[i]);
    return Ref::steal(PyLong_FromUnsignedLongLong(value));
}

// int.from_bytes(range, byteorder="little") on the int type itself.
inline Ref from_bytes_little(const State& st, PyObject* range) {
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
        return Ref::steal(
            PyUnicode_DecodeASCII(reinterpret_cast<const char*>(buffer.data) + lo, hi - lo, nullptr));
    }
    Ref part = fixed_slice(st, input, s);
    if (!part) return {};
    Ref decode = get_attr(part.get(), st.name(N::decode));
    if (!decode) return {};
    return call1(decode.get(), st.name(N::ascii));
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
    return equal(decoded.get(), st.name(text));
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
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(slice, &start, &stop, &step) < 0) {
        PyErr_Clear();  // not for int bounds, which are clamped
        return false;
    }
    const Py_ssize_t size = PySlice_AdjustIndices(length, &start, &stop, step);
    window = Input(input, start, size);
    return true;
}

}  // namespace zr
