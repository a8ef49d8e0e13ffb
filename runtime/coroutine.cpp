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

// Raises `error`, an exception object, as a C++ exception made in place and never copied.
[[noreturn]] void raise_error(nb::handle error) {
    set_raised(error);
    throw nb::python_error();
}

nb::object value_or_raise(Outcome outcome) {
    if (outcome.error) raise_error(outcome.error);
    return std::move(outcome.value);
}

// Destroys the body and releases what it borrowed from. The body goes first: its locals are
// destroyed while the arguments it borrows are still alive.
void drop_body(CoroutineObject *self) noexcept {
    if (self->body) std::exchange(self->body, {}).destroy();
    Py_CLEAR(self->arguments);
    Py_CLEAR(self->frame);
}

// One step of the coroutine: it is running while the step lasts and, however the step ends (a
// value yielded, the body finished, an error, a C++ exception anywhere in between), it is left
// suspended if the body is parked, as it was if the body never ran, and finished otherwise. So no
// error can leave it marked as running, which would make it impossible to resume, close or
// collect (CPython's gen_send_ex2 restores a generator's frame state the same way).
class Step {
public:
    explicit Step(CoroutineObject *self) noexcept : self_(self), before_(self->state) {
        self->state = State::running;
    }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;
    ~Step() {
        if (self_->body && !self_->body.done()) {
            self_->state = resumed_ ? State::suspended : before_;
            return;
        }
        self_->state = State::finished;
        if (!self_->body) return;
        // Only a step that broke off gets here with the body still held: release it without
        // losing the error that is on its way to the caller.
        nb::object pending = take_raised();
        drop_body(self_);
        if (pending) set_raised(pending);
    }

    void resume() noexcept {
        resumed_ = true;
        self_->body.resume();
    }

private:
    CoroutineObject *self_;
    State before_;
    bool resumed_ = false;
};

// A StopIteration escaping a coroutine would end the awaiting frame as if the coroutine had
// returned, so Python turns it into a RuntimeError caused by it; so do we.
void replace_stop_iteration() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    try {
        raise_from_cause(PyExc_RuntimeError, "coroutine raised StopIteration");
    } catch (...) {
        translate_active_exception();
    }
}

// Sets StopIteration carrying `value`, built explicitly so that a tuple stays one value.
void set_stop_iteration(PyObject *value) noexcept {
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!stop) return;  // the error of making it is the one raised
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
}

// Resumes the body with `how` and runs it until it finishes or parks on an iterator that yielded.
PySendResult run_body(Step &step, CoroutineObject *self, Outcome how, PyObject **out) noexcept {
    Task::promise_type &promise = self->body.promise();
    promise.delegate.reset();
    promise.resumed = std::move(how);
    step.resume();
    if (!self->body.done()) {
        *out = promise.yielded.release().ptr();
        return PYGEN_NEXT;
    }
    nb::object result = std::move(promise.result);
    nb::object failure = std::move(promise.failure);
    self->state = State::finished;
    drop_body(self);  // what the body held (clients, streams) is released as it ends
    if (failure) {
        set_raised(failure);
        replace_stop_iteration();
        return PYGEN_ERROR;
    }
    *out = result ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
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

bool refuse_state(CoroutineObject *self) noexcept {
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
        Step step(self);
        return run_body(step, self, {}, out);
    }
    Step step(self);
    PyObject *received = nullptr;
    switch (PyIter_Send(self->body.promise().delegate.ptr(), value, &received)) {
        case PYGEN_NEXT: *out = received; return PYGEN_NEXT;
        case PYGEN_RETURN: return run_body(step, self, {nb::steal(received), {}}, out);
        default: return run_body(step, self, {{}, pending_error()}, out);
    }
}

// Closes the iterator a closing body waits on, as CPython's gen_close_iter does: an iterator
// without `close` needs none, and one whose `close` cannot even be looked up is reported and
// left alone. A failing `close` raises its error, which then replaces GeneratorExit.
void close_iterator(nb::handle iterator) {
    PyObject *method = PyObject_GetAttr(iterator.ptr(), interned_str<"close">().ptr());
    if (!method) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(iterator.ptr());
        return;
    }
    check(PyObject_CallNoArgs(nb::steal(method).ptr()));
}

// Raises `exception` where the body is parked: first inside the iterator it awaits, as `await`
// forwards `throw` and `close`, then in the body itself if the iterator does not handle it.
PySendResult coroutine_throw(CoroutineObject *self, nb::handle exception, PyObject **out) noexcept {
    *out = nullptr;
    if (refuse_state(self)) return PYGEN_ERROR;
    if (self->state == State::created) {
        // The body never ran: the exception ends it before its first line.
        self->state = State::finished;
        drop_body(self);
        set_raised(exception);
#if PY_VERSION_HEX < 0x030C0000
        // Up to 3.11 the exception is raised inside the new frame, whose StopIteration check
        // applies; from 3.12 on it is raised before the frame's first instruction, unchanged.
        replace_stop_iteration();
#endif
        return PYGEN_ERROR;
    }
    Step step(self);
    nb::handle delegate = self->body.promise().delegate;
    if (PyErr_GivenExceptionMatches(exception.ptr(), PyExc_GeneratorExit)) {
        Outcome closing{{}, nb::borrow(exception)};
        try {
            close_iterator(delegate);
        } catch (...) {
            closing.error = error_of_active_exception();
        }
        return run_body(step, self, std::move(closing), out);
    }
    PyObject *method = PyObject_GetAttr(delegate.ptr(), interned_str<"throw">().ptr());
    if (!method) {
        // As in CPython: a `throw` that cannot be looked up fails the call and leaves the
        // coroutine where it was; one that does not exist leaves the exception to the body.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        return run_body(step, self, {{}, nb::borrow(exception)}, out);
    }
    PyObject *yielded = PyObject_CallOneArg(nb::steal(method).ptr(), exception.ptr());
    if (yielded) {
        *out = yielded;
        return PYGEN_NEXT;
    }
    return run_body(step, self, delegate_stopped(), out);
}

