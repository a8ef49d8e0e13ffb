// Values cached for the running interpreter.
#pragma once

#include "runtime/errors.h"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace runtime {

// A value made once for the running interpreter and kept for the life of the process. A value
// made in one interpreter is never handed to another (from Python 3.12 on each interpreter has
// its own interned strings, which end with it): when code runs in another interpreter, the value
// is made afresh. The value it replaces is never released, as its interpreter may have ended.
template <typename T>
class PerInterpreter {
public:
    template <typename Make>
    T get(Make &&make) {
        const std::int64_t current = check(PyInterpreterState_GetID(PyInterpreterState_Get()));
        if (current != owner_) {
            value_ = make();
            owner_ = current;
        }
        return value_;
    }

private:
    std::int64_t owner_ = -1;  // no interpreter has this id
    T value_{};
};

}  // namespace runtime
