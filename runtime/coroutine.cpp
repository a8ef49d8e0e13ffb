// Native coroutine type: a C++20 coroutine body behind Python's coroutine protocol (`send`,
// `throw`, `close`, `__await__`), with the states and error wording of CPython's coroutines.
#include "runtime/coroutine.h"

#include "runtime/attributes.h"
#include "runtime/errors.h"
#include "runtime/shared_types.h"

#include <frameobject.h>

namespace runtime {
namespace {

enum class State { created, suspended, running, finished };

struct CoroutineObject {
    PyObject_HEAD
    Task::handle body;  // null once the body has finished or been dropped
    State state;
    PyObject *arguments;  // tuple the body borrows its arguments from
    PyObject *name;
    PyObject *qualname;
    PyObject *code;
    PyObject *globals;
    PyObject *frame;  // made when asked for, for tools that read a coroutine's frame
    PyObject *weakrefs;
};

struct WrapperObject {  // what `__await__` returns, as CPython's coroutine_wrapper
    PyObject_HEAD
    PyObject *coroutine;
};

CoroutineObject *as_coroutine(PyObject *object) {
    return reinterpret_cast<CoroutineObject *>(object);
}

// The Python error being raised, moved into C++ so the body can unwind with it.
std::exception_ptr fetch_error() {
    return std::make_exception_ptr(nb::python_error());
}

// Destroys the body and releases what it borrowed from. The body goes first: its locals are
// destroyed while the arguments it borrows are still alive.
void drop_body(CoroutineObject *self) {
    if (self->body) std::exchange(self->body, {}).destroy();
    Py_CLEAR(self->arguments);
    Py_CLEAR(self->frame);
}

// A StopIteration escaping a coroutine would end the awaiting frame as if the coroutine had
// returned, so Python turns it into a RuntimeError caused by it; so do we.
void replace_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    try {
        raise_from_cause(PyExc_RuntimeError, "coroutine raised StopIteration");
    } catch (nb::python_error &error) {
        error.restore();
    }
}

// Sets StopIteration carrying `value`, built explicitly so that a tuple stays one value.
void set_stop_iteration(PyObject *value) {
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
}

// Runs the body until it finishes or parks on an iterator that yielded.
PySendResult run_body(CoroutineObject *self, PyObject **out) {
    self->state = State::running;
    self->body.resume();
    Task::promise_type &promise = self->body.promise();
    if (!self->body.done()) {
        self->state = State::suspended;
        *out = promise.yielded.release().ptr();
        return PYGEN_NEXT;
    }
    self->state = State::finished;
    nb::object result = std::move(promise.result);
    std::exception_ptr failure = std::move(promise.failure);
    drop_body(self);  // what the body held (clients, streams) is released as it ends
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            translate_active_exception();
        }
        replace_stop_iteration();
        return PYGEN_ERROR;
    }
    *out = result ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

bool refuse_state(CoroutineObject *self) {
    if (self->state == State::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return true;
    }
    if (self->state == State::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    return false;
}

PySendResult coroutine_send(PyObject *object, PyObject *value, PyObject **out) noexcept {
    CoroutineObject *self = as_coroutine(object);
    *out = nullptr;
    if (refuse_state(self)) return PYGEN_ERROR;
    if (self->state == State::created) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return run_body(self, out);
    }
    Task::promise_type &promise = self->body.promise();
    self->state = State::running;
    PyObject *received = nullptr;
    const PySendResult status = PyIter_Send(promise.delegate.ptr(), value, &received);
    if (status == PYGEN_NEXT) {
        self->state = State::suspended;
        *out = received;
        return PYGEN_NEXT;
    }
    promise.delegate.reset();
    if (status == PYGEN_RETURN)
        promise.sent = nb::steal(received);
    else
        promise.thrown = fetch_error();
    return run_body(self, out);
}

