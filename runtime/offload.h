// Blocking calls of asynchronous operations, run beside the event loop that drives them.
#pragma once

#include "runtime/coroutine.h"
#include "runtime/function.h"

#include <nanobind/nanobind.h>

#include <optional>

namespace runtime {

namespace nb = nanobind;

// `await anyio.to_thread.run_sync(call, abandon_on_cancel=True, limiter=anyio.CapacityLimiter(1))`
// when an asynchronous library that anyio runs threads for (asyncio, trio) drives the current
// task, as sniffio tells; nothing when none does (a coroutine stepped by hand), and the caller
// then makes the call itself.
//
// The call runs in a worker thread of that library, never in an event loop's default executor,
// with a copy of the caller's context. A cancelled await ends at once and leaves the call to run
// on in its thread, its outcome dropped. Each call has a limiter of its own: a call left running
// holds no token of the library's default limiter, which other thread work draws on (trio's
// `getaddrinfo` among it).
std::optional<nb::object> in_worker_thread(nb::handle call);

// The connections a blocking client of the openai library opens, recorded as its requests open
// them, so that another thread can cut them: shut each one down, which ends a read blocked on it
// at once. Closing the client does not end such a read: a socket closed by one thread stays open
// for the thread blocked in it, until the client's timeout.
//
// The connections are seen through the `trace` extension of the client's HTTP transport (httpx's
// family), which an event hook of its HTTP client puts on each request. A client without such an
// HTTP client is left alone, and so is one without `close`: answers close only the clients they
// own, and a shared client's connections serve other answers too.
class Connections {
public:
    // Starts recording the connections of `client`.
    void record(const Scope &scope, nb::handle client);

    // Shuts down every connection opened so far, and each one opened from now on as soon as it
    // is open.
    void cut();

private:
    // Held, as the answer's own locals are: the recorder refers to the client.
    Held<> record_;
};

}  // namespace runtime
