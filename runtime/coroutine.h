// Native coroutine type: a C++20 coroutine body behind Python's coroutine protocol.
//
// A body is written as `Task body(Scope scope, nb::object ...)` and awaits Python awaitables with
// `co_await`. Calling the operation only creates the (suspended) body; the Python coroutine
// object that wraps it runs it when it is sent to, as an event loop does.
#pragma once

#include "runtime/function.h"

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

namespace nb = nanobind;

class Await;

class Task {
public:
    struct promise_type {
        // How the body ended.
        nb::object result;
        std::exception_ptr failure;
        // While the body is parked in an await: the iterator it waits on and what that yielded.
        nb::object delegate;
        nb::object yielded;
        // How the driver resumes a parked await: with a value, or with an error raised there.
        nb::object sent;
        std::exception_ptr thrown;

        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept { failure = std::current_exception(); }

        // `co_await` on a Python object awaits it as Python's `await` does.
        Await await_transform(nb::handle awaitable);
        template <typename Awaiter>
        requires(!std::is_convertible_v<Awaiter, nb::handle>) Awaiter &&
            await_transform(Awaiter &&awaiter)
        noexcept { return std::forward<Awaiter>(awaiter); }
    };
    using handle = std::coroutine_handle<promise_type>;

    Task(Task &&other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    Task &operator=(Task &&) = delete;
    ~Task() {
        if (frame_) frame_.destroy();
    }
    handle release() noexcept { return std::exchange(frame_, {}); }

private:
    explicit Task(handle frame) noexcept : frame_(frame) {}
    handle frame_;
};

// Awaiting one Python awaitable. Its `__await__` iterator is stepped at once; the body is
// parked, and control handed to the event loop, only when the iterator really yields.
class Await {
public:
    explicit Await(nb::handle awaitable) : awaitable_(nb::borrow(awaitable)) {}
    // Awaiting through an iterator that was already taken from the awaitable.
    static Await through(nb::object iterator) {
        Await await(iterator);
        await.iterator_ = std::move(iterator);
        return await;
    }

    bool await_ready();
    void await_suspend(Task::handle body) noexcept;
    nb::object await_resume();

private:
    nb::object awaitable_;
    nb::object iterator_;
    nb::object value_;
    std::exception_ptr failure_;
    Task::promise_type *parked_in_ = nullptr;
};

inline Await Task::promise_type::await_transform(nb::handle awaitable) {
    return Await(awaitable);
}

// `async for`: `while (auto item = co_await items.next())` ends on StopAsyncIteration.
class AsyncIterator {
public:
    explicit AsyncIterator(nb::handle iterable);

    class Next {
    public:
        explicit Next(Await await) : await_(std::move(await)) {}
        bool await_ready() { return await_.await_ready(); }
        void await_suspend(Task::handle body) noexcept { await_.await_suspend(body); }
        std::optional<nb::object> await_resume();

    private:
        Await await_;
    };
    Next next();

private:
    nb::object iterator_;
};

using BodyFactory = Task (*)(const Scope &, const Arguments &);

// The Python coroutine object for one call of `function`: it keeps the call's arguments, where the
// collector can see them, and creates the body with `create`, which borrows them from it.
nb::object make_coroutine(nb::handle function, const Scope &scope, const Arguments &arguments,
                          std::size_t positional, BodyFactory create);

// An asynchronous operation: `Task body(Scope, nb::handle parameters..., [Keywords])`. The Scope
// is taken by value; the arguments are borrowed from the coroutine object, which outlives the body.
template <auto body>
nb::object coroutine_function(const Definition &definition, nb::handle globals,
                              nb::handle qualname_prefix) {
    using traits = detail::body_traits<decltype(body)>;
    static_assert(std::is_same_v<typename traits::result, Task>);
    static_assert(traits::borrows_arguments, "a coroutine body borrows its arguments");
    constexpr std::size_t positional = traits::arity - (traits::takes_keywords ? 1 : 0);
    Invoker invoke = [](const Scope &scope, const Arguments &arguments,
                        nb::handle function) -> nb::object {
        BodyFactory create = [](const Scope &body_scope, const Arguments &held) -> Task {
            return detail::call_body<body>(body_scope, held,
                                           std::make_index_sequence<traits::arity>());
        };
        return make_coroutine(function, scope, arguments, positional, create);
    };
    return make_function(definition, Kind::coroutine, invoke, traits::arity, traits::takes_keywords,
                         globals, qualname_prefix);
}

}  // namespace runtime
