// Calls with the semantics of Python's call syntax.
#include "runtime/call.h"

#include "runtime/errors.h"

namespace runtime {
namespace {

// How CPython names a callable in call errors: "module.qualname()", or "qualname()" for builtins.
nb::object printable_name(nb::handle function) {
    if (!nb::hasattr(function, "__qualname__")) return nb::str(function);
    nb::object qualname = function.attr("__qualname__");
    nb::object module = nb::getattr(function, "__module__", nb::none());
    if (nb::isinstance<nb::str>(module) && !module.equal(nb::str("builtins")))
        return check(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    return check(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

}  // namespace

void add_keywords(nb::handle function, nb::dict keywords, nb::handle extra) {
    if (!PyDict_Check(extra.ptr()) && !nb::hasattr(extra, "keys"))
        raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
              printable_name(function).ptr(), Py_TYPE(extra.ptr())->tp_name);
    nb::object keys = PyDict_Check(extra.ptr()) ? nb::borrow(extra) : extra.attr("keys")();
    for (nb::handle key : keys) {
        if (check(PyDict_Contains(keywords.ptr(), key.ptr())))
            raise(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                  printable_name(function).ptr(), key.ptr());
        keywords[key] = extra[key];
    }
}

nb::object call_with_keywords(nb::handle function, nb::dict keywords, nb::handle extra) {
    add_keywords(function, keywords, extra);
    return check(PyObject_Call(function.ptr(), nb::tuple().ptr(), keywords.ptr()));
}

}  // namespace runtime
