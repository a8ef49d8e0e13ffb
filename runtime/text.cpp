// Python strings as arrays of code units.
#include "runtime/text.h"

#include <algorithm>

namespace runtime {

nb::str join_slices(nb::handle source, const std::vector<Slice> &slices, Py_UCS4 separator) {
    // A str must be stored at the narrowest width its characters allow, so the widest character
    // of the result decides the allocation.
    Py_UCS4 widest = slices.size() > 1 ? separator : 0;
    std::size_t total = slices.empty() ? 0 : slices.size() - 1;
    with_code_units(source, [&](auto units) {
        for (const Slice &slice : slices) {
            for (auto unit : units.subspan(slice.start, slice.length))
                widest = std::max<Py_UCS4>(widest, unit);
            total += slice.length;
        }
    });
    PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(total), widest);
    if (!result) throw nb::python_error();
    nb::str joined = nb::steal<nb::str>(result);
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (i > 0) PyUnicode_WriteChar(result, at++, separator);
        const auto length = static_cast<Py_ssize_t>(slices[i].length);
        if (PyUnicode_CopyCharacters(result, at, source.ptr(),
                                     static_cast<Py_ssize_t>(slices[i].start), length) < 0)
            throw nb::python_error();
        at += length;
    }
    return joined;
}

nb::str substring(nb::handle source, Slice slice) {
    const auto start = static_cast<Py_ssize_t>(slice.start);
    PyObject *result =
        PyUnicode_Substring(source.ptr(), start, start + static_cast<Py_ssize_t>(slice.length));
    if (!result) throw nb::python_error();
    return nb::steal<nb::str>(result);
}

bool is_exact_text(nb::handle object) noexcept {
    return PyUnicode_CheckExact(object.ptr());
}

bool is_text(nb::handle object) noexcept {
    return PyUnicode_Check(object.ptr());
}

}  // namespace runtime
