// The connections of a blocking request, cut from another thread when its answer ends early.
#pragma once

#include "runtime/coroutine.h"
#include "runtime/function.h"

#include <nanobind/nanobind.h>

namespace answers {

namespace nb = nanobind;

// The connections that one call of a blocking client of the openai library opens, recorded as
// its requests open them, so that another thread can cut them: shut each one down, which ends a
// read or a write blocked on it at once. The sockets stay open for the thread using them, which
// closes them (or gives them back to the client's pool, which then finds them dead).
//
// The connections are seen through the `trace` extension of the client's HTTP transport (httpx's
// family), which a request hook of its HTTP client puts on each request the call sends: the hook
// goes on the client once, and finds the call's record in a context variable the call runs with.
// So a client that answers share is cut for one answer's call alone, and a client without such
// an HTTP client is left alone.
//
// The interpreter's exit cuts the connections of every call still recorded before it waits for
// the worker threads (see runtime::WorkerCall), so that a request running in one ends soon.
class Connections {
public:
    // Starts recording the connections of the requests that `call` sends through `client`, and
    // gives the call to make in its place.
    nb::object record(const runtime::Scope &scope, nb::handle client, nb::handle call);

    // Shuts down every connection opened so far, and each one opened from now on as soon as it
    // is open; a request the call sends from now on (the client library's retry) fails before it
    // connects.
    void cut();

private:
    // Held, as the answer's own locals are: the record refers to the client's HTTP client.
    runtime::Held<> trace_;
};

// Cuts the calls recorded on `client` (see Connections::cut), for one that is about to be
// closed while calls may still run on it: `_cut_requests(client)` of module graphist.
nb::object cut_requests(const runtime::Scope &scope, nb::handle client);

extern const runtime::Definition cut_requests_definition;

}  // namespace answers
