// Closing what an operation made, on every way out of it, as a `finally:` block would.
#pragma once

#include <nanobind/nanobind.h>

#include "runtime/coroutine.h"

#include <optional>

namespace runtime {

namespace nb = nanobind;

// `try: ... finally: await resource.close()` for an operation written as a C++ coroutine, which
// cannot await inside a catch handler. The error that ends the operation is kept as a Python
// object, the close is awaited after the handler, then the error is raised again:
//
//     runtime::Closing closing(client);
//     nb::object result;
//     try {
//         result = ...;
//     } catch (...) {
//         closing.fail();
//     }
//     co_await closing.finish();
//     co_return closing.result(std::move(result));
//
// An error of the close itself takes the place of the operation's error, which becomes its
// `__context__`, as in a `finally:` block.
class Closing {
public:
    explicit Closing(nb::handle resource) : resource_(nb::borrow(resource)) {}

    // In a catch-all handler: the exception being handled ends the operation.
    void fail() noexcept;

    // The resource is closed elsewhere (see `WorkerCall::close_when_done`): the close leaves it.
    void leave() noexcept { resource_ = nb::none(); }

    // Whether an error ends the operation so far.
    bool failed() const noexcept { return ending_.is_valid(); }

    // Starts the close and gives what is left of it to await (see `Finally`).
    Finally finish();

    // After the close: `value`, or the error that ended the operation, raised again.
    nb::object result(nb::object value);

private:
    // Starts the close and gives what is left to await of it: nothing when the resource has no
    // `close`, when its result is not awaitable, or when the operation is itself being closed
    // (see `start_close` in closing.cpp).
    std::optional<nb::object> start();

    // Held, as the operation's own locals are: the collector sees what it keeps for the close.
    Held<> resource_;
    Held<> ending_;
};

// Awaiting what is left of a close: an error of the close is kept by the Closing, as in a
// `finally:` block, instead of being raised at the await; nothing to await is ready at once.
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
