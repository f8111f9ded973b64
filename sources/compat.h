// CPython version differences, one macro or inline per change: 3.9 to 3.15.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cstdint>
#include <initializer_list>
#include <frameobject.h>  // PyFrame_New: declared here from 3.11 on
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // _PyLong_New, for unshared_int()
#endif

namespace zr::compat {

// Assertions are disabled under -O and -OO, where Py_OptimizeFlag is 1 or 2.
// The flag is deprecated from 3.12 on, but 3.9 to 3.15 all declare, export
// and set it, and it is what a program that switches assertions off at run
// time sets: it is read at each call.  Where it is gone, the configuration's
// optimisation level takes its place; that cannot change after start-up, so
// the module reads it once per interpreter, when it initialises.
#if PY_VERSION_HEX < 0x03100000
#define ZR_HAS_OPTIMIZE_FLAG 1
inline int optimize_flag() {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return Py_OptimizeFlag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
#else
#define ZR_HAS_OPTIMIZE_FLAG 0
// -1 with an exception set on failure.
inline int configured_optimization_level() {
    int level = 0;
    return PyConfig_GetInt("optimization_level", &level) < 0 ? -1 : level;
}
#endif

// A dict's version tag changes whenever the dict changes.  The field is
// deprecated from 3.12 on, still maintained through 3.13, and gone in 3.14,
// where the look-ups it spares are simply made.
#if PY_VERSION_HEX < 0x030E0000
#define ZR_HAS_DICT_VERSION 1
inline uint64_t dict_version(PyObject* dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
#else
#define ZR_HAS_DICT_VERSION 0
#endif

// A type's version tag while it is valid, else 0.  Every change to the type
// or to one of its bases makes the tag invalid; up to 3.11 a flag says so,
// from 3.12 on the tag itself is 0.
inline unsigned int valid_version_tag(const PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030C0000
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return type->tp_version_tag;
}

// Whether the instance's attributes live in a dict object of their own,
// without making one: up to 3.10 the dict appears with the first attribute;
// from 3.11 on the attributes of most instances are kept inline, and a dict
// is made only when something asks for it or the class's shared keys are
// full.  Such a dict is a GC-tracked allocation.
inline bool has_dict_object(PyObject* o) {
#if PY_VERSION_HEX >= 0x030B0000
    if (Py_TYPE(o)->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        // The managed dict slot: three pointers before the object from 3.11
        // on (one in the free-threaded build).  3.12 keeps the inline values'
        // pointer there too, tagged with its lowest bit.
#ifdef Py_GIL_DISABLED
        constexpr int kManagedDictSlot = -1;
#else
        constexpr int kManagedDictSlot = -3;
#endif
        const uintptr_t slot = reinterpret_cast<const uintptr_t*>(o)[kManagedDictSlot];
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
        return slot != 0 && !(slot & 1);
#else
        return slot != 0;
#endif
    }
#endif
    const Py_ssize_t offset = Py_TYPE(o)->tp_dictoffset;
    if (offset > 0) return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset) != nullptr;
    PyObject** dict = _PyObject_GetDictPtr(o);
    return dict && *dict;
}

// Up to 3.10 int.from_bytes makes a new int object for any non-empty input,
// even for the small values that PyLong_FromLong shares; from 3.11 on it
// shares them too.
#if PY_VERSION_HEX < 0x030B0000
#define ZR_FROM_BYTES_SHARES_SMALL_INTS 0
inline PyObject* unshared_int(unsigned long value) {  // value below 2**15
    PyLongObject* result = _PyLong_New(value ? 1 : 0);
    if (result && value) result->ob_digit[0] = static_cast<digit>(value);
    return reinterpret_cast<PyObject*>(result);
}
#else
#define ZR_FROM_BYTES_SHARES_SMALL_INTS 1
#endif

// Holding the raised exception aside while more objects are made: 3.12 has a
// single-object API and deprecates the type/value/traceback triple.
struct SavedError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = nullptr;
    void fetch() { exc = PyErr_GetRaisedException(); }
    void restore() {
        PyErr_SetRaisedException(exc);
        exc = nullptr;
    }
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    void fetch() { PyErr_Fetch(&type, &value, &tb); }
    void restore() {
        PyErr_Restore(type, value, tb);
        type = value = tb = nullptr;
    }
#endif
};

}  // namespace zr::compat
