// Closing an answer's client on every way out of the answer.
#include "answers/closing.h"

#include "runtime/function.h"

namespace answers {
namespace {

using runtime::interned_str;

bool in_task() {
    nb::object asyncio = nb::module_::import_("asyncio");
    nb::object loop = asyncio.attr(interned_str<"_get_running_loop">())();
    return !loop.is_none() && !asyncio.attr(interned_str<"current_task">())(loop).is_none();
}

void close_in_task(nb::handle close) {
    if (in_task())
        runtime::run_first_step(close);
    else
        runtime::close_awaitable(close);
}

}  // namespace

ClientClosing::ClientClosing(nb::handle client) : Closing(client, &close_in_task) {}

}  // namespace answers
