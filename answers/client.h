// The model service's clients that answers make: one for each answer, closed when it ends.
#pragma once

#include "runtime/coroutine.h"
#include "runtime/function.h"

#include <nanobind/nanobind.h>

#include <optional>

namespace answers {

namespace nb = nanobind;

// `AsyncOpenAI()`, the name looked up in the answer's module as it runs. When the name holds the
// client library's own class, the client gets the TLS settings the library would build for it
// and the platform's description it would find out before its first request, both made once
// for the process instead of once per client (the settings load the whole certificate store);
// everything else is left to the library's defaults. Anything else bound to the name (a
// stand-in, a subclass, a factory) is called with no arguments.
nb::object make_async_client(const runtime::Scope &scope);

// The same client made in a worker thread of the asynchronous library that drives the answer,
// to await, when making it would hold the event loop: while the process has made no client of
// the library's own class yet (that loads modules of the HTTP library, the certificate store and
// the platform's description), or when the store must be loaded again. A client shared on the
// event loop (`share_clients()`) is made on the loop's thread once those settings are made in
// the worker thread. Nothing otherwise, and the caller makes the client itself.
std::optional<nb::object> async_client_in_worker_thread(const runtime::Scope &scope);

// `OpenAI()`, the blocking client, made the same way as `make_async_client`.
nb::object make_client(const runtime::Scope &scope);

// An answer's place at the gate of the event loop that drives it, which bounds how many answers
// of the loop hold a client (and so a connection) at once; the others wait for a place in the
// order they came. The place is given back when the answer ends, however it ends, after its
// client is closed: the guard is declared before the client.
class Admission {
public:
    Admission();
    Admission(const Admission &) = delete;
    Admission &operator=(const Admission &) = delete;
    ~Admission();

    // What to await for a place; none when no asynchronous library drives the answer (stepped
    // by hand), which then passes no gate.
    std::optional<nb::object> enter() const;

private:
    runtime::Held<> place_;
};

}  // namespace answers
