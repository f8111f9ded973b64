// The objects that one module initialisation makes and every function shares:
// interned names and literals, slice objects, and the builtins taken once.
#pragma once

#include <cstddef>

#include "collector.h"
#include "pyref.h"

namespace zr {

// Interned strings, as (identifier, text).  Parameter, attribute, constant,
// class and module-level names, then the literals the functions use.
#define ZR_NAMES(X)                                                   \
    X(self, "self")                                                   \
    X(length, "length")                                               \
    X(bytes, "bytes")                                                 \
    X(header, "header")                                               \
    X(callback, "callback")                                           \
    X(init, "__init__")                                               \
    X(len, "__len__")                                                 \
    X(is_anchor, "is_anchor")                                         \
    X(message_type, "message_type")                                   \
    X(dunder_module, "__module__")                                    \
    X(dunder_qualname, "__qualname__")                                \
    X(len_attr, "_len")                                               \
    X(type, "type")                                                   \
    X(packet_len, "packet_len")                                       \
    X(scramble, "scramble")                                           \
    X(rssi, "rssi")                                                   \
    X(ts1, "ts1")                                                     \
    X(ts2, "ts2")                                                     \
    X(ts3, "ts3")                                                     \
    X(ts4, "ts4")                                                     \
    X(ts5, "ts5")                                                     \
    X(ts6, "ts6")                                                     \
    X(ts7, "ts7")                                                     \
    X(ts8, "ts8")                                                     \
    X(src_addr, "src_addr")                                           \
    X(message, "message")                                             \
    X(flags, "flags")                                                 \
    X(addr, "addr")                                                   \
    X(ts, "ts")                                                       \
    X(dist, "dist")                                                   \
    X(cnt, "cnt")                                                     \
    X(reports, "reports")                                             \
    X(fcs, "fcs")                                                     \
    X(uwb_header, "uwb_header")                                       \
    X(uwb_params, "uwb_params")                                       \
    X(uwb_payload, "uwb_payload")                                     \
    X(uwb_footer, "uwb_footer")                                       \
    X(callback_handle, "callback_handle")                             \
    X(HEADER_LENGTH, "HEADER_LENGTH")                                 \
    X(SUB_HEADER_LENGTH, "SUB_HEADER_LENGTH")                         \
    X(UWB_HEADER_LENGTH, "UWB_HEADER_LENGTH")                         \
    X(UWB_PARAMS_LENGTH, "UWB_PARAMS_LENGTH")                         \
    X(RANGING_REPORT_LENGTH, "RANGING_REPORT_LENGTH")                 \
    X(RANGING_MESSAGE_HEADER_LENGTH, "RANGING_MESSAGE_HEADER_LENGTH") \
    X(FLAG_ANCHOR, "FLAG_ANCHOR")                                     \
    X(UWB_FOOTER_LENGTH, "UWB_FOOTER_LENGTH")                         \
    X(SUB_HEADER_SLICE, "_SUB_HEADER_SLICE")                          \
    X(UWB_HEADER_SLICE, "_UWB_HEADER_SLICE")                          \
    X(UWB_PARAMS_SLICE, "_UWB_PARAMS_SLICE")                          \
    X(UWB_PAYLOAD_SLICE, "_UWB_PAYLOAD_SLICE")                        \
    X(UWB_FOOTER_SLICE, "_UWB_FOOTER_SLICE")                          \
    X(MESSAGE_TYPE_RANGING, "_MESSAGE_TYPE_RANGING")                  \
    X(TYPE_DW, "TYPE_DW")                                             \
    X(TYPE_HB, "TYPE_HB")                                             \
    X(BasePacket, "BasePacket")                                       \
    X(Header, "Header")                                               \
    X(SubHeader, "SubHeader")                                         \
    X(UWBHeader, "UWBHeader")                                         \
    X(UWBParams, "UWBParams")                                         \
    X(UWBRawMessage, "UWBRawMessage")                                 \
    X(UWBRangingReport, "UWBRangingReport")                           \
    X(UWBRangingMessage, "UWBRangingMessage")                         \
    X(UWBFooter, "UWBFooter")                                         \
    X(ZRDWPacket, "ZRDWPacket")                                       \
    X(property, "property")                                           \
    X(super, "super")                                                 \
    X(range, "range")                                                 \
    X(decode, "decode")                                               \
    X(from_bytes, "from_bytes")                                       \
    X(byteorder, "byteorder")                                         \
    X(name, "name")                                                   \
    X(replace, "replace")                                             \
    X(co_argcount, "co_argcount")                                     \
    X(co_nlocals, "co_nlocals")                                       \
    X(co_varnames, "co_varnames")                                     \
    X(module_name, "zr_packets")                                      \
    X(DW, "DW")                                                       \
    X(HB, "HB")                                                       \
    X(magic, "@ZR@")                                                  \
    X(ascii, "ascii")                                                 \
    X(little, "little")

enum class N : unsigned {
#define ZR_ENUM(id, text) id,
    ZR_NAMES(ZR_ENUM)
#undef ZR_ENUM
        count
};

// Slice objects, as (identifier, start, stop); kOpen stands for None.
constexpr Py_ssize_t kOpen = PY_SSIZE_T_MIN;
#define ZR_SLICES(X)         \
    X(magic, kOpen, 4)       \
    X(frame_type, 4, 6)      \
    X(packet_len, 6, 8)      \
    X(src_addr, 7, kOpen)    \
    X(report_addr, 1, 3)     \
    X(report_ts, 3, 8)       \
    X(report_dist, 8, kOpen) \
    X(sub_header, 9, 19)     \
    X(uwb_header, 19, 28)    \
    X(uwb_params, 28, 37)    \
    X(uwb_payload, 37, -2)   \
    X(uwb_footer, -2, kOpen)

enum class S : unsigned {
#define ZR_ENUM(id, start, stop) id,
    ZR_SLICES(ZR_ENUM)
#undef ZR_ENUM
        count
};

struct SliceBounds {
    Py_ssize_t start, stop;
};
constexpr SliceBounds kSliceBounds[] = {
#define ZR_BOUNDS(id, start, stop) {start, stop},
    ZR_SLICES(ZR_BOUNDS)
#undef ZR_BOUNDS
};

// Other shared objects.
enum class O : unsigned {
    globals,   // the module's namespace
    builtins,  // the namespace of the builtins module
    property,  // builtins taken once at initialisation
    super,
    range,
    from_bytes,         // int.from_bytes, bound to the int type
    byteorder_kwnames,  // ("byteorder",): the keyword of from_bytes calls
    empty_tuple,        // the arguments of object.__new__ in direct instantiation
    none_default,       // (None,): the defaults of four-parameter functions
    tag_witness,        // the type that shows when version tags are handed out again (up to 3.10)
    count
};

constexpr std::size_t kNameCount = static_cast<std::size_t>(N::count);
constexpr std::size_t kSliceCount = static_cast<std::size_t>(S::count);
constexpr std::size_t kObjectCount = kNameCount + kSliceCount + static_cast<std::size_t>(O::count);

// One per initialised module; every function object owns a reference to it.
// All references are strong and live in one array, so that traversal and
// clearing are a loop.
struct State {
    PyObject_HEAD
    PyObject* objects[kObjectCount];
    // tp_init of a class whose __init__ is an attribute in its namespace, as
    // the interpreter fills it in: the classes made here carry it.
    initproc attribute_init;
    // The last value found for each module-level name in the module
    // namespace, with the namespace's version tag at the time: valid while the
    // namespace is unchanged, so that any rebinding is seen at the next use.
    // Borrowed: the namespace holds the value as long as the tag matches.
    struct CachedGlobal {
        uint64_t version;
        PyObject* value;
    };
    mutable CachedGlobal globals_cache[kNameCount];
    // From 3.14 on, the id of the dict watcher that counts the changes to
    // the module namespace; -1 when the interpreter had none to give.  The
    // states of one interpreter share one watcher where they can.
    int namespace_watcher;
    bool shares_watcher;
    // What _PyType_Lookup found for a (type, name), valid while the type's
    // version tag is the one recorded: any change to the class or its bases
    // gives it a new tag, and up to 3.10 the whole table is dropped when the
    // interpreter starts handing tags out again (tags_current()).  The
    // entries own what they found, so that nothing they can return is ever
    // freed.  An open-addressed table: a packet's construction asks for some
    // thirty pairs, which must not evict each other.  What a hit hands out
    // stays valid until the next miss or a reissue of tags.
    struct CachedLookup {
        PyTypeObject* type;
        unsigned int version;
        N name;
        // Every namespace on the MRO had str keys only: no look-up of a name
        // there, the interpreter's own included, compares with code.
        bool plain;
        PyObject* found;  // owned; null when no class in the MRO has the name
    };
    static constexpr unsigned kLookupCacheBits = 9;
    static constexpr std::size_t kLookupCacheSize = std::size_t(1) << kLookupCacheBits;
    static constexpr std::size_t kLookupProbes = 8;
    mutable CachedLookup lookup_cache[kLookupCacheSize];
    // What an entry held before a look-up replaced it, released at the next
    // miss or at the end of the call (release_retired()): releasing it may
    // run a finalizer, which must not happen while what the look-up found is
    // handed out borrowed.
    mutable PyObject* retired;
    // The times the interpreter has been seen to hand version tags out again;
    // every cache keyed on tags records it (64 bits: it cannot wrap).
    mutable uint64_t tag_generation;
    // The witness's tag when it was last made valid (up to 3.10).
    mutable unsigned int witness_version;
    // Counts the moments at which code that the module does not control may
    // have run.  A construction's shortcuts hold only while it is unchanged.
    mutable uint64_t foreign_epoch;
#if ZR_ALLOCATION_MAY_COLLECT
    // The interpreter's counts of collections (collector.h), null where the
    // module could not read them and every GC-tracked allocation counts as
    // code that ran; and their sum when an allocation last looked.
    const Py_ssize_t* gc_collections;
    mutable Py_ssize_t gc_collections_seen;
#endif
#if !ZR_HAS_OPTIMIZE_FLAG
    // Whether the interpreter runs with assertions disabled: its configured
    // optimisation level, read when the module initialises.
    bool assertions_off_by_config;
#endif

