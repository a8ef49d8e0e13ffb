// Native function type: operations written in C++ that Python sees as plain functions.
#pragma once

#include "runtime/per_interpreter.h"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <vector>

namespace runtime {

namespace nb = nanobind;

// One parameter that can be passed by position or by name.
struct Parameter {
    const char *name;
    const char *annotation = nullptr;  // name of a builtin type, recorded and never enforced
    bool defaults_to_none = false;
};

// What a `def` line declares: the parameters, an optional `**name` and the result annotation.
struct Signature {
    std::vector<Parameter> parameters;
    const char *var_keyword = nullptr;
    const char *returns = nullptr;
};

// A name written in module code as a string literal, taken as a template argument.
template <std::size_t N>
struct Name {
    char text[N];
    consteval Name(const char (&literal)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
    }
};

// The interned str of `name`, made once per interpreter, for attribute lookups in the runtime.
// CPython's type attribute cache keeps the name object of the latest lookup in each slot, chosen
// by the name's address: a str made afresh for every lookup would stay there, and evict the
// entries of the interned names Python code looks up.
template <Name name>
nb::handle interned_str() {
    static PerInterpreter<PyObject *> made;
    return made.get([] { return check(PyUnicode_InternFromString(name.text)).release().ptr(); });
}

// What an operation sees of the Python world while it runs: the namespace of the module that
// defines it, looked up at call time as Python code does, and the class it was defined in.
class Scope {
public:
    Scope(nb::dict globals, nb::object builtins, nb::object class_cell)
        : globals_(std::move(globals)),
          builtins_(std::move(builtins)),
          class_cell_(std::move(class_cell)) {}

    // A module-level name, falling back to the builtins of the function's module namespace
    // (not those of its caller), with Python's NameError otherwise:
    // `scope.global<"logging">()`. The key is the name's interned str, so a lookup hashes
    // nothing, as LOAD_GLOBAL does.
    template <Name name>
    nb::object global() const {
        return lookup_global(interned_str<name>(), name.text);
    }

    // What `super()` gives inside a method of the defining class: read from the class's
    // `__class__` cell at the call, which the class statement fills when the metaclass makes the
    // class, before `__init_subclass__` and `__set_name__` run.
    nb::object super(nb::handle self) const;

    // The module namespace, for the functions an operation defines as it runs.
    nb::handle globals() const { return globals_; }

private:
    nb::object lookup_global(nb::handle key, const char *name) const;

    nb::dict globals_;
    nb::object builtins_;
    nb::object class_cell_;
};

// What a `**name` parameter collected: the keyword arguments no other parameter took, as a dict
// owned by the call (or by the coroutine the call made).
struct Keywords {
    nb::handle items;
};

// The `**name` parameter of an operation that takes keyword options and ignores them: the call
// collects them as for `Keywords`, and a coroutine lets them go at its first step, as an
// `async def` whose body begins with `del name` does; the body never sees them.
struct DroppedKeywords {};

// The arguments of one call, bound to the signature: one value per parameter, defaults filled
// in, and the dictionary of the `**` parameter (null when the signature has none; for a coroutine,
// also while no keyword went there, and its coroutine makes an empty one when it first runs).
struct Arguments {
    PyObject *const *values;
    PyObject *var_keyword;
};

// The Scope is the call's own, which a coroutine keeps for its body.
using Invoker = nb::object (*)(Scope, const Arguments &, nb::handle function);

struct Definition {
    const char *name;
    const char *doc = nullptr;  // null: the function has no documentation text
    Signature signature;
    bool calls_super = false;  // the body calls Scope::super, so its class gets a `__class__` cell
};

enum class Kind { plain, coroutine };

// Creates a function of the module whose namespace is `globals`; `qualname_prefix` is the
// qualified name of the defining class. `arity` and `takes_keywords` describe the parameters the
// C++ body takes after its Scope; they are checked against the signature so that a mismatch fails
// at load, not at a call.
nb::object make_function(const Definition &definition, Kind kind, Invoker invoke, std::size_t arity,
                         bool takes_keywords, nb::handle globals, nb::handle qualname_prefix);

// The `__class__` cell of the class statement that defines the method `function`.
void set_class_cell(nb::handle function, nb::handle cell);

// What each coroutine a function makes takes from it: the names, code object and module
// namespace, and the coroutine type, found once when the function was made.
struct CoroutineParts {
    nb::object name;
    nb::object qualname;
    nb::object code;
    nb::object globals;
    PyTypeObject *type;
};
CoroutineParts coroutine_parts(nb::handle function);

namespace detail {

template <typename T>
struct body_traits;
template <typename R, typename S, typename... Args>
struct body_traits<R (*)(S, Args...)> {
    static_assert(std::is_same_v<std::remove_cvref_t<S>, Scope>, "a body takes its Scope first");
    using result = R;
    using parameters = std::tuple<Args...>;
    static constexpr std::size_t arity = sizeof...(Args);
    using last = std::tuple_element_t<arity, std::tuple<void, Args...>>;
    static constexpr bool drops_keywords = std::is_same_v<last, DroppedKeywords>;
    static constexpr bool takes_keywords = std::is_same_v<last, Keywords> || drops_keywords;
    static constexpr bool borrows_arguments =
        ((std::is_same_v<Args, nb::handle> || std::is_same_v<Args, Keywords> ||
          std::is_same_v<Args, DroppedKeywords>)&&...);
};

template <typename T>
T argument(const Arguments &arguments, std::size_t index) {
    if constexpr (std::is_same_v<T, Keywords>)
        return Keywords{arguments.var_keyword};
    else if constexpr (std::is_same_v<T, DroppedKeywords>)
        return DroppedKeywords{};
    else if constexpr (std::is_same_v<T, nb::handle>)
        return nb::handle(arguments.values[index]);
    else
        return nb::borrow<T>(arguments.values[index]);
}

// Calls `body` with the bound values as its typed parameters.
template <auto body, std::size_t... I>
auto call_body(const Scope &scope, const Arguments &arguments, std::index_sequence<I...>) {
    using parameters = typename body_traits<decltype(body)>::parameters;
    return body(scope, argument<std::tuple_element_t<I, parameters>>(arguments, I)...);
}

}  // namespace detail

// A plain operation: `nb::object body(const Scope &, parameters...)`.
template <auto body>
nb::object function(const Definition &definition, nb::handle globals, nb::handle qualname_prefix) {
    using traits = detail::body_traits<decltype(body)>;
    Invoker invoke = [](Scope scope, const Arguments &arguments, nb::handle) -> nb::object {
        return detail::call_body<body>(scope, arguments, std::make_index_sequence<traits::arity>());
    };
    return make_function(definition, Kind::plain, invoke, traits::arity, traits::takes_keywords,
                         globals, qualname_prefix);
}

}  // namespace runtime
