// Errors crossing between C++ and Python.
#pragma once

#include <nanobind/nanobind.h>

namespace runtime {

namespace nb = nanobind;

// Sets the Python error for the C++ exception being handled. Every entry point that Python
// calls into ends in a catch-all that lands here, so a C++ failure is translated in one place.
void translate_active_exception() noexcept;

// Raises `type` with a printf-style message (PyUnicode_FromFormat rules) as a C++ exception
// that carries the Python error, so module code can raise the host's errors with their wording.
[[noreturn]] void raise(nb::handle type, const char *format, ...);

// Raises `type` as `raise type(message) from error`, where error is the exception being raised.
[[noreturn]] void raise_from_cause(nb::handle type, const char *format, ...);

// The exception being raised, as an instance carrying its traceback; clears the error indicator.
nb::object take_raised() noexcept;

// Makes `exception`, an exception instance, the one being raised.
void set_raised(nb::handle exception) noexcept;

}  // namespace runtime
