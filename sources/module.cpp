// The module: its definition and initialisation, the function objects and
// their argument binding, traceback entries, and the class BasePacket.
#include "conventions.h"

#include <structmember.h>

#include <array>
#include <utility>

namespace zr {
namespace {

constexpr const char* kFile = "sources/module.cpp";

// --- module state object ----------------------------------------------------

int State_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    State* st = reinterpret_cast<State*>(self);
    for (PyObject* o : st->objects) Py_VISIT(o);
    for (const State::CachedLookup& entry : st->lookup_cache) Py_VISIT(entry.found);
    Py_VISIT(st->retired);
    return 0;
}

// Empties the class look-up cache, entry by entry: releasing what an entry
// found may run a finalizer, which may use the cache again.
void clear_lookup_cache(const State& st) {
    for (State::CachedLookup& entry : st.lookup_cache) {
        PyObject* found = entry.found;
        entry = {};
        Py_XDECREF(found);
    }
    Py_CLEAR(st.retired);
}

#if !ZR_HAS_DICT_VERSION
// The dict watcher that the module states of one interpreter share: an
// interpreter has six to give to every extension it loads, and the states
// count with one callback.  A state of another interpreter while these are
// in use takes a watcher of its own.  Guarded by the GIL.
struct SharedWatcher {
    PyInterpreterState* interpreter = nullptr;
    int id = -1;
    Py_ssize_t users = 0;
};
SharedWatcher shared_watcher;

// Counts the changes to the module namespace from now on, if the
// interpreter has a watcher to give.
void watch_namespace(State& st) {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const bool shared = !shared_watcher.users || shared_watcher.interpreter == interpreter;
    int id = shared && shared_watcher.users ? shared_watcher.id : PyDict_AddWatcher(compat::count_dict_change);
    if (id < 0) {
        PyErr_Clear();
        return;
    }
    if (shared && !shared_watcher.users) shared_watcher = {interpreter, id, 0};
    if (PyDict_Watch(id, st.get(O::globals)) < 0) {
        PyErr_Clear();
        if ((!shared || !shared_watcher.users) && PyDict_ClearWatcher(id) < 0) PyErr_Clear();
        if (shared && !shared_watcher.users) shared_watcher = {};
        return;
    }
    if (shared) ++shared_watcher.users;
    st.namespace_watcher = id;
    st.shares_watcher = shared;
}
#endif

// Stops counting the changes to the module namespace, with any exception
// being raised set aside.
void stop_watching_namespace([[maybe_unused]] State& st) {
#if !ZR_HAS_DICT_VERSION
    if (st.namespace_watcher < 0) return;
    compat::SavedError saved;
    saved.fetch();
    if (st.get(O::globals) && PyDict_Unwatch(st.namespace_watcher, st.get(O::globals)) < 0) PyErr_Clear();
    const bool last = !st.shares_watcher || --shared_watcher.users == 0;
    if (last && PyDict_ClearWatcher(st.namespace_watcher) < 0) PyErr_Clear();
    if (st.shares_watcher && last) shared_watcher = {};
    st.namespace_watcher = -1;
    st.shares_watcher = false;
    saved.restore();
#endif
}

int State_clear(PyObject* self) {
    State* st = reinterpret_cast<State*>(self);
    stop_watching_namespace(*st);
    clear_lookup_cache(*st);
    for (PyObject*& o : st->objects) Py_CLEAR(o);
    return 0;
}

void State_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    State_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot State_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(State_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(State_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(State_dealloc)},
    {0, nullptr},
};

PyType_Spec State_spec = {
    "zr_packets.module_state", sizeof(State), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, State_slots,
};

// --- argument binding -------------------------------------------------------

// Keyword arguments as parallel arrays, in the caller's order.
struct Keywords {
    PyObject* const* names;
    PyObject* const* values;
    Py_ssize_t count;
};

const char* short_name(const Function& f) {
    return PyUnicode_AsUTF8(f.st().name(f.spec->name));
}

// Whether a keyword (a str) is a parameter's name by equality, as Python's
// binding compares them once no name is the keyword itself: ==, then its
// truth.  A str subclass may have an __eq__ of its own, which is code.
// 1, 0, or -1 with an exception set.
int equal_name(const State& st, PyObject* key, PyObject* name) {
    if (PyUnicode_CheckExact(key)) return PyUnicode_Compare(key, name) == 0;
    return equal(st, key, name);
}

constexpr Py_ssize_t kNoMatch = -1, kMatchFailed = -2;

// The index of the first of params[from, to) that is `key` itself, else of
// the first equal to it; kNoMatch, or kMatchFailed with an exception set.
Py_ssize_t find_parameter(const Function& f, PyObject* key, Py_ssize_t from, Py_ssize_t to) {
    const State& st = f.st();
    for (Py_ssize_t i = from; i < to; ++i)
        if (key == st.name(f.spec->params[i])) return i;
    for (Py_ssize_t i = from; i < to; ++i) {
        const int same = equal_name(st, key, st.name(f.spec->params[i]));
        if (same) return same > 0 ? i : kMatchFailed;
    }
    return kNoMatch;
}

// The index of the first str keyword that is the name itself, else of the
// first equal to it; kNoMatch, or kMatchFailed with an exception set.
Py_ssize_t find_keyword(const State& st, const Keywords& kw, PyObject* name) {
    for (Py_ssize_t i = 0; i < kw.count; ++i)
        if (kw.names[i] == name) return i;
    for (Py_ssize_t i = 0; i < kw.count; ++i) {
        if (!PyUnicode_Check(kw.names[i])) continue;
        const int same = equal_name(st, kw.names[i], name);
        if (same) return same > 0 ? i : kMatchFailed;
    }
    return kNoMatch;
}

bool positional_count_error(const Function& f, Py_ssize_t required, Py_ssize_t total, Py_ssize_t given) {
    const char* more_or_less = given < required ? "at least" : "at most";
    const Py_ssize_t expected = given < required ? required : total;
    if (f.spec->form == Form::two_parameter) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", short_name(f),
                 more_or_less, expected, expected == 1 ? "" : "s", given);
    return false;
}

