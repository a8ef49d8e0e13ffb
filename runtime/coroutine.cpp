// Native coroutine type: a C++20 coroutine body behind Python's coroutine protocol (`send`,
// `throw`, `close`, `__await__`), with the states and error wording of CPython's coroutines.
#include "runtime/coroutine.h"

#include "runtime/attributes.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/recursion.h"
#include "runtime/shared_types.h"
#include "runtime/version_texts.h"

#include <frameobject.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <optional>

namespace runtime {
namespace {

// CPython's own wording, the same on every version (runtime/version_texts.h has the rest).
constexpr const char *already_executing = "coroutine already executing";
constexpr const char *already_awaited = "cannot reuse already awaited coroutine";
constexpr const char *sent_before_start = "can't send non-None value to a just-started coroutine";
constexpr const char *ignored_exit = "coroutine ignored GeneratorExit";
constexpr const char *raised_stop_iteration = "coroutine raised StopIteration";
constexpr const char *resuming = " while resuming a coroutine";
constexpr const char *never_awaited = "coroutine '%U' was never awaited";
constexpr const char *not_a_traceback = "throw() third argument must be a traceback object";
constexpr const char *instance_with_value = "instance exception may not have a separate value";
constexpr const char *not_an_exception =
    "exceptions must be classes or instances deriving from BaseException, not %s";
constexpr const char *made_no_exception =
    "calling %R should have returned an instance of BaseException, not %s";
constexpr const char *no_aiter = "'async for' requires an object with __aiter__ method, got %.100s";
constexpr const char *no_anext =
    "'async for' received an object from __aiter__ that does not implement __anext__: %.100s";
constexpr const char *anext_not_awaitable =
    "'async for' received an invalid object from __anext__: %.100s";

enum class State { created, suspended, running, finished };

// The call's arguments follow the object, as an `async def` frame's locals follow the coroutine
// that holds it: the size is their count.
struct CoroutineObject {
    PyObject_VAR_HEAD
        // Changed only by the one transition into running and the one out of it (class Running).
        std::atomic<State>
            state;
    // Made when the coroutine first runs, as a call of an `async def` only binds its arguments;
    // null until then, and once the body has finished or been dropped.
    Task::handle body;
    BodyFactory create;
    std::optional<Scope> scope;  // what the body is made with, until it is made
    bool keywords;               // the last argument is the dict of the `**` parameter
    bool drops_keywords;         // ... which is let go when the body is made
    PyObject *name;
    PyObject *qualname;
    PyObject *code;
    PyObject *globals;
    PyObject *origin;  // `cr_origin`; null while origin tracking was off when it was made
    // Made when first asked for, for tools that read a coroutine's frame; kept to the end, unless
    // made before dropped options were let go (see `drop_keywords`).
    std::atomic<PyObject *> frame;
    PyObject *weakrefs;
};

struct WrapperObject {  // what `__await__` returns, as CPython's coroutine_wrapper
    PyObject_HEAD
    PyObject *coroutine;
};

CoroutineObject *as_coroutine(PyObject *object) noexcept {
    return reinterpret_cast<CoroutineObject *>(object);
}
// The arguments the body borrows; each is null once the body is released.
PyObject **arguments_of(CoroutineObject *self) noexcept {
    return reinterpret_cast<PyObject **>(self + 1);
}
CoroutineObject *awaited_coroutine(PyObject *wrapper) noexcept {
    return as_coroutine(reinterpret_cast<WrapperObject *>(wrapper)->coroutine);
}

// The C++ exception being handled, as the Python exception object it stands for. Every catch in
// this file ends here or in translate_active_exception, so no caught error is dropped while it
// still holds its Python exception.
nb::object error_of_active_exception() noexcept {
    translate_active_exception();
    return take_raised();
}

// The Python error being raised; a SystemError when a C-API call failed without setting one.
nb::object pending_error() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return take_raised();
}

nb::object value_or_raise(Outcome outcome) {
    if (outcome.error) raise_again(outcome.error);
    return std::move(outcome.value);
}

// A StopIteration escaping a coroutine would end the awaiting frame as if the coroutine had
// returned, so Python turns it into a RuntimeError caused by it; so do we.
void replace_stop_iteration() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    try {
        raise_from_cause(PyExc_RuntimeError, raised_stop_iteration);
    } catch (...) {
        translate_active_exception();
    }
}

// What a delegate that stopped with an error gives the await: the value of a StopIteration, read
// from the exception object itself as CPython reads it (a subclass may override the `value`
// attribute, and what that runs must not decide how the await ends), or the error itself.
Outcome delegate_stopped() noexcept {
    nb::object error = pending_error();
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) return {{}, error};
    PyObject *value = reinterpret_cast<PyStopIterationObject *>(error.ptr())->value;
    return {nb::borrow(value ? value : Py_None), {}};
}

// `getattr(object, name)` that gives nothing for a missing attribute, as CPython looks up a
// delegate's `throw` and `close`; other errors propagate.
nb::object optional_attribute(nb::handle object, nb::handle name) {
    PyObject *found = PyObject_GetAttr(object.ptr(), name.ptr());
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return {};
    }
    return check(found);
}

// A close that failed, of the coroutine being finalised or of the iterator it waits on, reported
// as CPython reports its own.
void report_failed_close(PyObject *object) noexcept {
    python::write_unraisable(object, texts::close_failed);
}

