// Benchmark-only extension: the least C API work that builds what each
// zr_packets constructor builds.  It is never installed; bench/run.py
// compiles it into bench/build/ for the interpreter that runs the benchmark.
//
// setup(zr_packets) is given the real module once.  Then:
//
//   header(bytes)             a Header of 9 bytes
//   sub_header(bytes)         a SubHeader of 10 bytes
//   report(bytes)             a UWBRangingReport of 10 bytes
//   packet(header, bytes[, callback])
//                             a ZRDWPacket: UWBHeader, UWBParams, a
//                             UWBRangingMessage with its reports (message
//                             type 16) or a UWBRawMessage, UWBFooter
//
// Each instance comes from its class's own tp_new, exactly as calling the
// class makes it before __init__ runs (so that 3.11 and later give it its
// inline attribute storage), and every attribute is stored with
// PyObject_GenericSetAttr under an interned name, in the order the module
// stores them, with the values decoded straight from the bytes buffer.
//
// Deliberately absent, because they are the cost the floor leaves out:
// argument binding, calls of __init__, module-namespace and class-constant
// look-ups, length checks and assertions, slicing of the packet into section
// bytes objects, int.from_bytes, and type checks of the input (data must be a
// bytes object of the right length; nothing verifies it).
//
// measured(func, *args) calls func(*args) and returns its result.  It does
// nothing else: bench/run.py runs callgrind with --toggle-collect and
// --dump-after on it, so that each call is one profile holding exactly what
// happened inside.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace {

PyTypeObject *packet_type, *header_type, *sub_header_type, *uwb_header_type, *params_type,
    *ranging_type, *raw_type, *report_type, *footer_type;
PyObject* empty_args;

// Interned attribute names.
PyObject *n_len, *n_type, *n_packet_len, *n_src_addr, *n_cnt, *n_reports, *n_flags, *n_addr,
    *n_ts, *n_dist, *n_fcs, *n_message, *n_uwb_header, *n_uwb_params, *n_uwb_payload,
    *n_uwb_footer, *n_callback_handle;
PyObject* n_sub[10];  // scramble, rssi, ts1 ... ts8

inline long le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

inline std::uint64_t le40(const unsigned char* p) {
    return std::uint64_t(p[0]) | (std::uint64_t(p[1]) << 8) | (std::uint64_t(p[2]) << 16) |
           (std::uint64_t(p[3]) << 24) | (std::uint64_t(p[4]) << 32);
}

// New instance of tp, as type.__call__ makes it before __init__; NULL on error.
inline PyObject* alloc(PyTypeObject* tp) { return tp->tp_new(tp, empty_args, NULL); }

// Store value (a new reference, may be NULL) as obj.name; -1 on error.
inline int put_new(PyObject* obj, PyObject* name, PyObject* value) {
    if (!value) return -1;
    int rc = PyObject_GenericSetAttr(obj, name, value);
    Py_DECREF(value);
    return rc;
}

// Store a borrowed value as obj.name; -1 on error.
inline int put(PyObject* obj, PyObject* name, PyObject* value) { return PyObject_GenericSetAttr(obj, name, value); }

inline PyObject* fail(PyObject* obj) {
    Py_DECREF(obj);
    return NULL;
}

const unsigned char* data_of(PyObject* bytes) {
    return reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes));
}

// _len, then one decoded int: UWBHeader, UWBParams, UWBFooter.
PyObject* section(PyTypeObject* tp, long len, PyObject* field, PyObject* value) {
    PyObject* obj = alloc(tp);
    if (!obj) {
        Py_XDECREF(value);
        return NULL;
    }
    if (put_new(obj, n_len, PyLong_FromLong(len)) < 0 || put_new(obj, field, value) < 0) return fail(obj);
    return obj;
}