// Raises `exception` where the body is parked: first inside the iterator it awaits, as `await`
// forwards `throw` and `close`, then in the body itself if the iterator does not handle it.
PySendResult coroutine_throw(CoroutineObject *self, nb::handle exception, PyObject **out) {
    *out = nullptr;
    if (refuse_state(self)) return PYGEN_ERROR;
    if (self->state == State::created) {
        self->state = State::finished;
        drop_body(self);
        set_raised(exception);
        return PYGEN_ERROR;
    }
    Task::promise_type &promise = self->body.promise();
    nb::object delegate = std::move(promise.delegate);
    self->state = State::running;
    const bool closing = PyErr_GivenExceptionMatches(exception.ptr(), PyExc_GeneratorExit);
    PyObject *method = PyObject_GetAttrString(delegate.ptr(), closing ? "close" : "throw");
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            promise.thrown = fetch_error();
            return run_body(self, out);
        }
        PyErr_Clear();
    }
    nb::object forward = nb::steal(method);
    if (forward && closing) {
        nb::object closed = nb::steal(PyObject_CallNoArgs(forward.ptr()));
        if (!closed) {
            promise.thrown = fetch_error();
            return run_body(self, out);
        }
    } else if (forward) {
        PyObject *yielded = PyObject_CallOneArg(forward.ptr(), exception.ptr());
        if (yielded) {
            promise.delegate = std::move(delegate);
            self->state = State::suspended;
            *out = yielded;
            return PYGEN_NEXT;
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            nb::object stop = take_raised();
            promise.sent = stop.attr("value");
        } else {
            promise.thrown = fetch_error();
        }
        return run_body(self, out);
    }
    set_raised(exception);
    promise.thrown = fetch_error();
    return run_body(self, out);
}

PyObject *finish_send(PySendResult status, PyObject *result) {
    if (status == PYGEN_RETURN) {
        set_stop_iteration(result);
        Py_DECREF(result);
        return nullptr;
    }
    return result;  // the yielded value, or null with the error set
}

// --- Python-level methods, shared by the coroutine and its `__await__` wrapper ---

PyObject *send_method(PyObject *coroutine, PyObject *value) {
    PyObject *result;
    const PySendResult status = coroutine_send(coroutine, value, &result);
    return finish_send(status, result);
}

nb::object exception_from_throw_arguments(PyObject *args) {
    PyObject *type, *value = Py_None, *traceback = Py_None;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback))
        throw nb::python_error();
    if (traceback == Py_None)
        traceback = nullptr;
    else if (!PyTraceBack_Check(traceback))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    nb::object exception;
    if (PyExceptionClass_Check(type)) {
        PyObject *instance = value == Py_None ? PyObject_CallNoArgs(type)
                             : PyObject_IsInstance(value, type) == 1
                                 ? Py_NewRef(value)
                                 : PyObject_CallOneArg(type, value);
        if (!instance) throw nb::python_error();
        exception = nb::steal(instance);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None)
            raise(PyExc_TypeError, "instance exception may not have a separate value");
        exception = nb::borrow(type);
    } else {
        raise(PyExc_TypeError,
              "exceptions must be classes or instances deriving from BaseException, not %s",
              Py_TYPE(type)->tp_name);
    }
    if (traceback && PyException_SetTraceback(exception.ptr(), traceback) < 0)
        throw nb::python_error();
    return exception;
}

PyObject *throw_method(PyObject *coroutine, PyObject *args) {
    try {
        nb::object exception = exception_from_throw_arguments(args);
        PyObject *result;
        const PySendResult status = coroutine_throw(as_coroutine(coroutine), exception, &result);
        return finish_send(status, result);
    } catch (...) {
        translate_active_exception();
        return nullptr;
    }
}

