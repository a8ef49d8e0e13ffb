// Extension modules whose body runs like a Python module's.
#include "runtime/module.h"

#include "runtime/compat.h"
#include "runtime/errors.h"
#include "runtime/values.h"

// new_definition and run_body repeat what nanobind's NB_MODULE expands to, using its internals,
// which change between releases: a new nanobind version must be checked against them first.
static_assert(NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1 && NB_VERSION_PATCH == 0,
              "runtime/module.cpp follows nanobind 3.1.0's module definition: compare it with the "
              "NB_MODULE of the new version, then update this check and the pin in pyproject.toml");

namespace runtime {

// The module definition comes from nanobind so that nanobind keeps its per-module state in the
// module's own state, not as an extra attribute; what runs is our body, whose errors reach the
// importer as they are (nanobind's own modules wrap them in an ImportError).
PyObject *detail::new_definition(const char *name, Exec exec) noexcept {
    nb::detail::init_singletons();
    if (!nb::detail::nb_backend_init(name)) return nullptr;
    return NB_CALL(module_new)(name, nullptr, reinterpret_cast<void *>(exec), NB_ABI_MINOR_TAG);
}

int detail::run_body(PyObject *module, ModuleBody body) noexcept {
    nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);
    if (!nb::detail::internals) return -1;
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
    nb::str wanted(name);
    nb::object package_name = nb::getattr(source, "__name__", nb::str("<unknown module name>"));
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
    nb::object importer = dict_item(check_borrowed(PyEval_GetBuiltins()), nb::str("__import__"));
    if (!importer) raise(PyExc_ImportError, "__import__ not found");
    // At module level the statement's locals are the module's namespace too.
    return importer(name, globals(), globals(), fromlist, 0);
}

void Module::import(const char *name) {
    bind(name, import_module(name, nb::none()));
}

void Module::import_from(const char *package, std::initializer_list<const char *> names) {
    nb::list fromlist;
    for (const char *name : names) fromlist.append(nb::str(name));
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
