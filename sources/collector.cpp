// Reads the interpreter's garbage-collector state from its own structures,
// up to 3.11 (sources/collector.h).  This unit alone is built against the
// interpreter's internal headers, and exposes nothing of them but addresses.
#include <patchlevel.h>

#if PY_VERSION_HEX < 0x030C0000 && defined(__has_include)
#if __has_include(<internal/pycore_interp.h>)
#define ZR_COLLECTOR_LAYOUT_KNOWN 1
#endif
#endif

#ifdef ZR_COLLECTOR_LAYOUT_KNOWN
#define Py_BUILD_CORE 1
#include <pyconfig.h>
// The internal atomics take C11's <stdatomic.h> where the interpreter was
// built with it, which C++ does not have; the compiler builtins they fall
// back to have the same sizes.  Only the offsets of the collector's fields
// are used here.
#undef HAVE_STD_ATOMIC
#endif

#include "collector.h"

#ifdef ZR_COLLECTOR_LAYOUT_KNOWN
#include <internal/pycore_interp.h>

namespace zr::collector {

static_assert(sizeof(gc_generation_stats) == kCountStride * sizeof(Py_ssize_t) &&
                  offsetof(gc_generation_stats, collections) == 0,
              "collections_run() reads the counts kCountStride apart");
static_assert(NUM_GENERATIONS == 3, "three generations");

bool view(PyInterpreterState* interp, View& result) {
    _gc_runtime_state& gc = interp->gc;
    result.collections = &gc.generation_stats[0].collections;
    for (int i = 0; i < NUM_GENERATIONS; ++i) result.thresholds[i] = &gc.generations[i].threshold;
    result.enabled = &gc.enabled;
    return true;
}

}  // namespace zr::collector

#elif ZR_ALLOCATION_MAY_COLLECT

namespace zr::collector {

bool view(PyInterpreterState*, View&) {
    return false;
}

}  // namespace zr::collector

#endif
