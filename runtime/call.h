// Calls with the semantics of Python's call syntax where module code needs them.
#pragma once

#include <nanobind/nanobind.h>

namespace runtime {

namespace nb = nanobind;

// `function(**keywords, **extra)`: the entries of the mapping `extra` follow `keywords`, with the
// TypeErrors of the call syntax for a name given twice or a value that is not a mapping.
nb::object call_with_keywords(nb::handle function, nb::dict keywords, nb::handle extra);

// Adds the entries of `extra` to `keywords` as the call `function(**keywords, **extra)` would
// bind them, with the same TypeErrors, without making the call.
void add_keywords(nb::handle function, nb::dict keywords, nb::handle extra);

}  // namespace runtime