// The keywords' part of bind(), once the positional arguments are in bound[]:
// parameters after the positional ones, in order, by keyword; the first
// missing required one ends binding.
bool bind_keywords(const Function& f, Py_ssize_t nargs, const Keywords& kw, PyObject** bound) {
    const FunctionSpec& spec = *f.spec;
    const Py_ssize_t total = spec.form == Form::two_parameter ? 2 : 4;
    const Py_ssize_t required = spec.form == Form::two_parameter ? 2 : 3;
    Py_ssize_t unused = kw.count;
    for (Py_ssize_t i = nargs; i < total; ++i) {
        const Py_ssize_t k =
            i < required || unused > 0 ? find_keyword(f.st(), kw, f.st().name(spec.params[i])) : kNoMatch;
        if (k == kMatchFailed) return false;
        if (k != kNoMatch) {
            bound[i] = kw.values[k];
            --unused;
        } else if (i < required) {
            return positional_count_error(f, required, total, i);
        }
    }
    if (unused == 0) return true;

    // Keywords left over: each names a parameter after the positional ones,
    // one already given by position, or none.
    for (Py_ssize_t k = 0; k < kw.count; ++k) {
        PyObject* key = kw.names[k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", short_name(f));
            return false;
        }
        Py_ssize_t i = find_parameter(f, key, nargs, total);
        if (i == kMatchFailed) return false;
        if (i != kNoMatch) {
            bound[i] = kw.values[k];
            continue;
        }
        i = find_parameter(f, key, 0, nargs);
        if (i == kMatchFailed) return false;
        if (i != kNoMatch) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", short_name(f), key);
            return false;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", short_name(f), key);
        return false;
    }
    return true;
}

// Fills bound[] with borrowed references to the parameters, self first;
// false with TypeError set when the arguments do not bind.
bool bind(const Function& f, PyObject* const* args, Py_ssize_t nargs, const Keywords& kw, PyObject** bound) {
    const FunctionSpec& spec = *f.spec;
    if (spec.form == Form::self_only) {
        if (kw.count > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", short_name(f));
            return false;
        }
        if (nargs != 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", short_name(f), nargs);
            return false;
        }
        bound[0] = args[0];
        return true;
    }

    const Py_ssize_t total = spec.form == Form::two_parameter ? 2 : 4;
    const Py_ssize_t required = spec.form == Form::two_parameter ? 2 : 3;
    if (nargs > total || (kw.count == 0 && nargs < required))
        return positional_count_error(f, required, total, nargs);
    for (Py_ssize_t i = 0; i < total; ++i) bound[i] = i < nargs ? args[i] : i < required ? nullptr : Py_None;
    return kw.count == 0 || bind_keywords(f, nargs, kw, bound);
}

// --- function objects -------------------------------------------------------

// Runs the body on the bound parameters; a failure gets f's traceback entry.
PyObject* run_body(Function& f, PyObject* const* bound, Fresh& fresh) {
    Ref result = f.spec->body(f, bound, fresh);
    if (!result) add_traceback(f);
    return result.release();
}

// Binds the arguments and runs the body.  `fresh` is the state of self when
// the caller made it; null for any other call.  CountFrame: whether the body
// counts the level of its frame (compat::RecursionLevels) here, or the caller
// has counted it.
template <bool CountFrame>
PyObject* invoke(Function& f, PyObject* const* args, Py_ssize_t nargs, const Keywords& kw, Fresh* fresh = nullptr) {
    PyObject* bound[4];
    const Form form = f.spec->form;
    const bool plain = kw.count == 0 && nargs == (form == Form::self_only       ? 1
                                                  : form == Form::two_parameter ? 2
                                                                                : 4);
    if (!plain && !bind(f, args, nargs, kw, bound)) {
        add_traceback(f);
        return nullptr;
    }
    compat::RecursionLevels frame;
    if (CountFrame && !frame.enter_frame()) {
        add_traceback(f);
        return nullptr;
    }
    Fresh not_fresh;
    return run_body(f, plain ? args : bound, fresh ? *fresh : not_fresh);
}

// Every call of a function object, with the keyword dict as the caller made
// it.  The type offers no vectorcall: the interpreter would convert the dict
// first and refuse a key that is not a str with its own bare message, where
// binding gives the function's.
PyObject* Function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    Function& f = *reinterpret_cast<Function*>(self);
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* positional = nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // Up to 3.11 the interpreter's guard around this call counted the frame.
    constexpr bool count_frame = !compat::kCallGuardCountsFrames;
    if (nkw == 0 && nargs == 1 && f.spec->form == Form::self_only) {
        // A getter read through its property, len(), is_anchor() on its
        // instance: bound as given, by the shortest route.
        PyObject* result = nullptr;
        {
            compat::RecursionLevels frame;
            Fresh not_fresh;
            if (count_frame && !frame.enter_frame())
                add_traceback(f);
            else
                result = run_body(f, positional, not_fresh);
        }
        release_retired(f.st());
        return result;
    }
    if (nkw == 0) {
        PyObject* result = invoke<count_frame>(f, positional, nargs, {nullptr, nullptr, 0});
        release_retired(f.st());
        return result;
    }
    // Own the keys and values for the whole call: the body may run code that
    // changes the dict.
    Ref names = Ref::steal(PyTuple_New(nkw));
    Ref values = Ref::steal(PyTuple_New(nkw));
    if (!names || !values) return nullptr;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (i < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(names.get(), i, Ref::borrow(key).release());
        PyTuple_SET_ITEM(values.get(), i, Ref::borrow(value).release());
        ++i;
    }
    PyObject* result = invoke<count_frame>(
        f, positional, nargs, {&PyTuple_GET_ITEM(names.get(), 0), &PyTuple_GET_ITEM(values.get(), 0), i});
    release_retired(f.st());
    return result;
}