// Closes the iterator a closing body waits on, as CPython's gen_close_iter does: an iterator
// without `close` needs none, and one whose `close` cannot even be looked up is reported and
// left alone. A failing `close` raises its error, which then replaces GeneratorExit.
void close_iterator(nb::handle iterator) {
    nb::object close;
    try {
        close = optional_attribute(iterator, interned_str<"close">());
    } catch (...) {
        translate_active_exception();
        report_failed_close(iterator.ptr());
    }
    if (close) check(PyObject_CallNoArgs(close.ptr()));
}

// The exception `throw(type, value)` stands for, made as CPython's PyErr_NormalizeException
// makes it: a value that is an instance of the class (by the class's own subclass check) is used
// as it is; otherwise the class is called with the value (none: no arguments; a tuple: its items).
nb::object instantiate(nb::handle type, nb::handle value) {
    if (PyExceptionInstance_Check(value.ptr()) &&
        check(PyObject_IsSubclass(PyExceptionInstance_Class(value.ptr()), type.ptr())))
        return nb::borrow(value);
    nb::object made = value.is_none() ? check(PyObject_CallNoArgs(type.ptr()))
                      : PyTuple_Check(value.ptr())
                          ? check(PyObject_Call(type.ptr(), value.ptr(), nullptr))
                          : check(PyObject_CallOneArg(type.ptr(), value.ptr()));
    if (!PyExceptionInstance_Check(made.ptr()))
        raise(PyExc_TypeError, made_no_exception, type.ptr(), Py_TYPE(made.ptr())->tp_name);
    return made;
}

// What one entry into the coroutine brings, as CPython's gen_send_ex2 and _gen_throw take it.
struct Entry {
    enum class Kind { send, throw_in, close, drop };
    Kind kind;
    PyObject *value = Py_None;  // sent
    // The arguments of `throw` as given; the second and third are null when not given.
    PyObject *type = nullptr;
    PyObject *detail = nullptr;
    PyObject *traceback = nullptr;

    // The exception `throw` raises where it lands, made as CPython's _gen_throw makes it there.
    // Arguments that name no exception raise at the call and leave the coroutine as it was; when
    // making the exception fails (its class's constructor or subclass check raising), that error
    // is what is thrown in instead.
    nb::object exception() const {
        PyObject *given_value = detail ? detail : Py_None;
        if (traceback && traceback != Py_None && !PyTraceBack_Check(traceback))
            raise(PyExc_TypeError, not_a_traceback);
        nb::object made;
        if (PyExceptionClass_Check(type)) {
            try {
                made = instantiate(type, given_value);
            } catch (...) {
                return error_of_active_exception();
            }
        } else if (PyExceptionInstance_Check(type)) {
            if (given_value != Py_None) raise(PyExc_TypeError, instance_with_value);
            made = nb::borrow(type);
        } else {
            raise(PyExc_TypeError, not_an_exception, Py_TYPE(type)->tp_name);
        }
        if (traceback && traceback != Py_None)
            check(PyException_SetTraceback(made.ptr(), traceback));
        return made;
    }

    // Calls a delegate's `throw` with the arguments exactly as given, as CPython forwards them.
    nb::object forward_to(nb::handle method) const {
        PyObject *arguments[] = {type, detail, traceback};
        const std::size_t count = !detail ? 1 : !traceback ? 2 : 3;
        return check(PyObject_Vectorcall(method.ptr(), arguments, count, nullptr));
    }
};

// Releases what the body borrowed from, after the body: its locals are destroyed while the
// arguments they borrow are still alive.
void release_body(CoroutineObject *self) noexcept {
    if (self->body) std::exchange(self->body, {}).destroy();
    self->scope.reset();
    // The arguments are taken out under the object's lock, so that a reader of them (`cr_frame`)
    // on another thread never takes a reference to one being released, and released after it,
    // as the release may run a finaliser. A few at a time, in one lock, which on free-threaded
    // builds is taken on every coroutine's end.
    constexpr Py_ssize_t block = 8;
    const Py_ssize_t count = Py_SIZE(self);
    for (Py_ssize_t first = 0; first < count; first += block) {
        std::array<PyObject *, block> taken{};
        const Py_ssize_t end = std::min(count, first + block);
        {
            attributes::FieldLock lock(reinterpret_cast<PyObject *>(self));
            for (Py_ssize_t i = first; i < end; ++i)
                taken[static_cast<std::size_t>(i - first)] =
                    std::exchange(arguments_of(self)[i], nullptr);
        }
        for (PyObject *argument : taken) Py_XDECREF(argument);
    }
}

// Lets the options of an operation that ignores them go, as `del kwargs` at the start of an
// `async def` does. A frame made for `cr_frame` before this shows them and cannot be told to
// forget one local on every version (from 3.13 on `f_locals` refuses to delete), so it is let go
// too and the next `cr_frame` makes one without them; each is taken out under the object's lock,
// which its readers hold while they take a reference to it.
void drop_keywords(CoroutineObject *self) noexcept {
    PyObject *keywords;
    PyObject *frame;
    {
        attributes::FieldLock lock(reinterpret_cast<PyObject *>(self));
        keywords = std::exchange(arguments_of(self)[Py_SIZE(self) - 1], nullptr);
        frame = self->frame.exchange(nullptr, std::memory_order_acq_rel);
    }
    Py_XDECREF(frame);
    Py_XDECREF(keywords);
}

