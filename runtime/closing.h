// Closing what an operation made, on every way out of it, as a `finally:` block would, except that
// a close that fails leaves the operation's outcome as it was.
#pragma once

#include <nanobind/nanobind.h>

#include "runtime/coroutine.h"

#include <optional>

namespace runtime {

namespace nb = nanobind;

// Runs what may be run now of the awaitable a close returned while the operation that closes is
// itself being closed (its error is a GeneratorExit, from `close()` or from the collector). The
// operation must not suspend then, or Python reports "coroutine ignored GeneratorExit", and
// nothing may resume an awaitable before what it waits on is ready: so the close can only be
// started (see `run_first_step`) or closed unrun (see `close_awaitable`). Which of them is right
// depends on what the resource needs to run on; its owner decides.
using CloseUnsuspended = void (*)(nb::handle close);

// `try: ... finally: await resource.close()` for an operation written as a C++ coroutine, which
// cannot await inside a catch handler. The error that ends the operation is kept as a Python
// object, the close is awaited after the handler, then the error is raised again:
//
//     runtime::Closing closing(resource, close_unsuspended);
//     nb::object result;
//     try {
//         result = ...;
//     } catch (...) {
//         closing.fail();
//     }
//     co_await closing.finish();
//     co_return closing.result(std::move(result));
//
// The close is the operation's housekeeping, not its outcome: when it fails (an Exception), the
// operation still returns its value or raises its own error, and the close's error is reported
// as CPython reports an error that no caller can catch, naming the resource (`sys.unraisablehook`,
// "Exception ignored in: <resource>"). What stops the program rather than the close (a
// cancellation, KeyboardInterrupt, any other BaseException) goes on as from a `finally:` block: it
// takes the place of the operation's outcome, and the operation's error becomes its
// `__context__`.
class Closing {
public:
    Closing(nb::handle resource, CloseUnsuspended close_unsuspended)
        : close_unsuspended_(close_unsuspended), resource_(nb::borrow(resource)) {}

    // In a catch-all handler: the exception being handled ends the operation.
    void fail() noexcept;

    // The resource is closed elsewhere (see `WorkerCall::when_done`): the close leaves it.
    void leave() noexcept { resource_ = nb::none(); }

    // Whether an error ends the operation so far.
    bool failed() const noexcept { return ending_.is_valid(); }

    // Starts the close and gives what is left of it to await (see `Finally`).
    Finally finish();

    // After the close: `value`, or the error that ended the operation, raised again.
    nb::object result(nb::object value);

private:
    friend class Finally;

    // In a catch-all handler around the close: the exception being handled is the close's.
    void close_failed() noexcept;

    // Starts the close and gives what is left to await of it: nothing when the resource has no
    // `close`, when its result is not awaitable, or when the operation is itself being closed
    // (see `CloseUnsuspended`).
    std::optional<nb::object> start();

    CloseUnsuspended close_unsuspended_;
    // Held, as the operation's own locals are: the collector sees what it keeps for the close.
    Held<> resource_;
    Held<> ending_;
};

// `getattr(resource, "close", None)`, nothing when that is None: a lookup that fails otherwise than
// with AttributeError raises its error.
std::optional<nb::object> close_method(nb::handle resource);

// Takes the first step of `awaitable`, as `await` would, and never a second: unless it finished in
// that step, it is closed where it stopped.
void run_first_step(nb::handle awaitable);

// `awaitable.close()`, when it has a `close`: for an awaitable that will not run on.
void close_awaitable(nb::handle awaitable);

// Awaiting what is left of a close: an error of the close goes to the Closing (see there) instead
// of being raised at the await; nothing to await is ready at once.
class Finally {
public:
    Finally(Closing &closing, std::optional<nb::object> close) : closing_(closing) {
        if (close) await_.emplace(*close);
    }
    bool await_ready() noexcept { return !await_ || await_->await_ready(); }
    void await_suspend(Task::handle body) noexcept { await_->await_suspend(body); }
    void await_resume() noexcept;

private:
    Closing &closing_;
    std::optional<Await> await_;
};

}  // namespace runtime