// Read from a class, the function itself; from an instance, a bound method.
PyObject* Function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Ref::borrow(self).release();
    return PyMethod_New(self, obj);
}

// Every reference a function object owns, for traversal and clearing.
template <class Visit>
void each_reference(Function* f, Visit&& visit) {
    for (PyObject** slot : {reinterpret_cast<PyObject**>(&f->state),
                            &f->qualname,
                            &f->code,
                            &f->defining_class,
                            &f->base_init,
                            &f->dict,
                            &f->name_attr,
                            &f->qualname_attr,
                            &f->doc,
                            &f->module,
                            &f->annotations,
                            &f->python_code,
                            &f->defaults,
                            &f->globals,
                            &f->plan.constants[0],
                            &f->plan.constants[1],
                            &f->plan.constants[2],
                            &f->plan.constants[3],
                            &f->plan.constants[4],
                            &f->plan.base,
                            &f->report_plan.length,
                            &f->report_plan.init})
        visit(*slot);
}

int Function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    int result = 0;
    each_reference(reinterpret_cast<Function*>(self), [&](PyObject* o) {
        if (o && !result) result = visit(o, arg);
    });
    return result;
}

int Function_clear(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    f->base_init_type = nullptr;
    f->plan.type = nullptr;
    f->direct_call_type = nullptr;
    f->report_plan.type = nullptr;
    each_reference(f, [](PyObject*& o) { Py_CLEAR(o); });
    return 0;
}

void Function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<Function*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    Function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// __name__ and __qualname__: str only, as on Python functions.  What they
// are set to is only shown: binding messages and traceback entries keep the
// names the module gave.
template <PyObject* Function::* Field>
PyObject* Function_get_text(PyObject* self, void*) {
    PyObject* value = reinterpret_cast<Function*>(self)->*Field;
    return Ref::borrow(value ? value : Py_None).release();
}

template <PyObject* Function::* Field>
int Function_set_text(PyObject* self, PyObject* value, void* closure) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
        return -1;
    }
    Ref old = Ref::steal(reinterpret_cast<Function*>(self)->*Field);
    reinterpret_cast<Function*>(self)->*Field = Ref::borrow(value).release();
    return 0;
}

// __annotations__: a dict of its own, made when first read.
PyObject* Function_get_annotations(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    if (!f->annotations) f->annotations = PyDict_New();
    return Ref::borrow(f->annotations).release();
}

int Function_set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Function* f = reinterpret_cast<Function*>(self);
    Ref old = Ref::steal(f->annotations);
    f->annotations = Ref::borrow(value).release();
    return 0;
}

// What inspect.signature reports: every parameter, self included, binds by
// position or keyword.
PyObject* Function_text_signature(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    if (!f->state) Py_RETURN_NONE;
    const FunctionSpec& spec = *f->spec;
    const State& st = f->st();
    switch (spec.form) {
        case Form::self_only:
            return PyUnicode_FromFormat("(%U)", st.name(spec.params[0]));
        case Form::two_parameter:
            return PyUnicode_FromFormat("(%U, %U)", st.name(spec.params[0]), st.name(spec.params[1]));
        case Form::four_parameter:
            return PyUnicode_FromFormat("(%U, %U, %U, %U=None)", st.name(spec.params[0]), st.name(spec.params[1]),
                                        st.name(spec.params[2]), st.name(spec.params[3]));
    }
    Py_RETURN_NONE;
}

PyObject* Function_repr(PyObject* self) {
    PyObject* qualname = reinterpret_cast<Function*>(self)->qualname_attr;
    return PyUnicode_FromFormat("<function %S at %p>", qualname ? qualname : Py_None, self);
}

// Pickled and copied by reference, as Python functions are: the qualified
// name, looked up in the module.
PyObject* Function_reduce(PyObject* self, PyObject*) {
    PyObject* qualname = reinterpret_cast<Function*>(self)->qualname_attr;
    return Ref::borrow(qualname ? qualname : Py_None).release();
}