// Takes what was stored into the `f_locals` of a frame made for `cr_frame` before the first entry
// as the arguments, as an `async def` whose frame's locals were written to starts with them.
// Releases whose frame locals are a snapshot discard its one call.
[[maybe_unused]] bool take_frame_locals(CoroutineObject *self) noexcept {
    PyObject *frame = self->frame.load(std::memory_order_acquire);
    if (!frame) return true;
    nb::object names = nb::steal(PyCode_GetVarnames(reinterpret_cast<PyCodeObject *>(self->code)));
    nb::object locals = nb::steal(PyFrame_GetLocals(reinterpret_cast<PyFrameObject *>(frame)));
    if (!names || !locals) return false;
    for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) {
        PyObject *value = PyObject_GetItem(locals.ptr(), PyTuple_GET_ITEM(names.ptr(), i));
        if (!value) return false;
        attributes::FieldLock lock(reinterpret_cast<PyObject *>(self));
        Py_XSETREF(arguments_of(self)[i], value);
    }
    return true;
}

// Makes the body, at the first entry that runs it; false with the error raised when it cannot be
// made.
bool make_body(CoroutineObject *self) noexcept {
    if constexpr (python::frame_locals_write_through)
        if (!take_frame_locals(self)) return false;
    PyObject **items = arguments_of(self);
    PyObject *keywords = nullptr;
    if (self->keywords && !self->drops_keywords) {
        // The call left the dict to be made here when no keyword went there.
        PyObject *&slot = items[Py_SIZE(self) - 1];
        if (!slot) {
            PyObject *made = PyDict_New();
            if (!made) return false;
            attributes::FieldLock lock(reinterpret_cast<PyObject *>(self));
            slot = made;
        }
        keywords = slot;
    }
    const Arguments borrowed{items, keywords};
    try {
        self->body = self->create(*self->scope, borrowed).release();
    } catch (...) {
        translate_active_exception();
        return false;
    }
    self->scope.reset();
    if (self->drops_keywords) drop_keywords(self);
    return true;
}

// Moves `state` from `seen` to `to`, as a compare-exchange does. With the GIL no other thread runs
// between the caller's read of `seen` and this write, and a plain store spares a locked
// instruction on every entry.
bool move_state(std::atomic<State> &state, State &seen, State to) noexcept {
    if constexpr (python::free_threaded)
        return state.compare_exchange_weak(seen, to, std::memory_order_acquire,
                                           std::memory_order_acquire);
    state.store(to, std::memory_order_relaxed);
    return true;
}

// The one transition into running and the one out of it, as in CPython's gen_send_ex2. Claiming
// moves the coroutine from created or suspended to running with one compare-exchange, so of two
// threads entering at once exactly one runs it and the other is refused. However the entry ends
// (a value yielded, the body finished, an error, a C++ exception anywhere in between), leaving
// moves it on: suspended if the body is parked, back to where it was if the body never ran, and
// finished otherwise, marked before the body is destroyed, so that what its locals' destructors
// run finds the coroutine finished rather than suspended without a body.
class Running {
public:
    Running(CoroutineObject *self, State from) noexcept : self_(self), from_(from) {}
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running() {
        if (!ended_ && !(self_->body && self_->body.done())) {
            self_->state.store(resumed_ ? State::suspended : from_, std::memory_order_release);
            return;
        }
        self_->state.store(State::finished, std::memory_order_release);
        // The body's locals' destructors may run code that changes the error being raised; the
        // arguments alone are only released, and deallocation keeps the error as it is.
        nb::object pending = self_->body ? take_raised() : nb::object();
        release_body(self_);
        if (pending) set_raised(pending);
    }

    // Claims `self` for one entry from the state it is in (left in `seen`); refused while it is
    // running or finished, and when a value is sent into it before it started, as CPython
    // refuses that first.
    static bool claim(CoroutineObject *self, const Entry &entry, State &seen) noexcept {
        seen = self->state.load(std::memory_order_acquire);
        while (seen == State::created || seen == State::suspended) {
            if (seen == State::created && entry.kind == Entry::Kind::send && entry.value != Py_None)
                return false;
            if (move_state(self->state, seen, State::running)) {
                // A reader of the parked body (`cr_await`) that saw it suspended is let finish
                // before this entry releases what the body waits on or destroys the body. A
                // coroutine that never started has no body to read, and its entry no lock to
                // take (on free-threaded builds a lock on every call that starts or closes one).
                if (seen == State::suspended)
                    attributes::FieldLock readers_done(reinterpret_cast<PyObject *>(self));
                return true;
            }
        }
        return false;
    }

    // Ends the body without running it any further.
    void end() noexcept { ended_ = true; }

    // Resumes the body with `how` and runs it until it finishes or parks on an iterator that
    // yielded.
    PySendResult resume(Outcome how, PyObject **out) noexcept {
        Task::promise_type &promise = self_->body.promise();
        promise.delegate.reset();
        promise.resumed = std::move(how);
        resumed_ = true;
        self_->body.resume();
        if (!self_->body.done()) {
            *out = promise.yielded.release().ptr();
            return PYGEN_NEXT;
        }
        nb::object result = std::move(promise.result);
        if (nb::object failure = std::move(promise.failure)) {
            set_raised(failure);
            replace_stop_iteration();
            return PYGEN_ERROR;
        }
        *out = result ? result.release().ptr() : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }

private:
    CoroutineObject *self_;
    State from_;
    bool resumed_ = false;
    bool ended_ = false;
};

