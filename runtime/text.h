// Python strings as arrays of code units, for scans that must not go through UTF-8 (lone
// surrogates are valid in Python strings) and for results built in one allocation.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <span>
#include <vector>

namespace runtime {

namespace nb = nanobind;

// Calls `scan` with the code units of the exact `str` `text`, as a span of Py_UCS1, Py_UCS2 or
// Py_UCS4 depending on how the string is stored.
template <typename Scan>
decltype(auto) with_code_units(nb::handle text, Scan &&scan) {
    PyObject *object = text.ptr();
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(object));
    switch (PyUnicode_KIND(object)) {
        case PyUnicode_1BYTE_KIND:
            return scan(std::span<const Py_UCS1>(PyUnicode_1BYTE_DATA(object), length));
        case PyUnicode_2BYTE_KIND:
            return scan(std::span<const Py_UCS2>(PyUnicode_2BYTE_DATA(object), length));
        default: return scan(std::span<const Py_UCS4>(PyUnicode_4BYTE_DATA(object), length));
    }
}

// A run of code units of a string: [start, start + length).
struct Slice {
    std::size_t start;
    std::size_t length;
};

// The slices of `source`, in order, joined by `separator` into a new string, in one allocation.
nb::str join_slices(nb::handle source, const std::vector<Slice> &slices, Py_UCS4 separator);

// The slice of `source` as a new string.
nb::str substring(nb::handle source, Slice slice);

// `type(object) is str`, and `isinstance(object, str)`.
bool is_exact_text(nb::handle object) noexcept;
bool is_text(nb::handle object) noexcept;

}  // namespace runtime
