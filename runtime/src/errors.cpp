/* runtime/src/errors.cpp: raising Python errors from C++ and the system's type checks */
#include <kerlox_rt/errors.h>
#include <cstdarg>
#include <cstring>

namespace kx {

namespace {

/// Whether `where` is in the runtime's own code, which lies under the folder of this file's `src` (its headers
/// too): every source is named by the path it was built from.
bool in_runtime(std::source_location where) {
    // The path is fixed at compile time, so the runtime's folder is cut from this file's own build
    // path: for "a/runtime/src/errors.cpp" it is "a/runtime/", and any site whose file name starts
    // with that prefix counts as the runtime's own.
    static constexpr std::string_view own = std::source_location::current().file_name();
    static constexpr std::string_view folder = own.substr(0, own.rfind("src/"));
    return std::strncmp(where.file_name(), folder.data(), folder.size()) == 0;
}

} // namespace

// Must be called inside a catch handler, since the bare throw rethrows the exception being
// handled; it gives the site only for a located_error with a real line outside the runtime, and an
// empty location otherwise.
std::source_location failure_site() {
    try {
        throw;
    } catch (const located_error &error) {
        if (error.where().line() && !in_runtime(error.where()))
            return error.where();
    } catch (const abi::__forced_unwind &) {
        // A forced unwind must keep propagating rather than be swallowed by the catch-all below.
        throw;
    } catch (...) {
    }
    return {};
}

// The Python error indicator is set first, then a located_error carries the caller's site up
// through C++ frames.
void raise(PyObject *type, Format format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format.text, args);
    va_end(args);
    throw located_error(format.where);
}

void rethrow_python_error(std::source_location where) {
    // A failure reported with no error set becomes a SystemError; raise throws, so the throw below
    // is reached only when an error is already pending.
    if (!PyErr_Occurred())
        raise(PyExc_SystemError, {"error return without exception set", where});
    throw located_error(where);
}

void raise_from(nb::object error, nb::object cause, std::source_location where) {
    if (!PyExceptionInstance_Check(error.ptr()))
        raise(PyExc_TypeError, {"exceptions must derive from BaseException", where});
    nb::object fixed;
    // A class given as the cause is called, as in Python's raise from a class, and must return an
    // instance.
    if (PyExceptionClass_Check(cause.ptr())) {
        fixed = cause();
        if (!PyExceptionInstance_Check(fixed.ptr()))
            raise(PyExc_TypeError, {"calling %R should have returned an instance of BaseException, not %R", where},
                  cause.ptr(), Py_TYPE(fixed.ptr()));
    } else if (PyExceptionInstance_Check(cause.ptr())) {
        fixed = cause;
    } else if (!cause.is_none()) {
        raise(PyExc_TypeError, {"exception causes must derive from BaseException", where});
    }
    // The cause reference is stolen, hence the release; a None cause leaves fixed null, which
    // clears any cause.
    PyException_SetCause(error.ptr(), fixed.release().ptr());  // steals; also hides the context
    PyErr_SetObject((PyObject *) Py_TYPE(error.ptr()), error.ptr());
    throw located_error(where);
}

void check_exact(nb::handle value, PyTypeObject *type, const char *argument, std::source_location where) {
    // Only an exact type match passes: a subclass instance is refused.
    if (Py_TYPE(value.ptr()) != type)
        raise(PyExc_TypeError, {"Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", where},
              argument, type->tp_name, Py_TYPE(value.ptr())->tp_name);
}

nb::object check_result(nb::object value, PyTypeObject *type, const char *type_name, std::source_location where) {
    // None is passed through unchecked.
    if (!value.is_none() && Py_TYPE(value.ptr()) != type)
        raise(PyExc_TypeError, {"Expected %s, got %.200s", where}, type_name, Py_TYPE(value.ptr())->tp_name);
    return value;
}

// Must be called inside a catch handler; it turns the exception being handled into a pending
// Python error.
void set_error_from_exception() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        // Kinds not listed in the switch keep RuntimeError.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (nb::cast_error &) {
        PyErr_SetString(PyExc_TypeError, "unable to convert a value between C++ and Python");
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

} // namespace kx