PyObject *close_method(PyObject *coroutine, PyObject *) {
    CoroutineObject *self = as_coroutine(coroutine);
    if (self->state == State::created || self->state == State::finished) {
        self->state = State::finished;
        drop_body(self);
        Py_RETURN_NONE;
    }
    if (refuse_state(self)) return nullptr;
    try {
        nb::object exit = nb::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
        if (!exit) throw nb::python_error();
        PyObject *result;
        const PySendResult status = coroutine_throw(self, exit, &result);
        if (status == PYGEN_NEXT) {
            Py_DECREF(result);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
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
    } catch (...) {
        translate_active_exception();
        return nullptr;
    }
}

// --- the coroutine type ---

PyObject *make_wrapper(PyObject *coroutine) noexcept;

PyObject *coroutine_await(PyObject *self) noexcept {
    return make_wrapper(self);
}

PyObject *coroutine_send_method(PyObject *self, PyObject *value) noexcept {
    return send_method(self, value);
}
PyObject *coroutine_throw_method(PyObject *self, PyObject *args) noexcept {
    return throw_method(self, args);
}
PyObject *coroutine_close_method(PyObject *self, PyObject *args) noexcept {
    return close_method(self, args);
}
PyObject *coroutine_await_method(PyObject *self, PyObject *) noexcept {
    return make_wrapper(self);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send_method, METH_O, nullptr},
    {"throw", coroutine_throw_method, METH_VARARGS, nullptr},
    {"close", coroutine_close_method, METH_NOARGS, nullptr},
    {"__await__", coroutine_await_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

using attributes::get_field;
using attributes::get_none;
using attributes::set_text;

PyObject *get_running(PyObject *self, void *) noexcept {
    return PyBool_FromLong(as_coroutine(self)->state == State::running);
}
PyObject *get_suspended(PyObject *self, void *) noexcept {
    return PyBool_FromLong(as_coroutine(self)->state == State::suspended);
}
PyObject *get_await(PyObject *self, void *) noexcept {
    CoroutineObject *coroutine = as_coroutine(self);
    PyObject *delegate = coroutine->body ? coroutine->body.promise().delegate.ptr() : nullptr;
    return Py_NewRef(delegate ? delegate : Py_None);
}

// The body runs as C++, so there is no Python frame to show. A frame of the code object stands
// for it while the coroutine can still run, so that tools telling a live coroutine from a closed
// one by its frame (inspect, asyncio's task repr) see the difference; closed, it has none.
PyObject *get_frame(PyObject *object, void *) noexcept {
    CoroutineObject *self = as_coroutine(object);
    if (self->state == State::finished) Py_RETURN_NONE;
    if (!self->frame) {
        PyFrameObject *frame =
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(self->code),
                        self->globals, nullptr);
        if (!frame) return nullptr;
        self->frame = reinterpret_cast<PyObject *>(frame);
    }
    return Py_NewRef(self->frame);
}

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_field<&CoroutineObject::name>, set_text<&CoroutineObject::name>, nullptr,
     const_cast<char *>("__name__")},
    {"__qualname__", get_field<&CoroutineObject::qualname>, set_text<&CoroutineObject::qualname>,
     nullptr, const_cast<char *>("__qualname__")},
    {"cr_code", get_field<&CoroutineObject::code>, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject *coroutine_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coroutine(self)->qualname, self);
}

void coroutine_finalize(PyObject *object) noexcept {
    CoroutineObject *self = as_coroutine(object);
    nb::object pending = take_raised();
    if (self->state == State::created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                             self->qualname) < 0)
            PyErr_WriteUnraisable(object);
    } else if (self->state == State::suspended) {
        PyObject *closed = close_method(object, nullptr);
        if (closed)
            Py_DECREF(closed);
        else
            PyErr_WriteUnraisable(object);
    }
    if (pending) set_raised(pending);
}

int coroutine_traverse(PyObject *object, visitproc visit, void *arg) noexcept {
    CoroutineObject *self = as_coroutine(object);
    Py_VISIT(self->arguments);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->code);
    Py_VISIT(self->globals);
    Py_VISIT(self->frame);
    if (self->body) {
        Task::promise_type &promise = self->body.promise();
        Py_VISIT(promise.delegate.ptr());
        Py_VISIT(promise.yielded.ptr());
        Py_VISIT(promise.sent.ptr());
    }
    return 0;
}

int coroutine_clear(PyObject *object) noexcept {
    CoroutineObject *self = as_coroutine(object);
    // The collector sees the arguments; the body's own locals are opaque to it, and dropping the
    // body releases them.
    if (self->state != State::running) {
        drop_body(self);
        self->state = State::finished;
    }
    return 0;
}