PyMethodDef Function_methods[] = {
    {"__reduce__", Function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

char kNameText[] = "__name__";
char kQualnameText[] = "__qualname__";

PyGetSetDef Function_getset[] = {
    {"__name__", Function_get_text<&Function::name_attr>, Function_set_text<&Function::name_attr>, nullptr,
     kNameText},
    {"__qualname__", Function_get_text<&Function::qualname_attr>, Function_set_text<&Function::qualname_attr>,
     nullptr, kQualnameText},
    {"__annotations__", Function_get_annotations, Function_set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__text_signature__", Function_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The offsets named "__...offset__" tell the type where the instance dict and
// the weak references live; they are taken out of the type's namespace once
// it is made (remove_offset_members), so that no attribute shows them.
PyMemberDef Function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__code__", T_OBJECT, offsetof(Function, python_code), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(Function, defaults), READONLY, nullptr},
    {"__kwdefaults__", T_OBJECT, offsetof(Function, unset), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__closure__", T_OBJECT, offsetof(Function, unset), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {},
};

PyType_Slot Function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(Function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(Function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(Function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Function_repr)},
    {Py_tp_getset, Function_getset},
    {Py_tp_methods, Function_methods},
    {Py_tp_members, Function_members},
    {0, nullptr},
};

PyType_Spec Function_spec = {
    "zr_packets.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR,
    Function_slots,
};

}  // namespace

namespace {

// Resolves f's plan for the type of self, whose version tag is `version`, and
// keeps it.  The look-ups may run code.
void make_plan(Function& f, PyObject* self, unsigned int version) {
    const State& st = f.st();
    PyTypeObject* type = Py_TYPE(self);
    const PlanSpec& spec = *f.plan.spec;
    foreign_code_may_run(st);
    // Only with str keys on the MRO, where none of the look-ups made here,
    // before the construction would make them, compares with code.
    bool usable = (f.defining_class || !spec.length_to_base) && type->tp_getattro == PyObject_GenericGetAttr &&
                  type->tp_setattro == PyObject_GenericSetAttr && plain_namespaces(type);
    Ref constants[kPlannedConstants];
    for (std::size_t i = 0; usable && i < spec.constant_count; ++i) {
        const Lookup found = class_lookup(st, type, spec.constants[i]);
        usable = found.plain && found.found && !Py_TYPE(found.found)->tp_descr_get &&
                 (!spec.length_to_base || i > 0 || PyLong_CheckExact(found.found));
        if (usable) constants[i] = Ref::borrow(found.found);
    }
    for (std::size_t i = 0; usable && i < kNameCount; ++i) {
        const N name = static_cast<N>(i);
        if (!spec.stores.has(name)) continue;
        const Lookup found = class_lookup(st, type, name);
        usable = found.plain && !is_data_descriptor(found.found);
    }
    Ref base;
    if (usable && spec.length_to_base) {
        base = base_initialiser(f, self);
        usable = base && stores_length_only(*reinterpret_cast<Function*>(base.get()));
    }
    if (compat::valid_version_tag(type) != version || !st.tags_current()) return;  // changed meanwhile
    // What the plan held is released last: that may run a finalizer.
    Ref old_constants[kPlannedConstants];
    ConstructionPlan& plan = f.plan;
    for (std::size_t i = 0; i < kPlannedConstants; ++i) {
        old_constants[i] = Ref::steal(plan.constants[i]);
        plan.constants[i] = usable ? constants[i].release() : nullptr;
    }
    Ref old_base = Ref::steal(plan.base);
    plan.base = usable ? base.release() : nullptr;
    plan.type = type;
    plan.version = version;
    plan.generation = st.tag_generation;
    plan.usable = usable;
}

// Lets the construction of self follow f's plan when it is current for the
// type of self; resolves it again when it is not.
void follow_plan(Function& f, PyObject* self, Fresh& fresh) {
    ConstructionPlan& plan = f.plan;
    if (!plan.spec || !fresh) return;
    const State& st = f.st();
    if (!st.tags_current()) forget_version_tags(st);
    PyTypeObject* type = Py_TYPE(self);
    const unsigned int version = compat::valid_version_tag(type);
    if (!version) return;
    if (plan.type == type && plan.version == version && plan.generation == st.tag_generation) {
        if (plan.usable) fresh.follow(plan);
        return;
    }
    make_plan(f, self, version);
}

// Calling a class whose __init__ is `init`, as type.__call__ does it: counted
// as the interpreter counts a class call with the frame of its __init__ (a
// section class rebound to one that builds sections again must not exhaust
// the C stack), object.__new__, which also prepares the instance's attribute
// storage, then initialise(instance), which returns what __init__ returned.
template <class Initialise>
PyObject* instantiate_with(PyObject* cls, Function& init, Initialise&& initialise) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref hold = Ref::borrow(reinterpret_cast<PyObject*>(&init));  // the class may drop it meanwhile
    compat::RecursionLevels levels;
    if (!levels.enter_class_call()) return nullptr;
    const State& st = init.st();
    Ref instance = Ref::steal(type->tp_new(type, st.get(O::empty_tuple), nullptr));
    if (!instance) return nullptr;
    gc_allocation(st);
    Fresh fresh(st);
    follow_plan(init, instance.get(), fresh);
    Ref result = initialise(instance.get(), fresh);
    release_retired(st);
    if (!result) return nullptr;
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return instance.release();
}

}  // namespace

PyObject* instantiate(PyObject* cls, Function& init, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return instantiate_with(cls, init, [&](PyObject* instance, Fresh& fresh) {
        constexpr Py_ssize_t kStack = 8;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nargs + nkw < kStack) {
            PyObject* stack[kStack];
            stack[0] = instance;
            for (Py_ssize_t i = 0; i < nargs + nkw; ++i) stack[i + 1] = args[i];
            const Keywords kw{nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr, stack + nargs + 1, nkw};
            return Ref::steal(invoke<false>(init, stack, nargs + 1, kw, &fresh));
        }
        Ref method = Ref::steal(PyMethod_New(reinterpret_cast<PyObject*>(&init), instance));
        if (!method) return Ref();
        foreign_code_may_run(init.st());
        return Ref::steal(PyObject_Vectorcall(method.get(), args, nargs, kwnames));
    });
}

PyObject* instantiate_section(PyObject* cls, Function& init, const Input& input) {
    return instantiate_with(cls, init, [&](PyObject* instance, Fresh& fresh) {
        Ref result = init.spec->section(init, instance, input, fresh);
        if (!result) add_traceback(init);
        return result;
    });
}

namespace {

// The __init__ in the class's own namespace when it is a function of this
// module; found without its name, which belongs to the function's module.
// `hint` is the entry where the class was made with it: a function found
// there under its own module's "__init__" is the one; else every entry is
// looked at.
Function* own_initialiser(PyObject* cls, Py_ssize_t hint) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    if (!dict) return nullptr;
    PyObject *key, *value;
    for (Py_ssize_t start : {hint, Py_ssize_t(0)}) {
        Py_ssize_t pos = start;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            if (Py_TYPE(value)->tp_call == Function_call) {
                Function* f = reinterpret_cast<Function*>(value);
                if (f->state && key == f->st().name(N::init)) return f;
            }
            if (start) break;
        }
    }
    return nullptr;
}

