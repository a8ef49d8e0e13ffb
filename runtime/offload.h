// Blocking calls of asynchronous operations, run beside the event loop that drives them.
#pragma once

#include "runtime/coroutine.h"
#include "runtime/function.h"

#include <nanobind/nanobind.h>

#include <optional>

namespace runtime {

namespace nb = nanobind;

// At most this many calls run in worker threads for one event loop at a time; the rest wait for
// one of them to end. A call's thread counts until the call really ends, also after the operation
// that made it stopped waiting for it.
inline constexpr int worker_threads_per_loop = 40;

// One blocking call run in a worker thread while the event loop runs on.
//
// The call runs in a thread of its own, never in the loop's default executor nor in anyio's worker
// threads (those of a loop left by a KeyboardInterrupt wait for work for ever, and the
// interpreter's exit waits for them), with a copy of the caller's context. It holds one of the
// loop's `worker_threads_per_loop` tokens and no token of the library's default limiter, which
// other thread work draws on (trio's `getaddrinfo` among it). The thread is not a daemon thread:
// the exit waits for it, so a call that may block for long needs a way to be ended from another
// thread (an exit step registered with `threading`, which runs before that wait).
//
// A cancelled await ends at once and leaves the call to run on in its thread, its outcome dropped;
// the call's token is given back when the call ends, or at once when it never started.
class WorkerCall {
public:
    // An awaitable that runs `call` as above, when an asynchronous library with worker threads
    // (asyncio, trio) drives the current task, as sniffio tells; nothing when none does (a
    // coroutine stepped by hand), and the caller then makes the call itself.
    std::optional<nb::object> start(const Scope &scope, nb::handle call);

    // For an operation that ends while its call still runs in the worker thread: `resource` is
    // closed in that thread as soon as the call ends, and true is returned. The thread may be
    // about to use a socket of the resource, and a socket closed by another thread lets its number
    // go to the next socket opened, which the thread would then wait on instead. False when the
    // call is not running (never started, made in place, or ended): the caller closes the resource.
    bool close_when_done(nb::handle resource);

private:
    // Held, as the operation's own locals are: the state keeps the resource handed over.
    Held<> state_;
};

}  // namespace runtime