void coroutine_dealloc(PyObject *object) noexcept {
    CoroutineObject *self = as_coroutine(object);
    PyObject_GC_UnTrack(object);
    if (self->weakrefs) PyObject_ClearWeakRefs(object);
    PyObject_GC_Track(object);  // the finaliser may run Python code that sees this object
    if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
    PyObject_GC_UnTrack(object);
    drop_body(self);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->code);
    Py_CLEAR(self->globals);
    PyObject_GC_Del(object);
}

PyAsyncMethods coroutine_async = {.am_await = coroutine_await, .am_send = coroutine_send};

// clang-format off: PyVarObject_HEAD_INIT brings its own comma.
PyTypeObject coroutine_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "vemo_actor_openai.native_coroutine",
    .tp_basicsize = sizeof(CoroutineObject),
    .tp_dealloc = coroutine_dealloc,
    .tp_as_async = &coroutine_async,
    .tp_repr = coroutine_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = coroutine_traverse,
    .tp_clear = coroutine_clear,
    .tp_weaklistoffset = offsetof(CoroutineObject, weakrefs),
    .tp_methods = coroutine_methods,
    .tp_getset = coroutine_getset,
    .tp_finalize = coroutine_finalize,
};
// clang-format on

// --- the `__await__` wrapper ---

WrapperObject *as_wrapper(PyObject *object) {
    return reinterpret_cast<WrapperObject *>(object);
}

PySendResult wrapper_send(PyObject *self, PyObject *value, PyObject **out) noexcept {
    return coroutine_send(as_wrapper(self)->coroutine, value, out);
}
PyObject *wrapper_next(PyObject *self) noexcept {
    PyObject *result;
    const PySendResult status = coroutine_send(as_wrapper(self)->coroutine, Py_None, &result);
    if (status == PYGEN_RETURN) {
        if (result != Py_None) set_stop_iteration(result);
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}
PyObject *wrapper_send_method(PyObject *self, PyObject *value) noexcept {
    return send_method(as_wrapper(self)->coroutine, value);
}
PyObject *wrapper_throw_method(PyObject *self, PyObject *args) noexcept {
    return throw_method(as_wrapper(self)->coroutine, args);
}
PyObject *wrapper_close_method(PyObject *self, PyObject *args) noexcept {
    return close_method(as_wrapper(self)->coroutine, args);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send_method, METH_O, nullptr},
    {"throw", wrapper_throw_method, METH_VARARGS, nullptr},
    {"close", wrapper_close_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int wrapper_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_wrapper(self)->coroutine);
    return 0;
}

void wrapper_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_wrapper(self)->coroutine);
    PyObject_GC_Del(self);
}

PyAsyncMethods wrapper_async = {.am_send = wrapper_send};

// clang-format off: PyVarObject_HEAD_INIT brings its own comma.
PyTypeObject wrapper_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name =
        "vemo_actor_openai.native_coroutine_wrapper",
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

// The iterator that `await awaitable` drives, found as CPython's `await` finds it.
nb::object awaitable_iterator(nb::handle awaitable) {
    PyObject *object = awaitable.ptr();
    auto iterable_coroutine = [](PyObject *candidate) {
        if (PyCoro_CheckExact(candidate)) return true;
        if (!PyGen_CheckExact(candidate)) return false;  // unless made by @types.coroutine
        PyObject *code = PyObject_GetAttrString(candidate, "gi_code");
        if (!code) throw nb::python_error();
        const int flags = reinterpret_cast<PyCodeObject *>(code)->co_flags;
        Py_DECREF(code);
        return (flags & CO_ITERABLE_COROUTINE) != 0;
    };
    if (iterable_coroutine(object)) return nb::borrow(object);
    unaryfunc await_slot =
        Py_TYPE(object)->tp_as_async ? Py_TYPE(object)->tp_as_async->am_await : nullptr;
    if (!await_slot)
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
              Py_TYPE(object)->tp_name);
    nb::object iterator = nb::steal(await_slot(object));
    if (!iterator) throw nb::python_error();
    if (iterable_coroutine(iterator.ptr()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iterator.ptr()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
              Py_TYPE(iterator.ptr())->tp_name);
    return iterator;
}

}  // namespace

