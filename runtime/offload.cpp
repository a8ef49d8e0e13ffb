// Blocking calls of asynchronous operations, run beside the event loop that drives them.
#include "runtime/offload.h"

#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/values.h"

#include <atomic>
#include <memory>
#include <utility>

namespace runtime {
namespace {

// What sniffio names as the library that drives the current task, or nothing.
std::optional<nb::object> running_async_library() {
    nb::object sniffio = nb::module_::import_("sniffio");
    nb::object not_found = sniffio.attr(interned_str<"AsyncLibraryNotFoundError">());
    PyObject *library =
        PyObject_CallNoArgs(sniffio.attr(interned_str<"current_async_library">()).ptr());
    if (!library && PyErr_ExceptionMatches(not_found.ptr())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return check(library);
}

// The libraries anyio has worker threads for; under any other the call is made in place.
bool anyio_runs(nb::handle library) {
    return library.equal(new_str("asyncio")) || library.equal(new_str("trio"));
}

// What the trace of one client's requests has seen: the streams they opened, and whether the
// connections were cut. The thread that runs a request adds a stream before it looks at the cut;
// the cut is set before the streams are read. So each stream is shut down by one side or the
// other (or by both, which does no harm), and no lock is needed.
struct Record {
    nb::list streams = new_list();
    std::atomic<bool> cut{false};
};

Record &record_in(nb::handle capsule) {
    return *static_cast<Record *>(nb::borrow<nb::capsule>(capsule).data());
}

// Shuts a network stream's socket down in both directions. The plain socket's shutdown is used
// for a TLS socket too: the TLS socket's own would also drop its TLS state under the thread
// reading through it. A connection already closed or reset has nothing left to cut, which the
// shutdown tells with an OSError.
void shut_down(nb::handle stream) {
    nb::object socket = stream.attr(interned_str<"get_extra_info">())("socket");
    if (socket.is_none()) return;
    nb::object sockets = nb::module_::import_("socket");
    try {
        sockets.attr("socket").attr("shutdown")(socket, sockets.attr("SHUT_RDWR"));
    } catch (...) {
        nb::object error = active_exception();
        if (!is_instance_of(error, PyExc_OSError)) raise_again(error);
    }
}

// The `trace` callback of a request: every step that opens a network stream (a connection, the
// TLS layer over it) completes with the stream as its return value. The stream is kept for a cut
// to come, and shut down at once when the connections were cut already.
nb::object trace_connection(const Scope &, nb::handle record, nb::handle event, nb::handle info) {
    if (!truthy(event.attr("endswith")(".complete"))) return nb::none();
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

// The request hook of the HTTP client: each request it sends carries the trace.
nb::object trace_request(const Scope &, nb::handle trace, nb::handle request) {
    request.attr("extensions")["trace"] = trace;
    return nb::none();
}

const Definition trace_request_definition{
    .name = "trace_request",
    .signature = {.parameters = {{"trace"}, {"request"}}},
};

}  // namespace

std::optional<nb::object> in_worker_thread(nb::handle call) {
    std::optional<nb::object> library = running_async_library();
    if (!library || !anyio_runs(*library)) return std::nullopt;
    nb::object limiter = nb::module_::import_("anyio").attr("CapacityLimiter")(1);
    return nb::module_::import_("anyio.to_thread")
        .attr("run_sync")(call, nb::arg("abandon_on_cancel") = true, nb::arg("limiter") = limiter);
}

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
    request_hooks.attr("append")(partial(
        function<&trace_request>(trace_request_definition, scope.globals(), nb::none()), trace));
    record_ = std::move(held);
}

void Connections::cut() {
    if (!record_) return;
    Record &seen = record_in(record_);
    seen.cut.store(true);
    // A copy: the request's thread may add to the streams meanwhile.
    nb::list streams = nb::borrow<nb::list>(check(PySequence_List(seen.streams.ptr())));
    for (nb::handle stream : streams) shut_down(stream);
}

}  // namespace runtime
