// The model service's clients that answers make: one for each answer, closed when it ends.
#include "actor/client.h"

#include "runtime/shared_types.h"

namespace actor {
namespace {

using runtime::interned_str;

// The HTTP library's own `create_ssl_context`, found through the classes that the client
// library's HTTP client derives from; none when none of their modules has one.
nb::object context_maker(nb::handle http_client_class) {
    nb::object modules = nb::module_::import_("sys").attr(interned_str<"modules">());
    for (nb::handle base : http_client_class.attr(interned_str<"__mro__">())) {
        nb::object module =
            modules.attr(interned_str<"get">())(base.attr(interned_str<"__module__">()));
        nb::object maker = nb::getattr(module, interned_str<"create_ssl_context">(), nb::none());
        if (!maker.is_none()) return maker;
    }
    return nb::none();
}

// The TLS settings the HTTP library builds for a client that is given none: its certificate
// store, or the one named by SSL_CERT_FILE or SSL_CERT_DIR. They are made once and kept with
// the two variables they were made from, and made afresh when either changes; none when the
// HTTP library cannot make them on their own.
nb::object tls_settings(const runtime::Scope &scope, nb::handle http_client_class) {
    nb::object environment = scope.global<"os">().attr(interned_str<"environ">());
    nb::object inputs = nb::make_tuple(environment.attr(interned_str<"get">())("SSL_CERT_FILE"),
                                       environment.attr(interned_str<"get">())("SSL_CERT_DIR"));
    nb::dict shared = runtime::shared_values();
    nb::handle key = interned_str<"tls_settings">();
    if (shared.contains(key)) {
        nb::object kept = shared[key];
        if (kept[0].equal(inputs)) return kept[1];
    }
    nb::object maker = context_maker(http_client_class);
    if (maker.is_none()) return nb::none();
    nb::object settings = maker();
    shared[key] = nb::make_tuple(inputs, settings);
    return settings;
}

// `client_class()`, or, when it is the client library's own class `library_name`, the same
// client on an HTTP client of the library's `http_client_name` with the shared TLS settings.
nb::object make(const runtime::Scope &scope, nb::handle client_class, nb::handle library_name,
                nb::handle http_client_name) {
    nb::object openai = nb::module_::import_("openai");
    if (!client_class.is(nb::getattr(openai, library_name, nb::none()))) return client_class();
    nb::object http_client_class = nb::getattr(openai, http_client_name, nb::none());
    if (http_client_class.is_none()) return client_class();
    nb::object settings = tls_settings(scope, http_client_class);
    if (settings.is_none()) return client_class();
    return client_class(nb::arg("http_client") = http_client_class(nb::arg("verify") = settings));
}

}  // namespace

nb::object make_async_client(const runtime::Scope &scope) {
    return make(scope, scope.global<"AsyncOpenAI">(), interned_str<"AsyncOpenAI">(),
                interned_str<"DefaultAsyncHttpxClient">());
}

nb::object make_client(const runtime::Scope &scope) {
    return make(scope, scope.global<"OpenAI">(), interned_str<"OpenAI">(),
                interned_str<"DefaultHttpxClient">());
}

}  // namespace actor
