// Closing what an operation made, on every way out of it, as a `finally:` block would.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace runtime {

namespace nb = nanobind;

// Starts `close = getattr(resource, "close", None); result = close() if close else None` for an
// operation that ends with `ending` (an exception instance, or null when it succeeded), and gives
// what is left to await: the result when `inspect.isawaitable(result)`, else nothing.
//
// An operation that is being closed (`ending` is a GeneratorExit) must not suspend, or Python
// reports "coroutine ignored GeneratorExit". Its close is then finished without waiting:
// - inside a running task it is stepped at once; the yields that only hand control to the loop
//   (bare yields, such as `asyncio.sleep(0)`) are passed straight on. A close that waits for the
//   loop itself (yields a future) is given up and closed;
// - on a running loop outside any task it is handed to the loop with `asyncio.ensure_future`;
// - without a running loop nothing can drive it, so it is closed without running.
std::optional<nb::object> start_close(nb::handle resource, nb::handle ending);

}  // namespace runtime
