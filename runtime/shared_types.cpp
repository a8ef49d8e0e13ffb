// The runtime's Python types, one set per process.
#include "runtime/shared_types.h"

#include "runtime/compat.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/objects.h"
#include "runtime/per_interpreter.h"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace runtime {
namespace {

// Raise when the objects of a type change their fields, so that modules of the old and the new
// layout never share types.
#define RUNTIME_LAYOUT_VERSION "2"

// The types hang in the interpreter's state dict, which adds no name to any module and which each
// interpreter has for itself; the capsule carries the same name so that nothing else passes for it.
// The key ends with an ABI tag: the layout version, the compiler and its C++ library, and the
// nanobind release, so a module of another build does not find the types under its key.
constexpr std::string_view key_prefix = RUNTIME_PACKAGE ".runtime_types";
constexpr const char *key = RUNTIME_PACKAGE
    ".runtime_types.v" RUNTIME_LAYOUT_VERSION
    ".nanobind" NB_TOSTRING(NB_VERSION_MAJOR) "." NB_TOSTRING(NB_VERSION_MINOR) "." NB_TOSTRING(
        NB_VERSION_PATCH) "." NB_COMPILER_TYPE NB_BUILD_ABI NB_BUILD_TYPE NB_FREE_THREADED_ABI;

constexpr std::size_t type_count = 3;
using TypeTable = PyTypeObject *const[type_count];

// In the order of SharedType. Static objects of this module, which stays loaded for the life of
// the process.
TypeTable &own_types() {
    static TypeTable own = {&detail::own_function_type(), &detail::own_coroutine_type(),
                            &detail::own_coroutine_wrapper_type()};
    return own;
}

nb::handle interpreter_state() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) raise(PyExc_RuntimeError, "the interpreter keeps no state for extension modules");
    return state;
}

// The key another build published its types under, or null.
nb::object foreign_key(nb::handle state) {
    for (nb::handle name : nb::borrow<nb::dict>(state).keys()) {
        if (!PyUnicode_Check(name.ptr())) continue;
        Py_ssize_t size = 0;
        const char *text = check(PyUnicode_AsUTF8AndSize(name.ptr(), &size));
        if (std::string_view(text, static_cast<std::size_t>(size)).starts_with(key_prefix))
            return nb::borrow(name);
    }
    return nb::object();
}

// A module that was built with other struct layouts than this one's would read and write the
// objects' fields at the wrong places, so each published type must be the one this module was
// built for, by name and by object size.
void verify(const TypeTable &published) {
    for (std::size_t i = 0; i < type_count; ++i) {
        const PyTypeObject &own = *own_types()[i];
        const PyTypeObject &theirs = *published[i];
        if (std::strcmp(theirs.tp_name, own.tp_name) != 0)
            raise(PyExc_ImportError,
                  "the runtime's published types do not match this module's: '%s' where '%s' "
                  "was expected",
                  theirs.tp_name, own.tp_name);
        if (theirs.tp_basicsize != own.tp_basicsize)
            raise(PyExc_ImportError,
                  "the runtime's published types do not match this module's: '%s' objects are "
                  "%zd bytes there and %zd bytes here (modules of different builds)",
                  own.tp_name, theirs.tp_basicsize, own.tp_basicsize);
    }
}

// The types published under this build's key, checked; null when none are.
TypeTable *find_published(nb::handle state) {
    nb::object capsule = dict_item(state, new_str(key));
    if (!capsule) return nullptr;
    auto *published = static_cast<TypeTable *>(check(PyCapsule_GetPointer(capsule.ptr(), key)));
    verify(*published);
    return published;
}

// `publisher` names the module that publishes the types, for the error when none has; null where
// the caller does not know it.
TypeTable &published_types(const char *publisher) {
    nb::handle state = interpreter_state();
    if (TypeTable *published = find_published(state)) return *published;
    if (nb::object other = foreign_key(state))
        raise(PyExc_ImportError,
              "the runtime's types in this interpreter were published by a module of another "
              "build (%U); this module needs those of '%s'",
              other.ptr(), key);
    if (publisher)
        raise(PyExc_ImportError,
              "the runtime's types are not published in this interpreter: module %s must be "
              "imported first",
              publisher);
    raise(PyExc_ImportError,
          "the runtime's types are not published in this interpreter: the module that publishes "
          "them must be imported first");
}

}  // namespace

void publish_types() {
    nb::handle state = interpreter_state();
    if (find_published(state)) return;
    for (PyTypeObject *type : own_types()) check(PyType_Ready(type));
    nb::object capsule =
        check(PyCapsule_New(const_cast<PyTypeObject **>(own_types()), key, nullptr));
    // Another thread's import may have published its own since: the first stays, and is checked.
    nb::object published = dict_set_default(state, new_str(key), capsule);
    if (!published.is(capsule)) find_published(state);
}

void require_published_types(const char *publisher) {
    published_types(publisher);
}

PyTypeObject *shared_type(SharedType which) noexcept {
    static PerInterpreter<PyTypeObject *const *> types;
    try {
        return types.get(
            [] { return &published_types(nullptr)[0]; })[static_cast<std::size_t>(which)];
    } catch (...) {
        translate_active_exception();
        return nullptr;
    }
}

}  // namespace runtime
