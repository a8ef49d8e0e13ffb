// New Python objects, made with every failure raised.
#pragma once

#include "runtime/errors.h"

#include <nanobind/nanobind.h>

#include <cstddef>

namespace runtime {

namespace nb = nanobind;

// nanobind's own constructors of an empty list or dict keep what PyList_New or PyDict_New gave,
// null included, so a failed allocation reaches the next call as a null object; its str of a C
// string reports any failure, a MemoryError too, as a RuntimeError of its own. The runtime and
// the modules make these objects here instead, and a failure raises the interpreter's own error.
inline nb::list new_list() {
    return nb::steal<nb::list>(check(PyList_New(0)).release());
}

inline nb::dict new_dict() {
    return nb::steal<nb::dict>(check(PyDict_New()).release());
}

inline nb::str new_str(const char *text) {
    return nb::steal<nb::str>(check(PyUnicode_FromString(text)).release());
}

inline nb::str new_str(const char *text, std::size_t size) {
    return nb::steal<nb::str>(
        check(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(size))).release());
}

}  // namespace runtime
