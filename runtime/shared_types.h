// The runtime's Python types, one set per process. Every module built on the runtime links its own
// copy of the runtime's code, but objects are made only with the types that one of them (the
// owner) published, so that `type(a) is type(b)` holds for operations of different modules.
#pragma once

#include <nanobind/nanobind.h>

namespace runtime {

namespace nb = nanobind;

enum class SharedType { function, coroutine, coroutine_wrapper };

// Readies this module's types and publishes them in the running interpreter's state, unless a
// module loaded earlier has published its own there already (which are then checked as
// require_published_types checks them). The body of the owning module calls
// it before it makes any function.
void publish_types();

// Checks that the types published in the running interpreter are the ones this module was built
// for (the same names and object sizes), with an ImportError that says what differs. A module
// that uses the owner's types calls it in its body, before it makes any function; `publisher`
// names the owner, for the ImportError raised while it has not been imported.
void require_published_types(const char *publisher);

// The published type; null with an ImportError set while no module has published the types in
// the running interpreter.
PyTypeObject *shared_type(SharedType which) noexcept;

namespace detail {
// This module's own copies, defined next to their slot tables; published only by the owner.
PyTypeObject &own_function_type() noexcept;
PyTypeObject &own_coroutine_type() noexcept;
PyTypeObject &own_coroutine_wrapper_type() noexcept;
}  // namespace detail

}  // namespace runtime
