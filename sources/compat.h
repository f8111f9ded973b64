// CPython version differences, one macro or inline per change: 3.9 to 3.15.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <frameobject.h>  // PyFrame_New: declared here from 3.11 on
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // _PyLong_New, for one_digit_int()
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
// where a dict watcher counts the changes instead.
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
// Every change to a dict that a module state watches, counted: an event
// of any watched dict moves it (the states share it; a state compares it
// only with what it read itself).  64 bits: it cannot wrap.
inline uint64_t watched_dict_changes = 0;

// The watcher's callback: called inside the change, it runs no code.
inline int count_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++watched_dict_changes;
    return 0;
}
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

// Up to 3.10 sys._clear_type_cache() (PyType_ClearCache) starts the tag
// counter again from 0 and invalidates every type, so tags are handed out
// again: a (type, tag) pair no longer names one state of the type.  From
// 3.11 on tags are never reused, and a type that has used them up gets 0.
#if PY_VERSION_HEX < 0x030B0000
#define ZR_TAGS_CAN_BE_REISSUED 1
#else
#define ZR_TAGS_CAN_BE_REISSUED 0
#endif

// Room left on the C stack of the calling thread.  The levels below count
// as the interpreter counts frames, but a level of the module's nesting
// takes C stack where the interpreter's Python frames, from 3.11 on, take
// none: with a raised recursion limit, or a thread started with a small
// stack, the count alone would let the stack run out.  Each thread's stack
// bounds are read once (glibc); a level that would start within the margin
// of the stack's end raises RecursionError instead.  Elsewhere the count is
// the only bound.
#if defined(__linux__) && defined(__GLIBC__)
#define ZR_HAS_STACK_BOUNDS 1
#include <pthread.h>
#else
#define ZR_HAS_STACK_BOUNDS 0
#endif

#if ZR_HAS_STACK_BOUNDS
// What a level may still need below the check, its error path included,
// with the sanitizers' larger frames: a quarter of a small stack at most.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackMargin = size_t{1} << 20;
#else
constexpr size_t kStackMargin = size_t{256} << 10;
#endif

// The lowest address that a level may start at, or 1 when the bounds of the
// thread's stack cannot be read.
inline uintptr_t stack_floor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void* low = nullptr;
    size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (got != 0 || !low) return 1;
    return reinterpret_cast<uintptr_t>(low) + std::min(size / 4, kStackMargin);
}
#endif

// false with RecursionError set when the stack is too close to its end.
inline bool stack_has_room() {
#if ZR_HAS_STACK_BOUNDS
    static thread_local uintptr_t lowest = 0;
    if (lowest == 0) lowest = stack_floor();
    if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= lowest) return true;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return false;
#else
    return true;
#endif
}

// Levels of the module's own nesting, counted as the interpreter counts
// Python frames against sys.getrecursionlimit(), and held while the object
// lives.  Calling a class whose __init__ is a Python function counts two
// levels on every version, its frame one.  Up to 3.11 frames and the guard
// of C calls (Py_EnterRecursiveCall) move the same counter; from 3.12 on
// the guard counts against a separate, much higher limit, and frames count
// down the thread state's py_recursion_remaining, which is done here as the
// evaluation loop does it (with the headroom it allows for handling the
// error).
class RecursionLevels {
public:
    RecursionLevels() = default;
    RecursionLevels(const RecursionLevels&) = delete;
    RecursionLevels& operator=(const RecursionLevels&) = delete;
    ~RecursionLevels() {
#if PY_VERSION_HEX >= 0x030C0000
        if (tstate_) tstate_->py_recursion_remaining += frames_;
        if (guarded_) leave_guard();
#else
#if PY_VERSION_HEX >= 0x030B0000
        if (tstate_) tstate_->recursion_remaining += 2;
#else
        if (tstate_) tstate_->recursion_depth -= 2;
#endif
        for (; levels_ > 0; --levels_) Py_LeaveRecursiveCall();
#endif
    }

