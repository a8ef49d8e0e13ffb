// What every mindset's answer takes and resolves to: the reply text and a result record.
#pragma once

#include "runtime/function.h"

#include <nanobind/nanobind.h>

#include <optional>

namespace answers {

namespace nb = nanobind;

// The parameters of every mindset's `answer`:
// `(self, profile: str, prompt: str, context: list = None, **kwargs)`.
runtime::Signature answer_signature();

// A new record with "finished_reason", then "cost".
nb::dict result_record(nb::handle finished_reason, nb::handle cost);

// The pair an answer gives without a service key, read anew from the environment at each answer:
// the mindset's sign for help and a "need_help" record costing 0. Nothing when a key is set. A
// key that cannot go into a request header (white space at its ends, a line break, a control or
// non-ASCII character) raises ValueError at once, saying what is wrong without the key itself.
std::optional<nb::object> need_help(const runtime::Scope &scope, nb::handle mindset);

}  // namespace answers
