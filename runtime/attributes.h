// Attribute accessors of the runtime's types: the getset entries that Python's own function and
// coroutine types offer, written once for any object layout.
#pragma once

#include "runtime/mutex.h"

#include <nanobind/nanobind.h>

namespace runtime::attributes {

// Holds the object's critical section while a field is read or replaced, so that on free-threaded
// builds a getter never takes a reference to a value that a setter on another thread is releasing.
// With the GIL there is nothing to hold.
class FieldLock {
public:
    explicit FieldLock(PyObject *object) noexcept : section_(object), object_(object) {
        if constexpr (python::free_threaded) sanitizer::acquired(object_);
    }
    ~FieldLock() {
        if constexpr (python::free_threaded) sanitizer::released(object_);
    }
    FieldLock(const FieldLock &) = delete;
    FieldLock &operator=(const FieldLock &) = delete;

private:
    python::CriticalSection section_;
    PyObject *object_;
};

// Puts `value` (a new reference) into the field and releases the value it held once the lock is
// given up, as the release may run a finaliser that reads the field again.
template <typename Object>
void replace_field(PyObject *self, PyObject *Object::*field, PyObject *value) noexcept {
    PyObject *old;
    {
        FieldLock lock(self);
        old = reinterpret_cast<Object *>(self)->*field;
        reinterpret_cast<Object *>(self)->*field = value;
    }
    Py_XDECREF(old);
}

namespace detail {
template <typename Member>
struct owner_of;
template <typename Object>
struct owner_of<PyObject * Object::*> {
    using type = Object;
};
}  // namespace detail

// The field's value; None while it holds nothing, so a getter never fails on an emptied field.
template <auto field>
PyObject *get_field(PyObject *self, void *) noexcept {
    using Object = typename detail::owner_of<decltype(field)>::type;
    FieldLock lock(self);
    PyObject *value = reinterpret_cast<Object *>(self)->*field;
    return Py_NewRef(value ? value : Py_None);
}

// A text attribute (`__name__`, `__qualname__`): only str is accepted, with CPython's wording;
// `closure` is the attribute's name.
template <auto field>
int set_text(PyObject *self, PyObject *value, void *closure) noexcept {
    using Object = typename detail::owner_of<decltype(field)>::type;
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char *>(closure));
        return -1;
    }
    replace_field<Object>(self, field, Py_NewRef(value));
    return 0;
}

// An attribute that takes any value; deleting it leaves None, as for a function's `__doc__`.
template <auto field>
int set_any(PyObject *self, PyObject *value, void *) noexcept {
    using Object = typename detail::owner_of<decltype(field)>::type;
    replace_field<Object>(self, field, Py_NewRef(value ? value : Py_None));
    return 0;
}

// A dict attribute that may also be None (`__kwdefaults__`): None and deleting empty it.
// `closure` is the attribute's name.
template <auto field>
int set_dict_or_none(PyObject *self, PyObject *value, void *closure) noexcept {
    using Object = typename detail::owner_of<decltype(field)>::type;
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a dict object",
                     static_cast<const char *>(closure));
        return -1;
    }
    replace_field<Object>(self, field, Py_XNewRef(value));
    return 0;
}

// An attribute that cannot be set, with the wording of a read-only member of a CPython type.
inline int refuse_setting(PyObject *, PyObject *, void *) noexcept {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

// An attribute the native objects never have a value for (`__closure__`).
inline PyObject *get_none(PyObject *, void *) noexcept {
    Py_RETURN_NONE;
}

}  // namespace runtime::attributes
