// Closing what an operation made, on every way out of it, as a `finally:` block would, except that
// a close that fails leaves the operation's outcome as it was.
#include "runtime/closing.h"

#include "runtime/coroutine.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/values.h"

namespace runtime {
namespace {

// Makes `ending` the context of `error`, as raising inside a `finally:` block does, and cuts
// `ending`'s own chain where `error` is in it, as CPython does, so that no cycle forms.
// A chain that loops already is walked once round (the slow link moves at half the pace).
void chain(nb::handle error, nb::handle ending) noexcept {
    if (error.is(ending)) return;
    PyObject *link = ending.ptr();
    PyObject *slow = link;
    bool move_slow = false;
    while (PyObject *context = PyException_GetContext(link)) {
        Py_DECREF(context);  // `link` still holds it
        if (context == error.ptr()) {
            PyException_SetContext(link, nullptr);
            break;
        }
        link = context;
        if (link == slow) break;
        if (move_slow) {
            slow = PyException_GetContext(slow);
            Py_DECREF(slow);  // its predecessor still holds it
        }
        move_slow = !move_slow;
    }
    PyException_SetContext(error.ptr(), nb::borrow(ending).release().ptr());
}

// Starts `close = getattr(resource, "close", None); result = close() if close else None` for an
// operation that ends with `ending` (an exception instance, or null when it succeeded), and gives
// what is left to await: the result when `inspect.isawaitable(result)`, else nothing. An operation
// that is being closed hands the result to `close_unsuspended` instead.
std::optional<nb::object> start_close(nb::handle resource, nb::handle ending,
                                      CloseUnsuspended close_unsuspended) {
    std::optional<nb::object> close = close_method(resource);
    if (!close) return std::nullopt;
    nb::object result = (*close)();
    if (!truthy(nb::module_::import_("inspect").attr(interned_str<"isawaitable">())(result)))
        return std::nullopt;
    if (ending && is_instance_of(ending, PyExc_GeneratorExit)) {
        close_unsuspended(result);
        return std::nullopt;
    }
    return result;
}

}  // namespace

std::optional<nb::object> close_method(nb::handle resource) {
    PyObject *found = PyObject_GetAttr(resource.ptr(), interned_str<"close">().ptr());
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object close = check(found);
    if (close.is_none()) return std::nullopt;
    return close;
}

void run_first_step(nb::handle awaitable) {
    nb::object iterator = awaitable_iterator(awaitable);
    PyObject *yielded = nullptr;
    const PySendResult status = PyIter_Send(iterator.ptr(), Py_None, &yielded);
    nb::object value = check(yielded);
    if (status != PYGEN_RETURN) close_awaitable(iterator);
}

void close_awaitable(nb::handle awaitable) {
    if (nb::hasattr(awaitable, interned_str<"close">())) awaitable.attr(interned_str<"close">())();
}

void Closing::fail() noexcept {
    nb::object error = active_exception();
    if (ending_) chain(error, ending_);
    ending_ = std::move(error);
}

void Closing::close_failed() noexcept {
    nb::object error = active_exception();
    if (!is_instance_of(error, PyExc_Exception)) {
        if (ending_) chain(error, ending_);
        ending_ = std::move(error);
        return;
    }
    set_raised(error);
    PyErr_WriteUnraisable(resource_.ptr());
}

std::optional<nb::object> Closing::start() {
    try {
        return start_close(resource_, ending_, close_unsuspended_);
    } catch (...) {
        close_failed();
        return std::nullopt;
    }
}

Finally Closing::finish() {
    return Finally(*this, start());
}

void Finally::await_resume() noexcept {
    if (!await_) return;
    try {
        await_->await_resume();
    } catch (...) {
        closing_.close_failed();
    }
}

nb::object Closing::result(nb::object value) {
    if (ending_) raise_again(ending_);
    return value;
}

}  // namespace runtime