// An entry that cannot claim the coroutine: it is running, finished, or was sent a value before
// it started. A throw makes its exception first (that may fail on its own), as CPython raises it
// before it finds that the coroutine cannot run.
PySendResult refuse(const Entry &entry, State state, PyObject **out) {
    if (entry.kind == Entry::Kind::drop) {
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (entry.kind == Entry::Kind::throw_in) entry.exception();
    if (state == State::running) {
        PyErr_SetString(PyExc_ValueError, already_executing);
    } else if (state == State::created) {
        PyErr_SetString(PyExc_TypeError, sent_before_start);
    } else if (entry.kind == Entry::Kind::close) {  // closing a finished coroutine does nothing
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    } else {
        PyErr_SetString(PyExc_RuntimeError, already_awaited);
    }
    return PYGEN_ERROR;
}

// A throw into a coroutine parked on `delegate`, as `await` forwards it: GeneratorExit closes the
// delegate and lands in the body; any other exception goes, as given, to the delegate's `throw`,
// and only a delegate without one leaves it to the body. Gives nothing when it lands in the body.
std::optional<PySendResult> throw_into_delegate(Running &running, nb::handle delegate,
                                                const Entry &entry, PyObject **out) {
    if (PyErr_GivenExceptionMatches(entry.type, PyExc_GeneratorExit)) {
        try {
            close_iterator(delegate);
        } catch (...) {
            return running.resume({{}, error_of_active_exception()}, out);
        }
        return std::nullopt;
    }
    // A `throw` that cannot be looked up fails the call and leaves the coroutine where it was.
    nb::object method = optional_attribute(delegate, interned_str<"throw">());
    if (!method) return std::nullopt;
    nb::object yielded;
    try {
        yielded = entry.forward_to(method);
    } catch (...) {
        translate_active_exception();
        return running.resume(delegate_stopped(), out);
    }
    *out = yielded.release().ptr();
    return PYGEN_NEXT;
}

PySendResult run_claimed(Running &running, CoroutineObject *self, State from, const Entry &entry,
                         PyObject **out) {
    const bool parked = from == State::suspended;
    nb::handle delegate = parked ? self->body.promise().delegate : nb::handle();
    switch (entry.kind) {
        case Entry::Kind::drop: running.end(); break;
        case Entry::Kind::send: {
            if (!parked) {
                if (!make_body(self)) {
                    running.end();
                    return PYGEN_ERROR;
                }
                return running.resume({}, out);
            }
            PyObject *received = nullptr;
            switch (PyIter_Send(delegate.ptr(), entry.value, &received)) {
                case PYGEN_NEXT: *out = received; return PYGEN_NEXT;
                case PYGEN_RETURN: return running.resume({nb::steal(received), {}}, out);
                default: return running.resume(delegate_stopped(), out);
            }
        }
        case Entry::Kind::close: {
            if (!parked) {
                running.end();
                break;
            }
            Outcome closing;
            try {
                close_iterator(delegate);
                closing.error = check(PyObject_CallNoArgs(PyExc_GeneratorExit));
            } catch (...) {
                closing.error = error_of_active_exception();
            }
            return running.resume(std::move(closing), out);
        }
        case Entry::Kind::throw_in: {
            if (parked)
                if (std::optional<PySendResult> done =
                        throw_into_delegate(running, delegate, entry, out))
                    return *done;
            nb::object exception = entry.exception();
            if (parked) return running.resume({{}, exception}, out);
            // The body never ran: the exception ends it before its first line.
            running.end();
            set_raised(exception);
            if constexpr (python::throw_before_start_enters_frame) replace_stop_iteration();
            return PYGEN_ERROR;
        }
    }
    *out = Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Every entry into the coroutine (send, throw, close, iteration of its `__await__` wrapper, the
// event loop's am_send, finalisation and the collector) goes through here.
PySendResult send_ex(CoroutineObject *self, const Entry &entry, PyObject **out) noexcept {
    *out = nullptr;
    try {
        State from;
        if (!Running::claim(self, entry, from)) return refuse(entry, from, out);
        Running running(self, from);
        // An entry runs the body, and what it awaits, one level deeper on the C stack, as a
        // frame would; one that cannot ends it unrun, as CPython ends a frame it cannot enter.
        // Dropping runs none of the body's code, and must succeed at any depth; so, from 3.12
        // on, does closing a coroutine that never started, which CPython ends without its frame.
        std::optional<RecursionLevel> level;
        bool runs = entry.kind != Entry::Kind::drop;
        if constexpr (python::closes_unstarted_without_frame)
            runs = runs && !(from == State::created && entry.kind == Entry::Kind::close);
        if (runs && !level.emplace(resuming).entered()) {
            running.end();
            return PYGEN_ERROR;
        }
        return run_claimed(running, self, from, entry, out);
    } catch (...) {
        translate_active_exception();
        return PYGEN_ERROR;
    }
}

// --- the Python-level protocol, shared by the coroutine and its `__await__` wrapper ---

// Raises StopIteration carrying `result`, a new reference it takes; made explicitly, so that a
// tuple stays one value.
PyObject *stop_with(PyObject *result) noexcept {
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject *step(CoroutineObject *self, const Entry &entry) noexcept {
    PyObject *result;
    const PySendResult status = send_ex(self, entry, &result);
    // The yielded value, or null with the error set.
    return status == PYGEN_RETURN ? stop_with(result) : result;
}

PyObject *close_method(CoroutineObject *self) noexcept {
    PyObject *result;
    const PySendResult status = send_ex(self, {.kind = Entry::Kind::close}, &result);
    if (status == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, ignored_exit);
        return nullptr;
    }
    if (status == PYGEN_RETURN) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject *make_wrapper(PyObject *coroutine) noexcept;

// The protocol of the coroutine `of(self)`, for the type whose objects are `self`.
template <CoroutineObject *(*of)(PyObject *)>
struct Protocol {
    static PyObject *send(PyObject *self, PyObject *value) noexcept {
        return step(of(self), {.kind = Entry::Kind::send, .value = value});
    }
    // `throw(type[, value[, traceback]])`.
    static PyObject *throw_(PyObject *self, PyObject *args) noexcept {
        Entry entry{.kind = Entry::Kind::throw_in};
        if (!PyArg_UnpackTuple(args, "throw", 1, 3, &entry.type, &entry.detail, &entry.traceback))
            return nullptr;
        if constexpr (python::warns_of_three_argument_throw)
            if (PyTuple_GET_SIZE(args) > 1 &&
                PyErr_WarnEx(PyExc_DeprecationWarning, texts::three_argument_throw, 1) < 0)
                return nullptr;
        return step(of(self), entry);
    }
    static PyObject *close(PyObject *self, PyObject *) noexcept { return close_method(of(self)); }
    static PySendResult am_send(PyObject *self, PyObject *value, PyObject **out) noexcept {
        return send_ex(of(self), {.kind = Entry::Kind::send, .value = value}, out);
    }

    static constexpr PyMethodDef send_entry{"send", send, METH_O, nullptr};
    static constexpr PyMethodDef throw_entry{"throw", throw_, METH_VARARGS, nullptr};
    static constexpr PyMethodDef close_entry{"close", close, METH_NOARGS, nullptr};
};

// --- the coroutine type ---

using Coroutine = Protocol<as_coroutine>;

PyObject *coroutine_await(PyObject *self) noexcept {
    return make_wrapper(self);
}
PyObject *coroutine_await_method(PyObject *self, PyObject *) noexcept {
    return make_wrapper(self);
}

PyMethodDef coroutine_methods[] = {
    Coroutine::send_entry,          Coroutine::throw_entry,
    Coroutine::close_entry,         {"__await__", coroutine_await_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

using attributes::get_field;
using attributes::set_text;

State state_of(PyObject *self) noexcept {
    return as_coroutine(self)->state.load(std::memory_order_acquire);
}

PyObject *get_running(PyObject *self, void *) noexcept {
    return PyBool_FromLong(state_of(self) == State::running);
}
PyObject *get_suspended(PyObject *self, void *) noexcept {
    return PyBool_FromLong(state_of(self) == State::suspended);
}
// Read in the object's critical section: an entry on another thread that claims the coroutine
// meanwhile waits for it before it touches the parked body (Running::claim).
PyObject *get_await(PyObject *self, void *) noexcept {
    attributes::FieldLock lock(self);
    CoroutineObject *coroutine = as_coroutine(self);
    PyObject *delegate =
        state_of(self) == State::suspended ? coroutine->body.promise().delegate.ptr() : nullptr;
    return Py_NewRef(delegate ? delegate : Py_None);
}

// `inspect.getcoroutinestate` reads this from 3.15 on.
PyObject *get_state(PyObject *self, void *) noexcept {
    switch (state_of(self)) {
        case State::created: return Py_NewRef(interned_str<"CORO_CREATED">().ptr());
        case State::running: return Py_NewRef(interned_str<"CORO_RUNNING">().ptr());
        case State::suspended: return Py_NewRef(interned_str<"CORO_SUSPENDED">().ptr());
        case State::finished: break;
    }
    return Py_NewRef(interned_str<"CORO_CLOSED">().ptr());
}

// Gives the frame's locals the call's arguments, in the order the code object names them, as an
// `async def` frame has them from its call on. A `**` dict not made yet shows as the empty dict it
// will be; dropped options (see `drop_keywords`) do not show.
bool show_arguments(PyObject *frame, CoroutineObject *self) noexcept {
    const Py_ssize_t count = Py_SIZE(self);
    nb::object arguments = nb::steal(PyTuple_New(count));
    if (!arguments) return false;
    Py_ssize_t shown = count;
    {
        attributes::FieldLock lock(reinterpret_cast<PyObject *>(self));
        // Finished, the arguments are released or being released: the body has just ended.
        const State state = state_of(reinterpret_cast<PyObject *>(self));
        if (state == State::finished) return true;
        if (self->drops_keywords && state != State::created) shown = count - 1;
        for (Py_ssize_t i = 0; i < count; ++i)
            PyTuple_SET_ITEM(arguments.ptr(), i, Py_XNewRef(arguments_of(self)[i]));
    }
    nb::object names = nb::steal(PyCode_GetVarnames(reinterpret_cast<PyCodeObject *>(self->code)));
    nb::object locals = nb::steal(PyFrame_GetLocals(reinterpret_cast<PyFrameObject *>(frame)));
    if (!names || !locals) return false;
    for (Py_ssize_t i = 0; i < shown; ++i) {
        nb::object value = nb::borrow(PyTuple_GET_ITEM(arguments.ptr(), i));
        if (!value && !(value = nb::steal(PyDict_New()))) return false;
        if (PyObject_SetItem(locals.ptr(), PyTuple_GET_ITEM(names.ptr(), i), value.ptr()) < 0)
            return false;
    }
    python::write_back_frame_locals(reinterpret_cast<PyFrameObject *>(frame));
    return true;
}

// The body runs as C++, so there is no Python frame to show. A frame of the code object stands
// for it while the coroutine can still run, so that tools telling a live coroutine from a closed
// one by its frame (inspect, asyncio's task repr) see the difference, and its locals show the
// arguments; closed, it has none. Of two threads asking at once, one frame is kept and the other
// dropped.
PyObject *get_frame(PyObject *object, void *) noexcept {
    CoroutineObject *self = as_coroutine(object);
    if (state_of(object) == State::finished) Py_RETURN_NONE;
    {
        attributes::FieldLock lock(object);
        if (PyObject *kept = self->frame.load(std::memory_order_acquire)) return Py_NewRef(kept);
    }
    PyObject *made = reinterpret_cast<PyObject *>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(self->code), self->globals, nullptr));
    if (!made) return nullptr;
    if (!show_arguments(made, self)) {
        Py_DECREF(made);
        return nullptr;
    }
    PyObject *kept = nullptr;
    {
        attributes::FieldLock lock(object);
        if (self->frame.compare_exchange_strong(kept, made, std::memory_order_acq_rel))
            return Py_NewRef(made);
        Py_INCREF(kept);
    }
    Py_DECREF(made);
    return kept;
}

auto coroutine_getset = python::attribute_table({
    {"__name__", get_field<&CoroutineObject::name>, set_text<&CoroutineObject::name>, nullptr,
     const_cast<char *>("__name__")},
    {"__qualname__", get_field<&CoroutineObject::qualname>, set_text<&CoroutineObject::qualname>,
     nullptr, const_cast<char *>("__qualname__")},
    {"cr_code", get_field<&CoroutineObject::code>, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    python::coroutine_state_attribute
        ? PyGetSetDef{"cr_state", get_state, nullptr, nullptr, nullptr}
        : PyGetSetDef{},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_field<&CoroutineObject::origin>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
});

// The `__qualname__` is read under the coroutine's lock: another thread may set it meanwhile.
PyObject *coroutine_repr(PyObject *self) noexcept {
    nb::object qualname = nb::steal(get_field<&CoroutineObject::qualname>(self, nullptr));
    return PyUnicode_FromFormat("<coroutine object %U at %p>", qualname.ptr(), self);
}

// `warnings._warn_unawaited_coroutine`, looked up as CPython looks it up: the module is imported
// if need be, but not once the interpreter is finalising. Null when it cannot be had, with an
// error set only when something other than a missing module failed.
PyObject *unawaited_warning() noexcept {
    const bool finalizing = python::is_finalizing();
    PyObject *name = PyUnicode_InternFromString("warnings");
    if (!name) return nullptr;
    PyObject *module = finalizing ? PyImport_GetModule(name) : PyImport_Import(name);
    Py_DECREF(name);
    if (!module) {
        if (finalizing || PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
        return nullptr;
    }
    PyObject *warn = PyObject_GetAttrString(module, "_warn_unawaited_coroutine");
    Py_DECREF(module);
    if (!warn && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return warn;
}

// The never-awaited warning, given as CPython gives its own: through the warnings module, which
// adds the "Coroutine created at" lines of `cr_origin` and passes the coroutine as the warning's
// source (tracemalloc then shows where it was allocated). A failure there is reported, and the
// plain warning given instead, unless the failure is the warning itself, raised by an "error"
// filter.
void warn_unawaited(PyObject *object) noexcept {
    bool warned = false;
    if (PyObject *warn = unawaited_warning()) {
        PyObject *result = PyObject_CallOneArg(warn, object);
        Py_DECREF(warn);
        warned = result || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(result);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(object);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, never_awaited,
                                    as_coroutine(object)->qualname) < 0)
        PyErr_WriteUnraisable(object);
}

void coroutine_finalize(PyObject *object) noexcept {
    nb::object pending = take_raised();
    const State state = state_of(object);
    if (state == State::created) {
        // A dying coroutine (only the finaliser's own reference holds it) warns untracked, as
        // Cython's does: a collection started by the warning code must not take it for garbage
        // and finalise it again. It is tracked again afterwards, as CPython requires of an object
        // leaving its finaliser, so that one the warning kept alive is a tracked coroutine as
        // before. One the collector finalises stays tracked: untracked, it would leave that
        // collection and keep its cycle alive until the next.
        const bool dying = Py_REFCNT(object) == 1;
        if (dying) PyObject_GC_UnTrack(object);
        warn_unawaited(object);
        if (dying) PyObject_GC_Track(object);
    } else if (state == State::suspended) {
        if (PyObject *closed = close_method(as_coroutine(object)))
            Py_DECREF(closed);
        else
            report_failed_close(object);
    }
    if (pending) set_raised(pending);
}

// Ends the body, if it can be ended, without running it: the collector breaking a cycle, or the
// coroutine going away.
void drop(CoroutineObject *self) noexcept {
    PyObject *result;
    if (send_ex(self, {.kind = Entry::Kind::drop}, &result) == PYGEN_RETURN) Py_DECREF(result);
}

int coroutine_traverse(PyObject *object, visitproc visit, void *arg) noexcept {
    const sanitizer::CollectorReads reads;
    CoroutineObject *self = as_coroutine(object);
    for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) Py_VISIT(arguments_of(self)[i]);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->code);
    Py_VISIT(self->globals);
    // `origin` is not visited: tuples of str and int cannot take part in a cycle.
    Py_VISIT(self->frame.load(std::memory_order_acquire));
    if (!self->body) return 0;
    Task::promise_type &promise = self->body.promise();
    Py_VISIT(promise.result.ptr());
    Py_VISIT(promise.failure.ptr());
    Py_VISIT(promise.delegate.ptr());
    Py_VISIT(promise.yielded.ptr());
    Py_VISIT(promise.resumed.value.ptr());
    Py_VISIT(promise.resumed.error.ptr());
    for (const detail::HeldLink *link = promise.held.next; link != &promise.held; link = link->next)
        Py_VISIT(link->object->ptr());
    return 0;
}

// Destroying the body destroys its locals, `Held` ones included, which breaks a cycle through them.
int coroutine_clear(PyObject *object) noexcept {
    drop(as_coroutine(object));
    return 0;
}

void coroutine_dealloc(PyObject *object) noexcept {
    CoroutineObject *self = as_coroutine(object);
    PyObject_GC_UnTrack(object);
    if (self->weakrefs) PyObject_ClearWeakRefs(object);
    if (state_of(object) != State::finished) {  // a finished one has nothing left to end
        PyObject_GC_Track(object);  // the finaliser may run Python code that sees this object
        if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
        PyObject_GC_UnTrack(object);
        drop(self);
    }
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->code);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->origin);
    // No other thread can reach an object being deallocated.
    Py_XDECREF(self->frame.load(std::memory_order_relaxed));
    self->scope.~optional();
    PyObject_GC_Del(object);
}

PyAsyncMethods coroutine_async = {.am_await = coroutine_await, .am_send = Coroutine::am_send};

// clang-format off: PyVarObject_HEAD_INIT brings its own comma.
PyTypeObject coroutine_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = RUNTIME_PACKAGE ".native_coroutine",
    .tp_basicsize = sizeof(CoroutineObject),
    .tp_itemsize = sizeof(PyObject *),
    .tp_dealloc = coroutine_dealloc,
    .tp_as_async = &coroutine_async,
    .tp_repr = coroutine_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = coroutine_traverse,
    .tp_clear = coroutine_clear,
    .tp_weaklistoffset = offsetof(CoroutineObject, weakrefs),
    .tp_methods = coroutine_methods,
    .tp_getset = coroutine_getset.data(),
    .tp_finalize = coroutine_finalize,
};
// clang-format on

// --- the `__await__` wrapper ---

using Wrapper = Protocol<awaited_coroutine>;

PyObject *wrapper_next(PyObject *self) noexcept {
    PyObject *result;
    const PySendResult status =
        send_ex(awaited_coroutine(self), {.kind = Entry::Kind::send}, &result);
    if (status != PYGEN_RETURN) return result;
    if (result != Py_None) return stop_with(result);
    // Iteration ends with no StopIteration set when the value is None, as CPython's does.
    Py_DECREF(result);
    return nullptr;
}

PyMethodDef wrapper_methods[] = {
    Wrapper::send_entry,
    Wrapper::throw_entry,
    Wrapper::close_entry,
    {nullptr, nullptr, 0, nullptr},
};

int wrapper_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    const sanitizer::CollectorReads reads;
    Py_VISIT(reinterpret_cast<WrapperObject *>(self)->coroutine);
    return 0;
}

