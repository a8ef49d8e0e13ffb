// The model service's clients that answers make: one for each answer, closed when it ends.
#include "answers/client.h"

#include "answers/worker.h"

#include "runtime/errors.h"
#include "runtime/values.h"

#include <utility>

namespace answers {
namespace {

using runtime::interned_str;

// What the answers' clients have in common, kept by the package beside the shared clients, which
// are made with the same settings: the settings made once, and the gate of each event loop.
nb::object shared_parts() {
    return nb::module_::import_("vemo_actor_openai._answers");
}

// The client library's own class `library_name` with its HTTP client class `http_client_name`,
// when `client_class` is that class; nothing for anything else bound to the client's name.
std::optional<std::pair<nb::object, nb::object>> library_classes(nb::handle client_class,
                                                                 nb::handle library_name,
                                                                 nb::handle http_client_name) {
    nb::object openai = nb::module_::import_("openai");
    if (!client_class.is(nb::getattr(openai, library_name, nb::none()))) return std::nullopt;
    nb::object http_client_class = nb::getattr(openai, http_client_name, nb::none());
    if (http_client_class.is_none()) return std::nullopt;
    return std::pair{nb::borrow(client_class), std::move(http_client_class)};
}

nb::object make(nb::handle client_class, nb::handle library_name, nb::handle http_client_name) {
    auto classes = library_classes(client_class, library_name, http_client_name);
    if (!classes) return client_class();
    return shared_parts().attr(interned_str<"library_client">())(classes->first, classes->second);
}

}  // namespace

nb::object make_async_client(const runtime::Scope &scope) {
    return make(scope.global<"AsyncOpenAI">(), interned_str<"AsyncOpenAI">(),
                interned_str<"DefaultAsyncHttpxClient">());
}

std::optional<nb::object> async_client_in_worker_thread(const runtime::Scope &scope) {
    nb::object bound = scope.global<"AsyncOpenAI">();
    nb::object parts = shared_parts();
    nb::object partial = nb::module_::import_("functools").attr("partial");
    runtime::WorkerCall worker;
    if (auto classes = library_classes(bound, interned_str<"AsyncOpenAI">(),
                                       interned_str<"DefaultAsyncHttpxClient">())) {
        if (!runtime::truthy(parts.attr(interned_str<"client_aside">())())) return std::nullopt;
        return start_in_worker_thread(
            worker, scope,
            partial(parts.attr(interned_str<"library_client">()), classes->first, classes->second));
    }
    // A client shared on the running event loop is made on the loop's thread, by what is bound
    // to the name; the settings it is made with, while the process has none, are made in a
    // worker thread first.
    nb::object http_client_class = parts.attr(interned_str<"shared_client_aside">())(bound);
    if (http_client_class.is_none()) return std::nullopt;
    std::optional<nb::object> settings_made = start_in_worker_thread(
        worker, scope, partial(parts.attr(interned_str<"make_settings">()), http_client_class));
    if (!settings_made) return std::nullopt;
    return parts.attr(interned_str<"made_after">())(*settings_made, bound);
}

nb::object make_client(const runtime::Scope &scope) {
    return make(scope.global<"OpenAI">(), interned_str<"OpenAI">(),
                interned_str<"DefaultHttpxClient">());
}

Admission::Admission() : place_(shared_parts().attr(interned_str<"admission">())()) {}

Admission::~Admission() {
    if (place_.is_none()) return;
    try {
        place_.attr(interned_str<"leave">())();
    } catch (...) {
        runtime::report_unraisable(place_);
    }
}

std::optional<nb::object> Admission::enter() const {
    if (place_.is_none()) return std::nullopt;
    return place_.attr(interned_str<"enter">())();
}

}  // namespace answers