// Calls of the classes made here.  Where the class is still instantiated by
// the interpreter's own machinery with one of these functions as __init__,
// that is done directly; anything else is type.__call__ as usual.
template <Py_ssize_t Hint>
PyObject* class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Function* init = Py_TYPE(cls) == &PyType_Type ? own_initialiser(cls, Hint) : nullptr;
    if (init && calls_directly(cls, *init)) {
        // A section constructor given its bytes alone: the binding is the
        // instance and that argument, in that order.
        if (init->spec->section && nargs == 1 && !(kwnames && PyTuple_GET_SIZE(kwnames)))
            return instantiate_section(cls, *init, Input(args[0]));
        return instantiate(cls, *init, args, nargs, kwnames);
    }
    Ref positional = Ref::steal(PyTuple_New(nargs));
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Ref::borrow(args[i]).release());
    Ref keywords;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
    }
    // Under the guard that the interpreter's own call of a tp_call passes.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = Py_TYPE(cls)->tp_call(cls, positional.get(), keywords.get());
    Py_LeaveRecursiveCall();
    return result;
}

// One per entry position of __init__ in a class namespace: __module__ and
// __qualname__ come first, then the class's members.
template <std::size_t... Hints>
constexpr std::array<vectorcallfunc, sizeof...(Hints)> class_vectorcalls(std::index_sequence<Hints...>) {
    return {class_vectorcall<Py_ssize_t(Hints)>...};
}
constexpr auto kClassVectorcalls = class_vectorcalls(std::make_index_sequence<16>());

}  // namespace

// --- caches keyed on version tags -------------------------------------------

namespace {

#if ZR_TAGS_CAN_BE_REISSUED
// A type of the module's own, never instantiated, whose version tag only the
// module makes valid: every reissue of tags invalidates it with all others.
PyType_Slot TagWitness_slots[] = {{0, nullptr}};

PyType_Spec TagWitness_spec = {
    "zr_packets.tag_witness", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, TagWitness_slots,
};

Ref make_tag_witness() {
    Ref witness = Ref::steal(PyType_FromSpec(&TagWitness_spec));
    if (!witness) return {};
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(witness.get());
    type->tp_new = nullptr;
    // Without this flag 3.9 gives the type no tag of its own accord: only
    // arm_tag_witness() does.  (3.10 no longer asks for it, and any look-up
    // on the type validates it; the tag it would get then is a new one.)
    type->tp_flags &= ~Py_TPFLAGS_HAVE_VERSION_TAG;
    return witness;
}

// Gives the witness a valid tag from the interpreter's counter, as any type
// gets one, and records it.  The interpreter validates a type's bases with
// it (here object), and keeps a tag valid only while its bases' are.
void arm_tag_witness(const State& st) {
    PyTypeObject* witness = reinterpret_cast<PyTypeObject*>(st.get(O::tag_witness));
    // The first tag after a reset is 0, which the interpreter hands out
    // without making it valid: a second try gets the next.
    for (int attempt = 0; attempt < 3 && !compat::valid_version_tag(witness); ++attempt) {
        witness->tp_flags |= Py_TPFLAGS_HAVE_VERSION_TAG;
        (void)_PyType_Lookup(witness, st.name(N::init));  // str keys only in both namespaces: no code runs
        witness->tp_flags &= ~Py_TPFLAGS_HAVE_VERSION_TAG;
    }
    st.witness_version = compat::valid_version_tag(witness);
}
#endif

}  // namespace

Lookup class_lookup_missed(const State& st, PyTypeObject* type, N n, unsigned int version,
                           State::CachedLookup& slot) {
    foreign_code_may_run(st);
    Py_CLEAR(st.retired);  // code may run here; from now on it must not
    PyObject* found = _PyType_Lookup(type, st.name(n));
    const bool plain = plain_namespaces(type);
    // Kept only when nothing changed the type while it was searched, and
    // when what the entry holds can be set aside (the search may have run
    // code that set something aside already).
    if (version && compat::valid_version_tag(type) == version && st.tags_current() && !(slot.found && st.retired)) {
        if (slot.found) st.retired = slot.found;
        slot = {type, version, n, plain, Ref::borrow(found).release()};
    }
    return {found, false, plain};
}