void wrapper_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<WrapperObject *>(self)->coroutine);
    PyObject_GC_Del(self);
}

PyAsyncMethods wrapper_async = {.am_send = Wrapper::am_send};

// clang-format off: PyVarObject_HEAD_INIT brings its own comma.
PyTypeObject wrapper_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name =
        RUNTIME_PACKAGE ".native_coroutine_wrapper",
    .tp_basicsize = sizeof(WrapperObject),
    .tp_dealloc = wrapper_dealloc,
    .tp_as_async = &wrapper_async,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = wrapper_traverse,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = wrapper_next,
    .tp_methods = wrapper_methods,
};
// clang-format on

PyObject *make_wrapper(PyObject *coroutine) noexcept {
    PyTypeObject *type = shared_type(SharedType::coroutine_wrapper);
    if (!type) return nullptr;
    WrapperObject *wrapper = PyObject_GC_New(WrapperObject, type);
    if (!wrapper) return nullptr;
    wrapper->coroutine = Py_NewRef(coroutine);
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject *>(wrapper);
}

thread_local Task::promise_type *current_body = nullptr;

}  // namespace

nb::object awaitable_iterator(nb::handle awaitable) {
    PyObject *object = awaitable.ptr();
    auto iterable_coroutine = [](PyObject *candidate) {
        if (PyCoro_CheckExact(candidate)) return true;
        if (!PyGen_CheckExact(candidate)) return false;  // unless made by @types.coroutine
        nb::object code = check(PyObject_GetAttr(candidate, interned_str<"gi_code">().ptr()));
        return (reinterpret_cast<PyCodeObject *>(code.ptr())->co_flags & CO_ITERABLE_COROUTINE) !=
               0;
    };
    if (iterable_coroutine(object)) return nb::borrow(object);
    unaryfunc await_slot =
        Py_TYPE(object)->tp_as_async ? Py_TYPE(object)->tp_as_async->am_await : nullptr;
    if (!await_slot) raise(PyExc_TypeError, texts::not_awaitable, Py_TYPE(object)->tp_name);
    nb::object iterator = check(await_slot(object));
    if (iterable_coroutine(iterator.ptr()))
        raise(PyExc_TypeError, texts::await_gave_coroutine, object);
    if (!PyIter_Check(iterator.ptr())) {
        if constexpr (texts::names_types_in_full)
            raise(PyExc_TypeError, texts::await_gave_no_iterator, object, iterator.ptr());
        else
            raise(PyExc_TypeError, texts::await_gave_no_iterator, Py_TYPE(iterator.ptr())->tp_name);
    }
    return iterator;
}