PyObject *finish_send(PySendResult status, PyObject *result) noexcept {
    if (status == PYGEN_RETURN) {
        set_stop_iteration(result);
        Py_DECREF(result);
        return nullptr;
    }
    return result;  // the yielded value, or null with the error set
}

// --- Python-level methods, shared by the coroutine and its `__await__` wrapper ---

PyObject *send_method(PyObject *coroutine, PyObject *value) noexcept {
    PyObject *result;
    const PySendResult status = coroutine_send(coroutine, value, &result);
    return finish_send(status, result);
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
        raise(PyExc_TypeError,
              "calling %R should have returned an instance of BaseException, not %s", type.ptr(),
              Py_TYPE(made.ptr())->tp_name);
    return made;
}

// The exception that `throw(type[, value[, traceback]])` raises in the coroutine. Arguments that
// name no exception are refused before the coroutine is touched; when making the exception fails
// (its class's constructor or subclass check raising), that error is what is thrown in instead,
// as in CPython.
nb::object exception_from_throw_arguments(PyObject *args) {
    PyObject *type, *value = Py_None, *traceback = Py_None;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback))
        throw nb::python_error();
#if PY_VERSION_HEX >= 0x030C0000
    if (PyTuple_GET_SIZE(args) > 1)
        check(PyErr_WarnEx(PyExc_DeprecationWarning,
                           "the (type, exc, tb) signature of throw() is deprecated, use the "
                           "single-arg signature instead.",
                           1));
#endif
    if (traceback == Py_None)
        traceback = nullptr;
    else if (!PyTraceBack_Check(traceback))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None)
            raise(PyExc_TypeError, "instance exception may not have a separate value");
        nb::object exception = nb::borrow(type);
        if (traceback) check(PyException_SetTraceback(exception.ptr(), traceback));
        return exception;
    }
    if (!PyExceptionClass_Check(type))
        raise(PyExc_TypeError,
              "exceptions must be classes or instances deriving from BaseException, not %s",
              Py_TYPE(type)->tp_name);
    nb::object exception;
    try {
        exception = instantiate(type, value);
    } catch (...) {
        return error_of_active_exception();
    }
    if (traceback) check(PyException_SetTraceback(exception.ptr(), traceback));
    return exception;
}

PyObject *throw_method(PyObject *coroutine, PyObject *args) noexcept {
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

PyObject *close_method(PyObject *coroutine, PyObject *) noexcept {
    CoroutineObject *self = as_coroutine(coroutine);
    if (self->state == State::created || self->state == State::finished) {
        self->state = State::finished;
        drop_body(self);
        Py_RETURN_NONE;
    }
    if (refuse_state(self)) return nullptr;
    nb::object exit = nb::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit) return nullptr;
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
        Py_VISIT(promise.result.ptr());
        Py_VISIT(promise.failure.ptr());
        Py_VISIT(promise.delegate.ptr());
        Py_VISIT(promise.yielded.ptr());
        Py_VISIT(promise.resumed.value.ptr());
        Py_VISIT(promise.resumed.error.ptr());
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
    if (!await_slot)
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
              Py_TYPE(object)->tp_name);
    nb::object iterator = check(await_slot(object));
    if (iterable_coroutine(iterator.ptr()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iterator.ptr()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
              Py_TYPE(iterator.ptr())->tp_name);
    return iterator;
}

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
    nb::object held = check(PyTuple_New(static_cast<Py_ssize_t>(count)));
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

void Task::promise_type::unhandled_exception() noexcept {
    failure = error_of_active_exception();
}

bool Await::await_ready() noexcept {
    try {
        if (!iterator_) iterator_ = awaitable_iterator(awaitable_);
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
    parked_in_->delegate = std::move(iterator_);
    parked_in_->yielded = std::move(outcome_.value);
}

Outcome Await::outcome() noexcept {
    return std::move(parked_in_ ? parked_in_->resumed : outcome_);
}

nb::object Await::await_resume() {
    return value_or_raise(outcome());
}

AsyncIterator::AsyncIterator(nb::handle iterable) {
    PyAsyncMethods *slots = Py_TYPE(iterable.ptr())->tp_as_async;
    if (!slots || !slots->am_aiter)
        raise(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
              Py_TYPE(iterable.ptr())->tp_name);
    iterator_ = check(slots->am_aiter(iterable.ptr()));
}

AsyncNext AsyncIterator::next() {
    PyAsyncMethods *slots = Py_TYPE(iterator_.ptr())->tp_as_async;
    if (!slots || !slots->am_anext)
        raise(PyExc_TypeError,
              "'async for' received an object from __aiter__ that does not implement __anext__: "
              "%.100s",
              Py_TYPE(iterator_.ptr())->tp_name);
    nb::object awaitable = check(slots->am_anext(iterator_.ptr()));
    try {
        return AsyncNext(Await::through(awaitable_iterator(awaitable)));
    } catch (...) {
        translate_active_exception();
        raise_from_cause(PyExc_TypeError,
                         "'async for' received an invalid object from __anext__: %.100s",
                         Py_TYPE(awaitable.ptr())->tp_name);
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
