// The connections of a blocking client, cut from another thread when its answer ends early.
#pragma once

#include "runtime/coroutine.h"
#include "runtime/function.h"

#include <nanobind/nanobind.h>

namespace answers {

namespace nb = nanobind;

// The connections a blocking client of the openai library opens, recorded as its requests open
// them, so that another thread can cut them: shut each one down, which ends a read or a write
// blocked on it at once. The sockets stay open for the thread using them, which closes them.
//
// The connections are seen through the `trace` extension of the client's HTTP transport (httpx's
// family), which an event hook of its HTTP client puts on each request. A client without such an
// HTTP client is left alone, and so is one without `close`: answers close only the clients they
// own, and a shared client's connections serve other answers too.
//
// The interpreter's exit cuts the connections of every client still recorded before it waits for
// the worker threads (see runtime::WorkerCall), so that a request running in one ends soon.
class Connections {
public:
    // Starts recording the connections of `client`.
    void record(const runtime::Scope &scope, nb::handle client);

    // Shuts down every connection opened so far, and each one opened from now on as soon as it
    // is open; a request sent from now on (the client library's retry) fails before it connects.
    // The interpreter's exit does the same for every client still recorded.
    void cut();

private:
    // Held, as the answer's own locals are: the recorder refers to the client.
    runtime::Held<> record_;
};

}  // namespace answers
