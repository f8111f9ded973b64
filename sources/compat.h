// CPython version differences, one macro or inline per change, for 3.9 to 3.13.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <initializer_list>
#include <frameobject.h>  // PyFrame_New: declared here from 3.11 on

namespace zr::compat {

// Assertions are disabled under -O and -OO.  The flag is deprecated from 3.12
// on but still mirrors the interpreter's optimisation level on 3.9 to 3.13.
inline bool assertions_disabled() {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return Py_OptimizeFlag != 0;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Holding the raised exception aside while more objects are made: 3.12 has a
// single-object API and deprecates the type/value/traceback triple.
struct SavedError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = nullptr;
    void fetch() { exc = PyErr_GetRaisedException(); }
    void restore() { PyErr_SetRaisedException(exc); exc = nullptr; }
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
