// The worker threads that answers run their blocking calls in.
#pragma once

#include "runtime/function.h"
#include "runtime/offload.h"

#include <nanobind/nanobind.h>

#include <optional>

namespace answers {

namespace nb = nanobind;

// An awaitable that runs `call` in a worker thread (see runtime::WorkerCall) on the terms the
// package sets for the event loop that drives the answer (`_answers.worker_loop`): a limiter of
// its own for each loop, a thread driven by no asynchronous library. Nothing when no library
// with worker threads drives the answer (stepped by hand), and the caller makes the call itself.
std::optional<nb::object> start_in_worker_thread(runtime::WorkerCall &worker,
                                                 const runtime::Scope &scope, nb::handle call);

// For an answer that ends while its call still runs: the call's thread closes `client` as soon
// as the call ends, when it has a `close` (a shared client has none), since that thread may be
// about to use the client's sockets, and a socket closed by another thread lets its number go to
// the next socket opened, which the thread would then wait on instead. A failing close is
// reported as concerning the client. False when the call is not running: the answer's own close
// then does what is to be done.
bool close_when_done(runtime::WorkerCall &worker, const runtime::Scope &scope, nb::handle client);

}  // namespace answers
