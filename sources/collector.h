// What the module reads of the interpreter's garbage collector, up to 3.11:
// where it counts the collections it has run, so that an allocation that
// started none is known to have run no code.  From 3.12 on a collection waits
// for the evaluation loop and no allocation here can start one.
#pragma once

#include "compat.h"

namespace zr::collector {

#if PY_VERSION_HEX < 0x030C0000
#define ZR_ALLOCATION_MAY_COLLECT 1

// The collector's state of one interpreter, as its own structures hold it.
struct View {
    // Collections of generation 0; those of generations 1 and 2 follow,
    // kCountStride apart.  Each count moves once a collection has ended: its
    // finalizers and callbacks have run by then.
    const Py_ssize_t* collections;
    const int* thresholds[3];
    const int* enabled;
};
constexpr std::ptrdiff_t kCountStride = 3;

// The view of interp's collector, where this build knows the interpreter's
// layout (its internal headers); false where it does not.  The caller checks
// what it reads there against what the gc module reports before relying on
// it: a layout that differs shows as other values.
bool view(PyInterpreterState* interp, View& result);

inline Py_ssize_t collections_run(const Py_ssize_t* collections) {
    return collections[0] + collections[kCountStride] + collections[2 * kCountStride];
}
#else
#define ZR_ALLOCATION_MAY_COLLECT 0
#endif

}  // namespace zr::collector
