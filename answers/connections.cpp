// The connections of a blocking request, cut from another thread when its answer ends early.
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

// What the trace of one call's requests has seen: the streams they opened, and whether the
// connections were cut. The thread that runs a request adds a stream before it looks at the cut;
// the cut is set before the streams are read. So each stream is shut down by one side or the
// other (or by both, which does no harm), and no lock is needed.
struct Record {
    // The HTTP client the call sends through, for a cut of every call on one client.
    nb::object http_client;
    nb::list streams = runtime::new_list();
    std::atomic<bool> cut{false};
};

Record &record_in(nb::handle capsule) {
    return *static_cast<Record *>(nb::borrow<nb::capsule>(capsule).data());
}

// The record of a call's trace (a partial of `trace_connection`).
Record &record_of(nb::handle trace) {
    return record_in(trace.attr(interned_str<"args">())[0]);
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
        sockets.attr(interned_str<"socket">())
            .attr(interned_str<"shutdown">())(socket, sockets.attr(interned_str<"SHUT_RDWR">()));
    } catch (...) {
        nb::object error = runtime::active_exception();
        if (!runtime::is_instance_of(error, PyExc_OSError)) runtime::raise_again(error);
    }
}

// The `trace` callback of a request: every step that opens a network stream (a connection, the
// TLS layer over it) completes with the stream as its return value. The stream is kept for a cut
// to come, and shut down at once when the connections were cut already.
nb::object trace_connection(const Scope &, nb::handle record, nb::handle event, nb::handle info) {
    if (!runtime::truthy(event.attr(interned_str<"endswith">())(".complete"))) return nb::none();
    nb::object opened = info.attr(interned_str<"get">())("return_value");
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

// The request hook of an HTTP client: each request sent by a recorded call carries the call's
// trace. Once the call's connections are cut, a request (the client library's retry of one the
// cut failed) is refused before it connects; the error is no connection error, which the client
// library would retry. Requests of calls that nothing records go as they are.
nb::object trace_request(const Scope &, nb::handle current, nb::handle request) {
    nb::object trace = current.attr(interned_str<"get">())(nb::none());
    if (trace.is_none()) return nb::none();
    if (record_of(trace).cut.load())
        runtime::raise(PyExc_RuntimeError,
                       "the request was cut off: the operation that made it has ended");
    request.attr(interned_str<"extensions">())["trace"] = trace;
    return nb::none();
}

const Definition trace_request_definition{
    .name = "trace_request",
    .signature = {.parameters = {{"current"}, {"request"}}},
};

// Shuts down every connection a record has seen, and marks it cut for those to come.
void cut_record(Record &seen) {
    seen.cut.store(true);
    // A copy: the request's thread may add to the streams meanwhile.
    nb::list streams = nb::borrow<nb::list>(runtime::check(PySequence_List(seen.streams.ptr())));
    for (nb::handle stream : streams) shut_down(stream);
}

// Cuts the recorded calls that `cuts` chooses; an error cutting one is reported, and the others
// are cut all the same.
template <typename Chooses>
void cut_recorded(nb::handle recorded, Chooses &&cuts) {
    nb::object traces = runtime::check(PySequence_List(recorded.ptr()));
    for (nb::handle trace : traces) {
        try {
            Record &seen = record_of(trace);
            if (cuts(seen)) cut_record(seen);
        } catch (...) {
            runtime::report_unraisable(trace);
        }
    }
}

// At the interpreter's exit, before it waits for the worker threads: cuts the connections of every
// call still recorded. A request whose answer was never cancelled (its loop left by a
// KeyboardInterrupt) would otherwise hold its thread, and the exit, until the client's timeout.
nb::object cut_all(const Scope &, nb::handle recorded) {
    cut_recorded(recorded, [](const Record &) { return true; });
    return nb::none();
}

const Definition cut_all_definition{
    .name = "cut_all",
    .signature = {.parameters = {{"recorded"}}},
};

// What the recording of each interpreter needs: the context variable a recorded call runs with
// (its trace), the one request hook that reads it, and the traces of the calls recorded so far,
// each gone with its call. Made with the exit step that cuts them, once for each interpreter.
// threading's own exit steps are the ones run before it waits for the threads that are not
// daemon threads, as concurrent.futures' are.
struct Tracking {
    PyObject *current;
    PyObject *hook;
    PyObject *recorded;
};

Tracking tracking(const Scope &scope) {
    static runtime::PerInterpreter<Tracking> made;
    return made.get([&] {
        nb::object current =
            nb::module_::import_("contextvars")
                .attr(interned_str<"ContextVar">())("vemo_actor_openai request connections");
        nb::object hook =
            nb::module_::import_("functools")
                .attr(interned_str<"partial">())(
                    function<&trace_request>(trace_request_definition, scope.globals(), nb::none()),
                    current);
        nb::object recorded = nb::module_::import_("weakref").attr(interned_str<"WeakSet">())();
        nb::module_::import_("threading")
            .attr(interned_str<"_register_atexit">())(
                function<&cut_all>(cut_all_definition, scope.globals(), nb::none()), recorded);
        return Tracking{current.release().ptr(), hook.release().ptr(), recorded.release().ptr()};
    });
}

// The call of a recorded operation: made in a context of its own in which the context variable
// holds its trace, so the trace goes with it into whatever thread runs it, and nowhere else.
nb::object traced_call(const Scope &, nb::handle current, nb::handle trace, nb::handle call) {
    nb::object context = nb::module_::import_("contextvars").attr(interned_str<"copy_context">())();
    context.attr(interned_str<"run">())(current.attr(interned_str<"set">()), trace);
    return context.attr(interned_str<"run">())(call);
}

const Definition traced_call_definition{
    .name = "traced_call",
    .signature = {.parameters = {{"current"}, {"trace"}, {"call"}}},
};

}  // namespace

