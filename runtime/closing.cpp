// Closing what an operation made, on every way out of it, as a `finally:` block would.
#include "runtime/closing.h"

#include "runtime/coroutine.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/values.h"

namespace runtime {
namespace {

// Far more than any real close hands control back (the HTTP clients' close yields once per
// connection), yet bounded, so a close that only ever yields cannot hold the closing thread.
constexpr int most_bare_yields = 1000;

// Runs `awaitable` to its end now, passing bare yields straight back; closes it when it yields
// anything else, which only the loop can answer.
void finish_in_task(nb::handle awaitable) {
    nb::object iterator = awaitable_iterator(awaitable);
    for (int step = 0; step <= most_bare_yields; ++step) {
        PyObject *yielded = nullptr;
        const PySendResult status = PyIter_Send(iterator.ptr(), Py_None, &yielded);
        nb::object value = check(yielded);
        if (status == PYGEN_RETURN) return;
        if (!value.is_none()) break;
    }
    if (nb::hasattr(iterator, interned_str<"close">())) iterator.attr(interned_str<"close">())();
}

void finish_without_suspending(nb::handle awaitable) {
    nb::object asyncio = nb::module_::import_("asyncio");
    nb::object loop = asyncio.attr(interned_str<"_get_running_loop">())();
    if (!loop.is_none() && !asyncio.attr(interned_str<"current_task">())(loop).is_none())
        finish_in_task(awaitable);
    else if (nb::hasattr(awaitable, interned_str<"close">()))
        awaitable.attr(interned_str<"close">())();
}

}  // namespace

std::optional<nb::object> start_close(nb::handle resource, nb::handle ending) {
    nb::object close = nb::getattr(resource, interned_str<"close">(), nb::none());
    if (close.is_none()) return std::nullopt;
    nb::object result = close();
    if (!truthy(nb::module_::import_("inspect").attr(interned_str<"isawaitable">())(result)))
        return std::nullopt;
    if (ending && is_instance_of(ending, PyExc_GeneratorExit)) {
        finish_without_suspending(result);
        return std::nullopt;
    }
    return result;
}

}  // namespace runtime