PyObject* build_report(const unsigned char* p) {
    PyObject* obj = alloc(report_type);
    if (!obj) return NULL;
    if (put_new(obj, n_len, PyLong_FromLong(10)) < 0 || put_new(obj, n_flags, PyLong_FromLong(p[0])) < 0 ||
        put_new(obj, n_addr, PyLong_FromLong(le16(p + 1))) < 0 ||
        put_new(obj, n_ts, PyLong_FromUnsignedLongLong(le40(p + 3))) < 0 ||
        put_new(obj, n_dist, PyLong_FromLong(le16(p + 8))) < 0)
        return fail(obj);
    return obj;
}

PyObject* ranging_message(const unsigned char* payload) {
    const long cnt = payload[18];
    PyObject* obj = alloc(ranging_type);
    if (!obj) return NULL;
    if (put_new(obj, n_cnt, PyLong_FromLong(cnt)) < 0) return fail(obj);
    PyObject* list = PyList_New(cnt);
    if (!list) return fail(obj);
    for (long k = 0; k < cnt; k++) {
        PyObject* r = build_report(payload + 19 + 10 * k);
        if (!r) {
            Py_DECREF(list);
            return fail(obj);
        }
        PyList_SET_ITEM(list, k, r);
    }
    if (put_new(obj, n_reports, list) < 0) return fail(obj);
    return obj;
}

PyObject* raw_message(const unsigned char* payload, Py_ssize_t size) {
    PyObject* obj = alloc(raw_type);
    if (!obj) return NULL;
    if (put_new(obj, n_len, PyLong_FromSsize_t(size)) < 0 ||
        put_new(obj, n_message, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload), size)) < 0)
        return fail(obj);
    return obj;
}

PyObject* floor_header(PyObject*, PyObject* data) {
    const unsigned char* b = data_of(data);
    PyObject* obj = alloc(header_type);
    if (!obj) return NULL;
    if (put_new(obj, n_len, PyLong_FromLong(9)) < 0 ||
        put_new(obj, n_type, PyUnicode_DecodeASCII(reinterpret_cast<const char*>(b) + 4, 2, NULL)) < 0 ||
        put_new(obj, n_packet_len, PyLong_FromLong(le16(b + 6))) < 0)
        return fail(obj);
    return obj;
}

PyObject* floor_sub_header(PyObject*, PyObject* data) {
    const unsigned char* b = data_of(data);
    PyObject* obj = alloc(sub_header_type);
    if (!obj) return NULL;
    if (put_new(obj, n_len, PyLong_FromLong(10)) < 0) return fail(obj);
    for (int i = 0; i < 10; i++)
        if (put_new(obj, n_sub[i], PyLong_FromLong(b[i])) < 0) return fail(obj);
    return obj;
}

PyObject* floor_report(PyObject*, PyObject* data) { return build_report(data_of(data)); }

PyObject* floor_packet(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* data = args[1];
    const unsigned char* b = data_of(data);
    const Py_ssize_t n = PyBytes_GET_SIZE(data);
    PyObject* callback = nargs > 2 ? args[2] : Py_None;

    PyObject* pkt = alloc(packet_type);
    if (!pkt) return NULL;
    if (put_new(pkt, n_uwb_header, section(uwb_header_type, 9, n_src_addr, PyLong_FromLong(le16(b + 26)))) < 0 ||
        put_new(pkt, n_uwb_params, section(params_type, 9, n_type, PyLong_FromLong(b[36]))) < 0 ||
        put_new(pkt, n_uwb_payload, b[36] == 16 ? ranging_message(b + 37) : raw_message(b + 37, n - 39)) < 0 ||
        put_new(pkt, n_uwb_footer, section(footer_type, 2, n_fcs, PyLong_FromLong(le16(b + n - 2)))) < 0 ||
        put(pkt, n_callback_handle, callback) < 0)
        return fail(pkt);
    return pkt;
}

