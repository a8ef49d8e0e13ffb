// Calls with the semantics of Python's call syntax.
#include "runtime/call.h"

#include "runtime/compat.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/version_texts.h"

namespace runtime {
namespace {

// The attribute, or null when the object has none; any other failure to read it propagates.
nb::object optional_attribute(nb::handle object, const char *name) {
    PyObject *value = PyObject_GetAttrString(object.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return nb::steal(value);
}

// How CPython names a callable in call errors: "module.qualname()", "qualname()" for builtins
// and callables without a module, and its str() when it has no qualified name.
nb::object printable_name(nb::handle function) {
    nb::object qualname = optional_attribute(function, "__qualname__");
    if (!qualname) return nb::str(function);
    nb::object module = optional_attribute(function, "__module__");
    if (module && !module.is_none() && module.not_equal(new_str("builtins")))
        return check(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    return check(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

// How a keyword clash names the callable (see python::unnamed_callable_is_function).
nb::object clash_name(nb::handle function) {
    if constexpr (python::unnamed_callable_is_function) {
        try {
            return printable_name(function);
        } catch (nb::python_error &) {
            return new_str("function");
        }
    } else {
        return printable_name(function);
    }
}

}  // namespace

void add_keywords(nb::handle function, nb::dict keywords, nb::handle extra) {
    if (!PyDict_Check(extra.ptr()) && !nb::hasattr(extra, "keys")) {
        if constexpr (texts::names_types_in_full)
            raise(PyExc_TypeError, texts::not_a_mapping, extra.ptr());
        else
            raise(PyExc_TypeError, texts::not_a_mapping, printable_name(function).ptr(),
                  Py_TYPE(extra.ptr())->tp_name);
    }
    nb::object keys = PyDict_Check(extra.ptr()) ? nb::borrow(extra) : extra.attr("keys")();
    for (nb::handle key : keys) {
        if (check(PyDict_Contains(keywords.ptr(), key.ptr())))
            raise(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                  clash_name(function).ptr(), key.ptr());
        keywords[key] = extra[key];
    }
}

nb::object call_with_keywords(nb::handle function, nb::dict keywords, nb::handle extra) {
    add_keywords(function, keywords, extra);
    return check(PyObject_Call(function.ptr(), nb::tuple().ptr(), keywords.ptr()));
}

}  // namespace runtime
