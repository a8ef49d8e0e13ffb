// The result record every answer resolves to, beside its reply text.
#pragma once

#include <nanobind/nanobind.h>

namespace actor {

namespace nb = nanobind;

// A new record with "finished_reason", then "cost".
nb::dict result_record(nb::handle finished_reason, nb::handle cost);

}  // namespace actor
