// Threads that the interpreter's exit ends while they run our C++ frames.
//
// Before 3.14 a thread that takes the interpreter back once the exit has begun is ended with
// pthread_exit (3.14 hangs it instead, gh-87135): a daemon thread, or on 3.11 a thread whose own
// interpreter is not the one being ended. On glibc that unwinds the thread's stack as a forced
// unwind, which runs the C++ cleanups of every frame it passes: at a frame that may not throw
// (noexcept, a destructor) the process terminates, and elsewhere destructors give back Python
// references without the interpreter lock while the exit runs the final collection. CPython's
// frames, and so an `async def`'s, have no cleanups, and the thread just ends. Ours end the same
// way: the personality routine of our frames is wrapped (the link option in CMakeLists.txt), and
// during a forced unwind once the exit has begun it finds no cleanup in them, so the unwind passes
// them as it passes C frames. What they hold stays held, as the locals of a Python frame in such a
// thread do. Other platforms end threads without unwinding their frames.
#if defined(__linux__)
#include "runtime/compat.h"

#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exception,
                                                _Unwind_Context *context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exception,
                                                _Unwind_Context *context) {
    if ((actions & _UA_FORCE_UNWIND) && runtime::python::finalizing()) return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}
}
#endif
