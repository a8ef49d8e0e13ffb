// Errors crossing between C++ and Python.
#include "runtime/errors.h"

#include "runtime/compat.h"

#include <cstdarg>
#include <exception>
#include <new>
#include <typeinfo>

namespace runtime {
namespace {

// Other C++ exceptions go through the translators registered with nanobind (its defaults, and
// those of nb::register_exception_translator), as for nanobind's own functions: the exception is
// thrown again inside a nanobind function, whose dispatcher runs the translators.
void translate_through_nanobind(std::exception_ptr error) noexcept {
    // The rethrow happens inside a nanobind function call, whose dispatcher runs the registered
    // translators, sets the Python error and makes the call throw nb::python_error.
    try {
        nb::cpp_function([error] { std::rethrow_exception(error); })();
    } catch (nb::python_error &translated) {
        // Puts the translated error back as the pending one.
        translated.restore();
    } catch (...) {
        // Anything else escaping the call leaves no Python error to restore, so a SystemError is
        // set and the caller still returns with one pending.
        PyErr_SetString(PyExc_SystemError, "a C++ exception could not be translated");
    }
}

}  // namespace

void translate_active_exception() noexcept {
    try {
        // Rethrowing the handled exception lets the catch clauses below pick it by type; this must
        // run inside a catch handler, since `throw;` with nothing being handled terminates.
        throw;
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const nb::builtin_exception &error) {
        // nanobind's own conversions raise these; they name the Python type to use.
        PyObject *type = PyExc_RuntimeError;
        // For example, value_error becomes ValueError; any kind not listed stays RuntimeError.
        switch (error.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            default: break;
        }
        PyErr_SetString(type, error.what());
    } catch (const std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "value of an unexpected type");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (...) {
        translate_through_nanobind(std::current_exception());
    }
}

void raise(nb::handle type, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyObject *message = PyUnicode_FromFormatV(format, arguments);
    va_end(arguments);
    // When formatting fails, its own error (such as MemoryError) is already pending and is what
    // the throw carries.
    if (message) {
        PyErr_SetObject(type.ptr(), message);
        Py_DECREF(message);
    }
    throw nb::python_error();
}

void raise_from_cause(nb::handle type, const char *format, ...) {
    // Taking the cause first clears the indicator, so that the new error is set on a clean state;
    // with nothing pending, the cause is null.
    nb::object cause = take_raised();
    va_list arguments;
    va_start(arguments, format);
    PyObject *message = PyUnicode_FromFormatV(format, arguments);
    va_end(arguments);
    if (!message) throw nb::python_error();
    PyErr_SetObject(type.ptr(), message);
    Py_DECREF(message);
    // Taken back as an instance, so that its cause and context can be set on it.
    nb::object error = take_raised();
    if (cause) {
        // Both calls steal a reference, hence the new reference here and the release below.
        PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(error.ptr(), cause.release().ptr());
    }
    set_raised(error);
    throw nb::python_error();
}

nb::object take_raised() noexcept {
    return nb::steal(python::fetch_raised_exception());
}

void set_raised(nb::handle exception) noexcept {
    python::restore_raised_exception(Py_NewRef(exception.ptr()));
}

nb::object active_exception() noexcept {
    // Translating sets the Python error; taking it turns it into an object and leaves the
    // indicator clear.
    translate_active_exception();
    return take_raised();
}

void report_unraisable(nb::handle context) noexcept {
    // The error set by the translation is the one reported, and reporting clears it.
    translate_active_exception();
    PyErr_WriteUnraisable(context.ptr());
}

void raise_again(nb::handle exception) {
    set_raised(exception);
    throw nb::python_error();
}

bool is_instance_of(nb::handle exception, nb::handle type) noexcept {
    // A tuple of classes for `type` matches if any member matches.
    return PyErr_GivenExceptionMatches(exception.ptr(), type.ptr()) != 0;
}

}  // namespace runtime
