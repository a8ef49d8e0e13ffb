// Blocking calls run in worker threads beside the event loop that awaits them.
#pragma once

#include "runtime/coroutine.h"
#include "runtime/function.h"

#include <nanobind/nanobind.h>

namespace runtime {

namespace nb = nanobind;

// One blocking call run in a thread of its own while the event loop runs on, with a token of a
// limiter held for as long as the call runs.
//
// Which loop, which limiter, how to reach the loop from the thread and what the thread's context
// is are the caller's to decide; it hands them in as `loop`, an object with:
//
// - `limiter`: `acquire_on_behalf_of(token)`, to await, and `release_on_behalf_of(token)`, called
//   on the loop's thread (anyio's CapacityLimiter has both);
// - `post(function, *args)`: calls `function(*args)` on the loop's thread, from any thread; a
//   RuntimeError says the loop has ended;
// - `waiter()`: a pair `(awaitable, deliver)`: `deliver(result, error)` is posted once the call
//   ends, and the awaitable then gives `result`, or raises `error` when it is not None;
// - `thread_context()`: the `contextvars.Context` the call runs in;
// - `thread_name`: the thread's name.
//
// A cancelled await ends at once and leaves the call to run on in its thread, its outcome dropped;
// the token is given back when the call ends, or at once when it never started, in which case it
// never starts. The thread is not a daemon thread: the interpreter's exit waits for it, so a call
// that may block for long needs a way to be ended from another thread.
class WorkerCall {
public:
    // The awaitable that runs `call` as above.
    nb::object start(const Scope &scope, nb::handle loop, nb::handle call);

    // For an operation that ends while its call still runs: `action()` is called in the worker
    // thread as soon as the call ends, before the token goes back, and true is returned. Nothing
    // waits for its errors: they are reported as unraisable, as concerning `concerning`. False
    // when the call is not running (never started, or ended): the caller does what it would have
    // done itself.
    bool when_done(nb::handle action, nb::handle concerning);

private:
    // Held, as the operation's own locals are: the state keeps the action handed over.
    Held<> state_;
};

}  // namespace runtime
