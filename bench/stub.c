/* bench/stub.c: do-nothing stand-ins that cost next to nothing, so that the own-work benchmarks measure the
   system's work and not the stand-ins'. `Nothing(answer)`: called with any arguments it answers `answer`
   (itself when none); joined as a path with `/` it answers itself; it takes attributes. `ready(value, ...)`: an
   awaitable that gives `value` (None when not given) at once, without suspending; further arguments are
   ignored. `Choice(pairs)`: called with a key, it answers the value paired with that very object (no
   hashing), and raises KeyError for any other. `first(value, ...)`: answers its first argument.
   `Storing(key)`: called with a value and a mapping, it stores the value under `key`; as `eval` does with the
   globals it runs a script in, it first gives a dict without `__builtins__` the builtins that the running code
   sees. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

// Each instance carries its own vectorcall pointer; its offset is published through
// `__vectorcalloffset__` in nothing_members, so calls jump straight to nothing_call without
// building an argument tuple. `answer` is null when none was given, and `dict` holds the
// attributes set on the instance.
typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *answer;
    PyObject *dict;
} Nothing;

// Ignores every argument and keyword, and answers a new reference to `answer`, or to the instance
// itself when `answer` is null.
static PyObject *nothing_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    (void) args, (void) nargsf, (void) kwnames;
    PyObject *answer = ((Nothing *) self)->answer;
    return Py_NewRef(answer ? answer : self);
}

// The optional single positional argument becomes `answer`, and keywords are not read. With no
// argument, `answer` stays null, so calls answer the instance.
static PyObject *nothing_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *answer = NULL;
    if (!PyArg_ParseTuple(args, "|O:Nothing", &answer))
        return NULL;
    Nothing *made = (Nothing *) type->tp_alloc(type, 0);
    if (!made)
        return NULL;
    made->vectorcall = nothing_call;
    made->answer = Py_XNewRef(answer);
    return (PyObject *) made;
}

// Answers `right` when `left` is an instance of right's type, otherwise `left`. For example, `n /
// "etc"` gives `n`, because a Nothing is not a str, and `n / n2` gives `n2`.
static PyObject *nothing_divide(PyObject *left, PyObject *right) {
    return Py_NewRef(PyObject_TypeCheck(left, Py_TYPE(right)) ? right : left);
}

// Both references can lead back to the instance (an answer or attribute may be the object itself),
// so the collector must see them.
static int nothing_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((Nothing *) self)->answer);
    Py_VISIT(((Nothing *) self)->dict);
    return 0;
}

static int nothing_clear(PyObject *self) {
    Py_CLEAR(((Nothing *) self)->answer);
    Py_CLEAR(((Nothing *) self)->dict);
    return 0;
}

// Untracks the instance before clearing it, so a collection cannot traverse a half-cleared object.
static void nothing_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    nothing_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// Reading these offsets when the type is built from the spec lets instances be called through
// `vectorcall` and gives them a `__dict__`.
static PyMemberDef nothing_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Nothing, vectorcall), READONLY, NULL},
    {"__dictoffset__", T_PYSSIZET, offsetof(Nothing, dict), READONLY, NULL},
    {NULL, 0, 0, 0, NULL}};

// tp_call goes through PyVectorcall_Call, so callers that use tp_call still reach the per-instance
// vectorcall pointer.
static PyType_Slot nothing_slots[] = {
    {Py_tp_new, nothing_new},
    {Py_tp_call, PyVectorcall_Call},
    {Py_tp_dealloc, nothing_dealloc},
    {Py_tp_traverse, nothing_traverse},
    {Py_tp_clear, nothing_clear},
    {Py_tp_members, nothing_members},
    {Py_nb_true_divide, nothing_divide},
    {0, NULL}};

static PyType_Spec nothing_spec = {"bench_stub.Nothing", sizeof(Nothing), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                                   nothing_slots};

// Has no GC support and no dict, because it holds only the one value that it hands over once.
typedef struct {
    PyObject_HEAD
    PyObject *value;  /* null once given */
} Ready;

// Set in stub_exec and not added to the module, so instances come only from ready().
static PyTypeObject *ready_type;

