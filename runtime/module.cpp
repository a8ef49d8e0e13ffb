// Extension modules whose body runs like a Python module's.
#include "runtime/module.h"

#include "runtime/errors.h"
#include "runtime/values.h"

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
    PyObject *path = PyModule_GetFilenameObject(source.ptr());
    if (!path) PyErr_Clear();
    nb::object location = nb::steal(path);
    PyObject *message;
    if (!location)
        message = PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                       wanted.ptr(), package_name.ptr());
    else if (is_initializing(source))
        message = PyUnicode_FromFormat(
            "cannot import name %R from partially initialized module %R (most likely due to a "
            "circular import) (%S)",
            wanted.ptr(), package_name.ptr(), location.ptr());
    else
        message = PyUnicode_FromFormat("cannot import name %R from %R (%S)", wanted.ptr(),
                                       package_name.ptr(), location.ptr());
    if (!message) throw nb::python_error();
    PyErr_SetImportError(message, package_name.ptr(), location ? location.ptr() : Py_None);
    Py_DECREF(message);
    throw nb::python_error();
}

}  // namespace

nb::object Module::import_module(const char *name, nb::handle fromlist) const {
    PyObject *importer = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    if (!importer) raise(PyExc_ImportError, "__import__ not found");
    // At module level the statement's locals are the module's namespace too.
    return nb::borrow(importer)(name, globals(), globals(), fromlist, 0);
}

void Module::import(const char *name) {
    bind(name, import_module(name, nb::none()));
}

void Module::import_from(const char *package, std::initializer_list<const char *> names) {
    nb::list fromlist;
    for (const char *name : names) fromlist.append(nb::str(name));
    nb::object source = import_module(package, nb::tuple(fromlist));
    for (const char *name : names) {
        PyObject *value = PyObject_GetAttrString(source.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            // As the statement does: a submodule may be in sys.modules without being an attribute.
            nb::object full_name = nb::steal(PyUnicode_FromFormat("%s.%s", package, name));
            value = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.ptr());
            if (!value && PyErr_Occurred()) throw nb::python_error();
            Py_XINCREF(value);
        }
        if (!value) raise_missing_name(source, name);
        bind(name, nb::steal(value));
    }
}

void Module::bind(const char *name, nb::handle value) {
    if (PyObject_SetAttrString(module_.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

nb::object Module::get(const char *name) const {
    return module_.attr(name);
}

nb::handle Module::globals() const {
    return PyModule_GetDict(module_.ptr());
}

}  // namespace runtime