PyTypeObject &detail::own_coroutine_type() noexcept {
    return coroutine_type;
}
PyTypeObject &detail::own_coroutine_wrapper_type() noexcept {
    return wrapper_type;
}

// Where a coroutine is made, as CPython records it while origin tracking is on: file, line and
// function of each of the `depth` innermost frames of the caller, innermost first.
nb::object creation_origin(PyThreadState *thread, int depth) {
    nb::list frames = new_list();
    nb::object frame = nb::steal(reinterpret_cast<PyObject *>(PyThreadState_GetFrame(thread)));
    for (int count = 0; frame && count < depth; ++count) {
        auto *current = reinterpret_cast<PyFrameObject *>(frame.ptr());
        nb::object code = nb::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(current)));
        auto *code_object = reinterpret_cast<PyCodeObject *>(code.ptr());
        frames.append(nb::make_tuple(nb::borrow(code_object->co_filename),
                                     PyFrame_GetLineNumber(current),
                                     nb::borrow(code_object->co_name)));
        frame = nb::steal(reinterpret_cast<PyObject *>(PyFrame_GetBack(current)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return check(PyList_AsTuple(frames.ptr()));
}

nb::object make_coroutine(nb::handle function, Scope &&scope, const Arguments &arguments,
                          std::size_t positional, bool takes_keywords, bool drops_keywords,
                          BodyFactory create) {
    PyThreadState *thread = PyThreadState_Get();
    const int depth = python::coroutine_origin_depth(thread);
    nb::object origin = depth > 0 ? creation_origin(thread, depth) : nb::object();

    const std::size_t count = positional + (takes_keywords ? 1 : 0);
    CoroutineParts parts = coroutine_parts(function);
    CoroutineObject *self =
        PyObject_GC_NewVar(CoroutineObject, parts.type, static_cast<Py_ssize_t>(count));
    if (!self) throw nb::python_error();
    for (std::size_t i = 0; i < count; ++i)
        arguments_of(self)[i] =
            Py_XNewRef(i < positional ? arguments.values[i] : arguments.var_keyword);
    new (&self->state) std::atomic<State>(State::created);
    self->body = {};
    self->create = create;
    new (&self->scope) std::optional<Scope>(std::move(scope));
    self->keywords = takes_keywords;
    self->drops_keywords = drops_keywords;
    self->name = parts.name.release().ptr();
    self->qualname = parts.qualname.release().ptr();
    self->code = parts.code.release().ptr();
    self->globals = parts.globals.release().ptr();
    self->origin = origin.release().ptr();
    new (&self->frame) std::atomic<PyObject *>(nullptr);
    self->weakrefs = nullptr;
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject *>(self));
}

