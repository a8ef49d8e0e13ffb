// Counting code the runtime resumes on the C stack against the interpreter's recursion limits.
#pragma once

#include "runtime/compat.h"

namespace runtime {

// One level of recursion for code that runs as a Python frame would, such as a coroutine's body:
// the interpreter counts each frame it runs, so a chain of coroutines awaiting one another raises
// RecursionError at sys.getrecursionlimit() levels instead of overflowing the C stack. A body
// resumed from C++ has no frame to be counted for, so it is counted here as a frame is, on the C
// stack check as well as on the Python limit: 3.11 has one counter for both; from 3.12 on
// Py_EnterRecursiveCall checks the C stack only (a fixed depth, from 3.14 the stack's real
// size), and a frame is counted on the thread state's own Python counter, which the user's
// recursion limit sets.
class RecursionLevel {
public:
    // Enters the level; `where` ends the RecursionError's message (" while ...") when it cannot.
    explicit RecursionLevel(const char *where) noexcept : entered_(enter(where)) {}
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel() {
        if (!entered_) return;
        python::give_back_python_frame();
        Py_LeaveRecursiveCall();
    }

    // False with RecursionError raised when the level would go past a limit.
    bool entered() const noexcept { return entered_; }

private:
    static bool enter(const char *where) noexcept {
        if (Py_EnterRecursiveCall(where)) return false;
        if (!python::take_python_frame()) {
            Py_LeaveRecursiveCall();
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return false;
        }
        return true;
    }

    const bool entered_;
};

}  // namespace runtime
