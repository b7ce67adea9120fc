/* runtime/src/types.h: the runtime's own types, made when the first module starts (inside the runtime) */
#pragma once
#include <kerlox_rt/namespace.h>
#include "objects.h"

namespace kx {

// The states of the runtime's objects, each defined beside its type.
struct Function;
struct Coroutine;
struct CoroutineWait;
struct Generator;
struct AttributeKey;

/// Made once for the process and kept, like static types; plain pointers, never a C++ static with a guard:
/// making a type may run Python code (a collection, Generator.register) that lets another thread in.
struct RuntimeTypes {
    RuntimeType<Function> function;
    RuntimeType<Coroutine> coroutine;
    RuntimeType<CoroutineWait> coroutine_wait;
    RuntimeType<Generator> generator;
    RuntimeType<AttributeKey> attribute_key;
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

} // namespace kx
