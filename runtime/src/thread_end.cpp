/* runtime/src/thread_end.cpp: the unwind that ends a thread passes native functions by, as it passes C ones */
#include <unwind.h>

// At exit the interpreter ends a daemon thread that wants the interpreter lock by the C library's forced unwind
// (pthread_exit), without the lock. The interpreter's C functions have nothing to run on the way; ours would run
// destructors that drop Python objects without the lock, beside the finalising main thread, and catch-alls that
// would have to rethrow. So every library of this project is linked with its C++ personality routine wrapped
// (`-Wl,--wrap=__gxx_personality_v0`): a forced unwind runs nothing in its functions, and what they hold is
// left, as the interpreter leaves what its own functions hold. Every other exception is handled as usual.

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                struct _Unwind_Exception *exception, struct _Unwind_Context *context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code
__wrap___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
                            struct _Unwind_Exception *exception, struct _Unwind_Context *context) {
    if (actions & _UA_FORCE_UNWIND)
        return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

} // extern "C"