    // The call of a class, with the frame of its __init__; false with
    // RecursionError set at the limit.
    bool enter_class_call() {
        if (!stack_has_room()) return false;
#if PY_VERSION_HEX >= 0x030C0000
        if (!count_frames(2)) return false;
        if (!enter_guard()) return false;
        guarded_ = true;
        return true;
#else
        // Both levels at once on the thread state while they are far from
        // the limit; near it the interpreter's own calls raise the error.
        PyThreadState* tstate = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030B0000
        if (tstate->recursion_remaining >= 2) {
            tstate->recursion_remaining -= 2;
#else
        if (tstate->recursion_depth + 2 <= Py_GetRecursionLimit()) {
            tstate->recursion_depth += 2;
#endif
            tstate_ = tstate;
            return true;
        }
        if (Py_EnterRecursiveCall(" while calling a Python object")) return false;
        ++levels_;
        return enter_frame();
#endif
    }

    // The frame of a function; false with RecursionError set at the limit.
    bool enter_frame() {
        if (!stack_has_room()) return false;
#if PY_VERSION_HEX >= 0x030C0000
        return count_frames(1);
#else
        if (Py_EnterRecursiveCall("")) return false;
        ++levels_;
        return true;
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    // The guard of C calls with the thread state at hand: 3.12 and 3.13 keep
    // its counter in the thread state; from 3.14 on it measures the stack.
    // 3.12 counts three C levels for the call of a class whose __init__ is
    // a Python function (the call's guard, slot_tp_init and the entry of the
    // evaluation loop), 3.13 one.
    static constexpr int kClassCallGuardLevels = PY_VERSION_HEX < 0x030D0000 ? 3 : 1;

    bool enter_guard() {
#if PY_VERSION_HEX < 0x030E0000
        tstate_->c_recursion_remaining -= kClassCallGuardLevels;
        if (tstate_->c_recursion_remaining >= 0) {
            guard_levels_ = kClassCallGuardLevels;
            return true;
        }
        // the interpreter's own call raises the error, or allows the headroom
        tstate_->c_recursion_remaining += kClassCallGuardLevels;
#endif
        if (Py_EnterRecursiveCall(" while calling a Python object")) return false;
        guard_levels_ = 0;
        return true;
    }

    void leave_guard() {
#if PY_VERSION_HEX < 0x030E0000
        if (guard_levels_) {
            tstate_->c_recursion_remaining += guard_levels_;
            return;
        }
#endif
        Py_LeaveRecursiveCall();
    }

    bool count_frames(int frames) {
        PyThreadState* tstate = PyThreadState_Get();
        tstate->py_recursion_remaining -= frames;
        if (tstate->py_recursion_remaining < 0 &&
            !(tstate->recursion_headroom && tstate->py_recursion_remaining > -50)) {
            tstate->py_recursion_remaining += frames;
            ++tstate->recursion_headroom;
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            --tstate->recursion_headroom;
            return false;
        }
        tstate_ = tstate;
        frames_ = frames;
        return true;
    }

    PyThreadState* tstate_ = nullptr;
    int frames_ = 0;
    int guard_levels_ = 0;  // taken from c_recursion_remaining; 0: through Py_EnterRecursiveCall
    bool guarded_ = false;
#else
    PyThreadState* tstate_ = nullptr;  // when the two levels of a class call were counted on it
    int levels_ = 0;                   // levels entered through Py_EnterRecursiveCall
#endif
};

// Whether the interpreter's guard around a tp_call counts against the same
// limit as frames: up to 3.11 that guard is the level of the callee's frame.
constexpr bool kCallGuardCountsFrames = PY_VERSION_HEX < 0x030C0000;

// Up to 3.10 int.from_bytes makes a new int object for any non-empty input,
// even for the small values that PyLong_FromLong shares; from 3.11 on it
// shares them too.
#if PY_VERSION_HEX < 0x030B0000
#define ZR_FROM_BYTES_SHARES_SMALL_INTS 0
#else
#define ZR_FROM_BYTES_SHARES_SMALL_INTS 1
#endif

// The largest of the small ints that the interpreter makes once and shares:
// 256 up to 3.14, 1024 from 3.15 on.
#if PY_VERSION_HEX >= 0x030F0000
constexpr unsigned long long kLargestSmallInt = 1024;
#else
constexpr unsigned long long kLargestSmallInt = 256;
#endif

// A new int object of at most one digit, as int.from_bytes makes it from at
// most kOneDigitBytes significant bytes: the allocation holds the digit and
// no more.  From 3.11 on PyLong_FromLong asks for a whole PyLongObject for a
// one-digit value, four bytes more; the allocator's block is the same, but
// tracemalloc counts what was asked for.  _PyLong_New is deprecated from
// 3.14 on (for the PyLongWriter API) but still declared and exported on 3.14
// and 3.15.
constexpr unsigned kOneDigitBytes = static_cast<unsigned>(PyLong_SHIFT) / 8;
inline PyObject* one_digit_int(unsigned long value) {  // below 2**(8 * kOneDigitBytes)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    PyLongObject* result = _PyLong_New(value ? 1 : 0);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    if (result && value) {
#if PY_VERSION_HEX >= 0x030C0000
        result->long_value.ob_digit[0] = static_cast<digit>(value);
#else
        result->ob_digit[0] = static_cast<digit>(value);
#endif
    }
    return reinterpret_cast<PyObject*>(result);
}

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
