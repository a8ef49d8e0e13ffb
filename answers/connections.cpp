// The connections of a blocking client, cut from another thread when its answer ends early.
#include "answers/connections.h"

#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/per_interpreter.h"
#include "runtime/values.h"

#include <atomic>
#include <memory>
#include <utility>

namespace answers {
namespace {

using runtime::Definition;
using runtime::function;
using runtime::interned_str;
using runtime::Scope;

// What the trace of one client's requests has seen: the streams they opened, and whether the
// connections were cut. The thread that runs a request adds a stream before it looks at the cut;
// the cut is set before the streams are read. So each stream is shut down by one side or the
// other (or by both, which does no harm), and no lock is needed.
struct Record {
    nb::list streams = runtime::new_list();
    std::atomic<bool> cut{false};
};

Record &record_in(nb::handle capsule) {
    return *static_cast<Record *>(nb::borrow<nb::capsule>(capsule).data());
}

// Shuts a network stream's socket down in both directions: a read blocked on it ends, whatever
// the other side does with its own half. The plain socket's shutdown is used for a TLS socket
// too: the TLS socket's own would also drop its TLS state under the thread reading through it. A
// connection already closed or reset has nothing left to cut, which the shutdown tells with an
// OSError.
void shut_down(nb::handle stream) {
    nb::object socket = stream.attr(interned_str<"get_extra_info">())("socket");
    if (socket.is_none()) return;
    nb::object sockets = nb::module_::import_("socket");
    try {
        sockets.attr("socket").attr("shutdown")(socket, sockets.attr("SHUT_RDWR"));
    } catch (...) {
        nb::object error = runtime::active_exception();
        if (!runtime::is_instance_of(error, PyExc_OSError)) runtime::raise_again(error);
    }
}

// The `trace` callback of a request: every step that opens a network stream (a connection, the
// TLS layer over it) completes with the stream as its return value. The stream is kept for a cut
// to come, and shut down at once when the connections were cut already.
nb::object trace_connection(const Scope &, nb::handle record, nb::handle event, nb::handle info) {
    if (!runtime::truthy(event.attr("endswith")(".complete"))) return nb::none();
    nb::object opened = info.attr("get")("return_value");
    if (!nb::hasattr(opened, interned_str<"get_extra_info">())) return nb::none();
    Record &seen = record_in(record);
    seen.streams.append(opened);
    if (seen.cut.load()) shut_down(opened);
    return nb::none();
}

const Definition trace_connection_definition{
    .name = "trace_connection",
    .signature = {.parameters = {{"record"}, {"event"}, {"info"}}},
};

// The request hook of the HTTP client: each request it sends carries the trace. Once the
// connections are cut, a request (the client library's retry of one the cut failed) is refused
// before it connects; the error is no connection error, which the client library would retry.
nb::object trace_request(const Scope &, nb::handle record, nb::handle trace, nb::handle request) {
    if (record_in(record).cut.load())
        runtime::raise(PyExc_RuntimeError,
                       "the request was cut off: the operation that made it has ended");
    request.attr("extensions")["trace"] = trace;
    return nb::none();
}

const Definition trace_request_definition{
    .name = "trace_request",
    .signature = {.parameters = {{"record"}, {"trace"}, {"request"}}},
};

// Shuts down every connection a record has seen, and marks it cut for those to come.
void cut_record(nb::handle record) {
    Record &seen = record_in(record);
    seen.cut.store(true);
    // A copy: the request's thread may add to the streams meanwhile.
    nb::list streams = nb::borrow<nb::list>(runtime::check(PySequence_List(seen.streams.ptr())));
    for (nb::handle stream : streams) shut_down(stream);
}

// At the interpreter's exit, before it waits for the worker threads: cuts the connections of every
// client still recorded. A request whose answer was never cancelled (its loop left by a
// KeyboardInterrupt) would otherwise hold its thread, and the exit, until the client's timeout.
nb::object cut_all(const Scope &, nb::handle request_hooks) {
    nb::object hooks = runtime::check(PySequence_List(request_hooks.ptr()));
    for (nb::handle hook : hooks) {
        try {
            cut_record(hook.attr("args")[0]);
        } catch (...) {
            runtime::report_unraisable(hook);
        }
    }
    return nb::none();
}

const Definition cut_all_definition{
    .name = "cut_all",
    .signature = {.parameters = {{"request_hooks"}}},
};

// The request hooks of the clients recorded so far, each gone with its client; made with the
// exit step that cuts them, once for each interpreter. threading's own exit steps are the ones
// run before it waits for the threads that are not daemon threads, as concurrent.futures' are.
nb::handle recorded_hooks(const Scope &scope) {
    static runtime::PerInterpreter<PyObject *> hooks;
    return hooks.get([&] {
        nb::object recorded = nb::module_::import_("weakref").attr("WeakSet")();
        nb::module_::import_("threading")
            .attr("_register_atexit")(
                function<&cut_all>(cut_all_definition, scope.globals(), nb::none()), recorded);
        return recorded.release().ptr();
    });
}

}  // namespace

void Connections::record(const Scope &scope, nb::handle client) {
    if (!nb::hasattr(client, interned_str<"close">())) return;
    nb::object hooks =
        nb::getattr(nb::getattr(client, "_client", nb::none()), "event_hooks", nb::none());
    if (!nb::isinstance<nb::dict>(hooks) || !nb::borrow<nb::dict>(hooks).contains("request"))
        return;
    nb::object request_hooks = hooks["request"];
    if (!nb::isinstance<nb::list>(request_hooks)) return;

    auto made = std::make_unique<Record>();
    nb::capsule held(made.get(), [](void *seen) noexcept { delete static_cast<Record *>(seen); });
    // The capsule owns the record from here on.
    static_cast<void>(made.release());
    nb::object partial = nb::module_::import_("functools").attr("partial");
    nb::object trace = partial(
        function<&trace_connection>(trace_connection_definition, scope.globals(), nb::none()),
        held);
    nb::object hook =
        partial(function<&trace_request>(trace_request_definition, scope.globals(), nb::none()),
                held, trace);
    recorded_hooks(scope).attr("add")(hook);
    request_hooks.attr("append")(hook);
    record_ = std::move(held);
}

void Connections::cut() {
    if (record_) cut_record(record_);
}

}  // namespace answers
