// Closing an answer's client on every way out of the answer.
#pragma once

#include "runtime/closing.h"

#include <nanobind/nanobind.h>

namespace answers {

namespace nb = nanobind;

// `try: ... finally: await client.close()` for an answer (see runtime::Closing: a close that fails
// is reported, never raised in place of the reply or the answer's own error), with the clients'
// way of closing while the answer is itself being closed: the close is only started, as `await`
// starts it, and only on a running asyncio event loop inside a task, where the HTTP clients can
// run at all. If it finishes in that first step, the client is closed. If it yields, it waits for
// the loop (a future, or the loop's next turn) and is closed instead of resumed: what it had not
// closed yet is left to the client's own finaliser. Outside a task the close is closed without
// running.
class ClientClosing : public runtime::Closing {
public:
    explicit ClientClosing(nb::handle client);
};

}  // namespace answers