bool calls_directly(PyObject* cls, Function& init) {
    const State& st = init.st();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    // Releasing the caches' entries may run code that takes init out of cls,
    // and with it the last reference to init.
    Ref hold = Ref::borrow(reinterpret_cast<PyObject*>(&init));
    if (!st.tags_current()) forget_version_tags(st);
    const unsigned int version = compat::valid_version_tag(type);
    const bool known = version && init.direct_call_type == type && init.direct_call_version == version &&
                       init.direct_call_generation == st.tag_generation;
    if (!known) {
        // The interpreter's own look-up of __init__ finds init too, and runs no code.
        const Lookup found = class_lookup(st, type, N::init);
        if (!found.plain || found.found != reinterpret_cast<PyObject*>(&init)) return false;
        if (version && compat::valid_version_tag(type) == version && st.tags_current()) {
            init.direct_call_type = type;
            init.direct_call_version = version;
            init.direct_call_generation = st.tag_generation;
        }
    }
    // The slots, read from the type itself at every call.
    return instantiates_directly(cls, init);
}

void forget_version_tags(const State& st) {
    foreign_code_may_run(st);  // releasing the entries may run finalizers
    ++st.tag_generation;
    clear_lookup_cache(st);
#if ZR_TAGS_CAN_BE_REISSUED
    arm_tag_witness(st);
#endif
}

void add_traceback(Function& f) {
    if (!f.code || !f.state) return;
    // The frame is made with the exception set aside, then the entry is added
    // to it.
    compat::SavedError saved;
    saved.fetch();
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(f.code), f.st().get(O::globals), nullptr)));
    saved.restore();
    if (frame) (void)PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));  // chains its own failure
}

namespace {

// --- BasePacket -------------------------------------------------------------

// self._len = length
Ref BasePacket_init(Function& f, PyObject* const* args, Fresh& fresh) {
    if (!store(f.st(), args[0], N::len_attr, Ref::borrow(args[1]), fresh)) return {};
    return none();
}

// return self._len
Ref BasePacket_len(Function& f, PyObject* const* args, Fresh&) {
    return get_attr(f.st(), args[0], f.st().name(N::len_attr));
}

constexpr FunctionSpec kBasePacketInit = {
    N::init, Form::two_parameter, {N::self, N::length}, BasePacket_init, kFile, __LINE__};
constexpr FunctionSpec kBasePacketLen = {N::len, Form::self_only, {N::self}, BasePacket_len, kFile, __LINE__};
constexpr Member kBasePacketMembers[] = {method(kBasePacketInit), method(kBasePacketLen)};

}  // namespace

const ClassSpec kBasePacketClass{N::BasePacket, false, kBasePacketMembers};

bool stores_length_only(const Function& base) {
    return base.spec == &kBasePacketInit;
}

// BasePacket.__init__ only stores the value, so it runs in place.  Any other
// base initialiser of the module counts its frame, as every call does: a
// class can make it resolve to the constructor that calls it.
bool call_base_initialiser(Function& base, PyObject* self, PyObject* value, Fresh& fresh) {
    if (base.spec == &kBasePacketInit) {
        if (store(base.st(), self, N::len_attr, Ref::borrow(value), fresh)) return true;
        add_traceback(base);
        return false;
    }
    PyObject* args[2] = {self, value};
    return bool(Ref::steal(invoke<true>(base, args, 2, {nullptr, nullptr, 0}, &fresh)));
}

