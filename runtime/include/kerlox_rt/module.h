/* kerlox_rt/module.h: defining an extension module whose start-up errors pass unchanged */
#pragma once
#include "errors.h"

namespace kx {

/// Run a module's start-up body; its Python errors (an import error, say) reach the importer as they are.
template <class Body> int run_module_body(PyObject *module, Body body) {
    // Inline on purpose: nanobind keeps state per binary, and this sets the module's own.
    if (!nb::register_module(module))
        return -1;
    try {
        body(nb::borrow<nb::module_>(module));
        return 0;
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        set_error_from_exception();
        return -1;
    }
}

} // namespace kx

/// Like NB_MODULE, without wrapping start-up errors in a generic ImportError.
#define KX_MODULE(name, variable)                                                              \
    static void kx_module_body_##name(nanobind::module_ variable);                             \
    static int kx_module_exec_##name(PyObject *module) {                                       \
        return kx::run_module_body(module, kx_module_body_##name);                              \
    }                                                                                          \
    static PyModuleDef_Slot kx_module_slots_##name[] = {                                       \
        {Py_mod_exec, (void *) kx_module_exec_##name}, {0, nullptr}};                           \
    static PyModuleDef kx_module_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, \
                                               kx_module_slots_##name, nullptr, nullptr, nullptr}; \
    extern "C" NB_EXPORT PyObject *PyInit_##name() { return PyModuleDef_Init(&kx_module_def_##name); } \
    static void kx_module_body_##name(nanobind::module_ variable)
