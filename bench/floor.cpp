// Benchmark-only extension: the least C API work that builds the object graph
// of ZRDWPacket for a ranging packet.  It is never installed; bench/run.py
// compiles it into bench/build/ for the interpreter that runs the benchmark.
//
// setup() is given the real zr_packets classes once.  build(header, data[,
// callback]) then makes the seven instances of a two-report packet (one
// ZRDWPacket, UWBHeader, UWBParams, UWBRangingMessage, cnt UWBRangingReport,
// UWBFooter) through the classes' own tp_new, exactly as calling the class
// does before __init__ runs, and stores every attribute with
// PyObject_GenericSetAttr, decoding the fields straight from the bytes buffer.
//
// Deliberately absent, because they are the cost the floor leaves out: argument
// binding, calls of __init__, module-namespace and class-constant look-ups,
// length checks, slicing of the packet into section bytes objects,
// int.from_bytes, and type checks of the input (data must be a bytes object
// holding a ranging packet; nothing verifies it).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace {

PyTypeObject *packet_type, *header_type, *params_type, *message_type,
    *report_type, *footer_type;
PyObject *empty_args;
PyObject *len_header, *len_params, *len_report, *len_footer;

// Interned attribute names, in the order the module sets them.
PyObject *n_len, *n_src_addr, *n_type, *n_cnt, *n_reports, *n_flags, *n_addr,
    *n_ts, *n_dist, *n_fcs, *n_uwb_header, *n_uwb_params, *n_uwb_payload,
    *n_uwb_footer, *n_callback_handle;

inline unsigned le16(const unsigned char *p) { return p[0] | (p[1] << 8); }

inline std::uint64_t le40(const unsigned char *p) {
    return std::uint64_t(p[0]) | (std::uint64_t(p[1]) << 8) |
           (std::uint64_t(p[2]) << 16) | (std::uint64_t(p[3]) << 24) |
           (std::uint64_t(p[4]) << 32);
}

// New instance of tp, as type.__call__ makes it before __init__; NULL on error.
inline PyObject *alloc(PyTypeObject *tp) { return tp->tp_new(tp, empty_args, NULL); }

// Store value (a new reference, may be NULL) as obj.name; -1 on error.
inline int put_new(PyObject *obj, PyObject *name, PyObject *value) {
    if (!value) return -1;
    int rc = PyObject_GenericSetAttr(obj, name, value);
    Py_DECREF(value);
    return rc;
}

// Store a borrowed value as obj.name; -1 on error.
inline int put(PyObject *obj, PyObject *name, PyObject *value) {
    return PyObject_GenericSetAttr(obj, name, value);
}

// A section object whose only fields are _len and one decoded int.
PyObject *section(PyTypeObject *tp, PyObject *len, PyObject *field, PyObject *value) {
    PyObject *obj = alloc(tp);
    if (!obj) {
        Py_XDECREF(value);
        return NULL;
    }
    if (put(obj, n_len, len) < 0 || put_new(obj, field, value) < 0) {
        Py_DECREF(obj);
        return NULL;
    }
    return obj;
}

PyObject *report(const unsigned char *p) {
    PyObject *obj = alloc(report_type);
    if (!obj) return NULL;
    if (put(obj, n_len, len_report) < 0 ||
        put_new(obj, n_flags, PyLong_FromLong(p[0])) < 0 ||
        put_new(obj, n_addr, PyLong_FromLong(le16(p + 1))) < 0 ||
        put_new(obj, n_ts, PyLong_FromUnsignedLongLong(le40(p + 3))) < 0 ||
        put_new(obj, n_dist, PyLong_FromLong(le16(p + 8))) < 0) {
        Py_DECREF(obj);
        return NULL;
    }
    return obj;
}