// Hands over the stored reference and clears the slot, so a second send answers None. PYGEN_RETURN
// tells an await to finish at once without suspending.
static PySendResult ready_send(PyObject *self, PyObject *arg, PyObject **result) {
    (void) arg;
    PyObject *value = ((Ready *) self)->value;
    ((Ready *) self)->value = NULL;
    *result = value ? value : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Plain iteration ends straight away: the value travels in StopIteration and the iterator yields
// nothing.
static PyObject *ready_next(PyObject *self) {
    PyObject *value;
    ready_send(self, Py_None, &value);
    _PyGen_SetStopIterationValue(value);
    Py_DECREF(value);
    return NULL;
}

// The Ready type is a heap type, so each instance holds a reference to it, released here after the
// memory is freed.
static void ready_dealloc(PyObject *self) {
    Py_XDECREF(((Ready *) self)->value);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

static PyType_Slot ready_slots[] = {
    {Py_am_await, PyObject_SelfIter},
    {Py_am_send, ready_send},
    {Py_tp_iter, PyObject_SelfIter},
    {Py_tp_iternext, ready_next},
    {Py_tp_dealloc, ready_dealloc},
    {0, NULL}};

static PyType_Spec ready_spec = {"bench_stub.Ready", sizeof(Ready), 0, Py_TPFLAGS_DEFAULT, ready_slots};

// Only the first positional argument is kept; the other arguments and all keywords are ignored.
// With no arguments the value is None.
static PyObject *ready(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *keywords) {
    (void) module, (void) keywords;
    Ready *made = PyObject_New(Ready, ready_type);
    if (!made)
        return NULL;
    made->value = Py_NewRef(nargs ? args[0] : Py_None);
    return (PyObject *) made;
}

// Extra arguments and keywords are ignored. At least one argument is needed, since args[0] is
// read.
static PyObject *first(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *keywords) {
    (void) module, (void) keywords;
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "first() takes at least one argument");
        return NULL;
    }
    return Py_NewRef(args[0]);
}

static PyMethodDef stub_functions[] = {
    {"ready", (PyCFunction) (void (*)(void)) ready, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"first", (PyCFunction) (void (*)(void)) first, METH_FASTCALL | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL}};

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *key;
} Storing;

// Interned once and kept for the process, so the dict lookup compares by identity first.
static PyObject *builtins_name;  // "__builtins__", interned when the module starts

// args[0] is the value and args[1] is the mapping. For an exact or subclassed dict that lacks
// `__builtins__` (a null result with no error set), it first stores the running code's builtins.
// Any other mapping is left alone by taking Py_None as the found value. Keywords are ignored.
static PyObject *storing_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    (void) kwnames;
    if (PyVectorcall_NARGS(nargsf) != 2) {
        PyErr_SetString(PyExc_TypeError, "storing takes a value and a mapping");
        return NULL;
    }
    PyObject *builtins = PyDict_Check(args[1]) ? PyDict_GetItemWithError(args[1], builtins_name) : Py_None;
    if (!builtins && (PyErr_Occurred() || PyDict_SetItem(args[1], builtins_name, PyEval_GetBuiltins()) < 0))
        return NULL;
    if (PyObject_SetItem(args[1], ((Storing *) self)->key, args[0]) < 0)
        return NULL;
    Py_RETURN_NONE;
}

// The one positional key is held for the instance's lifetime and used unchanged for every store.
static PyObject *storing_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *key;
    if (!PyArg_ParseTuple(args, "O:Storing", &key))
        return NULL;
    Storing *made = (Storing *) type->tp_alloc(type, 0);
    if (!made)
        return NULL;
    made->vectorcall = storing_call;
    made->key = Py_NewRef(key);
    return (PyObject *) made;
}

static void storing_dealloc(PyObject *self) {
    Py_XDECREF(((Storing *) self)->key);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

static PyMemberDef storing_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Storing, vectorcall), READONLY, NULL},
    {NULL, 0, 0, 0, NULL}};

static PyType_Slot storing_slots[] = {
    {Py_tp_new, storing_new},
    {Py_tp_call, PyVectorcall_Call},
    {Py_tp_dealloc, storing_dealloc},
    {Py_tp_members, storing_members},
    {0, NULL}};

static PyType_Spec storing_spec = {"bench_stub.Storing", sizeof(Storing), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, storing_slots};

