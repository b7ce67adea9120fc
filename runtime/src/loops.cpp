/* runtime/src/loops.cpp: `for item in iterable:` as the interpreter runs it */
#include <kerlox_rt/loops.h>

namespace kx {

void Each::take_iterator(nb::handle iterable) {
    PyObject *iterator = PyObject_GetIter(iterable.ptr());
    if (!iterator)
        rethrow_python_error(where_);
    source_ = nb::steal(iterator);
    index_ = -1;
}

bool Each::advance_iterator() {
    // PyIter_Next returns null both at the end and on error; only a set error tells them apart, so
    // the end just returns false.
    PyObject *item = PyIter_Next(source_.ptr());
    // Set even when null, so no earlier item outlives the end of the loop.
    item_ = nb::steal(item);
    if (!item && PyErr_Occurred())
        rethrow_python_error(where_);
    return item != nullptr;
}

EachItem::EachItem(nb::handle dict, std::source_location where) : dict_(nb::borrow(dict)), where_(where) {
    // Dict subclasses are refused too: the check is exact.
    if (!PyDict_CheckExact(dict.ptr()))
        raise(PyExc_TypeError, {"each_item() walks an exact dict, not %.200s", where}, Py_TYPE(dict.ptr())->tp_name);
    size_ = remaining_ = PyDict_GET_SIZE(dict.ptr());
}

void EachItem::changed(const char *what) {
    // Dropped before raising, so the error leaves no item held.
    item_.reset();
    raise(PyExc_RuntimeError, {"%s", where_}, what);
}

} // namespace kx