void Task::promise_type::unhandled_exception() noexcept {
    failure = error_of_active_exception();
}

Task::promise_type *detail::running_body() noexcept {
    return current_body;
}
void Task::promise_type::enter() noexcept {
    outer = std::exchange(current_body, this);
}
void Task::promise_type::leave() noexcept {
    current_body = outer;
}

bool Await::await_ready() noexcept {
    try {
        if (!iterator_) iterator_ = awaitable_iterator(awaitable_);
        // The iterator keeps what it needs; a body parked here holds nothing the collector
        // cannot see.
        awaitable_.reset();
    } catch (...) {
        outcome_.error = error_of_active_exception();
        return true;
    }
    PyObject *result = nullptr;
    const PySendResult status = PyIter_Send(iterator_.ptr(), Py_None, &result);
    if (status == PYGEN_ERROR) {
        outcome_.error = pending_error();
        return true;
    }
    outcome_.value = nb::steal(result);
    return status == PYGEN_RETURN;
}

void Await::await_suspend(Task::handle body) noexcept {
    parked_in_ = &body.promise();
    parked_in_->leave();
    parked_in_->delegate = std::move(iterator_);
    parked_in_->yielded = std::move(outcome_.value);
}

Outcome Await::outcome() noexcept {
    if (!parked_in_) return std::move(outcome_);
    parked_in_->enter();
    return std::move(parked_in_->resumed);
}

