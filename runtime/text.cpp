// Python strings as arrays of code units.
#include "runtime/text.h"

#include <algorithm>
#include <type_traits>

namespace runtime {

namespace {

// The widest character of the slices. A str must be stored at the narrowest width its characters
// allow, so this decides the result's width; the scan stops once the source's width is reached.
Py_UCS4 widest_character(nb::handle source, const std::vector<Slice> &slices) {
    if (PyUnicode_IS_ASCII(source.ptr())) return 0x7F;
    return with_code_units(source, [&](auto units) {
        using Unit = typename decltype(units)::value_type;
        constexpr Py_UCS4 narrower = sizeof(Unit) == 1 ? 0x7F : sizeof(Unit) == 2 ? 0xFF : 0xFFFF;
        Py_UCS4 widest = 0;
        for (const Slice &slice : slices) {
            for (Unit unit : units.subspan(slice.start, slice.length)) {
                widest = std::max<Py_UCS4>(widest, unit);
                if (widest > narrower) return widest;
            }
        }
        return widest;
    });
}

// Copies the slices and separators into `result`, whose code units are `Out`. Units of another
// width are converted one by one, explicitly: std::copy_n would narrow inside the standard
// library, where MSVC warns (C4244) though the widest character has been checked to fit.
template <typename Out, typename In>
void write_slices(Out *out, std::span<const In> units, const std::vector<Slice> &slices,
                  Py_UCS4 separator) {
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (i > 0) *out++ = static_cast<Out>(separator);
        const In *from = units.data() + slices[i].start;
        if constexpr (std::is_same_v<Out, In>) {
            out = std::copy_n(from, slices[i].length, out);
        } else {
            for (std::size_t k = 0; k < slices[i].length; ++k) *out++ = static_cast<Out>(from[k]);
        }
    }
}

}  // namespace

nb::str join_slices(nb::handle source, const std::vector<Slice> &slices, Py_UCS4 separator) {
    std::size_t total = slices.empty() ? 0 : slices.size() - 1;
    for (const Slice &slice : slices) total += slice.length;
    const Py_UCS4 widest =
        std::max(widest_character(source, slices), slices.size() > 1 ? separator : 0);
    PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(total), widest);
    if (!result) throw nb::python_error();
    nb::str joined = nb::steal<nb::str>(result);
    with_code_units(source, [&](auto units) {
        switch (PyUnicode_KIND(result)) {
            case PyUnicode_1BYTE_KIND:
                write_slices(PyUnicode_1BYTE_DATA(result), units, slices, separator);
                break;
            case PyUnicode_2BYTE_KIND:
                write_slices(PyUnicode_2BYTE_DATA(result), units, slices, separator);
                break;
            default: write_slices(PyUnicode_4BYTE_DATA(result), units, slices, separator);
        }
    });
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