    // Whether the version tags seen since the caches were last emptied are
    // still the interpreter's current ones.  Up to 3.10 every reissue of
    // tags (sys._clear_type_cache(), or the counter wrapping) invalidates all
    // types, the witness with them.  On 3.9 only forget_version_tags() makes
    // the witness valid again; on 3.10 a look-up on it does too, with the
    // next tag of the counter, which is not the one recorded unless code found
    // the witness and brought the counter back to that tag on purpose.
    bool tags_current() const {
#if ZR_TAGS_CAN_BE_REISSUED
        const PyTypeObject* witness = reinterpret_cast<const PyTypeObject*>(get(O::tag_witness));
        return compat::valid_version_tag(witness) == witness_version && witness_version;
#else
        return true;
#endif
    }

    // The module namespace's version as the caches of module-level names
    // see it: it moves at every change of the namespace.  false when there
    // is none, and those names are looked up each time.
    bool namespace_version(uint64_t& version) const {
#if ZR_HAS_DICT_VERSION
        version = compat::dict_version(get(O::globals));
        return true;
#else
        version = compat::watched_dict_changes;
        return namespace_watcher >= 0;
#endif
    }

    PyObject* name(N n) const { return objects[static_cast<std::size_t>(n)]; }
    PyObject* slice(S s) const { return objects[kNameCount + static_cast<std::size_t>(s)]; }
    PyObject* get(O o) const { return objects[kNameCount + kSliceCount + static_cast<std::size_t>(o)]; }
    PyObject*& slot(O o) { return objects[kNameCount + kSliceCount + static_cast<std::size_t>(o)]; }
};

// Whether assertions are disabled (python -O, -OO), as of this call.
inline bool assertions_disabled([[maybe_unused]] const State& st) {
#if ZR_HAS_OPTIMIZE_FLAG
    return compat::optimize_flag() != 0;
#else
    return st.assertions_off_by_config;
#endif
}

}  // namespace zr