nb::object Await::await_resume() {
    return value_or_raise(outcome());
}

AsyncIterator::AsyncIterator(nb::handle iterable) {
    PyAsyncMethods *slots = Py_TYPE(iterable.ptr())->tp_as_async;
    if (!slots || !slots->am_aiter)
        raise(PyExc_TypeError, no_aiter, Py_TYPE(iterable.ptr())->tp_name);
    iterator_ = check(slots->am_aiter(iterable.ptr()));
}

AsyncNext AsyncIterator::next() {
    PyAsyncMethods *slots = Py_TYPE(iterator_.ptr())->tp_as_async;
    if (!slots || !slots->am_anext)
        raise(PyExc_TypeError, no_anext, Py_TYPE(iterator_.ptr())->tp_name);
    nb::object awaitable = check(slots->am_anext(iterator_.ptr()));
    try {
        return AsyncNext(Await::through(awaitable_iterator(awaitable)));
    } catch (...) {
        translate_active_exception();
        raise_from_cause(PyExc_TypeError, anext_not_awaitable, Py_TYPE(awaitable.ptr())->tp_name);
    }
}

std::optional<nb::object> AsyncNext::await_resume() {
    Outcome got = await_.outcome();
    if (got.error && PyErr_GivenExceptionMatches(got.error.ptr(), PyExc_StopAsyncIteration))
        return std::nullopt;
    return value_or_raise(std::move(got));
}

// A body may await only what the driver can step: Python awaitables and the runtime's awaiters.
template <typename Awaiter>
concept awaitable_in_body = requires(Task::promise_type &promise, Awaiter awaiter) {
    promise.await_transform(awaiter);
};
static_assert(awaitable_in_body<nb::object> && awaitable_in_body<Await> &&
              awaitable_in_body<AsyncNext>);
static_assert(!awaitable_in_body<std::suspend_always> && !awaitable_in_body<std::suspend_never>);

}  // namespace runtime