namespace {

// --- initialisation ---------------------------------------------------------

constexpr const ClassSpec* kClasses[] = {
    &kBasePacketClass,    &kHeaderClass,           &kSubHeaderClass,         &kUWBHeaderClass, &kUWBParamsClass,
    &kUWBRawMessageClass, &kUWBRangingReportClass, &kUWBRangingMessageClass, &kUWBFooterClass, &kZRDWPacketClass,
};

constexpr const char* kNameTexts[] = {
#define ZR_TEXT(id, text) text,
    ZR_NAMES(ZR_TEXT)
#undef ZR_TEXT
};

Ref make_slice(const SliceBounds& b) {
    Ref start = Ref::steal(b.start == kOpen ? Ref::borrow(Py_None).release() : PyLong_FromSsize_t(b.start));
    Ref stop = Ref::steal(b.stop == kOpen ? Ref::borrow(Py_None).release() : PyLong_FromSsize_t(b.stop));
    if (!start || !stop) return {};
    return Ref::steal(PySlice_New(start.get(), stop.get(), nullptr));
}

#if ZR_ALLOCATION_MAY_COLLECT
// Where this interpreter's collector counts its collections, if the module
// can read it there: the view of its structures must show what the gc module
// reports, the thresholds, whether collection is enabled and each
// generation's collections.  Else null, and every GC-tracked allocation
// counts as code that ran.  Asking the gc module allocates, which may itself
// collect between its answer and the view's: a view that disagrees is read
// again.  false with an exception set when asking the gc module fails.
bool find_collection_counts(const Py_ssize_t*& counts) {
    counts = nullptr;
    collector::View view{};
    if (!collector::view(PyInterpreterState_Get(), view)) return true;
    // A gc module that raises is not the interpreter's own: every allocation
    // is then counted as code.  Only an interruption fails the import.
    auto not_asked = [] {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
        PyErr_Clear();
        return true;
    };
    Ref gc = Ref::steal(PyImport_ImportModule("gc"));
    if (!gc) return not_asked();
    for (int attempt = 0; attempt < 3; ++attempt) {
        Ref stats = Ref::steal(PyObject_CallMethod(gc.get(), "get_stats", nullptr));
        if (!stats) return not_asked();
        Ref thresholds = Ref::steal(PyObject_CallMethod(gc.get(), "get_threshold", nullptr));
        if (!thresholds) return not_asked();
        Ref enabled = Ref::steal(PyObject_CallMethod(gc.get(), "isenabled", nullptr));
        if (!enabled) return not_asked();
        if (!PyList_CheckExact(stats.get()) || PyList_GET_SIZE(stats.get()) != 3 ||
            !PyTuple_CheckExact(thresholds.get()) || PyTuple_GET_SIZE(thresholds.get()) != 3)
            return true;  // not the interpreter's own gc module
        bool same = (enabled.get() == Py_True) == (*view.enabled != 0);
        for (Py_ssize_t i = 0; i < 3 && same; ++i) {
            PyObject* generation = PyList_GET_ITEM(stats.get(), i);
            PyObject* collections =
                PyDict_Check(generation) ? PyDict_GetItemString(generation, "collections") : nullptr;
            const Py_ssize_t reported = collections ? PyLong_AsSsize_t(collections) : -1;
            const long threshold = PyLong_AsLong(PyTuple_GET_ITEM(thresholds.get(), i));
            if (PyErr_Occurred()) {
                PyErr_Clear();  // not the interpreter's own gc module
                return true;
            }
            same = reported == view.collections[i * collector::kCountStride] && threshold == *view.thresholds[i];
        }
        if (same) {
            counts = view.collections;
            return true;
        }
    }
    return true;
}
#endif

// Interned names and literals, slices, and the builtins taken once.
Ref make_state(PyObject* module) {
    Ref type = Ref::steal(PyType_FromSpec(&State_spec));
    if (!type) return {};
    Ref state = Ref::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0));
    if (!state) return {};
    State& st = *reinterpret_cast<State*>(state.get());
    st.namespace_watcher = -1;
    st.shares_watcher = false;
    for (std::size_t i = 0; i < kNameCount; ++i) {
        st.objects[i] = PyUnicode_InternFromString(kNameTexts[i]);
        if (!st.objects[i]) return {};
    }
    for (std::size_t i = 0; i < kSliceCount; ++i) {
        st.objects[kNameCount + i] = make_slice(kSliceBounds[i]).release();
        if (!st.objects[kNameCount + i]) return {};
    }
    st.slot(O::globals) = Ref::borrow(PyModule_GetDict(module)).release();
    st.slot(O::builtins) = Ref::borrow(PyEval_GetBuiltins()).release();
    if (!st.get(O::globals) || !st.get(O::builtins)) return {};
#if !ZR_HAS_DICT_VERSION
    // The interpreter has a few watchers to give; without one, module-level
    // names are looked up at every use.
    watch_namespace(st);
#endif
    for (O o : {O::property, O::super, O::range}) {
        N name = o == O::property ? N::property : o == O::super ? N::super : N::range;
        PyObject* builtin = PyDict_GetItemWithError(st.get(O::builtins), st.name(name));
        if (!builtin) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", st.name(name));
            return {};
        }
        st.slot(o) = Ref::borrow(builtin).release();
    }
    st.slot(O::from_bytes) = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyLong_Type), st.name(N::from_bytes));
    st.slot(O::byteorder_kwnames) = PyTuple_Pack(1, st.name(N::byteorder));
    st.slot(O::empty_tuple) = PyTuple_New(0);
    st.slot(O::none_default) = PyTuple_Pack(1, Py_None);
#if ZR_TAGS_CAN_BE_REISSUED
    st.slot(O::tag_witness) = make_tag_witness().release();
    if (!st.get(O::tag_witness)) return {};
#endif
    if (!st.get(O::from_bytes) || !st.get(O::byteorder_kwnames) || !st.get(O::empty_tuple) ||
        !st.get(O::none_default))
        return {};
#if ZR_ALLOCATION_MAY_COLLECT
    if (!find_collection_counts(st.gc_collections)) return {};
    if (st.gc_collections) st.gc_collections_seen = collector::collections_run(st.gc_collections);
#endif
    return state;
}

// A code object named after the function, with its argument count and
// parameter names, as __code__ of a Python function would have them.
Ref make_python_code(const State& st, const FunctionSpec& spec) {
    const char* name = PyUnicode_AsUTF8(st.name(spec.name));
    if (!name) return {};
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(spec.file, name, spec.line)));
    if (!empty) return {};
    const Py_ssize_t count = spec.form == Form::self_only ? 1 : spec.form == Form::two_parameter ? 2 : 4;
    Ref names = Ref::steal(PyTuple_New(count));
    Ref argcount = Ref::steal(PyLong_FromSsize_t(count));
    if (!names || !argcount) return {};
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(names.get(), i, Ref::borrow(st.name(spec.params[i])).release());
    Ref replace = Ref::steal(PyObject_GetAttr(empty.get(), st.name(N::replace)));
    Ref kwnames =
        Ref::steal(PyTuple_Pack(3, st.name(N::co_argcount), st.name(N::co_nlocals), st.name(N::co_varnames)));
    if (!replace || !kwnames) return {};
    PyObject* args[3] = {argcount.get(), argcount.get(), names.get()};
    return Ref::steal(PyObject_Vectorcall(replace.get(), args, 0, kwnames.get()));
}

