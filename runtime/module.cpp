// Extension modules whose body runs like a Python module's.
#include "runtime/module.h"

#include "runtime/compat.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/values.h"

#include <array>
#include <new>

namespace runtime {

namespace {

// nanobind keeps state (its types, exception translators, caches) that a module using it must
// hold for as long as it lives. nb::register_module gives it to a module made without
// NB_MODULE, but keeps it as an entry of that module's namespace, where a module here holds
// only the names its body binds. So nanobind is given a module of its own, never imported,
// which this module keeps in its per-module state and lets go with it.
PyObject *&nanobind_holder(PyObject *module) noexcept {
    return *static_cast<PyObject **>(PyModule_GetState(module));
}

bool hold_nanobind_state(PyObject *module) noexcept {
    PyObject *name = PyModule_GetNameObject(module);
    if (!name) return false;
    PyObject *holder = PyModule_NewObject(name);
    Py_DECREF(name);
    // nanobind's own exceptions may not work before it has its state: it reports by return.
    if (!holder || !nb::register_module(holder)) {
        Py_XDECREF(holder);
        return false;
    }
    nanobind_holder(module) = holder;
    return true;
}

int traverse_state(PyObject *module, visitproc visit, void *arg) noexcept {
    Py_VISIT(nanobind_holder(module));
    return 0;
}

// The holder refers to nothing that could lead back to the module, so it takes part in no cycle
// and is let go only when the module itself goes, as nanobind's own modules let go of its state.
void free_state(void *module) noexcept {
    Py_CLEAR(nanobind_holder(static_cast<PyObject *>(module)));
}

// A module definition with the slots it needs; the importer keeps definitions for the life of
// the process, so this one is never freed.
struct Definition {
    PyModuleDef module;
    std::array<PyModuleDef_Slot, 4> slots;
};

}  // namespace

// The body's errors reach the importer as they are (NB_MODULE's modules wrap them in an
// ImportError).
PyObject *detail::new_definition(const char *name, Exec exec) noexcept {
    auto *definition = new (std::nothrow) Definition{};
    if (!definition) return PyErr_NoMemory();
    definition->slots = python::module_slots(reinterpret_cast<void *>(exec));
    definition->module = {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_size = sizeof(PyObject *),
        .m_slots = definition->slots.data(),
        .m_traverse = traverse_state,
        .m_free = free_state,
    };
    return PyModuleDef_Init(&definition->module);
}

int detail::run_body(PyObject *module, ModuleBody body) noexcept {
    if (!hold_nanobind_state(module)) return -1;
    try {
        Module namespace_(module);
        body(namespace_);
        return 0;
    } catch (...) {
        translate_active_exception();
        return -1;
    }
}

namespace {

// A module whose body is still running, as during a circular import.
bool is_initializing(nb::handle module) {
    nb::object spec = nb::getattr(module, "__spec__", nb::none());
    return !spec.is_none() && runtime::truthy(nb::getattr(spec, "_initializing", nb::bool_(false)));
}

// The ImportError of `from package import name` for a name the package lacks, worded as CPython
// words it.
[[noreturn]] void raise_missing_name(nb::handle source, const char *name) {
    nb::str wanted = new_str(name);
    nb::object package_name = nb::getattr(source, "__name__", new_str("<unknown module name>"));
    // Without a file name the message says "unknown location", as the statement's does.
    nb::object location = nb::steal(PyModule_GetFilenameObject(source.ptr()));
    if (!location) PyErr_Clear();
    nb::object message;
    if (!location)
        message = check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                             wanted.ptr(), package_name.ptr()));
    else if (is_initializing(source))
        message = check(PyUnicode_FromFormat(
            "cannot import name %R from partially initialized module %R (most likely due to a "
            "circular import) (%S)",
            wanted.ptr(), package_name.ptr(), location.ptr()));
    else
        message = check(PyUnicode_FromFormat("cannot import name %R from %R (%S)", wanted.ptr(),
                                             package_name.ptr(), location.ptr()));
    PyErr_SetImportError(message.ptr(), package_name.ptr(), location ? location.ptr() : Py_None);
    throw nb::python_error();
}

}  // namespace

nb::object Module::import_module(const char *name, nb::handle fromlist) const {
    nb::object importer = dict_item(check_borrowed(PyEval_GetBuiltins()), new_str("__import__"));
    if (!importer) raise(PyExc_ImportError, "__import__ not found");
    // At module level the statement's locals are the module's namespace too.
    return importer(name, globals(), globals(), fromlist, 0);
}

void Module::import(const char *name) {
    bind(name, import_module(name, nb::none()));
}

void Module::import_from(const char *package, std::initializer_list<const char *> names) {
    nb::list fromlist = new_list();
    for (const char *name : names) fromlist.append(new_str(name));
    nb::object source = import_module(package, nb::tuple(fromlist));
    for (const char *name : names) {
        nb::object value = nb::steal(PyObject_GetAttrString(source.ptr(), name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            // As the statement does: a submodule may be in sys.modules without being an attribute.
            nb::object full_name = check(PyUnicode_FromFormat("%s.%s", package, name));
            value = dict_item(check_borrowed(PyImport_GetModuleDict()), full_name);
        }
        if (!value) raise_missing_name(source, name);
        bind(name, value);
    }
}

void Module::bind(const char *name, nb::handle value) {
    check(PyObject_SetAttrString(module_.ptr(), name, value.ptr()));
}

nb::object Module::get(const char *name) const {
    return module_.attr(name);
}

nb::object Module::globals() const {
    return check_borrowed(PyModule_GetDict(module_.ptr()));
}

}  // namespace runtime
