// Native coroutine type: a C++20 coroutine body behind Python's coroutine protocol.
//
// A body is written as `Task body(Scope scope, nb::object ...)` and awaits Python awaitables with
// `co_await`; the Python objects it keeps across an await that may lead back to its coroutine are
// declared `Held`, so the collector sees them. Calling the operation only creates the (suspended)
// body; the Python coroutine object that wraps it runs it when it is sent to, as an event loop
// does.
#pragma once

#include "runtime/function.h"

#include <nanobind/nanobind.h>

#include <concepts>
#include <coroutine>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

namespace nb = nanobind;

class Await;
class AsyncNext;
class Finally;

namespace detail {
// A link in the ring of references a body holds: the ring runs through its promise's own link.
struct HeldLink {
    HeldLink *previous = this;
    HeldLink *next = this;
    const nb::handle *object = nullptr;  // null in the promise's own link
};
}  // namespace detail

// What an await gave the body: a value, or the Python exception raised there. Errors cross an
// await as the exception object itself, never as a C++ exception held in between: nanobind's
// error type takes the interpreter lock to copy or release what it holds, and in a
// subinterpreter that lock call binds to the main interpreter and never returns.
struct Outcome {
    nb::object value;
    nb::object error;
};

// The awaiters a body may `co_await`: those that park the body on an iterator the driver steps.
// Any other awaiter would suspend the body with nothing for the driver to resume.
template <typename Awaiter>
concept RuntimeAwaiter = std::same_as<std::remove_cvref_t<Awaiter>, Await> ||
    std::same_as<std::remove_cvref_t<Awaiter>, AsyncNext> ||
    std::same_as<std::remove_cvref_t<Awaiter>, Finally>;

class Task {
public:
    struct promise_type {
        // How the body ended: its result, or the exception it raised.
        nb::object result;
        nb::object failure;
        // While the body is parked in an await: the iterator it waits on and what that yielded.
        nb::object delegate;
        nb::object yielded;
        // What the driver resumes a parked await with.
        Outcome resumed;
        // The references the body keeps as `Held`, which the coroutine shows to the collector.
        detail::HeldLink held;
        // The body that was running when this one was resumed; it runs again when this one parks.
        promise_type *outer = nullptr;

        // The body starts, or goes on after an await, and its new `Held` references are its own;
        // it parks or ends, and they are the outer body's again. Each module links its own copy
        // of the runtime, so this is done by the body's own code, not by whichever copy's driver
        // resumes it.
        void enter() noexcept;
        void leave() noexcept;