PyTypeObject &detail::own_coroutine_type() noexcept {
    return coroutine_type;
}
PyTypeObject &detail::own_coroutine_wrapper_type() noexcept {
    return wrapper_type;
}

nb::object make_coroutine(nb::handle function, const Scope &scope, const Arguments &arguments,
                          std::size_t positional, BodyFactory create) {
    const bool keywords = arguments.var_keyword != nullptr;
    const std::size_t count = positional + (keywords ? 1 : 0);
    nb::object held = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!held) throw nb::python_error();
    for (std::size_t i = 0; i < count; ++i) {
        PyObject *value = i < positional ? arguments.values[i] : arguments.var_keyword;
        PyTuple_SET_ITEM(held.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(value));
    }
    PyObject *const *items = &PyTuple_GET_ITEM(held.ptr(), 0);
    Task task = create(scope, Arguments{items, keywords ? items[positional] : nullptr});

    PyTypeObject *type = shared_type(SharedType::coroutine);
    if (!type) throw nb::python_error();
    CoroutineObject *self = PyObject_GC_New(CoroutineObject, type);
    if (!self) throw nb::python_error();
    self->body = task.release();
    self->state = State::created;
    self->arguments = held.release().ptr();
    self->name = function_name(function).release().ptr();
    self->qualname = function_qualname(function).release().ptr();
    self->code = function_code(function).release().ptr();
    self->globals = function_globals(function).release().ptr();
    self->frame = nullptr;
    self->weakrefs = nullptr;
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject *>(self));
}

bool Await::await_ready() {
    if (!iterator_) {
        try {
            iterator_ = awaitable_iterator(awaitable_);
        } catch (const nb::python_error &) {
            failure_ = std::current_exception();
            return true;
        }
    }
    PyObject *result = nullptr;
    const PySendResult status = PyIter_Send(iterator_.ptr(), Py_None, &result);
    if (status == PYGEN_ERROR) {
        failure_ = fetch_error();
        return true;
    }
    value_ = nb::steal(result);
    return status == PYGEN_RETURN;
}

void Await::await_suspend(Task::handle body) noexcept {
    parked_in_ = &body.promise();
    parked_in_->delegate = std::move(iterator_);
    parked_in_->yielded = std::move(value_);
}

nb::object Await::await_resume() {
    if (parked_in_) {
        if (parked_in_->thrown) std::rethrow_exception(std::exchange(parked_in_->thrown, nullptr));
        return std::move(parked_in_->sent);
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::move(value_);
}

AsyncIterator::AsyncIterator(nb::handle iterable) {
    PyAsyncMethods *slots = Py_TYPE(iterable.ptr())->tp_as_async;
    if (!slots || !slots->am_aiter)
        raise(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
              Py_TYPE(iterable.ptr())->tp_name);
    iterator_ = nb::steal(slots->am_aiter(iterable.ptr()));
    if (!iterator_) throw nb::python_error();
}

AsyncIterator::Next AsyncIterator::next() {
    PyAsyncMethods *slots = Py_TYPE(iterator_.ptr())->tp_as_async;
    if (!slots || !slots->am_anext)
        raise(PyExc_TypeError,
              "'async for' received an object from __aiter__ that does not implement __anext__: "
              "%.100s",
              Py_TYPE(iterator_.ptr())->tp_name);
    nb::object awaitable = nb::steal(slots->am_anext(iterator_.ptr()));
    if (!awaitable) throw nb::python_error();
    try {
        return Next(Await::through(awaitable_iterator(awaitable)));
    } catch (nb::python_error &error) {
        error.restore();
        raise_from_cause(PyExc_TypeError,
                         "'async for' received an invalid object from __anext__: %.100s",
                         Py_TYPE(awaitable.ptr())->tp_name);
    }
}

std::optional<nb::object> AsyncIterator::Next::await_resume() {
    try {
        return await_.await_resume();
    } catch (const nb::python_error &error) {
        if (error.matches(PyExc_StopAsyncIteration)) return std::nullopt;
        throw;
    }
}

}  // namespace runtime
