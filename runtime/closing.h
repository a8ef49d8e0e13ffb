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
// reports "coroutine ignored GeneratorExit". Its close is then finished without waiting. Inside
// a running task it is stepped at once, and the yields that only hand control to the loop (bare
// yields, such as `asyncio.sleep(0)`, which the HTTP clients' close makes) are passed straight
// on; a close that waits for the loop itself (yields a future) is given up and closed. Outside a
// task nothing can drive it (the asynchronous HTTP clients refuse to run there), so it is closed
// without running and the resource is left to its own finaliser.
std::optional<nb::object> start_close(nb::handle resource, nb::handle ending);

}  // namespace runtime
