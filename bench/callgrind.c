/* bench/callgrind.c: callgrind's client requests for the instruction counts of bench/run --count.
   `start()` counts from here on; `stop(label)` stops counting, then writes what was counted since `start()` as
   one dump named `label`. `on_callgrind()` tells whether the process runs under valgrind at all. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *start(PyObject *module, PyObject *unused) {
    (void) module, (void) unused;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    Py_RETURN_NONE;
}

static PyObject *stop(PyObject *module, PyObject *label) {
    (void) module;
    /* First, so that reading the label is not counted. */
    CALLGRIND_STOP_INSTRUMENTATION;
    const char *text = PyUnicode_AsUTF8(label);
    if (!text)
        return NULL;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

static PyObject *on_callgrind(PyObject *module, PyObject *unused) {
    (void) module, (void) unused;
    return PyBool_FromLong(RUNNING_ON_VALGRIND);
}

static PyMethodDef callgrind_functions[] = {
    {"start", start, METH_NOARGS, NULL},
    {"stop", stop, METH_O, NULL},
    {"on_callgrind", on_callgrind, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL}};

static PyModuleDef callgrind_module = {PyModuleDef_HEAD_INIT, "bench_callgrind", NULL, 0, callgrind_functions,
                                       NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_bench_callgrind(void) { return PyModuleDef_Init(&callgrind_module); }
