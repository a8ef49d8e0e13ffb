// The model service's clients that answers make: one for each answer, closed when it ends.
#pragma once

#include "runtime/function.h"

#include <nanobind/nanobind.h>

namespace actor {

namespace nb = nanobind;

// `AsyncOpenAI()`, the name looked up in the answer's module as it runs. When the name holds the
// client library's own class, the client gets the TLS settings the library would build for it,
// made once for the process instead of once per client (they load the whole certificate store);
// everything else is left to the library's defaults. Anything else bound to the name (a
// stand-in, a subclass, a factory) is called with no arguments.
nb::object make_async_client(const runtime::Scope &scope);

// `OpenAI()`, the blocking client, made the same way.
nb::object make_client(const runtime::Scope &scope);

}  // namespace actor
