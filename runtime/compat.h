// Dict lookups that hand out strong references, on every Python version the modules build for.
//
// A borrowed reference from a dict is only as good as the dict's hold on the value: on
// free-threaded builds another thread may rebind the key (a module global patched, sharing turned
// on) and release the value before the caller has taken its own reference. Python 3.13 added
// PyDict_GetItemRef and PyDict_SetDefaultRef for this; older versions always hold the GIL, under
// which taking the reference straight after the lookup is as safe.
#pragma once

#include "runtime/errors.h"

#include <nanobind/nanobind.h>

namespace runtime {

// `dict[key]` as a new reference, or null when the dict has no such key.
inline nb::object dict_item(nb::handle dict, nb::handle key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &found) < 0) throw nb::python_error();
    return nb::steal(found);
#else
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(found);
#endif
}

// `dict.setdefault(key, value)`: the value the dict holds for `key` afterwards, whichever thread
// put it there.
inline nb::object dict_set_default(nb::handle dict, nb::handle key, nb::handle value) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *stored = nullptr;
    if (PyDict_SetDefaultRef(dict.ptr(), key.ptr(), value.ptr(), &stored) < 0)
        throw nb::python_error();
    return nb::steal(stored);
#else
    return check_borrowed(PyDict_SetDefault(dict.ptr(), key.ptr(), value.ptr()));
#endif
}

}  // namespace runtime
