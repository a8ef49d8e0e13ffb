// Blocking calls of asynchronous operations, run beside the event loop that drives them.
#include "runtime/offload.h"

#include "runtime/errors.h"
#include "runtime/mutex.h"
#include "runtime/objects.h"
#include "runtime/per_interpreter.h"
#include "runtime/values.h"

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

// Calls `body`; an error it raises is reported as unraisable, with `context` (the object it
// concerns), as CPython reports an error of a callback that nothing waits for.
template <typename Body>
void reporting_errors(nb::handle context, Body &&body) noexcept {
    try {
        body();
    } catch (...) {
        set_raised(active_exception());
        PyErr_WriteUnraisable(context.ptr());
    }
}

// What the operation and the worker thread share about one call. Both sides change it under the
// lock, so exactly one of them gives the call's token back: the thread once a started call ends,
// the operation when the call never started.
struct CallState {
    enum class Stage { waiting, running, ended, dropped };

    Mutex mutex;
    Stage stage = Stage::waiting;
    // The loop's limiter and the way to reach the loop from another thread
    // (`loop.call_soon_threadsafe`, `TrioToken.run_sync_soon`); set before the thread starts.
    nb::object limiter;
    nb::object post;
    // What the operation handed over to be closed when the call ends.
    nb::object close_after;
    // The outcome of a call under trio, kept for the task; set on the loop's thread.
    nb::object result;
    nb::object error;
};

CallState &state_in(nb::handle capsule) {
    return *static_cast<CallState *>(nb::borrow<nb::capsule>(capsule).data());
}

// The limiter of the running event loop, made the first time a call runs on it.
nb::object loop_limiter() {
    static PerInterpreter<PyObject *> limiters;
    nb::handle run_var = limiters.get([] {
        return nb::module_::import_("anyio.lowlevel")
            .attr("RunVar")(RUNTIME_PACKAGE ".worker_threads")
            .release()
            .ptr();
    });
    nb::object limiter = run_var.attr("get")(nb::none());
    if (limiter.is_none()) {
        limiter = nb::module_::import_("anyio").attr("CapacityLimiter")(worker_threads_per_loop);
        run_var.attr("set")(limiter);
    }
    return limiter;
}

// Gives the call's token back on the loop's thread. A loop that has ended has no limiter left to
// give it back to, which `post` tells with a RuntimeError (trio's RunFinishedError is one).
void give_token_back(nb::handle state) noexcept {
    CallState &shared = state_in(state);
    reporting_errors(shared.limiter, [&] {
        try {
            shared.post(shared.limiter.attr("release_on_behalf_of"), state);
        } catch (...) {
            nb::object error = active_exception();
            if (!is_instance_of(error, PyExc_RuntimeError)) raise_again(error);
        }
    });
}

// Ends a call that started in its thread, however it ends: what was handed over is closed there,
// then the token goes back.
class CallEnding {
public:
    explicit CallEnding(nb::handle state) : state_(state) {}
    CallEnding(const CallEnding &) = delete;
    CallEnding &operator=(const CallEnding &) = delete;
    ~CallEnding() {
        CallState &shared = state_in(state_);
        nb::object resource;
        {
            MutexLock guard(shared.mutex);
            shared.stage = CallState::Stage::ended;
            resource = std::move(shared.close_after);
        }
        // Nothing waits for the outcome of a call whose operation has ended, nor for its close.
        if (resource.is_valid())
            reporting_errors(resource, [&] { resource.attr(interned_str<"close">())(); });
        give_token_back(state_);
    }

private:
    nb::handle state_;
};

// The call as its worker thread makes it; nothing when the operation stopped waiting for it
// before it started.
nb::object call_in_thread(const Scope &, nb::handle state, nb::handle call) {
    CallState &shared = state_in(state);
    {
        MutexLock guard(shared.mutex);
        if (shared.stage == CallState::Stage::dropped) return nb::none();
        shared.stage = CallState::Stage::running;
    }
    CallEnding ending(state);
    return nb::borrow(call)();
}

const Definition call_in_thread_definition{
    .name = "call_in_thread",
    .signature = {.parameters = {{"state"}, {"call"}}},
};

// Hands the outcome of a call to the asyncio future awaiting it, unless that was cancelled.
nb::object deliver_to_future(const Scope &, nb::handle future, nb::handle result,
                             nb::handle error) {
    if (truthy(future.attr("done")())) return nb::none();
    if (error.is_none())
        future.attr("set_result")(result);
    else
        future.attr("set_exception")(error);
    return nb::none();
}

const Definition deliver_to_future_definition{
    .name = "deliver_to_future",
    .signature = {.parameters = {{"future"}, {"result"}, {"error"}}},
};

// Keeps the outcome of a call for the trio task awaiting it and wakes the task. An event, not a
// reschedule of the task: the task may have stopped waiting (cancelled, or interrupted before it
// began to wait), and setting an event nobody waits on does no harm.
nb::object deliver_to_event(const Scope &, nb::handle state, nb::handle event, nb::handle result,
                            nb::handle error) {
    CallState &shared = state_in(state);
    shared.result = nb::borrow(result);
    shared.error = nb::borrow(error);
    event.attr("set")();
    return nb::none();
}

const Definition deliver_to_event_definition{
    .name = "deliver_to_event",
    .signature = {.parameters = {{"state"}, {"event"}, {"result"}, {"error"}}},
};