        struct Start : std::suspend_always {
            promise_type *body;
            void await_resume() const noexcept { body->enter(); }
        };

        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        Start initial_suspend() noexcept { return {{}, this}; }
        std::suspend_always final_suspend() noexcept {
            leave();
            return {};
        }
        void return_value(nb::object value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept;

        // `co_await` on a Python object awaits it as Python's `await` does. An object the body
        // hands over (a call's result, moved) is the await's alone, and so dropped once its
        // iterator is taken, as Python's await keeps only the iterator: the body's temporaries
        // live across the suspension, where the collector cannot see them.
        Await await_transform(nb::handle awaitable);
        Await await_transform(nb::object &&awaitable);
        template <RuntimeAwaiter Awaiter>
        Awaiter &&await_transform(Awaiter &&awaiter) noexcept {
            return std::forward<Awaiter>(awaiter);
        }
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

namespace detail {
// The body running on this thread, whose references new `Held` ones join; null outside bodies.
Task::promise_type *running_body() noexcept;
}  // namespace detail

// A Python reference that a body keeps across its awaits, such as a client or a stream that may
// refer back to the coroutine. The body's locals are C++ and the collector cannot see them; a
// `Held` one is shown to it through the coroutine while the body lives, so that a cycle through
// it is found and broken. Only a body's locals (or members of them) are `Held`.
template <typename T = nb::object>
class Held : public T {
public:
    Held() { join(); }
    template <typename Value>
    requires(!std::same_as<std::remove_cvref_t<Value>, Held> && std::constructible_from<T, Value>)
        Held(Value &&value)
        : T(std::forward<Value>(value)) {
        join();
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    using T::operator=;
    ~Held() {
        link_.previous->next = link_.next;
        link_.next->previous = link_.previous;
    }

private:
    void join() noexcept {
        link_.object = this;
        Task::promise_type *body = detail::running_body();
        if (!body) return;
        link_.previous = &body->held;
        link_.next = body->held.next;
        body->held.next->previous = &link_;
        body->held.next = &link_;
    }
    detail::HeldLink link_;
};
// `Held name = expression;` holds whatever the expression gives as an object.
template <typename Value>
Held(Value &&) -> Held<nb::object>;

// Awaiting one Python awaitable. Its `__await__` iterator is stepped at once; the body is
// parked, and control handed to the event loop, only when the iterator really yields.
class Await {
public:
    explicit Await(nb::object awaitable) : awaitable_(std::move(awaitable)) {}
    // Awaiting through an iterator that was already taken from the awaitable.
    static Await through(nb::object iterator) {
        Await await(iterator);
        await.iterator_ = std::move(iterator);
        return await;
    }

    bool await_ready() noexcept;
    void await_suspend(Task::handle body) noexcept;
    nb::object await_resume();

    // What the await gave, before any error is raised from it. The body runs again from here.
    Outcome outcome() noexcept;

private:
    nb::object awaitable_;
    nb::object iterator_;
    Outcome outcome_;
    Task::promise_type *parked_in_ = nullptr;
};

inline Await Task::promise_type::await_transform(nb::handle awaitable) {
    return Await(nb::borrow(awaitable));
}

inline Await Task::promise_type::await_transform(nb::object &&awaitable) {
    return Await(std::move(awaitable));
}

// One step of `async for`: gives the next item, or nothing at StopAsyncIteration.
class AsyncNext {
public:
    explicit AsyncNext(Await await) : await_(std::move(await)) {}
    bool await_ready() noexcept { return await_.await_ready(); }
    void await_suspend(Task::handle body) noexcept { await_.await_suspend(body); }
    std::optional<nb::object> await_resume();

private:
    Await await_;
};

// `async for`: `while (auto item = co_await items.next())` ends on StopAsyncIteration.
class AsyncIterator {
public:
    explicit AsyncIterator(nb::handle iterable);
    AsyncNext next();

private:
    Held<> iterator_;
};

// The iterator that `await awaitable` drives, found as CPython's `await` finds it, with its
// TypeErrors for what cannot be awaited.
nb::object awaitable_iterator(nb::handle awaitable);

using BodyFactory = Task (*)(const Scope &, const Arguments &);

// The Python coroutine object for one call of `function`: it keeps the call's arguments, where the
// collector can see them, and creates the body with `create` when it first runs (a call only binds,
// as for an `async def`), which borrows them from it.
nb::object make_coroutine(nb::handle function, Scope &&scope, const Arguments &arguments,
                          std::size_t positional, bool takes_keywords, bool drops_keywords,
                          BodyFactory create);

// An asynchronous operation: `Task body(Scope, nb::handle parameters..., [Keywords])`. The Scope
// is taken by value; the arguments are borrowed from the coroutine object, which outlives the body.
template <auto body>
nb::object coroutine_function(const Definition &definition, nb::handle globals,
                              nb::handle qualname_prefix) {
    using traits = detail::body_traits<decltype(body)>;
    static_assert(std::is_same_v<typename traits::result, Task>);
    static_assert(traits::borrows_arguments, "a coroutine body borrows its arguments");
    constexpr std::size_t positional = traits::arity - (traits::takes_keywords ? 1 : 0);
    Invoker invoke = [](Scope scope, const Arguments &arguments,
                        nb::handle function) -> nb::object {
        BodyFactory create = [](const Scope &body_scope, const Arguments &held) -> Task {
            return detail::call_body<body>(body_scope, held,
                                           std::make_index_sequence<traits::arity>());
        };
        return make_coroutine(function, std::move(scope), arguments, positional,
                              traits::takes_keywords, traits::drops_keywords, create);
    };
    return make_function(definition, Kind::coroutine, invoke, traits::arity, traits::takes_keywords,
                         globals, qualname_prefix);
}

}  // namespace runtime
