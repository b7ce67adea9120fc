/* runtime/src/types.h: the runtime's own types, made when the first module starts (inside the runtime) */
#pragma once
#include <kerlox_rt/namespace.h>
#include <source_location>
#include "objects.h"

namespace kx {

// The states of the runtime's objects, each defined beside its type.
struct Function;
struct Coroutine;
struct CoroutineWait;
struct Generator;
struct AttributeKey;
struct FrameTie;

/// Made once for the process and kept, like static types; plain pointers, never a C++ static with a guard:
/// making a type may run Python code (a collection, Generator.register) that lets another thread in.
struct RuntimeTypes {
    RuntimeType<Function> function;
    RuntimeType<Coroutine> coroutine;
    RuntimeType<CoroutineWait> coroutine_wait;
    RuntimeType<Generator> generator;
    RuntimeType<AttributeKey> attribute_key;
    RuntimeType<FrameTie> frame_tie;
};
extern RuntimeTypes runtime_types;

/// Make the types not made yet, importing what they need as `ns` imports. Called by every module's start-up;
/// several threads importing at once may each make one, and the first one kept wins.
void start_runtime(const Namespace &ns);

/// `from <source> import <name>` as a module on the interpreter's builtins makes it, whichever frame is running.
nb::object runtime_import(const char *source, const char *name);

RuntimeType<Function> new_function_type();
RuntimeType<Coroutine> new_coroutine_type();
RuntimeType<CoroutineWait> new_coroutine_wait_type();
RuntimeType<Generator> new_generator_type(const Namespace &ns);
RuntimeType<AttributeKey> new_attribute_key_type();
RuntimeType<FrameTie> new_frame_tie_type();

/// What a coroutine or generator takes from the runtime function whose call made it, as a Python one takes it
/// from its function: borrowed from the function, which the object keeps.
struct Maker {
    PyObject *name;        // its `__name__` and `__qualname__` as they are now
    PyObject *qualname;
    PyObject *code;        // its `__code__`
    PyObject *code_name;   // the name it was defined with, its code's
    PyObject *globals;     // its `__globals__`; null once the collector has cleared the function
    int flags;             // its code's CO_COROUTINE or CO_GENERATOR
    std::source_location where;  // its definition
};
/// Whether `object` is a function of the runtime, and the facts of one.
bool is_function(nb::handle object);
Maker maker_of(nb::handle function) noexcept;

} // namespace kx
