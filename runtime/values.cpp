// Python's value protocols where module code needs them with Python's exact behaviour.
#include "runtime/values.h"

#include "runtime/errors.h"

namespace runtime {

// PyObject_IsTrue gives -1 with the exception set, so that is rethrown; any other nonzero result
// counts as true.
bool truthy(nb::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// The rich comparison may return any object, and its truth decides the result as it would in `if a
// == b`.
bool equal(nb::handle a, nb::handle b) {
    return truthy(check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

bool is_instance(nb::handle value, nb::handle cls) {
    return check(PyObject_IsInstance(value.ptr(), cls.ptr())) != 0;
}

bool contains(nb::handle container, nb::handle item) {
    const int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        // Only a type with neither tp_iter nor sequence support gets the unpacking message; a
        // TypeError raised by an `__iter__` itself keeps its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                  Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object items = nb::steal(iterator);
    nb::object values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(items.ptr());
        // A null with no error set means the iterator ran out, so `i` counts the values obtained:
        // a one-item list reports "got 1".
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
        values[i] = nb::steal(item);
    }
    // A third item means too many values, and its reference is released before raising; a null
    // with an error set is rethrown below.
    PyObject *extra = PyIter_Next(items.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {std::move(values[0]), std::move(values[1])};
}

}  // namespace runtime
