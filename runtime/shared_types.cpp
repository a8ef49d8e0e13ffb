// The runtime's Python types, one set per process.
#include "runtime/shared_types.h"

#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/per_interpreter.h"

#include <cstddef>

namespace runtime {
namespace {

// The types hang in the interpreter's state dict, which adds no name to any module and which each
// interpreter has for itself; the capsule carries the same name so that nothing else passes for it.
constexpr const char *key = "vemo_actor_openai.runtime_types";

nb::handle interpreter_state() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) raise(PyExc_RuntimeError, "the interpreter keeps no state for extension modules");
    return state;
}

PyTypeObject *const *published_types() {
    nb::object capsule =
        check_lookup(PyDict_GetItemWithError(interpreter_state().ptr(), nb::str(key).ptr()));
    if (!capsule)
        raise(PyExc_ImportError,
              "the runtime's types are not published in this interpreter: module actor must be "
              "imported first");
    return static_cast<PyTypeObject *const *>(check(PyCapsule_GetPointer(capsule.ptr(), key)));
}

}  // namespace

void publish_types() {
    nb::handle state = interpreter_state();
    nb::str name(key);
    if (check_lookup(PyDict_GetItemWithError(state.ptr(), name.ptr()))) return;
    // Static objects of this module, which stays loaded for the life of the process.
    static PyTypeObject *const own[] = {&detail::own_function_type(), &detail::own_coroutine_type(),
                                        &detail::own_coroutine_wrapper_type()};
    for (PyTypeObject *type : own) check(PyType_Ready(type));
    nb::object capsule = check(PyCapsule_New(const_cast<PyTypeObject **>(own), key, nullptr));
    check(PyDict_SetItem(state.ptr(), name.ptr(), capsule.ptr()));
}

nb::dict shared_values() {
    nb::handle state = interpreter_state();
    nb::object values = check_lookup(PyDict_GetItemWithError(
        state.ptr(), interned_str<"vemo_actor_openai.shared_values">().ptr()));
    if (values) {
        if (!PyDict_Check(values.ptr()))
            raise(PyExc_RuntimeError, "the interpreter's shared values are not a dict");
        return nb::borrow<nb::dict>(values);
    }
    nb::dict made;
    check(PyDict_SetItem(state.ptr(), interned_str<"vemo_actor_openai.shared_values">().ptr(),
                         made.ptr()));
    return made;
}

PyTypeObject *shared_type(SharedType which) noexcept {
    static PerInterpreter<PyTypeObject *const *> types;
    try {
        return types.get(published_types)[static_cast<std::size_t>(which)];
    } catch (...) {
        translate_active_exception();
        return nullptr;
    }
}

}  // namespace runtime
