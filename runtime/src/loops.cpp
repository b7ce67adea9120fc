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

} // namespace kx