// The vectorcall pointer is first, as in Nothing and Storing. choice_new checks that `pairs` is a
// tuple of 2-tuples, which lets choice_call read them unchecked.
typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *pairs;  /* tuple of (key, value) tuples */
} Choice;

// Scans the pairs in order and compares keys by identity, so the first pair wins when a key
// repeats. For example, with `Choice(((a, 1), (b, 2)))`, calling it with `b` answers 2, while an
// equal but distinct object raises KeyError. Extra arguments are ignored.
static PyObject *choice_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    (void) kwnames;
    if (PyVectorcall_NARGS(nargsf) < 1) {
        PyErr_SetString(PyExc_TypeError, "a choice takes its key");
        return NULL;
    }
    PyObject *pairs = ((Choice *) self)->pairs;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs); ++i) {
        PyObject *pair = PyTuple_GET_ITEM(pairs, i);
        if (PyTuple_GET_ITEM(pair, 0) == args[0])
            return Py_NewRef(PyTuple_GET_ITEM(pair, 1));
    }
    PyErr_SetObject(PyExc_KeyError, args[0]);
    return NULL;
}

static PyObject *choice_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *pairs;
    // Requires an exact or subclassed tuple, then checks each item before allocating, so a bad
    // pair fails without a half-built object.
    if (!PyArg_ParseTuple(args, "O!:Choice", &PyTuple_Type, &pairs))
        return NULL;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs); ++i)
        if (!PyTuple_Check(PyTuple_GET_ITEM(pairs, i)) || PyTuple_GET_SIZE(PyTuple_GET_ITEM(pairs, i)) != 2) {
            PyErr_SetString(PyExc_TypeError, "a choice is made of (key, value) pairs");
            return NULL;
        }
    Choice *made = (Choice *) type->tp_alloc(type, 0);
    if (!made)
        return NULL;
    made->vectorcall = choice_call;
    made->pairs = Py_NewRef(pairs);
    return (PyObject *) made;
}

static int choice_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((Choice *) self)->pairs);
    return 0;
}

static int choice_clear(PyObject *self) {
    Py_CLEAR(((Choice *) self)->pairs);
    return 0;
}

static void choice_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    choice_clear(self);
    Py_TYPE(self)->tp_free(self);
}

static PyMemberDef choice_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Choice, vectorcall), READONLY, NULL},
    {NULL, 0, 0, 0, NULL}};

static PyType_Slot choice_slots[] = {
    {Py_tp_new, choice_new},
    {Py_tp_call, PyVectorcall_Call},
    {Py_tp_dealloc, choice_dealloc},
    {Py_tp_traverse, choice_traverse},
    {Py_tp_clear, choice_clear},
    {Py_tp_members, choice_members},
    {0, NULL}};

static PyType_Spec choice_spec = {"bench_stub.Choice", sizeof(Choice), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                                  choice_slots};

// PyModule_AddObject takes the reference only on success, so on failure the new type is released
// here.
static int add_type(PyObject *module, const char *name, PyType_Spec *shape) {
    PyObject *type = PyType_FromSpec(shape);
    if (!type)
        return -1;
    int added = PyModule_AddObject(module, name, type);
    if (added < 0)
        Py_DECREF(type);
    return added;
}

// `builtins_name` is made only if it is still null, so executing the module again reuses it. Any
// failure returns -1 straight away, leaving the types added so far in the module.
static int stub_exec(PyObject *module) {
    if (!builtins_name && !(builtins_name = PyUnicode_InternFromString("__builtins__")))
        return -1;
    ready_type = (PyTypeObject *) PyType_FromSpec(&ready_spec);
    if (!ready_type)
        return -1;
    if (add_type(module, "Nothing", &nothing_spec) < 0 || add_type(module, "Choice", &choice_spec) < 0)
        return -1;
    return add_type(module, "Storing", &storing_spec);
}

// Multi-phase initialisation: PyInit only returns the definition, and stub_exec then fills the
// module object that the import made.
static PyModuleDef_Slot stub_slots[] = {{Py_mod_exec, stub_exec}, {0, NULL}};
static PyModuleDef stub_module = {PyModuleDef_HEAD_INIT, "bench_stub", NULL, 0, stub_functions, stub_slots,
                                  NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_bench_stub(void) { return PyModuleDef_Init(&stub_module); }