Ref make_function(State& st, PyTypeObject* function_type, const FunctionSpec& spec, N class_name) {
    Ref object = Ref::steal(PyType_GenericAlloc(function_type, 0));
    if (!object) return {};
    Function& f = *reinterpret_cast<Function*>(object.get());
    f.spec = &spec;
    f.plan.spec = spec.plan;
    f.state = reinterpret_cast<State*>(Ref::borrow(reinterpret_cast<PyObject*>(&st)).release());
    f.qualname = PyUnicode_FromFormat("%U.%U", st.name(class_name), st.name(spec.name));
    if (!f.qualname) return {};
    Ref code_name = Ref::steal(PyUnicode_FromFormat("zr_packets.%U", f.qualname));
    const char* code_name_text = code_name ? PyUnicode_AsUTF8(code_name.get()) : nullptr;
    if (!code_name_text) return {};
    f.code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(spec.file, code_name_text, spec.line));
    if (!f.code) return {};
    // The attributes of a Python function with the same parameters.
    f.name_attr = Ref::borrow(st.name(spec.name)).release();
    f.qualname_attr = Ref::borrow(f.qualname).release();
    f.module = Ref::borrow(st.name(N::module_name)).release();
    f.globals = Ref::borrow(st.get(O::globals)).release();
    f.defaults = Ref::borrow(spec.form == Form::four_parameter ? st.get(O::none_default) : Py_None).release();
    f.python_code = make_python_code(st, spec).release();
    return f.python_code ? std::move(object) : Ref();
}

Ref make_member(State& st, PyTypeObject* function_type, const Member& m, N class_name) {
    switch (m.kind) {
        case MemberKind::integer:
            return Ref::steal(PyLong_FromLong(m.integer));
        case MemberKind::slice:
            return Ref::borrow(st.slice(m.slice));
        case MemberKind::method:
            return make_function(st, function_type, *m.function, class_name);
        case MemberKind::property: {
            Ref getter = make_function(st, function_type, *m.function, class_name);
            if (!getter) return {};
            return call1(st, st.get(O::property), getter.get());
        }
    }
    return {};
}

// Makes one class with type(name, bases, namespace) and binds it in the
// module namespace.
bool make_class(State& st, PyTypeObject* function_type, const ClassSpec& spec) {
    Ref bases;
    if (spec.derives_from_base_packet) {
        Ref base = lookup_global(st, N::BasePacket);
        if (!base) return false;
        bases = Ref::steal(PyTuple_Pack(1, base.get()));
    } else {
        bases = Ref::steal(PyTuple_New(0));
    }
    Ref ns = Ref::steal(PyDict_New());
    if (!bases || !ns) return false;
    PyObject* name = st.name(spec.name);
    if (PyDict_SetItem(ns.get(), st.name(N::dunder_module), st.name(N::module_name)) < 0 ||
        PyDict_SetItem(ns.get(), st.name(N::dunder_qualname), name) < 0)
        return false;
    Function* init = nullptr;
    std::size_t init_entry = 0;
    for (std::size_t i = 0; i < spec.member_count; ++i) {
        const Member& m = spec.members[i];
        Ref value = make_member(st, function_type, m, spec.name);
        if (!value || PyDict_SetItem(ns.get(), st.name(m.name), value.get()) < 0) return false;
        if (m.kind == MemberKind::method && m.name == N::init) {
            init = reinterpret_cast<Function*>(value.get());
            init_entry = 2 + i;
        }
    }
    PyObject* type_args[3] = {name, bases.get(), ns.get()};
    Ref cls = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args, 3, nullptr));
    if (!cls) return false;
    if (spec.derives_from_base_packet && init) init->defining_class = Ref::borrow(cls.get()).release();
    if (init) st.attribute_init = reinterpret_cast<PyTypeObject*>(cls.get())->tp_init;
    reinterpret_cast<PyTypeObject*>(cls.get())->tp_vectorcall =
        kClassVectorcalls[init_entry < kClassVectorcalls.size() ? init_entry : 0];
    return PyDict_SetItem(st.get(O::globals), name, cls.get()) == 0;
}

// The members that only told PyType_FromSpec the offsets of the instance
// dict and the weak references would show those offsets as attributes.
bool remove_offset_members(PyTypeObject* type) {
    for (const char* name : {"__dictoffset__", "__weaklistoffset__"}) {
        Ref key = Ref::steal(PyUnicode_InternFromString(name));
        if (!key) return false;
        if (PyDict_Contains(type->tp_dict, key.get()) == 1 && PyDict_DelItem(type->tp_dict, key.get()) < 0)
            return false;
    }
    PyType_Modified(type);
    return !PyErr_Occurred();
}

int exec_module(PyObject* module) {
    Ref state = make_state(module);
    if (!state) return -1;
    State& st = *reinterpret_cast<State*>(state.get());
#if !ZR_HAS_OPTIMIZE_FLAG
    const int optimization_level = compat::configured_optimization_level();
    if (optimization_level < 0) return -1;
    st.assertions_off_by_config = optimization_level != 0;
#endif
    if (PyDict_SetItem(st.get(O::globals), st.name(N::TYPE_DW), st.name(N::DW)) < 0 ||
        PyDict_SetItem(st.get(O::globals), st.name(N::TYPE_HB), st.name(N::HB)) < 0)
        return -1;
    Ref function_type = Ref::steal(PyType_FromSpec(&Function_spec));
    if (!function_type || !remove_offset_members(reinterpret_cast<PyTypeObject*>(function_type.get()))) return -1;
    for (const ClassSpec* spec : kClasses)
        if (!make_class(st, reinterpret_cast<PyTypeObject*>(function_type.get()), *spec)) return -1;
    return 0;
}

// A plain module object named after the import spec.
PyObject* create_module(PyObject* spec, PyModuleDef*) {
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "zr_packets", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zr

PyMODINIT_FUNC PyInit_zr_packets(void) {
    return PyModuleDef_Init(&zr::kModule);
}
