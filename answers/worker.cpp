// The worker threads that answers run their blocking calls in.
#include "answers/worker.h"

#include "runtime/values.h"

namespace answers {

std::optional<nb::object> start_in_worker_thread(runtime::WorkerCall &worker,
                                                 const runtime::Scope &scope, nb::handle call) {
    nb::object loop = nb::module_::import_("vemo_actor_openai._answers")
                          .attr(runtime::interned_str<"worker_loop">())();
    if (loop.is_none()) return std::nullopt;
    return worker.start(scope, loop, call);
}

bool close_when_done(runtime::WorkerCall &worker, nb::handle client) {
    nb::object close = nb::getattr(client, runtime::interned_str<"close">(), nb::none());
    return !close.is_none() && worker.when_done(close);
}

}  // namespace answers