// The body of a call's thread: the call, then its outcome handed to the loop by `deliver`. A
// StopIteration becomes the RuntimeError a coroutine raising it gives: an asyncio future refuses
// one, which would leave it waiting for ever.
nb::object worker_thread(const Scope &scope, nb::handle state, nb::handle call,
                         nb::handle deliver) {
    nb::object result = nb::none();
    nb::object error = nb::none();
    try {
        result = call_in_thread(scope, state, call);
    } catch (...) {
        error = active_exception();
    }
    if (is_instance_of(error, PyExc_StopIteration)) {
        nb::object replaced = nb::handle(PyExc_RuntimeError)("coroutine raised StopIteration");
        PyException_SetCause(replaced.ptr(), error.release().ptr());
        error = std::move(replaced);
    }
    reporting_errors(deliver, [&] {
        try {
            state_in(state).post(deliver, result, error);
        } catch (...) {
            nb::object posting = active_exception();
            if (!is_instance_of(posting, PyExc_RuntimeError)) raise_again(posting);
        }
    });
    return nb::none();
}

const Definition worker_thread_definition{
    .name = "worker_thread",
    .signature = {.parameters = {{"state"}, {"call"}, {"deliver"}}},
};

// Starts the call in a thread of its own and gives what to await for its outcome: an asyncio
// future that gets it, or a trio event set once the state keeps it.
//
// The thread is not a daemon thread: the interpreter's exit waits for it, as for anyio's worker
// threads. A daemon thread is ended by the exit where it next takes the interpreter lock (before
// 3.14), which unwinds the C++ frames of the call through their destructors without that lock.
nb::object start_thread(const Scope &scope, nb::handle library, nb::handle state, nb::handle call) {
    nb::object partial = nb::module_::import_("functools").attr("partial");
    CallState &shared = state_in(state);
    nb::object deliver;
    nb::object awaitable;
    if (library.equal(new_str("trio"))) {
        nb::object trio = nb::module_::import_("trio");
        shared.post = trio.attr("lowlevel").attr("current_trio_token")().attr("run_sync_soon");
        nb::object event = trio.attr("Event")();
        deliver = partial(
            function<&deliver_to_event>(deliver_to_event_definition, scope.globals(), nb::none()),
            state, event);
        awaitable = event.attr("wait")();
    } else {
        nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
        shared.post = loop.attr("call_soon_threadsafe");
        awaitable = loop.attr("create_future")();
        deliver = partial(
            function<&deliver_to_future>(deliver_to_future_definition, scope.globals(), nb::none()),
            awaitable);
    }
    // As anyio does for its threads: code in the thread is driven by no asynchronous library.
    nb::object context = nb::module_::import_("contextvars").attr("copy_context")();
    context.attr("run")(
        nb::module_::import_("sniffio").attr("current_async_library_cvar").attr("set"), nb::none());
    nb::object target =
        partial(context.attr("run"),
                function<&worker_thread>(worker_thread_definition, scope.globals(), nb::none()),
                state, call, deliver);
    nb::module_::import_("threading")
        .attr("Thread")(nb::arg("target") = target,
                        nb::arg("name") = RUNTIME_PACKAGE " worker thread")
        .attr("start")();
    return awaitable;
}

// `await` of a call run in a worker thread: waits for a token of the loop's limiter, starts the
// thread and waits for its outcome. When the await fails before the call started, the call is
// dropped and the token given back here.
Task run_in_worker_thread(Scope scope, nb::handle library, nb::handle state, nb::handle call) {
    CallState &shared = state_in(state);
    shared.limiter = loop_limiter();
    co_await shared.limiter.attr("acquire_on_behalf_of")(state);
    Held<> result;
    Held<> error;
    try {
        result = co_await start_thread(scope, library, state, call);
    } catch (...) {
        error = active_exception();
    }
    if (error.is_valid()) {
        bool dropped = false;
        {
            MutexLock guard(shared.mutex);
            if (shared.stage == CallState::Stage::waiting) {
                shared.stage = CallState::Stage::dropped;
                dropped = true;
            }
        }
        if (dropped) shared.limiter.attr("release_on_behalf_of")(state);
        raise_again(error);
    }
    // Under trio the outcome waits in the state (see `deliver_to_event`).
    if (shared.error.is_valid() && !shared.error.is_none()) raise_again(shared.error);
    if (shared.result.is_valid()) co_return shared.result;
    co_return result;
}

const Definition run_in_worker_thread_definition{
    .name = "run_in_worker_thread",
    .signature = {.parameters = {{"library"}, {"state"}, {"call"}}},
};

}  // namespace

std::optional<nb::object> WorkerCall::start(const Scope &scope, nb::handle call) {
    std::optional<nb::object> library = running_async_library();
    if (!library || !(library->equal(new_str("asyncio")) || library->equal(new_str("trio"))))
        return std::nullopt;
    auto made = std::make_unique<CallState>();
    nb::capsule state(made.get(),
                      [](void *shared) noexcept { delete static_cast<CallState *>(shared); });
    // The capsule owns the state from here on.
    static_cast<void>(made.release());
    state_ = state;
    return coroutine_function<&run_in_worker_thread>(
        run_in_worker_thread_definition, scope.globals(), nb::none())(*library, state, call);
}

bool WorkerCall::close_when_done(nb::handle resource) {
    if (!state_) return false;
    CallState &shared = state_in(state_);
    MutexLock guard(shared.mutex);
    if (shared.stage != CallState::Stage::running) return false;
    shared.close_after = nb::borrow(resource);
    return true;
}

}  // namespace runtime
