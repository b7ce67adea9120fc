/* runtime/src/loops.cpp: `for item in iterable:` as the interpreter runs it */
#include <kerlox_rt/loops.h>

namespace kx {

void Each::take_iterator(nb::handle iterable) {
    PyObject *iterator = PyObject_GetIter(iterable.ptr());
    if (!iterator)
        rethrow_python_error();
    source_ = nb::steal(iterator);
    index_ = -1;
}

bool Each::advance_iterator() {
    PyObject *item = PyIter_Next(source_.ptr());
    item_ = nb::steal(item);
    if (!item && PyErr_Occurred())
        rethrow_python_error();
    return item != nullptr;
}

EachItem::EachItem(nb::handle dict) : dict_(nb::borrow(dict)) {
    if (!PyDict_CheckExact(dict.ptr()))
        raise(PyExc_TypeError, "each_item() walks an exact dict, not %.200s", Py_TYPE(dict.ptr())->tp_name);
    size_ = remaining_ = PyDict_GET_SIZE(dict.ptr());
}

void EachItem::changed(const char *what) {
    key_.reset();
    value_.reset();
    raise(PyExc_RuntimeError, "%s", what);
}

} // namespace kx
