// Python's value protocols where module code needs them with Python's exact behaviour.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace runtime {

namespace nb = nanobind;

// `bool(value)`, raising what `__bool__` or `__len__` raise.
bool truthy(nb::handle value);

// `a == b` as a condition: the operands' `__eq__` decide, even for one object compared with
// itself (a NaN, or a type whose instances equal nothing), where nb::handle::equal would answer
// true without asking them.
bool equal(nb::handle a, nb::handle b);

// `isinstance(value, cls)`, raising what `__instancecheck__` raises.
bool is_instance(nb::handle value, nb::handle cls);

// `item in container`.
bool contains(nb::handle container, nb::handle item);

// `first, second = value`, with the errors of Python's unpacking.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);

}  // namespace runtime
