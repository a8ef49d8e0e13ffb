// Extension modules whose body runs like a Python module's: the importer creates the module under
// the name it asks for, enters it in `sys.modules`, runs the body, and takes it out again when the
// body fails (multi-phase initialisation).
#pragma once

#include "runtime/mutex.h"

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace runtime {

namespace nb = nanobind;

class Module {
public:
    explicit Module(nb::handle module) : module_(nb::borrow(module)) {}

    // `import name`, through `builtins.__import__` as the statement goes.
    void import(const char *name);

    // `from package import names...`, with the statement's ImportError for a missing name.
    void import_from(const char *package, std::initializer_list<const char *> names);

    void bind(const char *name, nb::handle value);
    nb::object get(const char *name) const;
    nb::object globals() const;

private:
    nb::object import_module(const char *name, nb::handle fromlist) const;
    nb::object module_;
};

using ModuleBody = void (*)(Module &);

namespace detail {
using Exec = int (*)(PyObject *) noexcept;
PyObject *new_definition(const char *name, Exec exec) noexcept;
int run_body(PyObject *module, ModuleBody body) noexcept;
}  // namespace detail

// What a module's `PyInit_<name>` returns: a definition whose body runs when the module executes.
// The definition is made once; without the GIL two imports of the module under different names
// (`m` and `<package>.m`) may ask for it at the same time.
template <ModuleBody body>
PyObject *define_module(const char *name) noexcept {
    static Mutex mutex;
    static PyObject *definition = nullptr;
    MutexLock guard(mutex);
    if (!definition)
        definition = detail::new_definition(
            name, +[](PyObject *module) noexcept { return detail::run_body(module, body); });
    return definition;
}

}  // namespace runtime