PyObject *ranging_message(const unsigned char *payload) {
    long cnt = payload[18];
    PyObject *obj = alloc(message_type);
    if (!obj) return NULL;
    if (put_new(obj, n_cnt, PyLong_FromLong(cnt)) < 0) goto fail;
    {
        PyObject *list = PyList_New(cnt);
        if (!list) goto fail;
        for (long k = 0; k < cnt; k++) {
            PyObject *r = report(payload + 19 + 10 * k);
            if (!r) {
                Py_DECREF(list);
                goto fail;
            }
            PyList_SET_ITEM(list, k, r);
        }
        if (put_new(obj, n_reports, list) < 0) goto fail;
    }
    return obj;
fail:
    Py_DECREF(obj);
    return NULL;
}

PyObject *floor_build(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *data = args[1];
    const unsigned char *b = (const unsigned char *)PyBytes_AS_STRING(data);
    Py_ssize_t n = PyBytes_GET_SIZE(data);
    PyObject *callback = nargs > 2 ? args[2] : Py_None;

    PyObject *pkt = alloc(packet_type);
    if (!pkt) return NULL;
    if (put_new(pkt, n_uwb_header,
                section(header_type, len_header, n_src_addr, PyLong_FromLong(le16(b + 26)))) < 0 ||
        put_new(pkt, n_uwb_params,
                section(params_type, len_params, n_type, PyLong_FromLong(b[36]))) < 0 ||
        put_new(pkt, n_uwb_payload, ranging_message(b + 37)) < 0 ||
        put_new(pkt, n_uwb_footer,
                section(footer_type, len_footer, n_fcs, PyLong_FromLong(le16(b + n - 2)))) < 0 ||
        put(pkt, n_callback_handle, callback) < 0) {
        Py_DECREF(pkt);
        return NULL;
    }
    return pkt;
}

int take_type(PyObject *obj, PyTypeObject **slot) {
    if (!PyType_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "setup() takes classes");
        return -1;
    }
    Py_INCREF(obj);
    Py_XSETREF(*slot, (PyTypeObject *)obj);
    return 0;
}

// setup(ZRDWPacket, UWBHeader, UWBParams, UWBRangingMessage, UWBRangingReport,
//       UWBFooter): remember the classes that build() instantiates.
PyObject *floor_setup(PyObject *, PyObject *args) {
    PyObject *c[6];
    if (!PyArg_UnpackTuple(args, "setup", 6, 6, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]))
        return NULL;
    PyTypeObject **slots[6] = {&packet_type,  &header_type, &params_type,
                               &message_type, &report_type, &footer_type};
    for (int i = 0; i < 6; i++)
        if (take_type(c[i], slots[i]) < 0) return NULL;
    Py_RETURN_NONE;
}

PyMethodDef floor_methods[] = {
    {"setup", floor_setup, METH_VARARGS, NULL},
    {"build", (PyCFunction)(void (*)(void))floor_build, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "zr_floor", NULL, -1, floor_methods, NULL, NULL, NULL, NULL,
};

int intern(PyObject **slot, const char *s) {
    *slot = PyUnicode_InternFromString(s);
    return *slot ? 0 : -1;
}

}  // namespace

PyMODINIT_FUNC PyInit_zr_floor(void) {
    if (intern(&n_len, "_len") < 0 || intern(&n_src_addr, "src_addr") < 0 ||
        intern(&n_type, "type") < 0 || intern(&n_cnt, "cnt") < 0 ||
        intern(&n_reports, "reports") < 0 || intern(&n_flags, "flags") < 0 ||
        intern(&n_addr, "addr") < 0 || intern(&n_ts, "ts") < 0 ||
        intern(&n_dist, "dist") < 0 || intern(&n_fcs, "fcs") < 0 ||
        intern(&n_uwb_header, "uwb_header") < 0 || intern(&n_uwb_params, "uwb_params") < 0 ||
        intern(&n_uwb_payload, "uwb_payload") < 0 || intern(&n_uwb_footer, "uwb_footer") < 0 ||
        intern(&n_callback_handle, "callback_handle") < 0)
        return NULL;
    if (!(empty_args = PyTuple_New(0)) || !(len_header = PyLong_FromLong(9)) ||
        !(len_params = PyLong_FromLong(9)) || !(len_report = PyLong_FromLong(10)) ||
        !(len_footer = PyLong_FromLong(2)))
        return NULL;
    return PyModule_Create(&floor_module);
}