// Kept out of line and under its own name: callgrind toggles collection on
// entry and exit of this symbol.
extern "C" __attribute__((noinline, visibility("default"))) PyObject* zr_bench_measured(PyObject* func,
                                                                                         PyObject* args) {
    return PyObject_Call(func, args, NULL);
}

PyObject* floor_measured(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "measured() takes a callable");
        return NULL;
    }
    PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (!rest) return NULL;
    PyObject* result = zr_bench_measured(PyTuple_GET_ITEM(args, 0), rest);
    Py_DECREF(rest);
    return result;
}

int take_type(PyObject* module, const char* name, PyTypeObject** slot) {
    PyObject* obj = PyObject_GetAttrString(module, name);
    if (!obj) return -1;
    if (!PyType_Check(obj)) {
        Py_DECREF(obj);
        PyErr_Format(PyExc_TypeError, "zr_packets.%s is not a class", name);
        return -1;
    }
    Py_XSETREF(*slot, reinterpret_cast<PyTypeObject*>(obj));
    return 0;
}

// setup(zr_packets): remember the classes that the builders instantiate.
PyObject* floor_setup(PyObject*, PyObject* module) {
    if (take_type(module, "ZRDWPacket", &packet_type) < 0 || take_type(module, "Header", &header_type) < 0 ||
        take_type(module, "SubHeader", &sub_header_type) < 0 ||
        take_type(module, "UWBHeader", &uwb_header_type) < 0 || take_type(module, "UWBParams", &params_type) < 0 ||
        take_type(module, "UWBRangingMessage", &ranging_type) < 0 ||
        take_type(module, "UWBRawMessage", &raw_type) < 0 ||
        take_type(module, "UWBRangingReport", &report_type) < 0 || take_type(module, "UWBFooter", &footer_type) < 0)
        return NULL;
    Py_RETURN_NONE;
}

PyMethodDef floor_methods[] = {
    {"setup", floor_setup, METH_O, NULL},
    {"header", floor_header, METH_O, NULL},
    {"sub_header", floor_sub_header, METH_O, NULL},
    {"report", floor_report, METH_O, NULL},
    {"packet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(floor_packet)), METH_FASTCALL, NULL},
    {"measured", floor_measured, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "zr_floor", NULL, -1, floor_methods, NULL, NULL, NULL, NULL,
};

int intern(PyObject** slot, const char* s) {
    *slot = PyUnicode_InternFromString(s);
    return *slot ? 0 : -1;
}

}  // namespace

PyMODINIT_FUNC PyInit_zr_floor(void) {
    struct {
        PyObject** slot;
        const char* text;
    } names[] = {
        {&n_len, "_len"},
        {&n_type, "type"},
        {&n_packet_len, "packet_len"},
        {&n_src_addr, "src_addr"},
        {&n_cnt, "cnt"},
        {&n_reports, "reports"},
        {&n_flags, "flags"},
        {&n_addr, "addr"},
        {&n_ts, "ts"},
        {&n_dist, "dist"},
        {&n_fcs, "fcs"},
        {&n_message, "message"},
        {&n_uwb_header, "uwb_header"},
        {&n_uwb_params, "uwb_params"},
        {&n_uwb_payload, "uwb_payload"},
        {&n_uwb_footer, "uwb_footer"},
        {&n_callback_handle, "callback_handle"},
        {&n_sub[0], "scramble"},
        {&n_sub[1], "rssi"},
        {&n_sub[2], "ts1"},
        {&n_sub[3], "ts2"},
        {&n_sub[4], "ts3"},
        {&n_sub[5], "ts4"},
        {&n_sub[6], "ts5"},
        {&n_sub[7], "ts6"},
        {&n_sub[8], "ts7"},
        {&n_sub[9], "ts8"},
    };
    for (auto& n : names)
        if (intern(n.slot, n.text) < 0) return NULL;
    if (!(empty_args = PyTuple_New(0))) return NULL;
    return PyModule_Create(&floor_module);
}
