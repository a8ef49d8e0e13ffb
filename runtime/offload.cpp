// Blocking calls run in worker threads beside the event loop that awaits them.
#include "runtime/offload.h"

#include "runtime/closing.h"
#include "runtime/errors.h"
#include "runtime/mutex.h"
#include "runtime/objects.h"
#include "runtime/values.h"

#include <memory>
#include <utility>

namespace runtime {
namespace {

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

// Posts `function(*args)` to the loop; a loop that has ended, which `post` tells with a
// RuntimeError (trio's RunFinishedError is one), has nobody left to take it.
template <typename... Args>
void post_to_loop(nb::handle post, nb::handle function, Args &&...args) noexcept {
    reporting_errors(function, [&] {
        try {
            post(function, std::forward<Args>(args)...);
        } catch (...) {
            nb::object error = active_exception();
            if (!is_instance_of(error, PyExc_RuntimeError)) raise_again(error);
        }
    });
}

// What the operation and the worker thread share about one call. Both sides change it under the
// lock, so exactly one of them gives the call's token back: the thread once a started call ends,
// the operation when the call never started.
struct CallState {
    enum class Stage { waiting, running, ended, dropped };

    Mutex mutex;
    Stage stage = Stage::waiting;
    // The limiter and the loop's `post`; set before the thread starts.
    nb::object limiter;
    nb::object post;
    // What the operation handed over to be done when the call ends, and what it concerns.
    nb::object when_done;
    nb::object concerning;
};

CallState &state_in(nb::handle capsule) {
    return *static_cast<CallState *>(nb::borrow<nb::capsule>(capsule).data());
}

// Ends a call that started in its thread, however it ends: what was handed over is done there,
// then the token goes back.
class CallEnding {
public:
    explicit CallEnding(nb::handle state) : state_(state) {}
    CallEnding(const CallEnding &) = delete;
    CallEnding &operator=(const CallEnding &) = delete;
    ~CallEnding() {
        CallState &shared = state_in(state_);
        nb::object action;
        nb::object concerning;
        {
            MutexLock guard(shared.mutex);
            shared.stage = CallState::Stage::ended;
            action = std::move(shared.when_done);
            concerning = std::move(shared.concerning);
        }
        if (action.is_valid()) reporting_errors(concerning, [&] { action(); });
        post_to_loop(shared.post, shared.limiter.attr(interned_str<"release_on_behalf_of">()),
                     state_);
    }

private:
    nb::handle state_;
};

// The call as its worker thread makes it; nothing when the operation stopped waiting for it
// before it started.
nb::object call_in_thread(nb::handle state, nb::handle call) {
    CallState &shared = state_in(state);
    {
        MutexLock guard(shared.mutex);
        if (shared.stage == CallState::Stage::dropped) return nb::none();
        shared.stage = CallState::Stage::running;
    }
    CallEnding ending(state);
    return nb::borrow(call)();
}

// The body of a call's thread: the call, then its outcome handed to the loop by `deliver`. A
// StopIteration becomes the RuntimeError a coroutine raising it gives: an asyncio future refuses
// one, which would leave it waiting for ever.
nb::object worker_thread(const Scope &, nb::handle state, nb::handle call, nb::handle deliver) {
    nb::object result = nb::none();
    nb::object error = nb::none();
    try {
        result = call_in_thread(state, call);
    } catch (...) {
        error = active_exception();
    }
    if (is_instance_of(error, PyExc_StopIteration)) {
        nb::object replaced = nb::handle(PyExc_RuntimeError)("coroutine raised StopIteration");
        PyException_SetCause(replaced.ptr(), error.release().ptr());
        error = std::move(replaced);
    }
    post_to_loop(state_in(state).post, deliver, result, error);
    return nb::none();
}

const Definition worker_thread_definition{
    .name = "worker_thread",
    .signature = {.parameters = {{"state"}, {"call"}, {"deliver"}}},
};

// Starts the call in a thread of its own, in the context the loop gives, and gives what to await
// for its outcome.
//
// The thread is not a daemon thread: the interpreter's exit waits for it. A daemon thread is
// ended by the exit where it next takes the interpreter lock (before 3.14), which unwinds the C++
// frames of the call through their destructors without that lock.
nb::object start_thread(const Scope &scope, nb::handle loop, nb::handle state, nb::handle call) {
    nb::object waiter = loop.attr(interned_str<"waiter">())();
    nb::object awaitable = waiter[0];
    nb::object context = loop.attr(interned_str<"thread_context">())();
    nb::object target =
        nb::module_::import_("functools")
            .attr(interned_str<"partial">())(
                context.attr(interned_str<"run">()),
                function<&worker_thread>(worker_thread_definition, scope.globals(), nb::none()),
                state, call, waiter[1]);
    try {
        nb::module_::import_("threading")
            .attr(interned_str<"Thread">())(
                nb::arg("target") = target,
                nb::arg("name") = loop.attr(interned_str<"thread_name">()))
            .attr(interned_str<"start">())();
    } catch (...) {
        nb::object error = active_exception();
        close_awaitable(awaitable);
        raise_again(error);
    }
    return awaitable;
}

// `await` of a call run in a worker thread: waits for a token of the limiter, starts the thread
// and waits for its outcome. When the await fails before the call started, the call is dropped
// and the token given back here.
Task run_in_worker_thread(Scope scope, nb::handle loop, nb::handle state, nb::handle call) {
    CallState &shared = state_in(state);
    shared.limiter = loop.attr(interned_str<"limiter">());
    shared.post = loop.attr(interned_str<"post">());
    co_await shared.limiter.attr(interned_str<"acquire_on_behalf_of">())(state);
    Held<> result;
    Held<> error;
    try {
        result = co_await start_thread(scope, loop, state, call);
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
        if (dropped) shared.limiter.attr(interned_str<"release_on_behalf_of">())(state);
        raise_again(error);
    }
    co_return result;
}

const Definition run_in_worker_thread_definition{
    .name = "run_in_worker_thread",
    .signature = {.parameters = {{"loop"}, {"state"}, {"call"}}},
};

}  // namespace

nb::object WorkerCall::start(const Scope &scope, nb::handle loop, nb::handle call) {
    auto made = std::make_unique<CallState>();
    nb::capsule state(made.get(),
                      [](void *shared) noexcept { delete static_cast<CallState *>(shared); });
    // The capsule owns the state from here on.
    static_cast<void>(made.release());
    state_ = state;
    return coroutine_function<&run_in_worker_thread>(
        run_in_worker_thread_definition, scope.globals(), nb::none())(loop, state, call);
}

bool WorkerCall::when_done(nb::handle action, nb::handle concerning) {
    if (!state_) return false;
    CallState &shared = state_in(state_);
    MutexLock guard(shared.mutex);
    if (shared.stage != CallState::Stage::running) return false;
    shared.when_done = nb::borrow(action);
    shared.concerning = nb::borrow(concerning);
    return true;
}

}  // namespace runtime