nb::object Connections::record(const Scope &scope, nb::handle client, nb::handle call) {
    nb::object http_client = nb::getattr(client, "_client", nb::none());
    nb::object hooks = nb::getattr(http_client, "event_hooks", nb::none());
    if (!nb::isinstance<nb::dict>(hooks) || !nb::borrow<nb::dict>(hooks).contains("request"))
        return nb::borrow(call);
    nb::object request_hooks = hooks["request"];
    if (!nb::isinstance<nb::list>(request_hooks)) return nb::borrow(call);

    const Tracking tracked = tracking(scope);
    // A client that answers share has the hook from its first recorded call on.
    if (!runtime::contains(request_hooks, tracked.hook))
        request_hooks.attr(interned_str<"append">())(nb::handle(tracked.hook));

    auto made = std::make_unique<Record>();
    made->http_client = std::move(http_client);
    nb::capsule held(made.get(), [](void *seen) noexcept { delete static_cast<Record *>(seen); });
    // The capsule owns the record from here on.
    static_cast<void>(made.release());
    nb::object partial = nb::module_::import_("functools").attr(interned_str<"partial">());
    nb::object trace = partial(
        function<&trace_connection>(trace_connection_definition, scope.globals(), nb::none()),
        held);
    nb::handle(tracked.recorded).attr(interned_str<"add">())(trace);
    trace_ = trace;
    return partial(function<&traced_call>(traced_call_definition, scope.globals(), nb::none()),
                   nb::handle(tracked.current), trace, call);
}

void Connections::cut() {
    if (trace_) cut_record(record_of(trace_));
}

nb::object cut_requests(const Scope &scope, nb::handle client) {
    nb::object http_client = nb::getattr(client, "_client", nb::none());
    if (http_client.is_none()) return nb::none();
    cut_recorded(tracking(scope).recorded,
                 [&](const Record &seen) { return seen.http_client.is(http_client); });
    return nb::none();
}

const Definition cut_requests_definition{
    .name = "_cut_requests",
    .doc = "Cuts the connections of the requests running on a blocking client about to be closed.",
    .signature = {.parameters = {{"client"}}},
};

}  // namespace answers
