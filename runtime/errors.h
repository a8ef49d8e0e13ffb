// Errors crossing between C++ and Python.
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>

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

// The C++ exception being handled, as the Python exception object it stands for. A body that must
// run more steps (await a close) before it fails keeps the error as this object, since a C++
// coroutine cannot await inside a catch handler.
nb::object active_exception() noexcept;

// Reports the C++ exception being handled as CPython reports an error that no caller can catch
// (one raised by a finaliser), with `context` named as where it came from: for the steps a guard
// takes when a body ends, which have nowhere to raise to.
void report_unraisable(nb::handle context) noexcept;

// Raises `exception`, an exception instance, again, with its traceback.
[[noreturn]] void raise_again(nb::handle exception);

// `isinstance(exception, type)` for an exception instance and an exception class.
bool is_instance_of(nb::handle exception, nb::handle type) noexcept;

// Every raw C-API result goes through one of these, so a failure becomes the pending Python
// error raised as a C++ exception and nothing unchecked reaches a handle.

// A new reference, or null with an error set.
inline nb::object check(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Any other pointer the C API gives (PyCapsule_GetPointer, PyUnicode_AsUTF8), or null with an
// error set.
template <typename T>
requires(!std::is_same_v<T, PyObject>) T *check(T *result) {
    if (!result) throw nb::python_error();
    return result;
}

// A borrowed reference, or null with an error set.
inline nb::object check_borrowed(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::borrow(result);
}

// A status or count: -1 (any negative value) with an error set.
template <typename Int>
requires std::is_integral_v<Int> Int check(Int status) {
    if (status < 0) throw nb::python_error();
    return status;
}

}  // namespace runtime
