// The worker threads that answers run their blocking calls in.
#include "answers/worker.h"

#include "runtime/closing.h"
#include "runtime/values.h"

namespace answers {
namespace {

// `client.close()`, when it has one, looked up as the client is closed.
nb::object close_client(const runtime::Scope &, nb::handle client) {
    // When close_method finds no close (a shared client), nothing is called and the step still
    // succeeds.
    if (std::optional<nb::object> close = runtime::close_method(client)) (*close)();
    return nb::none();
}

const runtime::Definition close_client_definition{
    .name = "close_client",
    .signature = {.parameters = {{"client"}}},
};

}  // namespace

std::optional<nb::object> start_in_worker_thread(runtime::WorkerCall &worker,
                                                 const runtime::Scope &scope, nb::handle call) {
    // worker_loop is called anew for each answer, so the terms follow whichever loop drives this
    // answer.
    nb::object loop = nb::module_::import_("vemo_actor_openai._answers")
                          .attr(runtime::interned_str<"worker_loop">())();
    // None means no library with worker threads drives the answer; the caller falls back to a
    // direct call.
    if (loop.is_none()) return std::nullopt;
    return worker.start(scope, loop, call);
}

bool close_when_done(runtime::WorkerCall &worker, const runtime::Scope &scope, nb::handle client) {
    // The partial binds the client, so the worker thread can run the closing step with no
    // arguments once the call ends.
    nb::object close = nb::module_::import_("functools")
                           .attr(runtime::interned_str<"partial">())(
                               runtime::function<&close_client>(close_client_definition,
                                                                scope.globals(), nb::none()),
                               client);
    return worker.when_done(close, client);
}

}  // namespace answers
